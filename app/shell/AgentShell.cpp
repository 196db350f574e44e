/*
 * Ties menu items, panes and agent windows to one request hub that is made on first use. Menu
 * actions, pane registration and the overview's functions all reach it through agentRequests(),
 * which builds it and installs its hooks once. Switching requests on or off goes through
 * setAgentRequests(), so the check mark and the notification stay in step with the hub. Windows
 * come from replaceable factories and are kept after they are made, so a factory must be set
 * before the first use. Callbacks given to the hub and the overview hold a guarded pointer to the
 * application and do nothing, or return an empty result, once it is gone.
 */
#include "app/shell/AgentShell.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <exception>

#include "agent-ipc/local_socket.h"
#include "app/agent/AgentCLI.h"
#include "app/agent/AgentOverviewWindow.h"
#include "app/agent/AgentRequestHistoryWindow.h"
#include "app/agent/AgentRequestHub.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/commands/TerminalEntity.h"
#include "app/shell/AgentTasks.h"
#include "app/shell/DockTile.h"
#include "app/shell/OmbrixApplication.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"
#include "app/view/DefaultTerminal.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

/// The hub this build serves with: on the default socket, the default event log and the
/// standard user defaults.
std::unique_ptr<AgentRequests> buildHub(std::function<std::vector<TerminalView*>()> source) {
    // The pane source is handed over as a function, so the hub can ask for the current panes
    // rather than keep a list that goes stale.
    return std::make_unique<AgentRequestHub>(std::move(source), nullptr,
                                             agent_ipc::LocalSocket::defaultPath(),
                                             UserDefaults::standard());
}

/// The agent windows of this build.
AgentShell::WindowFactories buildWindows() {
    AgentShell::WindowFactories factories;
    factories.overview = [](AgentOverviewFunctions functions) {
        return std::make_unique<AgentOverviewWindow>(std::move(functions));
    };
    factories.requestHistory = [](AgentRequests& hub) {
        return std::make_unique<AgentRequestHistoryWindow>(hub);
    };
    factories.taskReview = AgentTasks::makeReview;
    return factories;
}

void bringForward(QWidget* window) {
    if (!window) return;
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

AgentShell::AgentShell(OmbrixApplication& app)
    : app_(app),
      context_(std::make_unique<QObject>()),
      makeHub_(buildHub),
      factories_(buildWindows()) {
    MainMenu& menu = app_.mainMenu();
    QAction* requests = menu.action("enable-local-agent-requests");
    requests->setCheckable(true);
    requests->setEnabled(true);
    // Connected to triggered(), not toggled(): setChecked() in setAgentRequests() emits only
    // toggled(), so updating the check mark does not start another switch.
    QObject::connect(requests, &QAction::triggered, context_.get(),
                     [this] { toggleAgentRequests(); });
    QAction* resume = menu.action("resume-agent-conversation");
    resume->setEnabled(true);
    QObject::connect(resume, &QAction::triggered, context_.get(),
                     [this] { resumeAgentConversation(); });
    QObject::connect(menu.action("next-agent-needing-attention"), &QAction::triggered,
                     context_.get(), [this] { showNextAgentAttention(); });
    QObject::connect(menu.action("agent-request-history"), &QAction::triggered, context_.get(),
                     [this] { showRequestHistory(); });
    QAction* timeline = menu.action("agent-event-timeline");
    timeline->setEnabled(true);
    QObject::connect(timeline, &QAction::triggered, context_.get(),
                     [this] { agentRequests().showTimeline(); });
    QAction* exportEvents = menu.action("export-agent-events");
    exportEvents->setEnabled(true);
    QObject::connect(exportEvents, &QAction::triggered, context_.get(),
                     [this] { agentRequests().exportEvents(); });
    // The overview, next-attention and history items depend on the factories, so their enabled
    // state is set there and not with the others above.
    enableWindowItems();
}

void AgentShell::setWindowFactories(WindowFactories factories) {
    factories_ = std::move(factories);
    // The new set may lack a window the old one had, or the reverse, so the items are judged
    // again.
    enableWindowItems();
}

void AgentShell::enableWindowItems() {
    MainMenu& menu = app_.mainMenu();
    menu.action("agent-overview")->setEnabled(hasAgentOverview());
    // Shares the overview's condition because the overview both finds the next pane and is what
    // opens when there is none.
    menu.action("next-agent-needing-attention")->setEnabled(hasAgentOverview());
    menu.action("agent-request-history")->setEnabled(static_cast<bool>(factories_.requestHistory));
}

// Members are destroyed in reverse order of declaration, so the request history window goes before
// `hub_`, to which its factory was given a reference.
AgentShell::~AgentShell() = default;

// The first call may come from a menu item, a registered pane or launch(), whichever is earliest.
// Later calls return the same hub, so a factory set after that has no effect.
AgentRequests& AgentShell::agentRequests() {
    if (hub_) return *hub_;
    QPointer<OmbrixApplication> app(&app_);
    hub_ = makeHub_([app] {
        std::vector<TerminalView*> panes;
        if (!app) return panes;
        // Walks the live windows at each call, so panes opened or closed since the last call are
        // accounted for.
        for (TerminalWindow* window : app->windows())
            for (TerminalPane* pane : window->panes()) panes.push_back(&pane->terminal());
        return panes;
    });
    installHooks(*hub_);
    return *hub_;
}

// The hooks go back through the application for the shell, the menu and the dock tile instead of
// capturing `this`, so one guarded pointer covers them all.
void AgentShell::installHooks(AgentRequests& hub) {
    QPointer<OmbrixApplication> app(&app_);
    hub.onFailure = [app](const std::string& message) {
        if (!app) return;
        // A recording failure is shown by renaming the timeline item, with the message as its
        // tooltip, and raises no alert.
        if (QAction* item = app->mainMenu().action("agent-event-timeline")) {
            item->setText(QString::fromUtf8(timelineWarningTitle));
            item->setToolTip(QString::fromStdString(message));
        }
    };
    hub.onPendingChange = [app](int count) {
        if (app) app->dockTile().showPendingApprovals(count);
    };
    hub.revealApprovalPane = [app](TerminalView& pane) {
        if (app) app->revealTerminal(pane);
    };
    hub.paneApprovalWindow = [app]() -> QWidget* {
        // The quit check comes first because agentOverviewController() may make the overview, and
        // no window should appear while the application is quitting.
        if (!app || app->terminationState() != QuitSequence::State::Idle) return nullptr;
        AgentOverview* overview = app->agentShell().agentOverviewController();
        return overview ? overview->window() : nullptr;
    };
    // Returns a reference, so it has no way to report "no pane" except by throwing; each missing
    // step, from the window's selected tab to its first pane, ends in the same error.
    hub.openDefaultPane = [app]() -> TerminalView& {
        if (!app || app->terminationState() != QuitSequence::State::Idle)
            throw OmbrixError(cannotOpenTerminal);
        TerminalWindow& window = app->createTerminalWindow(std::nullopt, false, std::nullopt);
        const std::optional<std::size_t> selected = window.selectedTab();
        if (!selected) throw OmbrixError(cannotOpenTerminal);
        const std::vector<TerminalPane*> panes = window.panes(window.tabs()[*selected].split);
        if (panes.empty()) throw OmbrixError(cannotOpenTerminal);
        return panes.front()->terminal();
    };
}

std::string AgentShell::entityIdentifier(const std::string& instance, std::uint64_t session) {
    return TerminalEntity::identifier(instance, session);
}

void AgentShell::registerAgentTerminal(TerminalView& terminal) {
    const std::shared_ptr<TerminalSession>& session = terminal.session();
    if (!session) return;
    const bool workspace = session->workspace().has_value();
    // A workspace pane needs both an approval and a connection: one that is approved but
    // disconnected is left out, as is one that is connected without an approval.
    if (workspace && (!session->workspaceApproval() || session->workspaceDisconnected())) return;
    agentRequests().registerTerminal(terminal);
    if (!workspace)
        terminal.setAppEntityIdentifier(entityIdentifier(app_.intentInstance(), session->id()));
}

// Recording starts whatever the setting says. Only serving requests depends on it, and a missing
// value counts as false.
void AgentShell::launch(const UserDefaults& defaults) {
    agentRequests().startRecording();
    if (!defaults.boolean(enableAtLaunchKey).value_or(false)) return;
    try {
        setAgentRequests(true);
    } catch (const std::exception& error) {
        OmbrixApplication::showAlert(error);
    }
}

void AgentShell::setAgentRequests(bool on) {
    AgentRequests& hub = agentRequests();
    // The error is held back so that the menu and the notification are updated first; throwing at
    // once would leave the check mark at the state Qt gave it on the click.
    std::exception_ptr failure;
    try {
        hub.setEnabled(on);
    } catch (...) {
        failure = std::current_exception();
    }
    if (QAction* item = app_.mainMenu().action("enable-local-agent-requests"))
        item->setChecked(hub.enabled());
    NotificationCenter::defaultCenter().post(AgentCLI::agentRequestsChanged);
    if (failure) std::rethrow_exception(failure);
}

void AgentShell::connectAgentCLI(const AgentCLI& cli) {
    cli.connect({AgentCLI::bundledCompanion(), [this] { return agentRequests().enabled(); },
                 [this](bool on) { setAgentRequests(on); }});
}

void AgentShell::toggleAgentRequests() {
    try {
        // Asks the hub rather than the menu item, since Qt has already flipped a checkable item by
        // the time triggered() arrives.
        setAgentRequests(!agentRequests().enabled());
    } catch (const std::exception& error) {
        OmbrixApplication::showAlert(error);
    }
}

bool AgentShell::hasAgentOverview() const {
    return overview_ || factories_.overview;
}

AgentOverview* AgentShell::agentOverviewController() {
    // Without a factory `overview_` stays null, and callers must check for it.
    if (!overview_ && factories_.overview) overview_ = factories_.overview(overviewFunctions());
    return overview_.get();
}

AgentOverviewFunctions AgentShell::overviewFunctions() {
    QPointer<OmbrixApplication> app(&app_);
    // Looked up again at every call, so the overview can be made before the hub; the first
    // function that needs the hub then creates it.
    auto hub = [app]() -> AgentRequests* { return app ? &app->agentRequests() : nullptr; };
    AgentOverviewFunctions f;
    f.source = [app] { return app ? app->windows() : std::vector<TerminalWindow*>{}; };
    f.requestsEnabled = [hub] { return hub() && hub()->enabled(); };
    f.pending = [hub](std::uint64_t id) {
        return hub() ? hub()->pendingSummary(id) : std::nullopt;
    };
    f.hasPresentedApproval = [hub](std::uint64_t id) {
        return hub() && hub()->hasPresentedApproval(id);
    };
    f.agentSession = [hub](std::uint64_t id) {
        return hub() ? hub()->describeConversation(id) : std::nullopt;
    };
    f.trustedExecution = [hub](std::uint64_t id) {
        return hub() ? hub()->trustedExecutionSummary(id) : std::nullopt;
    };
    f.canResume = [hub](const TerminalView& view) { return hub() && hub()->canResume(view); };
    f.resume = [hub](TerminalView& view) {
        if (hub()) hub()->resume(view);
    };
    f.review = [app](const AgentTask& task) {
        if (app) app->agentShell().reviewTask(task);
    };
    f.history = [app] {
        if (app) app->agentShell().showRequestHistory();
    };
    f.onShow = [app](TerminalWindow& window, TerminalView& view) {
        if (app) app->agentShell().showFromOverview(window, view);
    };
    return f;
}

void AgentShell::showFromOverview(TerminalWindow& window, TerminalView& terminal) {
    try {
        // A failure here is shown but does not stop the rest: the pane is still revealed and its
        // approval still brought forward.
        app_.revealQuickTerminalIfNeeded(window);
    } catch (const std::exception& error) {
        OmbrixApplication::showAlert(error);
    }
    // The pane is one of the window's: revealing it selects its tab there.
    app_.revealTerminal(terminal);
    // The oldest approval of this pane whose sheet is still attached comes forward.
    if (terminal.session()) (void)agentRequests().showPendingApproval(terminal.session()->id());
}

void AgentShell::reviewTask(const AgentTask& task) {
    // Without a factory the request is dropped silently; an existing review window is reused for
    // the new task.
    if (!taskReview_ && factories_.taskReview) taskReview_ = factories_.taskReview(app_);
    if (taskReview_) taskReview_->show(task);
}

void AgentShell::showAgentOverview() {
    AgentOverview* overview = agentOverviewController();
    if (!overview) return;
    overview->showWindow();
    bringForward(overview->window());
}

void AgentShell::showNextAgentAttention() {
    AgentOverview* overview = agentOverviewController();
    // The overview window itself opens only when no pane needed attention.
    if (overview && overview->showNextNeedingAttention()) return;
    showAgentOverview();
}

void AgentShell::showRequestHistory() {
    if (!requestHistory_ && factories_.requestHistory)
        requestHistory_ = factories_.requestHistory(agentRequests());
    if (!requestHistory_) return;
    requestHistory_->showWindow();
    bringForward(requestHistory_->window());
}

void AgentShell::resumeAgentConversation() {
    // The cast gives null when a dialog or another kind of window is active. Only a pane with the
    // focus will do here, with no fallback to the first pane, so the conversation resumed is the
    // one the person clicked.
    auto* window = dynamic_cast<TerminalWindow*>(QApplication::activeWindow());
    TerminalView* pane = window ? window->focusedTerminal() : nullptr;
    if (!pane) {
        OmbrixApplication::showAlert(QString::fromUtf8(resumeNeedsPane),
                                     QString::fromUtf8(resumeNeedsPaneDetail));
        return;
    }
    try {
        agentRequests().resume(*pane);
    } catch (const std::exception& error) {
        OmbrixApplication::showAlert(error);
    }
}

void AgentShell::launchAgentCLI(const std::string& path, TerminalView& terminal) {
    // Each step runs only if the one before gave a value: an integrated shell, then a launch line
    // for that shell, then the file's identity. A single check of `identity` therefore covers all
    // three, and `*line` below is sure to hold a value.
    const std::optional<DefaultTerminal::LaunchShell> shell =
        terminal.shellIntegrated() ? DefaultTerminal::launchShell(terminal.shellPath())
                                   : std::nullopt;
    const std::optional<std::string> line =
        shell ? DefaultTerminal::launchLine(path, *shell) : std::nullopt;
    const std::optional<DefaultTerminal::FileIdentity> identity =
        line ? DefaultTerminal::fileIdentity(path) : std::nullopt;
    if (!identity || !terminal.session()) throw OmbrixError(cannotLaunch);
    // The key is made from the session id, so session 7 gives "agent-7" and two panes do not share
    // a key.
    const QString key = QStringLiteral("agent-") + QString::number(terminal.session()->id());
    app_.openRequests().sendLaunchLine(*line, path, key, *identity, &terminal,
                                       terminal.startingDirectory());
}

}  // namespace ombrix::app
