// Opening the application's one Settings window: made on first use and kept, then shown on the
// tab asked for (or the one last shown).
#pragma once

#include <memory>
#include <optional>

#include "app/settings/SettingsNavigation.h"
#include "app/settings/SettingsServices.h"

namespace ombrix::app {

class PreferencesWindow;
class UserDefaults;

/// Owned by the application for its whole life. Main thread only.
class SettingsPresenter {
public:
    /// `defaults` (the app's standard user defaults) and the services must outlive it.
    SettingsPresenter(SettingsServices services, UserDefaults& defaults);
    ~SettingsPresenter();

    /// Makes the window on the first call (without injected font lists); selects `tab` when one
    /// is given, else keeps the tab last shown; then shows the window in front and focused.
    void showSettings(std::optional<SettingsTab> tab = std::nullopt);

    /// The window, or nothing before the first `showSettings`.
    [[nodiscard]] PreferencesWindow* window() const { return window_.get(); }

private:
    SettingsServices services_;
    UserDefaults& defaults_;
    std::unique_ptr<PreferencesWindow> window_;
};

}  // namespace ombrix::app
