// The workspace the application keeps of its terminal windows when "Reopen Windows and Agent
// Conversations at Launch" is on: saved every 30 seconds, after each agent session report and
// when a quit begins, and rebuilt at launch with the task panes checked against their worktrees
// and an offer to resume each saved agent conversation.
#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

#include "app/windows/WindowLayout.h"

class QAction;

namespace ombrix::app {

class OmbrixApplication;
class TerminalWindow;
class UserDefaults;

/// The notices a restored pane shows at the top of its new terminal (a task whose checkout has
/// gone shows the window's `TerminalWindow::taskUnavailableNotice`).
namespace WorkspaceNotices {
/// "Ombrix: this pane had <agent> conversation <id>. Choose Shell ▸ Resume Agent Conversation
/// to continue it.", the agent by its display name (its id when it has none).
[[nodiscard]] std::string agent(const AgentConversation& conversation);
inline constexpr const char* folderFallback =
    "Ombrix: the saved task folder was unavailable or outside the worktree. Opened the worktree "
    "root.\n";
}  // namespace WorkspaceNotices

/// The stored workspace made ready to rebuild: every pane's text replaced by its notice (or
/// none), a task whose checkout has gone dropped with its conversation and folder, and a task
/// folder outside the worktree (or gone) replaced by the worktree, without the conversation.
[[nodiscard]] WindowLayout preparedForRestore(WindowLayout workspace);

/// Main thread only; owned by the application, which outlives it.
class WorkspaceAutosave {
public:
    static constexpr const char* restoreKey = "restoreWorkspaceAtLaunch";
    /// Seconds between two saves of the timer.
    static constexpr int interval = 30;

    WorkspaceAutosave(OmbrixApplication& app, UserDefaults& defaults);
    ~WorkspaceAutosave();
    WorkspaceAutosave(const WorkspaceAutosave&) = delete;
    WorkspaceAutosave& operator=(const WorkspaceAutosave&) = delete;

    /// Whether the feature is on ("restoreWorkspaceAtLaunch"; absent reads as off).
    [[nodiscard]] bool enabled() const;
    /// Captures and stores the regular windows while the feature is on and no quit is under way.
    void saveWorkspace();
    /// Rebuilds, shows and brings forward the stored workspace's windows; false when the feature
    /// is off or nothing usable is stored. Throws the window code's error, the windows rebuilt
    /// before it staying open.
    bool restoreWorkspaceIfEnabled(bool headless);
    /// Saves after every agent session report the hub records and every 30 seconds.
    void startWorkspaceAutosave();
    /// The menu item's toggle: turning the feature off removes the saved workspace, turning it on
    /// saves at once; `item`'s check mark follows the stored value.
    void toggleWorkspaceRestore(QAction* item);
    /// Turns the feature off and removes the saved workspace.
    void clearSavedWorkspace();

    /// The autosave's timer, for tests that fire it.
    [[nodiscard]] QTimer& timer() { return timer_; }

private:
    /// Records a resume offer for each rebuilt pane whose saved conversation can be resumed.
    void offerResumes(TerminalWindow& window, const WindowLayout::Window& saved);

    OmbrixApplication& app_;
    UserDefaults& defaults_;
    QTimer timer_;
    /// Lets the hub's hook find out whether this object still exists.
    std::shared_ptr<WorkspaceAutosave*> self_;
};

}  // namespace ombrix::app
