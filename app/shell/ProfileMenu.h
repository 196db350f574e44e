// A "with Profile" submenu: "Default Settings", the stored profiles and "Edit Profiles…",
// refilled from the stored preferences every time it opens.
#pragma once

#include <optional>
#include <string>

#include "app/settings/SettingsNavigation.h"

class QMenu;

namespace ombrix::app {

class UserDefaults;

/// Main thread only. One per kind of submenu; attached to every menu that shows it.
class ProfileMenu {
public:
    enum class Kind {
        Window,  ///< a choice opens a new window
        Tab,     ///< a choice opens a new tab
    };

    /// What a choice asks of the application.
    class Application {
    public:
        virtual ~Application() = default;
        /// Opens a terminal with `profile` (none: the default settings) as a new tab of the
        /// window the desktop actions act on, or a new window; reports its own failures.
        virtual void open(const std::optional<std::string>& profile, bool asTab) = 0;
        /// Brings the application to the front.
        virtual void activate() = 0;
        /// Shows the one Settings window on `tab` (none: the tab it last showed).
        virtual void showSettings(std::optional<SettingsTab> tab) = 0;
    };

    /// `activates`: after a choice the application comes to the front (the tray's submenu).
    ProfileMenu(Application& app, Kind kind, bool activates, const UserDefaults& defaults);

    /// Refills `menu` each time it is about to open.
    void attach(QMenu* menu);
    /// Empties `menu` and fills it from the stored preferences of this moment.
    void rebuild(QMenu* menu);
    /// Opens a terminal with `profile` as this submenu's kind says.
    void choose(const std::optional<std::string>& profile);

private:
    Application& app_;
    const Kind kind_;
    const bool activates_;
    const UserDefaults& defaults_;
};

}  // namespace ombrix::app
