// A workspace pane that closes while the approval sheet of its command request is open, on the
// real daemon: the sheet ends, the caller is told the request was cancelled, the daemon types
// nothing, and the request's record, window and count are settled once.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/bridge/TerminalSession.h"
#include "app/workspace/tests/WorkspaceHubTestSupport.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::app::testing;
using app_json::Value;

constexpr const char* cancelled =
    "Approval was cancelled before an answer. The service, caller, pane, or window may no longer "
    "be available. Nothing was dispatched.";

/// The flow of a command request from the agent peer, once its sheet is up; `id` names the
/// attempt that got there (attempts that found the shell short of its prompt are retried), after
/// the workspace's name.
std::unique_ptr<Task<Value>> shownRequest(WorkspaceHub& app, const std::string& command,
                                          std::string& id) {
    // Its turn needs the pane's first screen, and the wait for it runs on the hub's clock.
    if (!runUntil([&] { return app.view->snapshot().has_value(); })) return nullptr;
    for (int attempt = 0; attempt < 200; ++attempt) {
        id = app.session->workspace()->name + "-" + std::to_string(attempt);
        auto task = std::make_unique<Task<Value>>(
            app.hub->request(command, *app.view, AgentRequests::Origin{app.peer}, id,
                             {AgentRequests::Source::Kind::OutsidePanes, 0}));
        task->start();
        runUntil([&] { return task->is_done() || app.sheet(); });
        if (app.sheet()) return task;
        try {
            (void)task->get();
        } catch (const AgentRequestHub::RequestFailure& failure) {
            if (failure.code != "shell_not_ready") throw;
            QDeadlineTimer pause(100);
            while (!pause.hasExpired()) QCoreApplication::processEvents();
            continue;
        }
        return task;
    }
    return nullptr;
}

void closeWhileShown(bool withWindow) {
    SCOPED_TRACE(withWindow ? "the pane's window closes with it" : "the window stays");
    WorkspaceHub app(withWindow ? "windowed" : "alone");
    std::string id;
    std::unique_ptr<Task<Value>> flow = shownRequest(app, "echo never-$((6*7))", id);
    ASSERT_TRUE(flow && app.sheet());
    ASSERT_EQ(app.hub->record(id)->state, "awaiting_approval");
    QWidget* const window = app.window.get();

    app.closePane();
    if (withWindow) app.window.reset();
    ASSERT_TRUE(runUntil([&] { return flow->is_done(); }));
    EXPECT_EQ(app.sheet(), nullptr);
    try {
        (void)flow->get();
        ADD_FAILURE() << "the request went on without its pane";
    } catch (const AgentRequestHub::RequestFailure& failure) {
        EXPECT_EQ(failure.code, "cancelled");
        EXPECT_EQ(failure.message(), cancelled);
    }

    // Settled once: the record finished as cancelled, the window free after its cool-down.
    const AgentRequestHub::RequestRecord* record = app.hub->record(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, "cancelled");
    EXPECT_EQ(record->errorCode, "cancelled");
    EXPECT_FALSE(record->approvalDecision);
    const auto& finished = app.hub->finishedOrder();
    EXPECT_EQ(std::count(finished.begin(), finished.end(), id), 1);
    EXPECT_EQ(app.hub->inFlight(), 0);
    EXPECT_TRUE(app.hub->queues().empty());
    EXPECT_TRUE(app.hub->sheets().presented().empty());
    EXPECT_FALSE(app.hub->sheets().reserved(window));
    EXPECT_TRUE(app.hub->sheets().readyTime(window).has_value());
    int ended = 0;
    for (const Value& entry : app.records()) {
        EXPECT_NE(entry["event"], "workspace_command_approved");
        if (entry["event"] == "request_cancelled" && entry["fields"]["request_id"] == id) ++ended;
    }
    EXPECT_EQ(ended, 1) << app.hub->store().exportLog();

    // A later attachment to the same workspace finds the request's ticket withdrawn. The daemon
    // lets the closed pane's attachment go when it reads the end of its connection, which may
    // come a moment after the pane is gone.
    std::shared_ptr<TerminalSession> again;
    const QDeadlineTimer patience(10'000);
    while (!again) {
        try {
            again = WorkspaceHub::attach(app.session->workspace()->name, app.channel->instance());
        } catch (const std::exception& refused) {
            if (patience.hasExpired() ||
                std::string_view(refused.what()).find("already attached") == std::string::npos)
                throw;
            QDeadlineTimer pause(50);
            while (!pause.hasExpired()) QCoreApplication::processEvents();
        }
    }
    ASSERT_TRUE(again && again->workspaceApproval());
    Task<std::string> receipt = again->workspaceApproval()->receipt(id);
    receipt.start();
    EXPECT_EQ(finish(receipt), "cancelled");
}

void runInChild() {
    for (const bool withWindow : {false, true}) closeWhileShown(withWindow);
}

TEST(WorkspacePaneClosing, SheetEndsCancelledAndNothingIsDispatched) {
    againstDaemon("WorkspacePaneClosing.*", runInChild);
}

}  // namespace
