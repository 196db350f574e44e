// What the hub keeps of one admitted request (its record, the per-pane queues of their ids) and
// the two errors that end one: a refusal with an error code of its own, and an end in the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/TrustedAgents.h"
#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/bridge/WorkspaceApproval.h"
#include "platform/error.h"

namespace ombrix::app {

/// A request refused or ended with an error code of its own; `what()` is `message`.
class AgentRequestFailure : public Error {
public:
    AgentRequestFailure(std::string message, std::optional<std::string> requestID, std::string code,
                        app_json::Value approvalFields = app_json::Value::object())
        : Error(std::move(message)),
          requestID(std::move(requestID)),
          code(std::move(code)),
          approvalFields(std::move(approvalFields)) {}

    std::optional<std::string> requestID;
    /// The reply's "error_code".
    std::string code;
    /// An object of strings merged into the error reply.
    app_json::Value approvalFields;
};

/// A request ended while it waited or just before authorisation; `what()` is the sentence.
class AgentQueueEnd : public Error {
public:
    /// The sentences of an approval that ended before the person's answer.
    static constexpr const char* approvalCancelled =
        "Approval was cancelled before an answer. The service, caller, pane, or window may no "
        "longer be available. Nothing was dispatched.";
    static constexpr const char* approvalExpired =
        "Approval expired without an answer. Nothing was dispatched.";

    AgentQueueEnd(std::string message, std::string state,
                  std::optional<std::string> errorCode = std::nullopt)
        : Error(std::move(message)), state(std::move(state)), errorCode(std::move(errorCode)) {}

    /// The record state the request ends in.
    std::string state;
    /// Absent: the state serves as the error code.
    std::optional<std::string> errorCode;
};

/// One admitted command request or permission decision.
struct AgentRequestRecord {
    /// Life of an admitted request from admission, in seconds.
    static constexpr double lifetime = 120.0;

    std::string id;
    /// New for every admitted record; the history keys its rows by id and generation.
    UUID generation{UUID::Bytes{}};
    std::chrono::system_clock::time_point received;
    /// The pane identifier at admission.
    std::string pane;
    /// The pane's engine session id at admission.
    std::uint64_t paneSession = 0;
    /// Uptime seconds at admission, and that plus `lifetime`.
    double enqueued = 0;
    double deadline = 0;
    std::optional<std::string> workspaceName;
    /// "queued", "awaiting_approval", "dispatched", "allowed", "denied", "expired",
    /// "cancelled", "failed" or "outcome_unknown".
    std::string state = "queued";
    /// Who decided: "human", "trusted" or "saved_rule"; and "allowed" or "denied".
    std::optional<std::string> approval;
    std::optional<std::string> approvalDecision;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;
    /// A permission decision rather than a command request.
    bool decision = false;
    std::optional<WorkspaceApproval::Scope> workspaceScope;
    std::optional<std::string> workspaceInstance;
    bool observedWorkspaceReceipt = false;
    /// The trusted client that sent it; none for a request a person reviews.
    std::optional<TrustedAgents::Client> client;

    /// "trusted_client", "approval" and "approval_decision", each only when set.
    [[nodiscard]] app_json::Value approvalFields() const;
};

/// Pane engine session id → request ids in arrival order; a pane without any has no entry.
using AgentRequestQueues = std::map<std::uint64_t, std::vector<std::string>>;

}  // namespace ombrix::app
