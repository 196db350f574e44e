// The hub's agent reports: the "report" and "reporter_begin" socket operations over the session
// book, resuming a restored pane's conversation, and the event timeline and its export.
#include "app/agent/AgentRequestHub.h"

#include <QApplication>
#include <QFileDialog>
#include <QWidget>

#include <cmath>
#include <exception>
#include <utility>

#include "app/agent/AgentCLI.h"
#include "app/agent/AgentEventTimeline.h"
#include "app/agent/AgentEventTimelineWindow.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/support/NotificationCenter.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using Value = app_json::Value;

constexpr const char* notInPane = "The caller is not running inside an Ombrix pane.";
constexpr const char* resumeNotReady =
    "Resume needs this pane's shell at an empty, idle prompt with shell integration, and its "
    "input under your control.";
constexpr const char* resumeOutsideTask =
    "Return to the original task worktree before resuming this conversation.";

/// A terminal view as the session book sees it.
class ViewReportPane final : public AgentReportPane {
public:
    explicit ViewReportPane(TerminalView& view) : view_(view) {}

    std::uint64_t id() const override { return view_.session()->id(); }
    AgentAttention& attention() override { return view_.agentAttention(); }
    const std::optional<AgentActivityReport>& activity() const override {
        return view_.agentActivity();
    }
    void updateActivity(std::optional<AgentActivityReport> activity) override {
        view_.advanceAgentActivityRevision();
        view_.updateAgentActivity(std::move(activity));
    }
    bool visible() const override {
        const QWidget* window = view_.window();
        const QWidget* focus = QApplication::focusWidget();
        return window && window == QApplication::activeWindow() &&
               (focus == &view_ || view_.isAncestorOf(focus));
    }

private:
    TerminalView& view_;
};

/// The shell sits at an empty, idle, integrated prompt that the person controls.
bool readyToResume(const std::optional<ShellState>& state) {
    return state && !state->exited.value_or(false) && state->shell && state->shell->ready &&
           !(state->control && state->control->agent) &&
           !(state->control && state->control->prompt_edited.value_or(false));
}

}  // namespace

AgentSessionBook::Hooks AgentRequestHub::sessionBookHooks() {
    std::weak_ptr<AgentRequestHub*> life(life_);
    AgentSessionBook::Hooks hooks;
    hooks.record = [life](std::uint64_t pane, std::string event, AgentEventProvenance provenance,
                          Value fields) {
        if (const auto hub = life.lock())
            (*hub)->recording_.persist(event, pane, provenance, std::move(fields));
    };
    hooks.requestAttention = [life](std::uint64_t pane) {
        const auto hub = life.lock();
        if (!hub || QApplication::activeWindow()) return;
        for (TerminalView* view : (*hub)->panes())
            if (view->session()->id() == pane) QApplication::alert(view->window(), 1000);
    };
    hooks.sessionReported = [life] {
        if (const auto hub = life.lock(); hub && (*hub)->onAgentSessionReport)
            (*hub)->onAgentSessionReport();
        NotificationCenter::defaultCenter().post(AgentCLI::agentConversationReported);
    };
    return hooks;
}

AgentRequestHub::Operation AgentRequestHub::reporterBeginOperation(Value frame,
                                                                   agent_ipc::LocalPeer peer) {
    const std::string reporter = AgentSessionBook::parseReporterID(frame["reporter_id"]);
    TerminalView* view = pane(peer);
    if (!view) throw OmbrixError(notInPane);
    ViewReportPane reportPane(*view);
    co_return Value{{"epoch", sessionBook_.beginTarnwickReport(reporter, reportPane)}};
}

AgentRequestHub::Operation AgentRequestHub::reportOperation(Value frame,
                                                            agent_ipc::LocalPeer peer) {
    const AgentReportRequest request = AgentSessionBook::parseReport(frame);
    TerminalView* view = pane(peer);
    if (!view) throw OmbrixError(notInPane);
    ViewReportPane reportPane(*view);
    sessionBook_.handle(request, reportPane);
    co_return Value{{"recorded", true}, {"pane", paneID(*view)}};
}

std::optional<std::string> AgentRequestHub::lastReport(
    const std::string& agent, std::chrono::system_clock::time_point now) const {
    return sessionBook_.lastReport(agent, now);
}

std::optional<std::string> AgentRequestHub::describeConversation(std::uint64_t session) const {
    std::optional<AgentActivityReport> activity;
    for (TerminalView* view : source_())
        if (view->session()->id() == session) activity = view->agentActivity();
    return sessionBook_.describeConversation(session, activity);
}

std::optional<AgentConversation> AgentRequestHub::conversation(const TerminalView& pane) const {
    return sessionBook_.conversation(pane.session()->id());
}

void AgentRequestHub::offerResume(const TerminalView& pane, const AgentConversation& conversation) {
    if (pane.stopped()) return;
    sessionBook_.offer(pane.session()->id(), conversation);
}

bool AgentRequestHub::canResume(const TerminalView& pane) const {
    return !pane.stopped() && sessionBook_.canResume(pane.session()->id());
}

void AgentRequestHub::resume(TerminalView& pane) {
    const std::uint64_t id = pane.session()->id();
    const auto offer = sessionBook_.resumeOffers.find(id);
    if (offer == sessionBook_.resumeOffers.end() || !canResume(pane))
        throw OmbrixError(InactiveAgentRequests::noConversation);
    const std::optional<std::string> command = offer->second.conversation.resumeCommand();
    if (!command || pane.stopped()) throw OmbrixError(resumeNotReady);
    std::optional<ShellState> state;
    try {
        state = pane.session()->shellState();
    } catch (const std::exception&) {
    }
    if (!readyToResume(state)) throw OmbrixError(resumeNotReady);
    if (pane.agentTask) {
        const AgentTask& task = pane.agentTask->task;
        const std::optional<std::string>& cwd = state->shell->cwd;
        if (!task.hasOriginalCheckout() || !cwd || !task.containsDirectory(*cwd))
            throw OmbrixError(resumeOutsideTask);
    }
    // Ctrl-U clears whatever the line holds before the command is typed.
    typeInput(pane, "\x15" + *command + "\r");
    const double started = now();
    sessionBook_.resumeStarted(id, started);
    const double timeout = std::max(0.0, resumeConfirmationTimeout);
    resumeTimers_[id] = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(),
        std::chrono::duration_cast<dispatch::Uptime::duration>(
            std::chrono::duration<double>(timeout)),
        std::nullopt,
        [life = std::weak_ptr(life_), id, started] {
            if (const auto hub = life.lock()) (*hub)->sessionBook_.resumeTimedOut(id, started);
        },
        clock_);
}

void AgentRequestHub::showTimeline() {
    recording_.recordLivePanes();
    std::string log;
    try {
        log = store_->exportLog();
    } catch (const std::exception& error) {
        showAgentAlert(error);
        return;
    }
    timeline_ = std::make_unique<AgentEventTimelineWindow>(
        QString::fromStdString(AgentEventTimeline::text(log, failure_, timelineTime)));
    timeline_->show();
    timeline_->raise();
    timeline_->activateWindow();
}

void AgentRequestHub::exportEvents() {
    exportAgentEvents(
        [life = std::weak_ptr(life_)] {
            const auto hub = life.lock();
            if (!hub) throw OmbrixError(serviceStopped);
            (*hub)->recording_.recordLivePanes();
            return (*hub)->store_->exportLog();
        },
        showAgentAlert);
}

}  // namespace ombrix::app
