/*
 * Carries one permission prompt from admission to its reply. decide validates and admits it,
 * decideInTurn waits for the pane's turn, logs the request, obtains the answer and logs that, and
 * settle then gives back the window and finishes the request on success and failure alike. The
 * Decision object lives in decide's coroutine frame and is filled in along the way, so settle
 * knows what was reserved and shown. State is tested again after waits, since panes, windows and
 * the service can change during any suspension.
 */
#include "app/agent/AgentPermissionDecisions.h"

#include <exception>
#include <memory>
#include <utility>

#include "app/agent/AgentAlertSheet.h"
#include "app/agent/AgentApprovalAlerts.h"
#include "app/agent/AgentApprovalSheets.h"
#include "app/agent/AgentEventStore.h"
#include "app/agent/AgentPaneRecording.h"
#include "app/agent/SavedAgentApprovals.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/AgentCommandHost.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using app_json::Value;

}  // namespace

// The limit counts bytes, not characters: 2048 two-byte characters fit, 2049 do not.
void AgentPermissionDecisions::validateCommand(std::string_view command) {
    // A decision's command is shown, never typed: tabs and line feeds may stay, a carriage
    // return (which could redraw the line over itself) may not.
    if (text::isBlank(command) || command.size() > AgentCommandHost::maxCommandBytes ||
        text::containsControl(command, text::lineFeedAndTab)) {
        throw OmbrixError(
            "Command must be at most 4096 bytes without control characters other than line "
            "breaks and tabs, or invisible formatting characters.");
    }
}

Task<Value> AgentPermissionDecisions::decide(AgentPermissionRequest request,
                                             QPointer<TerminalView> terminal, Origin origin,
                                             std::optional<std::string> requestID) {
    co_await check_cancellation{};
    validateCommand(request.command);
    const std::shared_ptr<TerminalSession> session = terminal->session();
    // A workspace pane gets no fingerprint, so it neither matches a saved answer nor is offered
    // Always Allow.
    const std::optional<std::string> fingerprint =
        session->workspace() ? std::nullopt : request.approvalFingerprint();
    // Up to here a throw leaves nothing to undo. Once admitted, the request must reach settle,
    // which is why later failures are caught below.
    const auto [id, deadline] = context_.admit(requestID, *terminal, origin);

    Decision decision;
    decision.id = id;
    decision.deadline = deadline;
    decision.fingerprint = fingerprint;
    const std::string events = context_.eventSession(*terminal);

    // A handler cannot contain co_await, so the exception is kept and concluded after the try
    // block.
    std::exception_ptr failure;
    Value data;
    try {
        Task<Value> answered = decideInTurn(request, terminal, origin, events, decision);
        data = co_await answered;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // conclude receives the outcome by reference and may change it, so settle has to come
        // afterwards to finish with the final state.
        Task<AgentRequestFailure> ending = context_.conclude(failure, id, events, decision.outcome);
        AgentRequestFailure concluded = co_await ending;
        settle(decision);
        throw concluded;
    }
    settle(decision);
    co_return data;
}

// request and decision are references into decide's frame, which stays suspended and alive until
// this task ends.
Task<Value> AgentPermissionDecisions::decideInTurn(const AgentPermissionRequest& request,
                                                   QPointer<TerminalView> terminal, Origin origin,
                                                   std::string events, Decision& decision) {
    const std::string& id = decision.id;
    const std::uint64_t paneSession = terminal->session()->id();
    Task<QWidget*> turn = context_.waitForTurn(id, terminal, origin, decision.deadline);
    decision.window = co_await turn;
    // Stored in decision before it is reserved, so settle can release it however the steps below
    // end.
    sheets_.reserve(decision.window);

    Value requested = origin.fields();
    requested["pane_session_id"] = paneSession;
    requested["request_id"] = id;
    requested["agent_reported"] = request.agent;
    requested["tool"] = request.tool;
    // The log gets the command's digest and size, not its text.
    requested["command_sha256"] = AgentEventStore::digest(request.command);
    requested["command_bytes"] = request.command.size();
    Task<void> logged = store_.appendDurably("permission_requested", events,
                                             AgentEventProvenance::Host, std::move(requested));
    co_await logged;

    // The turn and the durable write both suspended. The pane may have stopped or moved to another
    // window meanwhile, and the window reserved above would then be the wrong one.
    co_await check_cancellation{};
    if (!context_.serving(origin) || !terminal || terminal->stopped() ||
        AgentApprovalSheets::windowOf(*terminal) != decision.window)
        throw AgentQueueEnd(AgentQueueEnd::approvalCancelled, "cancelled");
    // Reaching the deadline exactly counts as expired.
    if (!(decision.deadline > context_.now()))
        throw AgentQueueEnd(AgentQueueEnd::approvalExpired, "expired");
    Task<void> hooked = validateWorkspaceHook(id, terminal, origin);
    co_await hooked;

    bool allowed = true;
    bool remember = false;
    std::string decider = "saved_rule";
    // A saved answer shows no sheet, so decision.shown stays false and settle starts no cool-down.
    if (decision.fingerprint && saved_.contains(*decision.fingerprint)) {
        context_.decided(id, decider, true);
    } else {
        const std::optional<WorkspaceTarget>& workspace = terminal->session()->workspace();
        // Always Allow is offered only while there is a fingerprint to save and room for one more.
        const bool offer = decision.fingerprint &&
                           saved_.count() < static_cast<int>(SavedAgentApprovals::capacity);
        const AgentApprovalSheets::Alert alert{
            makeAgentAlert(decisionAlert(request, paneSession, offer,
                                         workspace ? std::optional(workspace->name) : std::nullopt),
                           decision.window)};
        using Answer = AgentApprovalSheets::Answer;
        Task<Answer> sheet = sheets_.showSheet(*alert.alert, id, *decision.window, *terminal,
                                               origin, decision.deadline, [this, &decision] {
                                                   // Noted when the sheet appears rather than when it
                                                   // is answered, so a sheet that ends without an
                                                   // answer still leads to a cool-down.
                                                   decision.shown = true;
                                                   context_.shown(decision.id);
                                               });
        const Answer answer = co_await sheet;
        // Every answer except Deny allows, including Always Allow.
        allowed = answer != Answer::Deny;
        remember = answer == Answer::AlwaysAllow;
        decider = "human";
        context_.decided(id, decider, allowed);
    }

    decision.outcome = allowed ? "allowed" : "denied";
    const AgentRequestRecord* decided = context_.record(id);
    // Without a record the entry still carries the request id set below.
    Value fields = decided ? decided->approvalFields() : Value::object();
    fields["request_id"] = id;
    Task<void> answerLogged =
        store_.appendDurably(allowed ? "permission_allowed" : "permission_denied", events,
                             AgentEventProvenance::Host, fields);
    try {
        co_await answerLogged;
    } catch (const std::exception& error) {
        // A failed write sets the latch for both answers. A deny then continues as "denied", while
        // an allow becomes "failed" and ends the request.
        context_.fail(error.what());
        // No allow leaves unrecorded; a deny is still the safe answer to give.
        if (allowed) {
            decision.outcome = "failed";
            throw;
        }
    }
    // The person may have taken a long time to answer, so the caller's place in the pane is
    // checked again before the allow is given.
    if (allowed) {
        Task<void> stillThere = validateWorkspaceHook(id, terminal, origin);
        try {
            co_await stillThere;
        } catch (...) {
            // The log already says "permission_allowed", so this entry records that the agent
            // never received it. It is queued because a handler cannot await a durable write.
            store_.appendLater("workspace_permission_withheld", events, AgentEventProvenance::Host,
                               {{"request_id", id}},
                               [this](const std::string& message) { context_.fail(message); });
            throw;
        }
    }
    // Saved only after the second check, so a withheld allow leaves no rule behind. The
    // dereference relies on Always Allow being offered only with a fingerprint.
    if (remember) saved_.save(*decision.fingerprint);

    co_return Value{{"decision", allowed ? "allow" : "deny"},
                    {"request_id", id},
                    {"executor", request.agent},
                    {"ombrix_sent_input", false},
                    {"approval", decider},
                    {"approval_decision", decision.outcome}};
}

// Also runs when the wait for a turn failed, with window still null; the cool-down therefore tests
// it. finish comes last, after the window and the sheet are given up.
void AgentPermissionDecisions::settle(const Decision& decision) {
    sheets_.release(decision.window);
    if (decision.shown && decision.window) sheets_.coolDown(decision.window);
    sheets_.endSheet(decision.id);
    sheets_.forget(decision.id);
    context_.finish(decision.id, decision.outcome);
}

Task<void> AgentPermissionDecisions::validateWorkspaceHook(std::string id,
                                                           QPointer<TerminalView> terminal,
                                                           Origin origin) {
    const std::shared_ptr<WorkspaceApproval> approval =
        terminal ? terminal->session()->workspaceApproval() : nullptr;
    // A pane without an approval channel passes unchecked.
    if (!approval) co_return;
    Task<void> checked = approval->check();
    co_await checked;
    co_await check_cancellation{};
    // A Siri request has no controlling terminal, so for a workspace pane it ends as cancelled.
    const std::optional<std::uint64_t> caller =
        origin.isSiri() ? std::nullopt : origin.localProcess->controllingTerminal();
    const bool current =
        terminal && context_.healthy() && caller && context_.currentAttachment(id, *terminal);
    // Counts the live panes on the caller's terminal and demands exactly one, this one. If the
    // caller is on device 5 and two panes report 5, matching is 2 and the request is cancelled,
    // because the caller's pane is ambiguous. Panes that cannot be read or have exited are not
    // counted.
    TerminalView* only = nullptr;
    int matching = 0;
    if (current)
        for (TerminalView* view : context_.panes()) {
            if (view->stopped()) continue;
            const std::optional<ShellState> state = AgentPaneRecording::observation(*view);
            if (!state || state->exited.value_or(false) || state->tty_device != caller) continue;
            only = view;
            ++matching;
        }
    if (!current || matching != 1 || only != terminal.data())
        throw AgentQueueEnd(AgentQueueEnd::approvalCancelled, "cancelled");
}

}  // namespace ombrix::app
