/*
 * Checks how a stored request record becomes a display row. The conversion takes the record, the
 * current time and two permissions from the caller, and derives the phase, the seconds left, the
 * detail sentence, the button flags and the text columns. The recorded state is only a starting
 * point: the deadline, an approval already given or a later receipt can each change the phase
 * shown.
 */
#include <gtest/gtest.h>

#include "app/agent/AgentRequestHistory.h"

namespace ombrix::app {
namespace {

using Phase = AgentRequestHistoryRow::Phase;
using Record = AgentRequestRecord;

constexpr const char* commandGeneral =
    "The history covers requests admitted during this app launch.";

// The base record lives from 100 to 220, and tests override single fields. The time passed to
// row() therefore decides whether a pending record is still alive.
Record record(std::string state) {
    Record r;
    r.id = "req-1";
    r.paneSession = 7;
    r.enqueued = 100;
    r.deadline = 220;
    r.state = std::move(state);
    return r;
}

TEST(AgentRequestHistory, RowsFollowTheRecordsState) {
    struct Case {
        const char* label;
        Record record;
        bool canShow;
        bool canCheck;
        Phase phase;
        std::optional<long long> remaining;
        const char* detail;
    };
    // The state still says awaiting_approval, but a decision is stored, so the row must read
    // Finishing and show no countdown.
    auto answered = record("awaiting_approval");
    answered.approval = "human";
    answered.approvalDecision = "allowed";
    // The deadline of 150 is already past at 219.8. The row shows Expired even though the stored
    // state is still "queued".
    auto expiredInQueue = record("queued");
    expiredInQueue.deadline = 150;
    auto revoked = record("cancelled");
    revoked.errorCode = "trust_revoked";
    auto notReady = record("failed");
    notReady.errorCode = "shell_not_ready";
    // The decision flag marks a permission request instead of a command, which changes the detail
    // sentence given for the same "failed" state.
    auto permissionFailed = record("failed");
    permissionFailed.decision = true;
    // A workspace instance separates a remote request from one in a local pane. With it, the
    // advice depends on canCheck: check the receipt, or reconnect the workspace first.
    auto workspaceUnknown = record("outcome_unknown");
    workspaceUnknown.workspaceInstance = std::string(64, 'a');
    // The state stays outcome_unknown. The observed receipt alone turns the phase into Receipt,
    // and the detail still says that completion is unverified.
    auto confirmed = workspaceUnknown;
    confirmed.observedWorkspaceReceipt = true;
    const Case cases[] = {
        {"queued, 0.2 s left rounds up", record("queued"), true, true, Phase::Queued, 1,
         "Time left includes waiting in the queue. A request can expire before its sheet opens."},
        {"under review", record("awaiting_approval"), true, false, Phase::Review, 1,
         "Show Approval brings the existing sheet forward. Only that sheet can answer this "
         "request."},
        {"answered, not yet concluded", answered, true, false, Phase::Finishing, std::nullopt,
         "A decision was made. The final request status is pending."},
        {"deadline passed before the hub concluded it", expiredInQueue, false, false,
         Phase::Expired, std::nullopt, commandGeneral},
        {"revoked client", revoked, false, false, Phase::Cancelled, std::nullopt,
         "The trusted client was revoked."},
        {"shell not ready", notReady, false, false, Phase::Failed, std::nullopt,
         "The target shell was not at an idle, integrated prompt."},
        {"failed permission", permissionFailed, false, false, Phase::Failed, std::nullopt,
         "The agent handles execution. A permission request never sends terminal input."},
        {"unknown, checkable", workspaceUnknown, false, true, Phase::Unknown, std::nullopt,
         "Check whether the workspace queued input. Do not retry."},
        {"unknown, workspace gone", workspaceUnknown, false, false, Phase::Unknown, std::nullopt,
         "Reconnect the original workspace with reviews and Local Agent Requests enabled. Do "
         "not retry."},
        {"unknown, local pane", record("outcome_unknown"), false, false, Phase::Unknown,
         std::nullopt, "Inspect the terminal before taking any further action. Do not retry."},
        {"receipt confirmed", confirmed, false, true, Phase::Receipt, std::nullopt,
         "Original outcome unknown. A later receipt confirms queued input only. Completion is "
         "unverified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // 220 - 219.8 leaves 0.2 s, which is rounded up to 1, so a live request never shows zero
        // seconds.
        const double now = 219.8;  // 0.2 s before the usual deadline
        const AgentRequestHistoryRow row =
            AgentRequestHistory::row(c.record, now, c.canShow, c.canCheck);
        EXPECT_EQ(row.phase, c.phase);
        EXPECT_EQ(row.remaining, c.remaining);
        EXPECT_EQ(row.detail, c.detail);
        // The caller's flags are upper limits. The queued case passes true for both and still gets
        // neither button, because showing needs Review and checking needs Unknown.
        EXPECT_EQ(row.canShow, c.phase == Phase::Review && c.canShow);
        EXPECT_EQ(row.canCheck, c.phase == Phase::Unknown && c.canCheck);
    }
    // The deadline itself is already too late: at exactly 220 the request counts as expired.
    EXPECT_EQ(AgentRequestHistory::row(record("queued"), 220, true, true).phase, Phase::Expired);
    EXPECT_EQ(AgentRequestHistory::row(answered, 0, false, false).decision, "Human \u00b7 Allow");
}

TEST(AgentRequestHistory, TargetKindAndDecisionTexts) {
    auto r = record("dispatched");
    r.workspaceName = "build";
    r.decision = true;
    r.approval = "saved_rule";
    r.approvalDecision = "denied";
    AgentRequestHistoryRow row = AgentRequestHistory::row(r, 0, false, false);
    EXPECT_EQ(row.target, "Workspace \u00b7 build \u00b7 Terminal 7");
    EXPECT_EQ(row.kind, "Permission");
    EXPECT_EQ(row.decision, "Saved rule \u00b7 Deny");
    // A trusted client needs no separate verdict, so the "denied" still stored in approvalDecision
    // is left out of the text.
    r.approval = "trusted";
    EXPECT_EQ(AgentRequestHistory::row(r, 0, false, false).decision, "Trusted client");
    // Without an approval source the column is a dash, whatever approvalDecision holds.
    r.approval.reset();
    EXPECT_EQ(AgentRequestHistory::row(r, 0, false, false).decision, "\u2014");
}

}  // namespace
}  // namespace ombrix::app
