// Agents' permission prompts for one Bash command: the wait in the pane's queue, a saved "Always
// Allow" answer or the person's answer in a sheet, the durable records of both, and the check that
// a workspace pane's caller still sits in it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent/AgentPermissionRequest.h"
#include "app/agent/AgentRequestRecord.h"
#include "app/agent/AgentRequests.h"
#include "app/base/app_json.h"
#include "platform/task.h"

namespace ombrix::app {

class AgentApprovalSheets;
class AgentEventStore;
class SavedAgentApprovals;
class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentPermissionDecisions {
public:
    using Origin = AgentRequests::Origin;

    /// What it needs of the hub's admission, queues, records and service state.
    struct Context {
        /// Uptime seconds on the hub's clock.
        std::function<double()> now;
        /// Admits a permission decision for `terminal`: its id and deadline, or the refusal.
        std::function<std::pair<std::string, double>(std::optional<std::string> requestID,
                                                     TerminalView& terminal, const Origin& origin)>
            admit;
        /// Registers the pane with the recording (starting it) and answers its event session.
        std::function<std::string(TerminalView& terminal)> eventSession;
        /// The hub's wait for the request's turn; the window its approval may use.
        std::function<Task<QWidget*>(std::string id, QPointer<TerminalView> terminal, Origin origin,
                                     double deadline)>
            waitForTurn;
        /// The hub's end of an admitted request that failed, and the error to report.
        std::function<Task<AgentRequestFailure>(std::exception_ptr failure, std::string id,
                                                std::string events, std::string& outcome)>
            conclude;
        /// The request is over: it finishes with `state` and leaves the in-flight count.
        std::function<void(const std::string& id, const std::string& state)> finish;
        /// The hub still serves this origin.
        std::function<bool(const Origin& origin)> serving;
        /// The service runs, enabled, and nothing failed to record.
        std::function<bool()> healthy;
        /// Whether request `id` may still act on `view`.
        std::function<bool(const std::string& id, const TerminalView& view)> currentAttachment;
        /// The panes that may take agent requests.
        std::function<std::vector<TerminalView*>()> panes;
        /// The record of request `id`; null when there is none.
        std::function<const AgentRequestRecord*(const std::string& id)> record;
        /// The request's sheet is on screen.
        std::function<void(const std::string& id)> shown;
        /// Records who decided request `id` ("human", "saved_rule") and how.
        std::function<void(const std::string& id, const std::string& by, bool allowed)> decided;
        /// Sets the hub's failure latch.
        std::function<void(const std::string& message)> fail;
    };

    /// Shows its sheets with `sheets`, records in `store` and remembers answers in `saved`; all
    /// must outlive it.
    AgentPermissionDecisions(Context context, AgentApprovalSheets& sheets, AgentEventStore& store,
                             SavedAgentApprovals& saved)
        : context_(std::move(context)), sheets_(sheets), store_(store), saved_(saved) {}

    /// Answers an agent's permission prompt from the pane it runs in: a saved "Always Allow"
    /// answer, or the person's answer in a sheet. The reply data, or an `AgentRequestFailure`
    /// once admitted (refusals of admission are thrown as they are).
    Task<app_json::Value> decide(AgentPermissionRequest request, QPointer<TerminalView> terminal,
                                 Origin origin, std::optional<std::string> requestID);

    /// Throws `OmbrixError` unless the command holds 1 to 4096 UTF-8 bytes (not only white
    /// space) without controls other than tab and line feed, or format characters.
    static void validateCommand(std::string_view command);

private:
    /// A permission decision between admission and its end.
    struct Decision {
        std::string id;
        double deadline = 0;
        std::optional<std::string> fingerprint;
        /// The state it finishes in unless the conclusion gives another.
        std::string outcome = "failed";
        bool shown = false;
        QPointer<QWidget> window;
    };

    /// The decision's wait for its turn, its checks, its answer and its records.
    Task<app_json::Value> decideInTurn(const AgentPermissionRequest& request,
                                       QPointer<TerminalView> terminal, Origin origin,
                                       std::string events, Decision& decision);
    /// Releases what the decision held and finishes it.
    void settle(const Decision& decision);
    /// For a workspace pane: the channel answers and the caller still sits in exactly this pane.
    Task<void> validateWorkspaceHook(std::string id, QPointer<TerminalView> terminal,
                                     Origin origin);

    Context context_;
    AgentApprovalSheets& sheets_;
    AgentEventStore& store_;
    SavedAgentApprovals& saved_;
};

}  // namespace ombrix::app
