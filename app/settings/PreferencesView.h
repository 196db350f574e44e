// The content of the Settings window: the seven tabs over the draft, and a bottom bar with the
// message line and the Apply button.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/preferences/Fonts.h"
#include "app/settings/PreferencesDraft.h"

class QLabel;
class QPushButton;
class QTabWidget;

namespace ombrix::app {

class SettingsNavigation;
class SettingsPage;
class UserDefaults;
struct SettingsServices;

/// Lives as long as its window, and with it the draft, the message line and the tab. Main thread
/// only.
class PreferencesView : public QWidget {
public:
    /// The tab bar follows `navigation` and writes it on each click; `navigation`, `defaults`
    /// and the services must outlive the view.
    PreferencesView(SettingsNavigation& navigation, const SettingsServices& services,
                    UserDefaults& defaults, std::optional<SettingsFontChoices> fonts,
                    QWidget* parent);
    ~PreferencesView() override;

    [[nodiscard]] PreferencesState& state() { return *state_; }

private:
    /// Shows the edit state in every tab and in the bottom bar.
    void refresh();

    std::unique_ptr<PreferencesState> state_;
    QTabWidget* tabs_;
    std::vector<SettingsPage*> pages_;
    QLabel* error_;
    QPushButton* apply_;
};

}  // namespace ombrix::app
