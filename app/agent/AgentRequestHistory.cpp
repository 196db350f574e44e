/*
 * Builds the history rows from the records the hub holds, and passes on the receipt question. rows
 * takes the time, the live panes and the serving flag once, works out for each record which
 * actions apply, lets row turn it into phase and text, and sorts the result. row depends only on
 * its arguments, so it needs no hub. Rows are copies that can outlive their record, so
 * checkReceipt looks the key up again before asking.
 */
#include "app/agent/AgentRequestHistory.h"

#include <cmath>

#include "app/bridge/TerminalSession.h"
#include "app/bridge/WorkspaceApproval.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using Phase = AgentRequestHistoryRow::Phase;

std::string decisionText(const AgentRequestRecord& record) {
    // Any other decision, or none, leaves the suffix empty, so a human approval without one reads
    // just "Human".
    const std::string suffix = record.approvalDecision == "allowed"  ? " \u00b7 Allow"
                               : record.approvalDecision == "denied" ? " \u00b7 Deny"
                                                                     : "";
    if (record.approval == "human") return "Human" + suffix;
    if (record.approval == "saved_rule") return "Saved rule" + suffix;
    if (record.approval == "trusted") return "Trusted client";
    return "\u2014";
}

}  // namespace

AgentRequestHistoryRow AgentRequestHistory::row(const AgentRequestRecord& record, double now,
                                                bool canShow, bool canCheck) {
    AgentRequestHistoryRow row;
    row.key = {record.id, record.generation};
    row.target = "Terminal " + std::to_string(record.paneSession);
    if (record.workspaceName)
        row.target = "Workspace \u00b7 " + *record.workspaceName + " \u00b7 " + row.target;
    row.kind = record.decision ? "Permission" : "Command";
    row.decision = decisionText(record);
    row.received = record.received;
    row.enqueued = record.enqueued;
    const std::string general =
        record.decision
            ? "The agent handles execution. A permission request never sends terminal input."
            : "The history covers requests admitted during this app launch.";
    // The default text, replaced below where a phase has something more specific to say; allowed,
    // denied and expired rows keep it.
    row.detail = general;

    const std::string& state = record.state;
    if (state == "queued" || state == "awaiting_approval") {
        // Tested before the deadline, so a request already decided shows as finishing and not as
        // expired, even when its time has run out.
        if (record.approval) {
            row.phase = Phase::Finishing;
            row.detail = "A decision was made. The final request status is pending.";
        } else if (now >= record.deadline) {
            // The record's state may still say it is waiting; the row shows expiry as soon as the
            // deadline is reached, with no remaining time.
            row.phase = Phase::Expired;
        } else if (state == "queued") {
            row.phase = Phase::Queued;
            // Rounded up: with a deadline of 100 and now at 97.2, the 2.8 seconds left show as 3.
            // As now is below the deadline here, the result is at least 1.
            row.remaining = static_cast<long long>(std::ceil(record.deadline - now));
            row.detail =
                "Time left includes waiting in the queue. A request can expire before its sheet "
                "opens.";
        } else {
            row.phase = Phase::Review;
            row.remaining = static_cast<long long>(std::ceil(record.deadline - now));
            row.canShow = canShow;
            row.detail =
                "Show Approval brings the existing sheet forward. Only that sheet can "
                "answer this request.";
        }
    } else if (state == "dispatched") {
        row.phase = Phase::Dispatched;
        row.detail =
            "The terminal accepted input. Check the terminal for completion and reclaim "
            "input when ready.";
    } else if (state == "allowed") {
        row.phase = Phase::Allowed;
    } else if (state == "denied") {
        row.phase = Phase::Denied;
    } else if (state == "expired") {
        row.phase = Phase::Expired;
    } else if (state == "cancelled") {
        row.phase = Phase::Cancelled;
        if (record.errorCode == "trust_revoked") row.detail = "The trusted client was revoked.";
    } else if (state == "failed") {
        row.phase = Phase::Failed;
        if (record.errorCode == "shell_not_ready")
            row.detail = "The target shell was not at an idle, integrated prompt.";
    } else if (record.observedWorkspaceReceipt) {
        // A state not named above ends here or in the last branch, so an unfamiliar one reads as
        // unknown unless a receipt was observed.
        row.phase = Phase::Receipt;
        row.detail =
            "Original outcome unknown. A later receipt confirms queued input only. "
            "Completion is unverified.";
    } else {
        row.phase = Phase::Unknown;
        row.canCheck = canCheck;
        // Without a workspace instance there is no workspace to ask, so the text mentions neither
        // checking nor reconnecting.
        row.detail = !record.workspaceInstance
                         ? "Inspect the terminal before taking any further action. Do not retry."
                     : canCheck ? "Check whether the workspace queued input. Do not retry."
                                : "Reconnect the original workspace with reviews and Local Agent "
                                  "Requests enabled. Do not retry.";
    }
    return row;
}

std::vector<AgentRequestHistoryRow> AgentRequestHistory::rows() const {
    const double uptime = context_.now();
    std::vector<TerminalView*> live;
    for (TerminalView* view : context_.panes())
        if (view && !view->stopped()) live.push_back(view);
    // A receipt check needs a live pane attached to the same workspace instance as the request;
    // another workspace does not count.
    const auto hasChannel = [&](const std::string& instance) {
        for (TerminalView* view : live) {
            const std::shared_ptr<TerminalSession>& session = view->session();
            if (session && session->workspaceApproval() &&
                session->workspaceApproval()->instance() == instance)
                return true;
        }
        return false;
    };
    const bool serving = context_.serving();
    const std::map<std::string, AgentRequestRecord>& records = context_.records();
    std::vector<AgentRequestHistoryRow> rows;
    rows.reserve(records.size());
    for (const auto& [id, record] : records) {
        // The order matters: the optional instance is dereferenced only after it was tested, and
        // the walk over the panes comes last.
        const bool canCheck = serving && !record.decision && record.state == "outcome_unknown" &&
                              record.workspaceInstance && hasChannel(*record.workspaceInstance);
        const bool canShow = context_.canShow(record, live, uptime);
        rows.push_back(row(record, uptime, canShow, canCheck));
    }
    AgentRequestHistoryRow::sort(rows);
    return rows;
}

Task<bool> AgentRequestHistory::checkReceipt(AgentRequestHistoryRow::Key key) {
    const std::map<std::string, AgentRequestRecord>& records = context_.records();
    const auto found = records.find(key.id);
    // The record may have been dropped or replaced since the row was made, and the generation
    // tells a new one under the same id apart. found is not used after the suspension, when the
    // map may have changed.
    if (found == records.end() || found->second.generation != key.generation) co_return false;
    co_return co_await context_.receipt(key.id, key.generation);
}

}  // namespace ombrix::app
