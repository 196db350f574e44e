// Command requests for a workspace pane, through the agent request hub, against the real daemon
// with approvals: the daemon's review, the person's answer in the sheet, the dispatch and its
// receipt, a denial, and an outcome left unknown by the event log that the daemon's receipt
// later confirms.
#include <QPushButton>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/view/AgentCommandHost.h"
#include "app/workspace/tests/WorkspaceHubTestSupport.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::app::testing;
using app_json::Value;

void runInChild() {
    WorkspaceHub app;
    ASSERT_TRUE(app.hub->panes().size() == 1) << "the workspace pane takes agent requests";

    // Allowed: the daemon types the command and keeps its receipt.
    std::unique_ptr<Task<AgentDispatch>> allowed = app.reviewed("w-1", "echo hub-$((6*7))");
    ASSERT_TRUE(allowed && app.sheet());
    EXPECT_EQ(app.sheet()->buttons().at(0)->text(), "Run Once");
    EXPECT_EQ(app.hub->record("w-1")->state, "awaiting_approval");
    app.sheet()->buttons().at(0)->click();
    const AgentDispatch receipt = finish(*allowed);
    EXPECT_TRUE(receipt.accepted);
    EXPECT_TRUE(receipt.completion_untrusted);
    EXPECT_EQ(app.hub->record("w-1")->approvalDecision, "allowed");
    Task<std::string> asked = app.channel->receipt("w-1");
    asked.start();
    EXPECT_EQ(finish(asked), "dispatched");
    app.hub->finish("w-1", "dispatched");
    // The agent keeps the workspace's input until the person takes it back.
    std::optional<std::exception_ptr> reclaimed;
    app.channel->reclaim([&](std::exception_ptr failure) { reclaimed = failure; });
    ASSERT_TRUE(runUntil([&] { return reclaimed.has_value(); }));
    ASSERT_FALSE(*reclaimed);
    app.clock.advance(std::chrono::seconds(4));

    // Denied: the ticket gets "deny" and nothing is typed.
    std::unique_ptr<Task<AgentDispatch>> denied = app.reviewed("w-2", "echo never");
    ASSERT_TRUE(denied && app.sheet());
    app.sheet()->buttons().at(1)->click();
    EXPECT_THROW(finish(*denied), AgentCommandHost::Denied);
    EXPECT_EQ(app.hub->record("w-2")->approvalDecision, "denied");
    app.hub->finish("w-2", "denied");
    EXPECT_FALSE(app.status("w-2")["data"].contains("workspace_receipt"));
    app.clock.advance(std::chrono::seconds(4));

    // The event log fails right after the approval was recorded: the daemon has the input, the
    // hub cannot say so, and the outcome is unknown until the receipt confirms it.
    std::unique_ptr<Task<AgentDispatch>> unknown = app.reviewed("w-3", "echo unknown-$((6*7))");
    ASSERT_TRUE(unknown && app.sheet());
    app.syncsLeft = 2;  // the approval's own record: the file, then the folder
    app.sheet()->buttons().at(0)->click();
    EXPECT_THROW(finish(*unknown), DispatchUnknown);
    EXPECT_TRUE(app.hub->failure());
    app.hub->finish("w-3", "outcome_unknown");
    const Value status = app.status("w-3");
    EXPECT_EQ(status["data"]["state"], "outcome_unknown") << status;
    EXPECT_EQ(status["data"]["workspace_receipt"], "dispatched");
    EXPECT_EQ(status["data"]["completion_untrusted"], true);
    EXPECT_TRUE(app.hub->record("w-3")->observedWorkspaceReceipt);
}

TEST(WorkspaceCommandRequests, ReviewDecisionReceiptAndAnUnknownOutcomeConfirmed) {
    againstDaemon("WorkspaceCommandRequests.*", runInChild);
}

}  // namespace
