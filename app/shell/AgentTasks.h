// The application's side of agent tasks: the New Agent Task run from the focused pane's checkout
// to a task window of three panes (Agent, Tests, Logs) in the task's worktree, the lookup of a
// task's pane by role, and the Review Agent Task action.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentWindows.h"
#include "app/base/UUID.h"
#include "app/tasks/AgentTaskGit.h"
#include "app/tasks/TaskOptions.h"
#include "app/tasks/widgets/NewAgentTaskDialog.h"
#include "app/view/AgentTaskPane.h"
#include "platform/task.h"

class QObject;

namespace ombrix::app {

class OmbrixApplication;
class TerminalView;
class TerminalWindow;

/// Main thread only; owned by the application, which outlives it. One run at a time.
class AgentTasks {
public:
    static constexpr const char* openTerminalFirst =
        "Open an Ombrix terminal in a local Git repository first.";
    static constexpr const char* worktreeUnavailable = "The task worktree is unavailable.";
    static constexpr const char* alreadyOpen = "This worktree already has an open agent task.";
    static constexpr const char* cannotOpen = "Could not open the task terminal.";

    /// What a run asks of the agent CLI catalogue.
    struct Agents {
        /// The agents whose executable is found now, in catalogue order.
        std::function<std::vector<AvailableAgent>()> available;
        /// The companion program is present beside the app's executable.
        std::function<bool()> companion;
        /// Installs the agent's integration when missing and switches local agent requests on;
        /// throws the failure's `OmbrixError`. Nothing for an id the catalogue does not hold.
        std::function<void(const std::string& agentID)> connect;
    };

    /// The agent CLI catalogue as a run uses it: executables looked up on the search path of the
    /// environment and home folder of the moment, the companion beside the app, and connecting
    /// through `app`'s agent requests.
    [[nodiscard]] static Agents catalogue(OmbrixApplication& app);

    /// Connects the Shell menu's "New Agent Task…" and "Review Agent Task…"; runs use the
    /// catalogue.
    explicit AgentTasks(OmbrixApplication& app);
    ~AgentTasks();
    AgentTasks(const AgentTasks&) = delete;
    AgentTasks& operator=(const AgentTasks&) = delete;

    /// Replaces the agent catalogue's functions.
    void setAgents(Agents agents) { agents_ = std::move(agents); }

    /// True from the start of a New Agent Task run until it ends, whatever the outcome.
    [[nodiscard]] bool taskOperationInProgress() const { return inProgress_; }
    /// Starts a run from the focused pane of the window app-level actions address, with the
    /// agent `preselect` chosen in the dialog; returns at once. Nothing while a run is in
    /// progress or the app is quitting.
    void startAgentTask(std::optional<std::string> preselect = std::nullopt);
    /// Opens the task's window: its panes Agent, Tests and Logs from left to right in the
    /// worktree; returns the Agent pane. Throws `OmbrixError` (`worktreeUnavailable`,
    /// `alreadyOpen` after revealing the open pane, `cannotOpen`) or what making the window or a
    /// split throws; a window that fails after it was made is shut down and closed.
    TerminalView& openAgentTask(const AgentTask& task, std::optional<UUID> profile, bool headless);
    /// The open, not stopped pane of `task` (all its fields equal) in `role`, in window, tab and
    /// pane order; null when none.
    [[nodiscard]] TerminalView* terminal(const AgentTask& task, AgentTaskPane::Role role) const;
    /// The menu's action: the review of the key window's focused task pane, or an alert.
    void reviewAgentTask();

    /// The dialog of the run in progress while it is open.
    [[nodiscard]] NewAgentTaskDialog* dialog() const { return dialog_; }

    /// The review window the agent windows' factory makes: its panes found through `app`'s task
    /// lookup, held weakly.
    [[nodiscard]] static std::unique_ptr<AgentTaskReview> makeReview(OmbrixApplication& app);

    /// Where new worktrees go: the user's data folder (made when missing) and "Ombrix/Worktrees".
    /// Throws `OmbrixError` with the system's description when the folder cannot be made.
    [[nodiscard]] static std::string storageDirectory();

private:
    static Task<void> findRepository(QPointer<OmbrixApplication> app, std::string directory,
                                     std::optional<std::string> preselect);
    static Task<void> makeTask(QPointer<OmbrixApplication> app, AgentTaskGit::Repository repository,
                               TaskOptions options);
    /// The dialog for `repository` on the window the run began from.
    void askOptions(const AgentTaskGit::Repository& repository,
                    std::optional<std::string> preselect);
    /// Ends the run; with `failure`, after its alert.
    void end(const std::exception* failure = nullptr);
    void validateItems();

    OmbrixApplication& app_;
    std::unique_ptr<QObject> context_;
    Agents agents_;
    bool inProgress_ = false;
    /// The window the run in progress began from.
    QPointer<TerminalWindow> runWindow_;
    QPointer<NewAgentTaskDialog> dialog_;
};

}  // namespace ombrix::app
