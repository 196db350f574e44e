// Agents' permission prompts for one Bash command: the "decide" operation's fields, the wait in
// the pane's queue, a saved "Always Allow" answer or the person's answer in a sheet, the durable
// records of both, and the check that a workspace pane's caller still sits in it.
#include <exception>
#include <memory>
#include <utility>

#include "app/agent/AgentAlertSheet.h"
#include "app/agent/AgentApprovalAlerts.h"
#include "app/agent/AgentRequestHub.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using app_json::Value;

/// An optional string field of a "decide" frame; anything but a string is refused.
std::optional<std::string> optionalString(const Value& frame, std::string_view key) {
    const auto found = frame.find(key);
    if (found == frame.end()) return std::nullopt;
    if (!found->is_string()) throw OmbrixError("Invalid decide fields.");
    return found->get<std::string>();
}

}  // namespace

AgentRequestHub::Operation AgentRequestHub::decideOperation(
    Value frame, agent_ipc::LocalPeer peer, std::optional<std::string>& remembered) {
    PermissionRequest request;
    // The operation's key check made these three strings.
    request.agent = frame.at("agent").get<std::string>();
    request.tool = frame.at("tool").get<std::string>();
    request.command = frame.at("command").get<std::string>();
    if ((request.agent != "claude-code" && request.agent != "codex") || request.tool != "Bash")
        throw OmbrixError("Unsupported agent or tool; the agent keeps its own prompt.");
    request.cwd = optionalString(frame, "cwd");
    request.reason = optionalString(frame, "reason");
    const std::optional<std::string> requestID = optionalString(frame, "request_id");
    if (const auto found = frame.find("can_remember"); found != frame.end()) {
        const std::optional<bool> value = app_json::asBool(*found);
        if (!value) throw OmbrixError("Invalid decide fields.");
        request.canRemember = *value;
    }
    if (requestID && isValidRequestID(*requestID)) remembered = requestID;
    TerminalView* terminal = pane(peer);
    if (!terminal)
        throw OmbrixError(
            "The caller is not running inside an Ombrix pane; the agent keeps its own prompt.");
    // Tasks are made before they are awaited: g++ 12 destroys temporaries of an awaiting
    // full-expression twice.
    Task<Value> decision = decide(std::move(request), terminal, Origin{peer}, remembered);
    co_return co_await decision;
}

Task<Value> AgentRequestHub::decide(PermissionRequest request, QPointer<TerminalView> terminal,
                                    Origin origin, std::optional<std::string> requestID) {
    co_await check_cancellation{};
    validateDecisionCommand(request.command);
    const std::shared_ptr<TerminalSession> session = terminal->session();
    const std::optional<std::string> fingerprint =
        session->workspace() ? std::nullopt : request.approvalFingerprint();
    const auto [id, deadline] = admit(requestID, *terminal, origin);
    mutableRecord(id)->decision = true;

    Decision decision;
    decision.id = id;
    decision.deadline = deadline;
    decision.fingerprint = fingerprint;
    startRecording();
    registerTerminal(*terminal);
    const std::string events = recording_.eventSession(session->id());

    std::exception_ptr failure;
    Value data;
    try {
        Task<Value> answered = decideInTurn(request, terminal, origin, events, decision);
        data = co_await answered;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Task<RequestFailure> ending = conclude(failure, id, events, decision.outcome);
        RequestFailure concluded = co_await ending;
        settle(decision);
        throw concluded;
    }
    settle(decision);
    co_return data;
}

Task<Value> AgentRequestHub::decideInTurn(const PermissionRequest& request,
                                          QPointer<TerminalView> terminal, Origin origin,
                                          std::string events, Decision& decision) {
    const std::string& id = decision.id;
    const std::uint64_t paneSession = terminal->session()->id();
    Task<QWidget*> turn = waitForTurn(id, terminal, origin, decision.deadline, false);
    decision.window = co_await turn;
    sheets_.reserve(decision.window);

    Value requested = origin.fields();
    requested["pane_session_id"] = paneSession;
    requested["request_id"] = id;
    requested["agent_reported"] = request.agent;
    requested["tool"] = request.tool;
    requested["command_sha256"] = AgentEventStore::digest(request.command);
    requested["command_bytes"] = request.command.size();
    Task<void> logged = store_->appendDurably("permission_requested", events,
                                              AgentEventProvenance::Host, std::move(requested));
    co_await logged;

    co_await check_cancellation{};
    if (stopped_ || (!origin.isSiri() && (!enabled_ || !origin.localProcess->connected())) ||
        !terminal || terminal->stopped() ||
        AgentApprovalSheets::windowOf(*terminal) != decision.window)
        throw QueueEnd(QueueEnd::approvalCancelled, "cancelled");
    if (!(decision.deadline > now())) throw QueueEnd(QueueEnd::approvalExpired, "expired");
    Task<void> hooked = validateWorkspaceHook(id, terminal, origin);
    co_await hooked;

    bool allowed = true;
    bool remember = false;
    std::string decider = "saved_rule";
    if (decision.fingerprint && savedApprovals_.contains(*decision.fingerprint)) {
        markApproval(id, decider, true);
    } else {
        const std::optional<WorkspaceTarget>& workspace = terminal->session()->workspace();
        const bool offer =
            decision.fingerprint &&
            savedApprovals_.count() < static_cast<int>(SavedAgentApprovals::capacity);
        const SheetAlert alert{
            makeAgentAlert(decisionAlert(request, paneSession, offer,
                                         workspace ? std::optional(workspace->name) : std::nullopt),
                           decision.window)};
        Task<Answer> sheet =
            sheets_.showSheet(*alert.alert, id, *decision.window, *terminal, origin,
                              decision.deadline, [this, &decision] {
                                  decision.shown = true;
                                  if (RequestRecord* r = mutableRecord(decision.id))
                                      r->state = "awaiting_approval";
                              });
        const Answer answer = co_await sheet;
        allowed = answer != Answer::Deny;
        remember = answer == Answer::AlwaysAllow;
        decider = "human";
        markApproval(id, decider, allowed);
    }

    decision.outcome = allowed ? "allowed" : "denied";
    const RequestRecord* decided = record(id);
    Value fields = decided ? decided->approvalFields() : Value::object();
    fields["request_id"] = id;
    Task<void> answerLogged =
        store_->appendDurably(allowed ? "permission_allowed" : "permission_denied", events,
                              AgentEventProvenance::Host, fields);
    try {
        co_await answerLogged;
    } catch (const std::exception& error) {
        fail(error.what());
        // No allow leaves unrecorded; a deny is still the safe answer to give.
        if (allowed) {
            decision.outcome = "failed";
            throw;
        }
    }
    if (allowed) {
        Task<void> stillThere = validateWorkspaceHook(id, terminal, origin);
        try {
            co_await stillThere;
        } catch (...) {
            store_->appendLater("workspace_permission_withheld", events, AgentEventProvenance::Host,
                                {{"request_id", id}},
                                [this](const std::string& message) { fail(message); });
            throw;
        }
    }
    if (remember) savedApprovals_.save(*decision.fingerprint);

    co_return Value{{"decision", allowed ? "allow" : "deny"},
                    {"request_id", id},
                    {"executor", request.agent},
                    {"ombrix_sent_input", false},
                    {"approval", decider},
                    {"approval_decision", decision.outcome}};
}

void AgentRequestHub::settle(const Decision& decision) {
    sheets_.release(decision.window);
    if (decision.shown && decision.window) sheets_.coolDown(decision.window);
    sheets_.endSheet(decision.id);
    sheets_.forget(decision.id);
    finish(decision.id, decision.outcome);
    --inFlight_;
}

Task<void> AgentRequestHub::validateWorkspaceHook(std::string id, QPointer<TerminalView> terminal,
                                                  Origin origin) {
    const std::shared_ptr<WorkspaceApproval> approval =
        terminal ? terminal->session()->workspaceApproval() : nullptr;
    if (!approval) co_return;
    Task<void> checked = approval->check();
    co_await checked;
    co_await check_cancellation{};
    const std::optional<std::uint64_t> caller =
        origin.isSiri() ? std::nullopt : origin.localProcess->controllingTerminal();
    const bool current = terminal && enabled_ && !stopped_ && !failure_ && caller &&
                         currentAttachment(id, *terminal);
    TerminalView* only = nullptr;
    int matching = 0;
    if (current)
        for (TerminalView* view : panes()) {
            if (view->stopped()) continue;
            const std::optional<ShellState> state = AgentPaneRecording::observation(*view);
            if (!state || state->exited.value_or(false) || state->tty_device != caller) continue;
            only = view;
            ++matching;
        }
    if (!current || matching != 1 || only != terminal.data())
        throw QueueEnd(QueueEnd::approvalCancelled, "cancelled");
}

}  // namespace ombrix::app
