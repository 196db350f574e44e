/*
 * Connects terminal panes to the session book. Agent reports go in through a short-lived pane
 * adapter, and events, attention requests and report notices come back out through hooks. A resume
 * takes the command from the pane's offer, checks the prompt and the task's folder, types the
 * command and starts a timer that tells the book when the wait is over. Hooks and timer callbacks
 * reach this object through a weak pointer, and offers and timers are both keyed by the pane's
 * session id.
 */
#include "app/agent/AgentConversations.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/agent/AgentCLI.h"
#include "app/agent/AgentRequests.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/support/NotificationCenter.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

constexpr const char* resumeNotReady =
    "Resume needs this pane's shell at an empty, idle prompt with shell integration, and its "
    "input under your control.";
constexpr const char* resumeOutsideTask =
    "Return to the original task worktree before resuming this conversation.";

/// A terminal view as the session book sees it.
class ViewReportPane final : public AgentReportPane {
public:
    // Made on the stack for a single call into the book. It borrows the view, so it must not be
    // kept beyond that call.
    explicit ViewReportPane(TerminalView& view) : view_(view) {}

    std::uint64_t id() const override { return view_.session()->id(); }
    AgentAttention& attention() override { return view_.agentAttention(); }
    const std::optional<AgentActivityReport>& activity() const override {
        return view_.agentActivity();
    }
    void updateActivity(std::optional<AgentActivityReport> activity) override {
        // The revision advances on every update made through the book, including one that clears
        // the activity.
        view_.advanceAgentActivityRevision();
        view_.updateAgentActivity(std::move(activity));
    }
    // The focus must be in this view or in a child of it, so another pane of the same active
    // window does not count as visible.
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
    // Missing facts weigh differently. No state or no shell is a refusal, while an absent exited,
    // control or prompt_edited passes, so a ready shell without control information can be
    // resumed.
    return state && !state->exited.value_or(false) && state->shell && state->shell->ready &&
           !(state->control && state->control->agent) &&
           !(state->control && state->control->prompt_edited.value_or(false));
}

}  // namespace

AgentConversations::AgentConversations(Context context, dispatch::TimerClock& clock)
    : context_(std::move(context)),
      clock_(clock),
      life_(std::make_shared<AgentConversations*>(this)),
      book_(bookHooks()) {
    typeInput = [](TerminalView& pane, const std::string& text) {
        pane.session()->input(text, false);
    };
}

// Members are destroyed in reverse order, the timers and the book before life_. Resetting it here
// keeps a callback during that time from reaching a half-destroyed object.
AgentConversations::~AgentConversations() {
    life_.reset();
}

// Reads life_, so life_ has to be declared before book_, whose construction calls this.
AgentSessionBook::Hooks AgentConversations::bookHooks() {
    std::weak_ptr<AgentConversations*> life(life_);
    AgentSessionBook::Hooks hooks;
    hooks.record = [life](std::uint64_t pane, std::string event, AgentEventProvenance provenance,
                          app_json::Value fields) {
        if (const auto self = life.lock())
            (*self)->context_.persist(pane, std::move(event), provenance, std::move(fields));
    };
    hooks.requestAttention = [life](std::uint64_t pane) {
        const auto self = life.lock();
        // A person already in one of the application's windows is not alerted. Otherwise the
        // pane's window asks for attention for 1000 milliseconds.
        if (!self || QApplication::activeWindow()) return;
        for (TerminalView* view : (*self)->context_.panes())
            if (view->session()->id() == pane) QApplication::alert(view->window(), 1000);
    };
    hooks.sessionReported = [life] {
        if (const auto self = life.lock(); self && (*self)->context_.sessionReported)
            (*self)->context_.sessionReported();
        NotificationCenter::defaultCenter().post(AgentCLI::agentConversationReported);
    };
    return hooks;
}

std::string AgentConversations::beginReport(const std::string& reporter, TerminalView& pane) {
    ViewReportPane reportPane(pane);
    return book_.beginTarnwickReport(reporter, reportPane);
}

void AgentConversations::report(const AgentReportRequest& request, TerminalView& pane) {
    ViewReportPane reportPane(pane);
    book_.handle(request, reportPane);
}

std::optional<std::string> AgentConversations::lastReport(
    const std::string& agent, std::chrono::system_clock::time_point now) const {
    return book_.lastReport(agent, now);
}

// Searches every pane, not just those that take agent requests. With no match the book is asked
// with an empty activity.
std::optional<std::string> AgentConversations::describeConversation(std::uint64_t session) const {
    std::optional<AgentActivityReport> activity;
    for (TerminalView* view : context_.everyPane())
        if (view->session()->id() == session) activity = view->agentActivity();
    return book_.describeConversation(session, activity);
}

std::optional<AgentConversation> AgentConversations::conversation(const TerminalView& pane) const {
    return book_.conversation(pane.session()->id());
}

void AgentConversations::offerResume(const TerminalView& pane,
                                     const AgentConversation& conversation) {
    if (pane.stopped()) return;
    book_.offer(pane.session()->id(), conversation);
}

bool AgentConversations::canResume(const TerminalView& pane) const {
    return !pane.stopped() && book_.canResume(pane.session()->id());
}

// Every check stands before the typing, so a refused resume leaves the pane's input line as it
// was.
void AgentConversations::resume(TerminalView& pane) {
    const std::uint64_t id = pane.session()->id();
    const auto offer = book_.resumeOffers.find(id);
    if (offer == book_.resumeOffers.end() || !canResume(pane))
        throw OmbrixError(InactiveAgentRequests::noConversation);
    const std::optional<std::string> command = offer->second.conversation.resumeCommand();
    if (!command || pane.stopped()) throw OmbrixError(resumeNotReady);
    std::optional<ShellState> state;
    // An error while reading the state leaves it empty, which readyToResume refuses, so the person
    // gets the "not ready" sentence.
    try {
        state = pane.session()->shellState();
    } catch (const std::exception&) {
    }
    if (!readyToResume(state)) throw OmbrixError(resumeNotReady);
    // A pane bound to a task resumes only inside that task's original checkout; an unknown folder
    // is refused too. The shell can be dereferenced because readyToResume has found it present.
    if (pane.agentTask) {
        const AgentTask& task = pane.agentTask->task;
        const std::optional<std::string>& cwd = state->shell->cwd;
        if (!task.hasOriginalCheckout() || !cwd || !task.containsDirectory(*cwd))
            throw OmbrixError(resumeOutsideTask);
    }
    // Ctrl-U clears whatever the line holds before the command is typed.
    typeInput(pane, "\x15" + *command + "\r");
    // Read after the typing, so an exception from typeInput starts no wait. The value also marks
    // this attempt: the timer hands it back to the book with the pane's id.
    const double started = context_.now();
    book_.resumeStarted(id, started);
    const double timeout = std::max(0.0, resumeConfirmationTimeout);
    // A second resume of the same pane replaces the timer of the first.
    resumeTimers_[id] = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(),
        std::chrono::duration_cast<dispatch::Uptime::duration>(
            std::chrono::duration<double>(timeout)),
        std::nullopt,
        [life = std::weak_ptr(life_), id, started] {
            if (const auto self = life.lock()) (*self)->book_.resumeTimedOut(id, started);
        },
        clock_);
}

void AgentConversations::forget(std::uint64_t session) {
    book_.forget(session);
    // Erasing an id that has no timer does nothing, so a pane that never resumed can be forgotten
    // too.
    resumeTimers_.erase(session);
}

}  // namespace ombrix::app
