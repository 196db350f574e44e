/*
 * Polls the listed panes on a timer and turns what changed into log records through recorder_. A
 * pane is registered first, which opens its recorder session, hooks its shutdown and logs
 * "session_opened"; later passes read its audit from the recorder's cursor and its program status,
 * and the hook writes the closing records and drops the session. An engine pane's audit is read
 * synchronously, a workspace pane's by a coroutine that hands its outcome to workspaceAuditRead.
 * The timer, the hooks and that coroutine reach the object through weak copies of life_.
 */
#include "app/agent/AgentPaneRecording.h"

#include <QPointer>

#include <exception>
#include <utility>

#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

// recorder_ takes append from context_, not from the moved-from parameter, so context_ must stay
// declared before recorder_.
AgentPaneRecording::AgentPaneRecording(Context context, dispatch::TimerClock& clock)
    : context_(std::move(context)),
      clock_(clock),
      recorder_(context_.append),
      life_(std::make_shared<AgentPaneRecording*>(this)) {}

AgentPaneRecording::~AgentPaneRecording() {
    // The hooks stay installed in the panes after this; with life_ gone they skip paneClosed and
    // still call the hook they replaced.
    life_.reset();
}

// Static, with parameters by value: the coroutine owns the approval across its suspension and
// touches no member until life locks.
Task<void> AgentPaneRecording::readWorkspaceAudit(std::weak_ptr<AgentPaneRecording*> life,
                                                  std::shared_ptr<WorkspaceApproval> approval,
                                                  std::uint64_t id, std::uint64_t after) {
    // Stays empty when the read throws, which workspaceAuditRead takes as a failed read.
    std::optional<Data> reply;
    try {
        // Made before it is awaited: no temporary may live across the suspension.
        Task<Data> read = approval->audit(after);
        reply = co_await read;
    } catch (const std::exception&) {
    }
    // The lock keeps only the pointer cell alive, not the recording it points to. That suffices
    // because nothing suspends between the lock and the call.
    const std::shared_ptr<AgentPaneRecording*> recording = life.lock();
    if (!recording) co_return;
    (*recording)->workspaceAuditRead(id, after, reply, *approval);
}

void AgentPaneRecording::start() {
    if (timer_) return;
    // On the grid the panes' backup timers tick on, so that an idle program wakes for both at
    // once.
    timer_ = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), dispatch::aligned_delay(clock_.now(), recordingInterval),
        recordingInterval,
        [life = std::weak_ptr(life_)] {
            if (const auto recording = life.lock()) (*recording)->tick();
        },
        clock_);
    // Comes after timer_ is set, since registerPane does nothing while timer_ is null.
    for (TerminalView* view : context_.panes()) registerPane(*view);
}

// Recording comes before the reset for the same reason: without timer_, a pane not yet registered
// would be left out of the last pass.
void AgentPaneRecording::stop() {
    recordLivePanes();
    timer_.reset();
}

void AgentPaneRecording::tick() {
    for (TerminalView* view : context_.panes()) {
        if (view->stopped()) continue;
        registerPane(*view);
        record(*view, false);
    }
}

void AgentPaneRecording::recordLivePanes() {
    for (TerminalView* view : context_.panes()) {
        if (view->stopped()) continue;
        registerPane(*view);
        record(*view, true);
    }
}

// Called on each pass, so a pane already known must end at the contains check; otherwise it would
// be hooked and logged as opened again.
void AgentPaneRecording::registerPane(TerminalView& pane) {
    const std::shared_ptr<TerminalSession>& session = pane.session();
    if (!timer_ || pane.stopped() || !session || !session->acceptsLocalAgentRequests()) return;
    const std::uint64_t id = session->id();
    if (recorder_.sessions.contains(id)) return;
    const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval();
    recorder_.open(id, approval ? std::optional(approval->initialAuditSequence()) : std::nullopt);
    // The earlier hook is moved into the new one and runs after paneClosed, so hooks set by others
    // keep working.
    std::function<void()> previous = std::move(pane.onWillShutdown);
    pane.onWillShutdown = [life = std::weak_ptr(life_), view = QPointer<TerminalView>(&pane),
                           previous = std::move(previous)] {
        if (const auto recording = life.lock(); recording && view) (*recording)->paneClosed(*view);
        if (previous) previous();
    };
    app_json::Value fields = app_json::Value::object();
    if (approval) {
        fields["workspace_instance"] = approval->instance();
        fields["workspace_attachment"] = approval->attachment();
    }
    persist("session_opened", id, AgentEventProvenance::Host, std::move(fields));
}

// The closing records must precede forget, which drops the event session they are filed under. A
// workspace pane gets no last audit here: its read is asynchronous, and a reply arriving after
// forget would be dropped.
void AgentPaneRecording::paneClosed(TerminalView& pane) {
    const std::uint64_t id = pane.session()->id();
    if (pane.session()->workspaceApproval()) {
        persist("workspace_detached", id, AgentEventProvenance::Host, app_json::Value::object());
        context_.workspacePaneClosing(id);
    } else {
        record(pane, true);
    }
    persist("session_closed", id, AgentEventProvenance::Host, app_json::Value::object());
    recorder_.forget(id);
    context_.forget(id);
}

void AgentPaneRecording::record(TerminalView& pane, bool drain) {
    const std::shared_ptr<TerminalSession>& session = pane.session();
    if (!session) return;
    const std::uint64_t id = session->id();
    // The same cursor goes into the request and into recordAudit, so a reply is matched with the
    // position it was asked from.
    const std::uint64_t cursor = recorder_.cursor(id);
    if (recorder_.needsAudit(id, pane.snapshot(), drain)) {
        if (const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval()) {
            // insert reports true only when no read for this pane is under way, so a read lasting
            // 2 s is not repeated by the ticks in between. The connection is tested first; a
            // disconnected pane would otherwise stay marked as being read.
            if (approval->connected() && recorder_.workspaceAuditReads.insert(id).second)
                readWorkspaceAudit(life_, approval, id, cursor).start();
        } else {
            try {
                const Data reply = session->call("control_audit", {{"after", cursor}});
                recorder_.recordAudit(reply.view(), id, cursor);
            } catch (const std::exception& error) {
                // The failure is latched but not rethrown, so the status below and the remaining
                // panes are still recorded.
                context_.fail(error.what());
            }
        }
    }
    if (pane.snapshot() && pane.snapshot()->program_status)
        recorder_.recordStatus(id, *pane.snapshot()->program_status);
}

void AgentPaneRecording::workspaceAuditRead(std::uint64_t id, std::uint64_t after,
                                            const std::optional<Data>& reply,
                                            WorkspaceApproval& approval) {
    // Cleared before any return, so that each outcome lets a later pass read again.
    recorder_.workspaceAuditReads.erase(id);
    const bool registered = recorder_.sessions.contains(id);
    // The pane closed during the read. A good reply is dropped without disconnecting the channel;
    // a failed read goes on to disconnect it, but logs nothing.
    if (reply && !registered) return;
    if (reply) {
        try {
            recorder_.recordAudit(reply->view(), id, after);
            return;
        } catch (const std::exception&) {
        }
    }
    if (registered)
        persist("workspace_audit_unavailable", id, AgentEventProvenance::Host,
                app_json::Value::object());
    approval.disconnect();
}

// An engine pane is asked directly. A workspace pane's state is assembled from its last snapshot
// plus the approval's device, and only while the channel is connected.
std::optional<ShellState> AgentPaneRecording::observation(TerminalView& pane) {
    const std::shared_ptr<TerminalSession>& session = pane.session();
    if (!session->workspace()) {
        try {
            return session->shellState();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval();
    if (!approval || !approval->connected() || !pane.snapshot()) return std::nullopt;
    const Snapshot& snapshot = *pane.snapshot();
    ShellState state;
    state.shell = snapshot.shell;
    state.control = snapshot.control;
    state.title = snapshot.title;
    state.exited = snapshot.exited;
    state.program_status = snapshot.program_status;
    // An exited pane names no terminal, so it cannot be matched with a caller's.
    if (!snapshot.exited) state.tty_device = approval->device();
    return state;
}

void AgentPaneRecording::persist(const std::string& event, std::uint64_t id,
                                 AgentEventProvenance provenance, app_json::Value fields) {
    recorder_.persist(event, id, provenance, std::move(fields));
}

std::string AgentPaneRecording::eventSession(std::uint64_t id) const {
    return recorder_.session(id);
}

}  // namespace ombrix::app
