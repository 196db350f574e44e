// The menu bar: built once as one action per item, shared by the menu bar of every terminal
// window and added to the app's other windows, so that each key is registered once and works
// in all of them; and the routing of a command to the application or the active terminal window.
#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/ProfileMenu.h"
#include "app/windows/NativeCommand.h"

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace ombrix::app {

class CommandWindow;
class UserDefaults;

/// Main thread only; lives as long as the application.
class MainMenu {
public:
    /// What the items ask of the application beyond the windows' commands.
    class Application : public ProfileMenu::Application {
    public:
        /// A new terminal window with the default folder and profile; failures are shown.
        virtual void newTerminalWindow() = 0;
        /// Starts the quit sequence.
        virtual void quit() = 0;
        /// Hides a visible quick terminal, else shows it; failures are shown.
        virtual void toggleQuickTerminal() = 0;
        /// A check for updates that the person asked for.
        virtual void checkForUpdates() = 0;
        /// Shows the "Find in All Terminals" panel for `anchor`, the window the command came
        /// from (none from elsewhere).
        virtual void findInAllTerminals(CommandWindow* anchor) = 0;
        /// Shows the Agent Overview and brings it forward (nothing in a build without one).
        virtual void showAgentOverview() = 0;
        /// "Save Windows as Layout…": asks for a name in a sheet, then saves the open windows.
        virtual void saveLayoutFromMenu() = 0;
        /// Opens a new Agent Event Timeline window over the current event log.
        virtual void showAgentTimeline() = 0;
    };

    MainMenu(Application& app, const UserDefaults& defaults);
    ~MainMenu();
    MainMenu(const MainMenu&) = delete;
    MainMenu& operator=(const MainMenu&) = delete;

    /// Fills `bar` with the five menus ("Ombrix", "Shell", "Edit", "View", "Window") of the
    /// shared actions; the profile submenus are the bar's own.
    void install(QMenuBar* bar);
    /// Adds every action to `window`, a window without this menu bar, so that its keys work there.
    void addTo(QWidget* window);

    /// The shared action whose object name is `name` (the kebab form of its title, or the raw
    /// value of its command); nothing for another name.
    [[nodiscard]] QAction* action(std::string_view name) const;
    [[nodiscard]] const std::vector<QAction*>& actions() const { return actions_; }

    /// The generic command item's action: the command its data names, routed; an item whose
    /// data names no command does nothing.
    void command(const QAction* item);
    /// Carries `command` out: the application's own commands, else the active terminal
    /// window's, else the fallbacks for copy, paste and closing the active window.
    void perform(NativeCommand command);
    /// The application-wide commands; false for one the application does not carry out.
    /// `anchor` is the window the command came from, if any.
    bool performAppCommand(NativeCommand command, CommandWindow* anchor);

    /// The terminal window that `window` is, or whose palette `window` is.
    [[nodiscard]] static CommandWindow* commandWindow(QWidget* window);

private:
    struct Item;
    enum class Submenu { None, WindowProfiles, TabProfiles };
    /// Where an action, a separator (no action) or a profile submenu sits.
    struct Placed {
        int menu;
        QAction* action;
        Submenu submenu;
    };

    QAction* make(const Item& item);
    /// Calls the focus widget's slot `slot` ("copy()") when it has one; otherwise, with
    /// `command`, the active terminal window carries the command out on its pane.
    static void respond(const char* slot, std::optional<NativeCommand> command);

    Application& app_;
    std::unique_ptr<QObject> owner_;
    std::vector<QAction*> actions_;
    std::vector<Placed> layout_;
    ProfileMenu windowProfiles_;
    ProfileMenu tabProfiles_;
};

}  // namespace ombrix::app
