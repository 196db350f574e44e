// The Settings window: a top-level window around the preferences view that closing only hides,
// so its draft, message line and tab last as long as the window.
#pragma once

#include <QWidget>

#include <optional>

#include "app/preferences/Fonts.h"
#include "app/settings/SettingsNavigation.h"

namespace ombrix::app {

class PreferencesView;
class UserDefaults;
struct SettingsServices;

/// Main thread only.
class PreferencesWindow : public QWidget {
public:
    /// Builds the window ("Settings", 720 × 560, at least 640 × 420, centred) on the Appearance
    /// tab with a draft loaded from `defaults` and the updater's flag. `fonts` replaces the
    /// installed font lists in the pickers. `defaults` and the services must outlive the window.
    PreferencesWindow(const SettingsServices& services, UserDefaults& defaults,
                      std::optional<SettingsFontChoices> fonts = std::nullopt,
                      QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    /// The selected tab; setting it shows that tab.
    [[nodiscard]] SettingsNavigation& navigation() { return navigation_; }
    [[nodiscard]] PreferencesView& view() { return *view_; }

private:
    SettingsNavigation navigation_;
    PreferencesView* view_;
};

}  // namespace ombrix::app
