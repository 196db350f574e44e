// The road of one agent command request: validation, admission, its turn, the durable log
// entry, the approval and dispatch, and the conclusion of every failure.
#include "app/agent/AgentRequestHub.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/AgentCommandHost.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/AgentApprovalAlert.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

// Thrown with the code trust_revoked by both commandBody and checkTrustedClient, so the caller
// gets the same answer whichever check notices the revocation.
constexpr const char* trustRevoked = "Trust for this client was revoked. Nothing was dispatched.";

}  // namespace

// No temporary may live across a suspension below (g++ 12 destroys such temporaries twice):
// every awaited task is made into a local first.

Task<app_json::Value> AgentRequestHub::request(std::string command, TerminalView& pane,
                                               Origin origin, std::optional<std::string> requestID,
                                               Source source) {
    // Passing no client puts the request on the road that asks a person: approveCommand returns
    // true unasked only when a client is set.
    Task<app_json::Value> flow = commandRequest(std::move(command), &pane, std::move(origin),
                                                std::move(requestID), source, std::nullopt);
    co_return co_await flow;
}

// Owns a request from admission to endRun. The body's result and its failure both come back here,
// and a failure leaves as a RequestFailure once it has been concluded.
Task<app_json::Value> AgentRequestHub::commandRequest(std::string command,
                                                      QPointer<TerminalView> pane, Origin origin,
                                                      std::optional<std::string> requestID,
                                                      Source source,
                                                      std::optional<TrustedAgents::Client> client) {
    co_await check_cancellation{};
    // Validation and the pane check stand before admit, so a request refused by them has no run
    // that would need an endRun.
    AgentCommandHost::validateCommand(command);
    if (!pane) throw OmbrixError("Request source or target terminal is no longer available.");
    CommandRun run;
    std::tie(run.id, run.deadline) = admit(requestID, *pane, origin, client);
    startRecording();
    registerTerminal(*pane);
    // Taken while the pane is known to exist and kept in run, because the conclusion still needs
    // it after the pane may have closed.
    run.eventSession = recording_.eventSession(pane->session()->id());

    // C++ allows no co_await inside a catch handler, so the exception is kept here and concluded
    // after the block.
    std::exception_ptr failure;
    app_json::Value data;
    try {
        // The body gets run by reference and fills it as it goes. When it throws, the window, the
        // cooling flag and the outcome reached so far are still here for the cleanup.
        Task<app_json::Value> body =
            commandBody(run, std::move(command), pane, origin, source, client);
        data = co_await body;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled request's sheet goes with it.
        sheets_.endSheet(run.id);
        // This writes the final outcome into run.outcome by reference, so endRun has to follow it.
        // A denied request, for example, reaches finish as "denied" only in this order.
        Task<RequestFailure> concluded = conclude(failure, run.id, run.eventSession, run.outcome);
        RequestFailure reported = co_await concluded;
        endRun(run);
        throw reported;
    }
    endRun(run);
    co_return data;
}

// Gives back what the run held, after success and failure alike. The window is null when the
// request failed while waiting for its turn, and then there is nothing to release or cool down.
void AgentRequestHub::endRun(const CommandRun& run) {
    if (run.window) {
        sheets_.release(run.window);
        if (run.cooling) sheets_.coolDown(run.window);
    }
    sheets_.forget(run.id);
    finish(run.id, run.outcome);
    --inFlight_;
}

// Runs the steps in a fixed order: turn, log entry, second look at trust and caller, dispatch,
// answer. Each wait can outlast the pane, the service or the trust, so what was true before one is
// checked again after it.
Task<app_json::Value> AgentRequestHub::commandBody(CommandRun& run, std::string command,
                                                   QPointer<TerminalView> pane, Origin origin,
                                                   Source source,
                                                   std::optional<TrustedAgents::Client> client) {
    Task<QWidget*> turn = waitForTurn(run.id, pane, origin, run.deadline, true, client);
    // Kept in run rather than in a local, because endRun releases just the window it finds there.
    run.window = co_await turn;
    sheets_.reserve(run.window);

    // The pane pointer can become null during a later wait. This copy lets the automatic approval
    // be recorded even then.
    const std::uint64_t paneSession = pane->session()->id();
    app_json::Value fields = origin.fields();
    fields["pane_session_id"] = paneSession;
    fields["request_id"] = run.id;
    // The entry identifies the command by digest and length and leaves out its text: "ls -l" is
    // logged with command_bytes 5. Both are read here because the command is moved away at
    // dispatch.
    fields["command_sha256"] = AgentEventStore::digest(command);
    fields["command_bytes"] = command.size();
    fields.update(source.fields());
    if (client) {
        fields["trusted_client"] = client->name;
        fields["approval_policy"] = "trusted";
    }
    Task<void> logged = store_->appendDurably("execution_requested", run.eventSession,
                                              AgentEventProvenance::Host, std::move(fields));
    // Awaited before anything is dispatched: an exception from the write leaves through here and
    // the command is not sent.
    co_await logged;

    // Trust may have been withdrawn while the request waited for its turn or for the log, so the
    // client is looked up again.
    if (client && !trusted_.enrolled().contains(*client))
        throw QueueEnd(trustRevoked, "cancelled", "trust_revoked");
    co_await check_cancellation{};
    if (!serving(origin) || !pane) throw OmbrixError("Request service or caller has stopped.");

    AgentDispatch dispatch;
    // A pane with a workspace approval goes through workspace_, any other through a command host
    // of its own. Both roads fill dispatch, and the steps after them are shared.
    if (const std::shared_ptr<WorkspaceApproval> approval = pane->session()->workspaceApproval()) {
        Task<AgentDispatch> sent = workspace_.command(
            approval, std::move(command), run.id, pane, run.window, origin, source, run.deadline,
            run.eventSession, [&run] { run.cooling = true; });
        dispatch = co_await sent;
    } else {
        AgentCommandHost host(pane->session());
        const std::string actor = client ? "Trusted agent: " + client->name : origin.actor();
        const std::string id = run.id;
        QWidget* const window = run.window;
        const double deadline = run.deadline;
        // Points into run, which lives in commandRequest's frame and so outlasts the host awaited
        // below.
        bool* const cooling = &run.cooling;
        // The two callbacks divide the work by kind of request. checkTrustedClient returns at once
        // without a client and approveCommand returns true at once with one, so a request is
        // either checked or put to a person.
        AgentCommandHost::BeforeAuthorization before = [this, id, pane, origin, client, window,
                                                        deadline] {
            checkTrustedClient(id, pane, origin, client, window, deadline);
        };
        AgentCommandHost::Approve approve = [this, id, pane, origin, source, client, window,
                                             deadline, cooling](const AgentCommandRequest& asked) {
            return approveCommand(asked, id, pane, origin, source, client, window, deadline,
                                  cooling);
        };
        Task<AgentCommandHost::Result> executed =
            host.execute(actor, std::move(command), std::move(before), std::move(approve));
        dispatch = (co_await executed).dispatch;
    }

    // Set as soon as the dispatch returns. The recording check below can still replace it with
    // outcome_unknown.
    run.outcome = "dispatched";
    if (client) {
        // Noted only after the dispatch, so a trusted request that failed on the way leaves no
        // automatic approval behind.
        trusted_.approvedAutomatically(paneSession, client->name);
        // Without a record the event still goes out, carrying just the request id.
        app_json::Value approved =
            record(run.id) ? record(run.id)->approvalFields() : app_json::Value::object();
        approved["request_id"] = run.id;
        recording_.persist("execution_auto_approved", paneSession, AgentEventProvenance::Host,
                           std::move(approved));
    }
    if (pane) recording_.record(*pane, true);
    // The outcome is changed before the throw because conclusionOf keeps outcome_unknown for an
    // ordinary error. It would otherwise report "failed", and a caller might repeat a command that
    // has already been sent.
    if (failure_) {
        run.outcome = "outcome_unknown";
        throw OmbrixError(
            "Command was dispatched, but event recording failed. Outcome is uncertain; do not "
            "retry automatically.");
    }
    app_json::Value data = {
        {"accepted", dispatch.accepted},
        {"after_command_id", dispatch.after_command_id},
        {"event_session", run.eventSession},
        {"request_id", run.id},
        {"completion_untrusted", true},
        {"input_remains_leased", true},
        {"next_step", "Review the terminal, then click Reclaim Input. The process keeps running."},
    };
    // The approval fields join last; if the record is gone, the answer goes out without them.
    if (const RequestRecord* found = record(run.id)) data.update(found->approvalFields());
    co_return data;
}

// A Siri request needs only that the hub has not stopped. Other origins also need the service
// enabled and their process connected, and localProcess is read for them alone.
bool AgentRequestHub::serving(const Origin& origin) const {
    if (stopped_) return false;
    return origin.isSiri() || (enabled_ && origin.localProcess->connected());
}

// Takes the place of a person's answer for a trusted client. It has no suspension point, so the
// checks and the mark at the end happen in one go.
void AgentRequestHub::checkTrustedClient(const std::string& id, const QPointer<TerminalView>& pane,
                                         const Origin& origin,
                                         const std::optional<TrustedAgents::Client>& client,
                                         QWidget* window, double deadline) {
    if (!client) return;
    if (!trusted_.enrolled().contains(*client))
        throw QueueEnd(trustRevoked, "cancelled", "trust_revoked");
    // The deadline itself is already too late: with a deadline of 10.0, a check at 10.0 expires.
    if (now() >= deadline)
        throw QueueEnd("Approval expired without an answer. Nothing was dispatched.", "expired");
    // The pane must still be in the window whose turn was taken; one moved to another window ends
    // the request.
    if (!serving(origin) || !pane || pane->stopped() ||
        AgentApprovalSheets::windowOf(*pane) != window || !listed(*pane))
        throw QueueEnd(
            "Approval was cancelled before an answer. The service, caller, pane, or window may no "
            "longer be available. Nothing was dispatched.",
            "cancelled");
    // Once recording has failed, a trusted command is refused here rather than dispatched without
    // its events.
    if (failure_) throw OmbrixError(AgentEventStore::recordingFailed);
    if (RequestRecord* found = mutableRecord(id)) {
        found->approval = "trusted";
        found->approvalDecision = "allowed";
    }
}

// The parameters are values because the coroutine outlives the callback that starts it, and
// references to its arguments would dangle. Only cooling points outside, into the run.
Task<bool> AgentRequestHub::approveCommand(AgentCommandRequest request, std::string id,
                                           QPointer<TerminalView> pane, Origin origin,
                                           Source source,
                                           std::optional<TrustedAgents::Client> client,
                                           QWidget* window, double deadline, bool* cooling) {
    if (client) co_return true;
    const std::optional<std::string> description = source.describe(request.sessionID);
    const std::string caller =
        description ? *description + "\n" + origin.explanation() : origin.explanation();
    // showSheet receives the dereferenced alert, so its holder stays in this frame until the
    // answer is in.
    const SheetAlert alert{AgentApprovalAlert::approvalAlert(request, caller, window)};
    // The state and the cooling flag change only when showSheet calls this, so a request that ends
    // before then starts no cool-down.
    std::function<void()> shown = [this, id, cooling] {
        *cooling = true;
        if (RequestRecord* found = mutableRecord(id)) found->state = "awaiting_approval";
    };
    // Both pointers are dereferenced in the call below.
    if (!pane || !window)
        throw QueueEnd(
            "Approval was cancelled before an answer. The service, caller, pane, or window may "
            "no longer be available. Nothing was dispatched.",
            "cancelled");
    Task<Answer> sheet =
        sheets_.showSheet(*alert.alert, id, *window, *pane, origin, deadline, std::move(shown));
    // Only Allow is consent; every other answer is marked and returned as a refusal. An exception
    // skips the mark and goes to conclude.
    const bool allowed = co_await sheet == Answer::Allow;
    markApproval(id, "human", allowed);
    co_return allowed;
}

// ---- conclusion ----

AgentRequestHub::Conclusion AgentRequestHub::conclusionOf(std::exception_ptr failure,
                                                          const std::string& outcome,
                                                          bool trusted) {
    // Failures after an uncertain dispatch stay uncertain.
    const std::string failed = outcome == "outcome_unknown" ? outcome : "failed";
    // Empty for a request without a client, and conclude then writes no event for its denial or
    // ordinary failure.
    const std::optional<std::string> trustedEvent =
        trusted ? std::optional<std::string>("trusted_request_failed") : std::nullopt;
    // Rethrown to sort it by type. The first matching handler wins, so the specific types stand
    // before Error and std::exception.
    try {
        std::rethrow_exception(failure);
    } catch (const QueueEnd& error) {
        // The code falls back to the state. An expired approval gives "expired" for both, while a
        // revoked client gives the state "cancelled" with the code "trust_revoked".
        return {error.state, error.errorCode.value_or(error.state), error.message(),
                error.state == "expired" ? "request_expired" : "request_cancelled"};
    } catch (const CancellationError&) {
        return {"cancelled", "cancelled", "Request was cancelled before completion.",
                "request_cancelled"};
    } catch (const DispatchUnknown& error) {
        // Uncertain whatever the outcome was before, and logged with or without a client.
        return {"outcome_unknown", "outcome_unknown", error.message(), "dispatch_outcome_unknown"};
    } catch (const AgentCommandHost::Denied& error) {
        return {"denied", "denied", error.message(), trustedEvent};
    } catch (const ShellNotReady& error) {
        return {failed, "shell_not_ready", error.message(), trustedEvent};
    } catch (const Error& error) {
        return {failed, failed, error.message(), trustedEvent};
    } catch (const std::exception&) {
        // A library's own text never reaches the caller.
        return {failed, failed, "Ombrix could not complete the request.", trustedEvent};
    }
}

// Turns whatever was thrown into a RequestFailure and returns it, leaving the throw to
// commandRequest. The outcome is a reference into the caller's run.
Task<AgentRequestHub::RequestFailure> AgentRequestHub::conclude(std::exception_ptr failure,
                                                                std::string id,
                                                                std::string eventSession,
                                                                std::string& outcome) {
    recording_.recordLivePanes();
    const RequestRecord* found = record(id);
    // A revocation already noted in the record replaces the exception that arrived. A
    // CancellationError would otherwise be reported as a plain "cancelled".
    if (found && found->errorCode == "trust_revoked")
        failure = std::make_exception_ptr(
            QueueEnd("Trust for this client was revoked. Nothing was dispatched.", "cancelled",
                     "trust_revoked"));
    const bool trusted = found && found->client;
    const Conclusion end = conclusionOf(failure, outcome, trusted);
    outcome = end.outcome;
    // Copied before the wait below, during which the record may change or go; found is not used
    // after it.
    const app_json::Value approvalFields =
        found ? found->approvalFields() : app_json::Value::object();
    if (RequestRecord* changed = mutableRecord(id)) {
        changed->errorCode = end.code;
        changed->errorMessage = end.message;
    }
    if (end.event) {
        // Dequeued first, so that the next request of the pane may have its turn meanwhile.
        dequeue(id, outcome);
        app_json::Value fields = approvalFields;
        fields["request_id"] = id;
        fields["error_code"] = end.code;
        Task<void> written = store_->appendDurably(*end.event, std::move(eventSession),
                                                   AgentEventProvenance::Host, std::move(fields));
        // A failed log write goes to fail and no further, so the caller still learns why the
        // request itself ended.
        try {
            co_await written;
        } catch (const std::exception& error) {
            fail(error.what());
        }
    }
    // A failure that already is a RequestFailure keeps its own contents; any other falls through
    // and is built from the conclusion.
    try {
        std::rethrow_exception(failure);
    } catch (const RequestFailure& error) {
        co_return error;
    } catch (...) {
    }
    co_return RequestFailure(end.message, id, end.code, approvalFields);
}

}  // namespace ombrix::app
