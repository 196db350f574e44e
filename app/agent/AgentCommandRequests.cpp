// The road of one agent command request: validation, admission, its turn, the durable log
// entry, the approval and dispatch, and the conclusion of every failure.
#include "app/agent/AgentRequestHub.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

Task<app_json::Value> AgentRequestHub::request(std::string, TerminalView&, Origin,
                                               std::optional<std::string>, Source) {
    throw OmbrixError("This Ombrix build cannot run agent commands yet.");
    co_return app_json::Value();
}

// ---- conclusion ----

AgentRequestHub::Conclusion AgentRequestHub::conclusionOf(std::exception_ptr failure,
                                                          const std::string& outcome,
                                                          bool trusted) {
    // Failures after an uncertain dispatch stay uncertain.
    const std::string failed = outcome == "outcome_unknown" ? outcome : "failed";
    const std::optional<std::string> trustedEvent =
        trusted ? std::optional<std::string>("trusted_request_failed") : std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const QueueEnd& error) {
        return {error.state, error.errorCode.value_or(error.state), error.message(),
                error.state == "expired" ? "request_expired" : "request_cancelled"};
    } catch (const CancellationError&) {
        return {"cancelled", "cancelled", "Request was cancelled before completion.",
                "request_cancelled"};
    } catch (const DispatchUnknown& error) {
        return {"outcome_unknown", "outcome_unknown", error.message(), "dispatch_outcome_unknown"};
    } catch (const ShellNotReady& error) {
        return {failed, "shell_not_ready", error.message(), trustedEvent};
    } catch (const Error& error) {
        return {failed, failed, error.message(), trustedEvent};
    } catch (const std::exception&) {
        // A library's own text never reaches the caller.
        return {failed, failed, "Ombrix could not complete the request.", trustedEvent};
    }
}

Task<AgentRequestHub::RequestFailure> AgentRequestHub::conclude(std::exception_ptr failure,
                                                                std::string id,
                                                                std::string eventSession,
                                                                std::string& outcome) {
    recordLivePanes();
    const RequestRecord* found = record(id);
    if (found && found->errorCode == "trust_revoked")
        failure = std::make_exception_ptr(
            QueueEnd("Trust for this client was revoked. Nothing was dispatched.", "cancelled",
                     "trust_revoked"));
    const bool trusted = found && found->approvalFields().contains("trusted_client");
    const Conclusion end = conclusionOf(failure, outcome, trusted);
    outcome = end.outcome;
    const app_json::Value approvalFields =
        found ? found->approvalFields() : app_json::Value::object();
    if (RequestRecord* changed = record(id)) {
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
        try {
            co_await written;
        } catch (const std::exception& error) {
            fail(error.what());
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const RequestFailure& error) {
        co_return error;
    } catch (...) {
    }
    co_return RequestFailure(end.message, id, end.code, approvalFields);
}

}  // namespace ombrix::app
