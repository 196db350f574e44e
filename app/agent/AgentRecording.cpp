// The hub's recording of pane observations: the 0.5 s timer, each pane's event session, its
// control audit (from the engine, or a workspace's approval channel) and its program status.
#include "app/agent/AgentRequestHub.h"

#include <QPointer>

#include <exception>
#include <utility>

#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

// Holds the hub only weakly while the read is suspended, so the hub may be destroyed in between. A
// failed read leaves reply empty and is still handed on, because workspaceAuditRead has to clear
// the pane's in-flight mark.
Task<void> AgentRequestHub::readWorkspaceAudit(std::weak_ptr<AgentRequestHub*> life,
                                               std::shared_ptr<WorkspaceApproval> approval,
                                               std::uint64_t id, std::uint64_t after) {
    std::optional<Data> reply;
    try {
        // Made before it is awaited: no temporary may live across the suspension.
        Task<Data> read = approval->audit(after);
        reply = co_await read;
    } catch (const std::exception&) {
    }
    const std::shared_ptr<AgentRequestHub*> hub = life.lock();
    if (!hub) co_return;
    (*hub)->workspaceAuditRead(id, after, reply, *approval);
}

void AgentRequestHub::startRecording() {
    // timer_ doubles as the sign that recording has started: registerTerminal does nothing without
    // it, which is why the panes are registered after it is set.
    if (timer_) return;
    // On the grid the panes' backup timers tick on, so that an idle program wakes for both at
    // once.
    timer_ = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), dispatch::aligned_delay(clock_.now(), recordingInterval),
        recordingInterval,
        [life = std::weak_ptr(life_)] {
            if (const auto hub = life.lock()) (*hub)->recordTick();
        },
        clock_);
    for (TerminalView* view : panes()) registerTerminal(*view);
}

void AgentRequestHub::recordTick() {
    for (TerminalView* view : panes()) {
        if (view->stopped()) continue;
        // Picks up panes that could not be registered earlier, such as one that had no session
        // yet; for a registered pane it returns without effect.
        registerTerminal(*view);
        record(*view, false);
    }
}

void AgentRequestHub::registerTerminal(TerminalView& pane) {
    const std::shared_ptr<TerminalSession>& session = pane.session();
    if (!timer_ || pane.stopped() || !session || !session->acceptsLocalAgentRequests()) return;
    const std::uint64_t id = session->id();
    // Besides keeping the event session stable, this stops the shutdown handler below from being
    // wrapped again on a later tick.
    if (recorder_.sessions.contains(id)) return;
    const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval();
    recorder_.open(id, approval ? std::optional(approval->initialAuditSequence()) : std::nullopt);
    // The earlier handler is kept and runs after paneClosed, even when the hub or the view is
    // already gone.
    std::function<void()> previous = std::move(pane.onWillShutdown);
    pane.onWillShutdown = [life = std::weak_ptr(life_), view = QPointer<TerminalView>(&pane),
                           previous = std::move(previous)] {
        if (const auto hub = life.lock(); hub && view) (*hub)->paneClosed(*view);
        if (previous) previous();
    };
    app_json::Value fields = app_json::Value::object();
    if (approval) {
        fields["workspace_instance"] = approval->instance();
        fields["workspace_attachment"] = approval->attachment();
    }
    persist("session_opened", id, AgentEventProvenance::Host, std::move(fields));
}

void AgentRequestHub::paneClosed(TerminalView& pane) {
    const std::uint64_t id = pane.session()->id();
    // A workspace's audit read is asynchronous and could not finish before the state below is
    // dropped, so none is started. An engine pane is drained with a direct call, which puts its
    // last entries ahead of "session_closed".
    if (pane.session()->workspaceApproval()) {
        persist("workspace_detached", id, AgentEventProvenance::Host, app_json::Value::object());
        // Sheets of the pane's queued requests end as aborted; each request then ends itself.
        if (const auto queued = queues_.find(id); queued != queues_.end()) {
            // Copied because ending a sheet may change queues_ while the loop runs.
            const std::vector<std::string> ids = queued->second;
            for (const std::string& request : ids) sheets_.endSheet(request);
        }
    } else {
        record(pane, true);
    }
    persist("session_closed", id, AgentEventProvenance::Host, app_json::Value::object());
    recorder_.forget(id);
    sessionBook_.forget(id);
    resumeTimers_.erase(id);
    trusted_.paneClosed(id);
}

void AgentRequestHub::record(TerminalView& pane, bool drain) {
    const std::shared_ptr<TerminalSession>& session = pane.session();
    if (!session) return;
    const std::uint64_t id = session->id();
    // Taken once, so that the request and the gap check in recordAudit work from the same
    // position.
    const std::uint64_t cursor = recorder_.cursor(id);
    if (recorder_.needsAudit(id, pane.snapshot(), drain)) {
        if (const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval()) {
            // insert yields false while a read for this pane is pending, so ticks during a slow
            // read start no second one.
            if (approval->connected() && recorder_.workspaceAuditReads.insert(id).second)
                readWorkspaceAudit(life_, approval, id, cursor).start();
        } else {
            // The engine answers in place, and a failed call or a reply that is not JSON goes to
            // fail instead of escaping into the timer tick.
            try {
                const Data reply = session->call("control_audit", {{"after", cursor}});
                recorder_.recordAudit(reply.view(), id, cursor);
            } catch (const std::exception& error) {
                fail(error.what());
            }
        }
    }
    // Independent of the audit: the status is looked at on each call, and recordStatus drops
    // unchanged counts.
    if (pane.snapshot() && pane.snapshot()->program_status)
        recorder_.recordStatus(id, *pane.snapshot()->program_status);
}

void AgentRequestHub::workspaceAuditRead(std::uint64_t id, std::uint64_t after,
                                         const std::optional<Data>& reply,
                                         WorkspaceApproval& approval) {
    // Cleared first, whatever the outcome; a mark left behind would block further reads for this
    // id.
    recorder_.workspaceAuditReads.erase(id);
    const bool registered = recorder_.sessions.contains(id);
    // The pane closed during the read. Copying now would file its entries under "unknown" and
    // create a cursor for a forgotten pane.
    if (reply && !registered) return;
    if (reply) {
        try {
            recorder_.recordAudit(reply->view(), id, after);
            return;
        } catch (const std::exception&) {
        }
    }
    // Reached when the read failed or its reply could not be copied. The channel is disconnected
    // even if the pane has closed meanwhile, and record asks connected() before it starts another
    // read.
    if (registered)
        persist("workspace_audit_unavailable", id, AgentEventProvenance::Host,
                app_json::Value::object());
    approval.disconnect();
}

std::optional<ShellState> AgentRequestHub::observation(TerminalView& pane) {
    const std::shared_ptr<TerminalSession>& session = pane.session();
    // An engine pane is asked directly. A workspace pane's state is put together from its latest
    // snapshot, and only while its approval channel is connected. The pane must have a session, as
    // the pointer is used without a test.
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
    // After the shell has exited the state names no device, though the other fields are still
    // filled in.
    if (!snapshot.exited) state.tty_device = approval->device();
    return state;
}

void AgentRequestHub::persist(const std::string& event, std::uint64_t id,
                              AgentEventProvenance provenance, app_json::Value fields) {
    recorder_.persist(event, id, provenance, std::move(fields));
}

void AgentRequestHub::queueRecord(std::string event, std::string session,
                                  AgentEventProvenance provenance, app_json::Value fields) {
    // The callback may run after the hub is gone, so it holds life_ weakly and then drops the
    // message.
    store_->appendLater(std::move(event), std::move(session), provenance, std::move(fields),
                        [life = std::weak_ptr(life_)](std::string message) {
                            if (const auto hub = life.lock()) (*hub)->fail(message);
                        });
}

std::string AgentRequestHub::eventSession(std::uint64_t id) const {
    return recorder_.session(id);
}

}  // namespace ombrix::app
