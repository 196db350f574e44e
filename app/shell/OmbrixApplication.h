// The application object: launch, the list of terminal windows and the choice among them, the
// reopen path, quitting, and the desktop appearance it follows. Windows reach it through
// `TerminalWindowHost`.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/base/UUID.h"
#include "app/commands/GlobalFindApplication.h"
#include "app/settings/SettingsPresenter.h"
#include "app/shell/DesktopSettings.h"
#include "app/shell/MainMenu.h"
#include "app/shell/OpenRequests.h"
#include "app/shell/QuitSequence.h"
#include "app/shell/UpdateController.h"
#include "app/shell/WindowChoice.h"
#include "app/windows/TerminalWindowHost.h"
#include "app/windows/WindowLayout.h"
#include "app/workspace/WorkspaceActions.h"
#include "app/workspace/WorkspaceApplication.h"

class QWidget;

namespace ombrix::app {

class AgentShell;
class AgentTasks;
class DefaultTerminalRegistration;
class DockTile;
class GlobalFindController;
class QuickTerminalController;
class SavedLayoutCommands;
class TerminalIntents;
class TerminalWindow;
class WorkspaceAutosave;

/// One per process, on the GUI thread with the main queue bound to its loop.
class OmbrixApplication final : public QObject,
                                public TerminalWindowHost,
                                public MainMenu::Application,
                                public OpenRequests::Application,
                                public WorkspaceApplication,
                                public GlobalFindApplication {
    Q_OBJECT
public:
    /// `bus` is the session bus the desktop settings come from; `paneOptions` what every pane
    /// starts from.
    OmbrixApplication(const QDBusConnection& bus, TerminalView::Options paneOptions,
                      QObject* parent = nullptr);
    ~OmbrixApplication() override;

    /// Every open terminal window, in the order they were created.
    [[nodiscard]] const std::vector<TerminalWindow*>& windows() const override { return windows_; }
    /// A new UUID text every launch.
    [[nodiscard]] const std::string& intentInstance() const { return intentInstance_; }
    [[nodiscard]] bool launched() const { return launched_; }
    /// Whether a window opened before the launch finished, or a queued program will.
    [[nodiscard]] bool openedFolderAtLaunch() const {
        return openedFolderAtLaunch_ || opens_->openedFolderAtLaunch();
    }
    /// Folders and programs handed to the app, from the command line or the `Open` call.
    [[nodiscard]] OpenRequests& openRequests() { return *opens_; }
    [[nodiscard]] QuitSequence::State terminationState() const { return quit_.state(); }
    [[nodiscard]] const QuitSequence& quitSequence() const { return quit_; }
    [[nodiscard]] const std::optional<bool>& systemDark() const { return systemDark_; }
    [[nodiscard]] DesktopSettings& desktop() { return desktop_; }

    /// The launch sequence; a launch that hands the app paths or an action is not a default one and
    /// opens no first window.
    void applicationDidFinishLaunching(bool defaultLaunch);
    /// Opens one window when there is none; returns whether it did.
    bool openUntitledWindow(bool headless);
    /// The reopen path (a second launch, the desktop's activation): with no visible window it opens
    /// one, else it brings the window actions go to forward.
    void reopen();

    /// Creates a window with its first tab, adds it to `windows` and shows it; throws the window's
    /// `OmbrixError`, leaving `windows` unchanged.
    TerminalWindow& createTerminalWindow(std::optional<std::string> directory, bool headless,
                                         std::optional<UUID> profile);
    /// The windows that are neither the quick terminal's nor a workspace's.
    [[nodiscard]] std::vector<TerminalWindow*> regularWindows() const;

    /// Rebuilds a window of a saved layout and adds it to `windows`, not shown; throws the
    /// window's error, leaving `windows` unchanged.
    TerminalWindow& restoreWindow(const WindowLayout::Window& layout, bool headless);
    /// A window opened before the launch finished: the launch then opens none of its own.
    void noteWindowOpenedAtLaunch() {
        if (!launched_) openedFolderAtLaunch_ = true;
    }
    /// The saved workspace: autosave, restore and the reopen toggle.
    [[nodiscard]] WorkspaceAutosave& workspaceAutosave() { return *workspace_; }
    /// The named layouts' commands and the Window Layouts submenu.
    [[nodiscard]] SavedLayoutCommands& savedLayouts() { return *layouts_; }

    /// The quick terminal: its hot key, its window and the focus it gives back.
    [[nodiscard]] QuickTerminalController& quickTerminal() const { return *quickTerminal_; }
    /// The quick terminal's window, hidden or visible; nothing before its first show or after it
    /// closed. Its tabs never leave it, and it is none of the regular windows.
    [[nodiscard]] TerminalWindow* quickTerminalWindow() const;
    [[nodiscard]] bool isQuickTerminalWindow(const QWidget* window) const;
    /// Shows the quick terminal in front (made on first use; a visible one is not moved); throws
    /// the window's OmbrixError.
    void showQuickTerminal();
    /// When `window` is the quick terminal's, shows it (throwing as `showQuickTerminal`); during
    /// the launch that counts as the window the launch opened.
    void revealQuickTerminalIfNeeded(TerminalWindow& window);
    /// Registers the quick terminal's hot key as the settings say, hiding the quick terminal when
    /// it is off; a failure is shown in an alert.
    void configureQuickTerminal();
    /// The window App Intents and agent actions act on.
    [[nodiscard]] TerminalWindow* intentWindow() const;
    /// The key window, else the first.
    [[nodiscard]] QWidget* alertHost() const override;
    /// Selects the tab of `terminal`, shows its window and gives it the focus.
    void revealTerminal(TerminalView& terminal) override;
    /// The menu's New Window: a failure is shown in an alert.
    void newWindow();

    /// A request to quit: asks in a sheet only while an ordinary terminal runs a program.
    QuitSequence::Reply applicationShouldTerminate();
    /// A quit that asks nothing: a termination signal or the end of the desktop session.
    void terminateWithoutAsking();

    /// The desktop actions on terminal panes; they fail with "Open the installed Ombrix app…"
    /// once this object is gone. The hub's callback is set where the hub is made.
    [[nodiscard]] const std::shared_ptr<TerminalIntents>& terminalIntents() const {
        return intents_;
    }
    /// Runs the desktop action `name` ("--action", ActivateAction), a failure shown in an
    /// alert; false for an unknown name.
    bool performDesktopAction(std::string_view name);

    /// The Shell menu's New, Attach and End Workspace.
    [[nodiscard]] WorkspaceActions& workspaceActions() { return *workspaceActions_; }

    /// Quitting finished: the process's loop is asked to end.
    std::function<void()> onTerminate;

    // TerminalWindowHost
    void registerAgentTerminal(TerminalView& terminal) override;
    void resumeAgent(TerminalView& terminal) override;
    void remove(TerminalWindow& window) override;
    [[nodiscard]] TerminalView::Options paneOptions() const override { return paneOptions_; }
    [[nodiscard]] TitlebarDoubleClick titlebarDoubleClick() const override {
        return desktop_.titlebarDoubleClick();
    }
    [[nodiscard]] bool reduceMotion() const override { return desktop_.reduceMotion(); }
    [[nodiscard]] bool increaseContrast() const override { return desktop_.increaseContrast(); }
    [[nodiscard]] FindBarView* makeFindBar(QWidget* parent) override;
    [[nodiscard]] std::unique_ptr<CommandPalette> makePalette(
        CommandPalette::Execute execute) override;
    bool performAppCommand(NativeCommand command, TerminalWindow* anchor) override;
    [[nodiscard]] bool terminationIdle() const override {
        return quit_.state() == QuitSequence::State::Idle;
    }
    TerminalWindow* moveTabToNewWindow(QSplitter* tab, TerminalWindow& source,
                                       std::optional<QPointF> at) override;

    /// The updater and its reminder in the windows' title bars.
    [[nodiscard]] updates::UpdateController& updates() { return *updates_; }
    [[nodiscard]] std::optional<std::string> availableUpdateVersion() const override {
        return updates_->availableVersion();
    }
    [[nodiscard]] QWidget* makeUpdateReminder(const std::string& version, QWidget* parent) override;

    /// Shows an error's sentence in an application-modal warning alert.
    static void showAlert(const std::exception& error);
    /// Shows `message` with `informative` text under it in an application-modal warning alert.
    static void showAlert(const QString& message, const QString& informative = {});

    /// The agent request hub, made with its hooks on first use.
    [[nodiscard]] AgentRequests& agentRequests();
    /// The agent glue: the hub's hooks, the menu's agent actions and agent CLI launches.
    [[nodiscard]] AgentShell& agentShell() { return *agent_; }
    /// New Agent Task runs, task windows and the task review action.
    [[nodiscard]] AgentTasks& agentTasks() { return *tasks_; }
    /// Adds a window made elsewhere (a task window) to `windows` with the menu bar; during the
    /// launch it counts as the window the launch opened.
    void adoptWindow(TerminalWindow& window);
    /// The tray icon with its menu, and the launcher badge.
    [[nodiscard]] DockTile& dockTile() { return *dock_; }
    /// What each of `windows` is and how it stands on the desktop, for the window choices.
    [[nodiscard]] std::vector<WindowFacts> windowFacts(
        const std::vector<TerminalWindow*>& windows) const;

    /// The menu bar's actions, shared by every window.
    [[nodiscard]] MainMenu& mainMenu() { return *menu_; }

    // MainMenu::Application
    void newTerminalWindow() override { newWindow(); }
    void quit() override { (void)applicationShouldTerminate(); }
    /// The menu's and the tray's Toggle Quick Terminal.
    void toggleQuickTerminal() override;
    void checkForUpdates() override { updates_->checkForUpdates(); }
    void open(const std::optional<std::string>& profile, bool asTab) override;
    void activate() override;
    void showSettings(std::optional<SettingsTab> tab) override;
    void findInAllTerminals(CommandWindow* anchor) override;
    void showAgentOverview() override;
    void saveLayoutFromMenu() override;
    void showAgentTimeline() override;
    /// The "Find in All Terminals" panel, once it was first asked for.
    [[nodiscard]] GlobalFindController* globalFind() const { return globalFind_.get(); }

    // OpenRequests::Application
    TerminalView* createTerminalWindow(const std::string& folder) override;
    [[nodiscard]] int windowCount() const override {
        return static_cast<int>(regularWindows().size());
    }
    void openUntitledWindow() override { openUntitledWindow(false); }
    [[nodiscard]] std::string configuredShell() const override;

    // WorkspaceApplication
    [[nodiscard]] std::vector<Window> terminalWindows() override;
    [[nodiscard]] std::optional<Window> keyTerminalWindow() override;
    [[nodiscard]] bool terminating() const override {
        return quit_.state() != QuitSequence::State::Idle;
    }
    void showWorkspaceTerminal(std::shared_ptr<TerminalSession> session) override;
    void bringToFront(QWidget* window) override;
    void closeWindow(QWidget* window) override;

private:
    /// Builds a window with its first tab and adds it to `windows`, not shown.
    TerminalWindow& addTerminalWindow(std::optional<std::string> directory, bool headless,
                                      std::optional<UUID> profile);
    /// Adds `window` to `windows` with the menu bar every terminal window has.
    void adopt(TerminalWindow* window);
    /// Enables End Workspace while the key window's pane has a live workspace connection.
    void validateWorkspaceItems();
    void observeSystemAppearance();
    void appearanceChanged();
    [[nodiscard]] std::vector<QuitTerminal> quitTerminals() const;
    void replyToTerminate(bool terminate);

    DesktopSettings desktop_;
    TerminalView::Options paneOptions_;
    std::vector<TerminalWindow*> windows_;
    std::string intentInstance_;
    bool launched_ = false;
    bool openedFolderAtLaunch_ = false;
    std::optional<bool> systemDark_;
    QuitSequence quit_;
    /// The last window that was active, standing in for the main window. Kept as a widget and
    /// only compared: a window being torn down is no longer a terminal window.
    QPointer<QWidget> lastActive_;
    std::unique_ptr<MainMenu> menu_;
    /// Reset before the windows go, so that no late workspace result reaches them.
    std::unique_ptr<WorkspaceActions> workspaceActions_;
    /// "Make Ombrix the Default Terminal"; a child of this object.
    DefaultTerminalRegistration* defaultTerminal_ = nullptr;
    std::unique_ptr<OpenRequests> opens_;
    std::unique_ptr<AgentShell> agent_;
    std::unique_ptr<AgentTasks> tasks_;
    std::unique_ptr<DockTile> dock_;
    std::shared_ptr<TerminalIntents> intents_;
    /// Outlives the windows, whose reminders act on it.
    std::unique_ptr<updates::UpdateController> updates_;
    /// Made with the application; its window on the first show.
    std::unique_ptr<QuickTerminalController> quickTerminal_;
    /// The one Settings window, made when it is first asked for.
    SettingsPresenter settings_;
    std::unique_ptr<WorkspaceAutosave> workspace_;
    std::unique_ptr<SavedLayoutCommands> layouts_;
    /// Made on the first "Find in All Terminals".
    std::unique_ptr<GlobalFindController> globalFind_;
};

}  // namespace ombrix::app
