// Command requests for a workspace pane, through the agent request hub, against the real daemon
// with approvals: the daemon's review, the person's answer in the sheet, the dispatch and its
// receipt, a denial, and an outcome left unknown by the event log that the daemon's receipt
// later confirms.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPushButton>

#include <functional>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/Snapshot.h"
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
    againstDaemon("WorkspaceCommandRequests.ReviewDecision*", runInChild);
}

/// One request through the hub's whole flow, as the agent socket hands it over.
struct Asked {
    std::optional<Value> reply;
    std::string error;
    bool done = false;
};

std::shared_ptr<Asked> ask(WorkspaceHub& app, const std::string& id, const std::string& command) {
    auto asked = std::make_shared<Asked>();
    auto run = [](WorkspaceHub& app, std::string id, std::string command,
                  std::shared_ptr<Asked> asked) -> Task<void> {
        try {
            asked->reply = co_await app.hub->request(
                std::move(command), *app.view, AgentRequests::Origin{app.peer}, std::move(id),
                {AgentRequests::Source::Kind::OutsidePanes, 0});
        } catch (const std::exception& failure) {
            asked->error = failure.what();
        }
        asked->done = true;
    };
    run(app, id, command, asked).start();
    return asked;
}

/// Moves the hub's clock by `by` a tenth of a second at a time, the loop running in between.
void moveClock(WorkspaceHub& app, std::chrono::milliseconds by) {
    for (std::chrono::milliseconds done{0}; done < by; done += std::chrono::milliseconds(100)) {
        app.clock.advance(std::chrono::milliseconds(100));
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
}

/// Runs the loop a twentieth of a second, then moves the hub's clock a tenth, until `done`
/// holds (30 s of the clock at most): the channel and the event log work in real time.
bool whileTheClockMoves(WorkspaceHub& app, const std::function<bool()>& done) {
    for (int step = 0; step < 300 && !done(); ++step) {
        QDeadlineTimer pause(50);
        while (!done() && !pause.hasExpired()) QCoreApplication::processEvents();
        if (!done()) moveClock(app, std::chrono::milliseconds(100));
    }
    return done();
}

/// The pane's sheet once it shows `command`.
AgentAlert* sheetFor(WorkspaceHub& app, const std::string& command) {
    const auto showing = [&] {
        return app.sheet() &&
               app.sheet()->informativeText().contains(QString::fromStdString(command));
    };
    return whileTheClockMoves(app, showing) ? app.sheet() : nullptr;
}

/// Whether the workspace pane's screen shows `text` (the pane polling meanwhile).
bool shows(WorkspaceHub& app, const std::string& text) {
    return runUntil([&] {
        app.view->poll();
        if (!app.view->snapshot()) return false;
        for (const std::string& line : app.view->snapshot()->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    });
}

/// The person takes the pane back as the Edit menu does, and the reclaim is through.
void reclaim(WorkspaceHub& app) {
    app.view->reclaimAgentControl(false);
    runUntil([&] {
        app.view->poll();
        const auto& snapshot = app.view->snapshot();
        return !app.channel->reclaiming() && snapshot && snapshot->control &&
               !snapshot->control->agent;
    });
}

void twoInARowInChild() {
    WorkspaceHub app;
    // The daemon reviews a command only at the shell's integrated prompt.
    ASSERT_TRUE(runUntil([&] {
        app.view->poll();
        const auto& snapshot = app.view->snapshot();
        return snapshot && snapshot->shell && snapshot->shell->ready;
    }));

    // Denied first: the second then gets its sheet, and Run Once types it.
    auto first = ask(app, "deny-1", "echo first-$((6*7))");
    AgentAlert* sheet = sheetFor(app, "first-");
    ASSERT_NE(sheet, nullptr) << first->error;
    moveClock(app, std::chrono::seconds(30));
    auto second = ask(app, "deny-2", "echo second-$((6*7))");
    moveClock(app, std::chrono::seconds(1));
    EXPECT_EQ(app.sheet(), sheet) << "the second waits behind the first";
    EXPECT_EQ(app.hub->record("deny-2")->state, "queued");
    sheet->buttons().at(1)->click();
    ASSERT_TRUE(runUntil([&] { return first->done; }));
    EXPECT_EQ(first->error, "Command execution denied by the person reviewing it.");
    sheet = sheetFor(app, "second-");
    ASSERT_NE(sheet, nullptr) << second->error;
    EXPECT_EQ(sheet->buttons().at(0)->text(), "Run Once");
    sheet->buttons().at(0)->click();
    ASSERT_TRUE(runUntil([&] { return second->done; }));
    ASSERT_TRUE(second->reply) << second->error;
    EXPECT_TRUE(shows(app, "second-42"));
    reclaim(app);

    // Approved first: the agent keeps the workspace's input, and the second, queued behind
    // it with a scope of the generation that the person's reclaim ends, ends at once.
    first = ask(app, "approve-1", "echo third-$((6*7))");
    sheet = sheetFor(app, "third-");
    ASSERT_NE(sheet, nullptr) << first->error;
    second = ask(app, "approve-2", "echo fourth-$((6*7))");
    sheet->buttons().at(0)->click();
    ASSERT_TRUE(runUntil([&] { return first->done; }));
    ASSERT_TRUE(first->reply) << first->error;
    EXPECT_TRUE(shows(app, "third-42"));
    moveClock(app, std::chrono::seconds(5));
    EXPECT_EQ(app.sheet(), nullptr);
    EXPECT_EQ(app.hub->record("approve-2")->state, "queued");
    const double reclaimed = app.hub->now();
    reclaim(app);
    ASSERT_TRUE(whileTheClockMoves(app, [&] { return second->done; }));
    EXPECT_LT(app.hub->now() - reclaimed, 1.0)
        << "a request of a reclaimed attachment does not wait for its deadline";
    EXPECT_EQ(second->error,
              "Approval was cancelled before an answer. The service, caller, pane, or window may "
              "no longer be available. Nothing was dispatched.");
    EXPECT_EQ(app.hub->record("approve-2")->state, "cancelled");
    EXPECT_EQ(app.hub->record("approve-2")->errorCode, "cancelled");
    EXPECT_EQ(app.status("approve-2")["data"]["state"], "cancelled");

    // No answer to the first: its sheet expires, its ticket is withdrawn, the second's comes.
    first = ask(app, "late-1", "echo fifth-$((6*7))");
    sheet = sheetFor(app, "fifth-");
    ASSERT_NE(sheet, nullptr) << first->error;
    moveClock(app, std::chrono::seconds(30));
    second = ask(app, "late-2", "echo sixth-$((6*7))");
    moveClock(app, std::chrono::seconds(91));
    ASSERT_TRUE(runUntil([&] { return first->done; }));
    EXPECT_EQ(first->error, "Approval expired without an answer. Nothing was dispatched.");
    EXPECT_EQ(app.hub->record("late-1")->state, "expired");
    sheet = sheetFor(app, "sixth-");
    ASSERT_NE(sheet, nullptr) << second->error;
    sheet->buttons().at(1)->click();
    ASSERT_TRUE(runUntil([&] { return second->done; }));
    EXPECT_EQ(second->error, "Command execution denied by the person reviewing it.");
    Task<std::string> withdrawn = app.channel->receipt("late-1");
    withdrawn.start();
    EXPECT_NE(finish(withdrawn), "dispatched");
    EXPECT_EQ(app.hub->inFlight(), 0);
}

TEST(WorkspaceCommandRequests, TwoRequestsInARowEachGetTheirSheetOrEndAtTheReclaim) {
    againstDaemon("WorkspaceCommandRequests.TwoRequestsInARow*", twoInARowInChild);
}

}  // namespace
