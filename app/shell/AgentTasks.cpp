/*
 * Takes an agent task from a menu choice to a window with Agent, Tests and Logs panes.
 * startAgentTask() picks the pane and marks the run as in progress; findRepository() looks up its
 * repository on a background queue; askOptions() shows the dialog; makeTask() creates the worktree
 * in the background and opens the window. Each path out of a started run goes through end(), which
 * clears the mark, except when the application has gone. The coroutines take a guarded pointer and
 * check it again after each wait, because the application may have gone or begun to quit
 * meanwhile.
 */
#include "app/shell/AgentTasks.h"

#include <QAction>
#include <QApplication>
#include <QObject>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent-ipc/paths.h"
#include "app/agent/AgentCLI.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/shell/AddressedPane.h"
#include "app/shell/AgentShell.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/WorkspaceAutosave.h"
#include "app/support/UserDefaults.h"
#include "app/tasks/AgentTaskReviewRules.h"
#include "app/tasks/widgets/AgentTaskReviewWindow.h"
#include "app/view/DefaultTerminal.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"
#include "app/windows/TerminalWindow.h"
#include "platform/dispatch.h"
#include "platform/os_error.h"

namespace ombrix::app {

namespace {

/// The directory a run starts from: where the shell last reported being, else where it began.
std::string paneDirectory(TerminalView& pane) {
    // The caller must have checked that the pane has a session. A shell that reports no directory
    // and a refused query both lead to the starting directory.
    try {
        const ShellState state = pane.session()->shellState();
        if (state.shell && state.shell->cwd) return *state.shell->cwd;
    } catch (const std::exception&) {
        // No shell state (the engine refused): the pane's starting directory serves.
    }
    return pane.startingDirectory();
}

}  // namespace

// The default agent functions, kept in `agents_` as replaceable callbacks; askOptions() and
// makeTask() test the ones they use before calling them.
AgentTasks::Agents AgentTasks::catalogue(OmbrixApplication& app) {
    QPointer<OmbrixApplication> weak(&app);
    Agents agents;
    agents.available = [] {
        std::vector<AvailableAgent> found;
        for (const AgentCLI& agent : AgentCLI::all()) {
            // Read afresh for each agent, as a person may be changing them meanwhile.
            const std::vector<std::string> path = AgentCLI::searchPath(
                DefaultTerminal::processEnvironment(), agent_ipc::paths::homeDirectory());
            // Agents whose executable is not on the search path are left out, so the dialog is
            // offered only those that can be started.
            if (std::optional<std::string> executable = AgentCLI::locate(agent.executable, path))
                found.push_back({agent.id, agent.name, std::move(*executable)});
        }
        return found;
    };
    agents.companion = [] { return AgentCLI::bundledCompanion().has_value(); };
    agents.connect = [weak](const std::string& agentID) {
        if (!weak) return;
        const auto& all = AgentCLI::all();
        const auto agent =
            std::ranges::find_if(all, [&](const AgentCLI& cli) { return cli.id == agentID; });
        // An unknown id is ignored without an error.
        if (agent == all.end()) return;
        agent->connect(
            {.companion = AgentCLI::bundledCompanion(),
             .requestsEnabled = [weak] { return weak && weak->agentRequests().enabled(); },
             .setAgentRequests =
                 [weak](bool on) {
                     // Goes through the shell rather than straight to the hub, so the menu's check
                     // mark and the change notification follow.
                     if (weak) weak->agentShell().setAgentRequests(on);
                 }});
    };
    return agents;
}

AgentTasks::AgentTasks(OmbrixApplication& app)
    : app_(app), context_(std::make_unique<QObject>()), agents_(catalogue(app)) {
    MainMenu& menu = app_.mainMenu();
    QObject::connect(menu.action("new-agent-task"), &QAction::triggered, context_.get(),
                     [this] { startAgentTask(); });
    QObject::connect(menu.action("review-agent-task"), &QAction::triggered, context_.get(),
                     [this] { reviewAgentTask(); });
    // Both items depend on the active window and its pane, so they are judged again whenever the
    // focus moves.
    QObject::connect(qApp, &QApplication::focusChanged, context_.get(),
                     [this] { validateItems(); });
    validateItems();
}

AgentTasks::~AgentTasks() = default;

// The two items look at different windows: a new task may start from the window that
// application-level actions pick, while a review needs the active window itself.
void AgentTasks::validateItems() {
    MainMenu& menu = app_.mainMenu();
    const TerminalWindow* window = app_.intentWindow();
    // Disabled during a run; end() calls this again to bring it back.
    menu.action("new-agent-task")->setEnabled(!inProgress_ && window && addressedPane(*window));
    const auto* key = dynamic_cast<TerminalWindow*>(QApplication::activeWindow());
    const TerminalView* pane = key ? addressedPane(*key) : nullptr;
    menu.action("review-agent-task")->setEnabled(pane && pane->agentTask.has_value());
}

void AgentTasks::startAgentTask(std::optional<std::string> preselect) {
    // A second start during a run is ignored without an alert, as is one while quitting.
    if (inProgress_ || app_.terminationState() != QuitSequence::State::Idle) return;
    TerminalWindow* window = app_.intentWindow();
    TerminalView* pane = window ? addressedPane(*window) : nullptr;
    // Tasks are made only from panes on this computer's own shell.
    if (!pane || !pane->session() || pane->session()->workspace()) {
        OmbrixApplication::showAlert(OmbrixError(openTerminalFirst));
        return;
    }
    const std::string directory = paneDirectory(*pane);
    // Set before the coroutine starts, so a second start is refused while the repository is still
    // being looked up.
    inProgress_ = true;
    runWindow_ = window;
    validateItems();
    findRepository(QPointer<OmbrixApplication>(&app_), directory, std::move(preselect)).start();
}

// Takes its parameters by value: they live in the coroutine's frame, so they outlast the caller's
// locals across the wait.
Task<void> AgentTasks::findRepository(QPointer<OmbrixApplication> app, std::string directory,
                                      std::optional<std::string> preselect) {
    if (!app) co_return;
    // Named work items: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto work = [directory] { return AgentTaskGit::repository(directory); };
    AgentTaskGit::Repository repository;
    try {
        repository = co_await on_queue(dispatch::global_queue(), std::move(work));
    } catch (const std::exception& error) {
        // `error` lives only in this handler, so end() must use it before returning, as it does.
        if (app) app->agentTasks().end(&error);
        co_return;
    }
    if (!app) co_return;
    AgentTasks& tasks = app->agentTasks();
    // Quitting began during the lookup: the run ends without an alert or a dialog.
    if (app->terminationState() != QuitSequence::State::Idle) {
        tasks.end();
        co_return;
    }
    tasks.askOptions(repository, std::move(preselect));
}

void AgentTasks::askOptions(const AgentTaskGit::Repository& repository,
                            std::optional<std::string> preselect) {
    // The window may have closed during the lookup; the pointer is then null and the dialog opens
    // without a parent.
    QWidget* window = runWindow_.data();
    if (window && attachedSheet(window)) {
        // The window is asking something else: that question comes first.
        raiseAttachedSheet(window);
        end();
        return;
    }
    NewAgentTaskDialog::Choices choices{
        .root = repository.root,
        .agents = agents_.available ? agents_.available() : std::vector<AvailableAgent>{},
        .companion = agents_.companion && agents_.companion(),
        .profiles = {},
        .preselect = std::move(preselect)};
    // The pane options' own defaults take precedence, so an application run on other settings
    // lists its own profiles.
    const TerminalPreferences preferences = TerminalPreferences::load(
        app_.paneOptions().defaults ? *app_.paneOptions().defaults : UserDefaults::standard());
    for (const TerminalProfile& profile : preferences.profiles)
        choices.profiles.emplace_back(profile.id, profile.name);
    QPointer<OmbrixApplication> app(&app_);
    dialog_ = new NewAgentTaskDialog(std::move(choices), window,
                                     [app, repository](std::optional<TaskOptions> options) {
                                         if (!app) return;
                                         // Cleared first, before the paths divide, so `dialog_`
                                         // does not point at a finished dialog.
                                         app->agentTasks().dialog_.clear();
                                         // No options means the dialog was cancelled. Otherwise
                                         // the run stays in progress until makeTask() ends it.
                                         if (!options) {
                                             app->agentTasks().end();
                                             return;
                                         }
                                         makeTask(app, repository, std::move(*options)).start();
                                     });
    dialog_->open();
}

// Runs after the dialog has answered. An error before the window opens leaves only the alert; one
// from connecting or launching leaves the task window open with its three panes.
Task<void> AgentTasks::makeTask(QPointer<OmbrixApplication> app,
                                AgentTaskGit::Repository repository, TaskOptions options) {
    if (!app) co_return;
    AgentTask task;
    try {
        const std::string storage = storageDirectory();
        // Copies everything it needs, so the background work touches neither the application nor
        // this object.
        auto work = [repository, options, storage] {
            return AgentTaskGit::makeTask(repository, options.branch, options.base,
                                          options.existing, storage, options.agentID);
        };
        task = co_await on_queue(dispatch::global_queue(), std::move(work));
    } catch (const std::exception& error) {
        if (app) app->agentTasks().end(&error);
        co_return;
    }
    if (!app) co_return;
    AgentTasks& tasks = app->agentTasks();
    try {
        // The worktree and branch stay on disk whatever happens from here on.
        TerminalView& agent = tasks.openAgentTask(task, options.profile, false);
        // Connecting comes before launching, so the agent's setup is done by the time its command
        // is sent. If connecting throws, nothing is launched.
        if (options.connect && options.agentID && tasks.agents_.connect)
            tasks.agents_.connect(*options.agentID);
        // Without a path the Agent pane is left as a plain shell in the worktree.
        if (options.agentPath) app->agentShell().launchAgentCLI(*options.agentPath, agent);
    } catch (const std::exception& error) {
        tasks.end(&error);
        co_return;
    }
    tasks.end();
}

// Resets the run and the menu before showing the alert, so a new task is already possible when the
// message appears. A null `failure` ends the run silently, as after a cancelled dialog.
void AgentTasks::end(const std::exception* failure) {
    inProgress_ = false;
    runWindow_.clear();
    validateItems();
    if (failure) OmbrixApplication::showAlert(*failure);
}

std::string AgentTasks::storageDirectory() {
    const std::filesystem::path data = agent_ipc::paths::dataHome();
    std::error_code error;
    // An existing folder is not an error here. Only the data folder itself is created: for
    // /home/u/.local/share the result is /home/u/.local/share/Ombrix/Worktrees, whose last two
    // parts are not made by this method.
    std::filesystem::create_directories(data, error);
    if (error)
        throw OmbrixError("The folder for task worktrees could not be created: " +
                          os::error_text(error.value()) + ".");
    return (data / "Ombrix" / "Worktrees").string();
}

TerminalView& AgentTasks::openAgentTask(const AgentTask& task, std::optional<UUID> profile,
                                        bool headless) {
    // Checked again here because quitting may have begun, or the checkout changed, since the task
    // was made.
    if (app_.terminationState() != QuitSequence::State::Idle || !task.isValid() ||
        !task.hasOriginalCheckout())
        throw OmbrixError(worktreeUnavailable);
    // One worktree has at most one task window, whatever role its open pane has.
    for (TerminalWindow* window : app_.windows())
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            // Compares the worktree alone, so a pane counts even if other details of its task
            // differ. Its pane is revealed before the throw, which also keeps the caller from
            // launching a second agent there.
            if (view.agentTask && view.agentTask->task.worktree == task.worktree) {
                app_.revealTerminal(view);
                throw OmbrixError(alreadyOpen);
            }
        }

    auto* window =
        new TerminalWindow(app_, headless, task.worktree, profile, std::nullopt, true, nullptr);
    TerminalView* agent = nullptr;
    try {
        agent = addressedPane(*window);
        if (!agent) throw OmbrixError(cannotOpen);
        agent->agentTask = AgentTaskPane{task, AgentTaskPane::Role::Agent};
        // Each split adds the new pane at the end of the tab: Agent, Tests, Logs.
        window->splitPane(agent).agentTask = AgentTaskPane{task, AgentTaskPane::Role::Tests};
        window->splitPane(agent).agentTask = AgentTaskPane{task, AgentTaskPane::Role::Logs};
    } catch (...) {
        // A half-built window must not stay behind: each pane is shut down before the window
        // closes, and the error goes on to the caller.
        for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
        window->QWidget::close();
        throw;
    }
    // Reached only when all three panes exist with their roles, so the application does not adopt
    // an incomplete window.
    app_.adoptWindow(*window);
    for (std::size_t i = 0; i < window->tabs().size(); ++i)
        for (TerminalPane* pane : window->panes(window->tabs()[i].split))
            if (&pane->terminal() == agent) window->selectTabAt(i);
    window->show();
    window->raise();
    window->activateWindow();
    agent->setFocus();
    // Recorded for the next launch when the person keeps the workspace, task roles included.
    app_.workspaceAutosave().saveWorkspace();
    return *agent;
}

// Unlike the check in openAgentTask(), this compares the whole task and passes over stopped panes.
// The first match in window and pane order is returned, or null when there is none.
TerminalView* AgentTasks::terminal(const AgentTask& task, AgentTaskPane::Role role) const {
    for (TerminalWindow* window : app_.windows())
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            if (!view.stopped() && view.agentTask && view.agentTask->role == role &&
                view.agentTask->task == task)
                return &view;
        }
    return nullptr;
}

// The review window looks panes up at each call instead of keeping them, so a closed pane gives
// null, as does a vanished application.
std::unique_ptr<AgentTaskReview> AgentTasks::makeReview(OmbrixApplication& app) {
    QPointer<OmbrixApplication> weak(&app);
    return std::make_unique<AgentTaskReviewWindow>(AgentTaskReviewFunctions{
        .terminal = [weak](const AgentTask& task, AgentTaskPane::Role role) -> TerminalView* {
            return weak ? weak->agentTasks().terminal(task, role) : nullptr;
        },
        .reveal =
            [weak](TerminalView& view) {
                if (weak) weak->revealTerminal(view);
            },
    });
}

void AgentTasks::reviewAgentTask() {
    // The key window itself, not the window app-level actions would pick.
    const auto* window = dynamic_cast<TerminalWindow*>(QApplication::activeWindow());
    const TerminalView* pane = window ? addressedPane(*window) : nullptr;
    // Checked again although validateItems() disables the item, since focus or the pane's task may
    // have changed since then.
    if (!pane || !pane->agentTask) {
        OmbrixApplication::showAlert(OmbrixError(AgentTaskReviewRules::focusTaskPane));
        return;
    }
    app_.agentShell().reviewTask(pane->agentTask->task);
}

}  // namespace ombrix::app
