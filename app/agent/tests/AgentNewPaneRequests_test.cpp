// An agent's request for a new terminal over the real socket: the sheet on the approval window,
// a real bash pane opened on approval, a denial, and one request at a time.
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentDecideTestSupport.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/base/app_json.h"
#include "app/view/widgets/AgentAlert.h"

namespace {

using namespace ombrix::app;
using namespace ombrix::app::testing;
using ombrix::app_json::Value;
using namespace std::chrono_literals;

constexpr const char* newPane = R"({"version":1,"op":"new_pane"})";

class NewPaneRequests : public ::testing::Test {
protected:
    NewPaneRequests() {
        approvalWindow.show();
        AgentRequestHub& hub = fixture.hub();
        hub.paneApprovalWindow = [this]() -> QWidget* {
            if (doomed) return doomed.get();
            return withWindow ? &approvalWindow : nullptr;
        };
        hub.openDefaultPane = [this]() -> TerminalView& {
            TestPane& pane = fixture.addPane();
            pane.window().show();
            return pane.view();
        };
        hub.onPendingChange = [this](int count) { pending.push_back(count); };
        hub.setEnabled(true);
    }

    HubFixture fixture;
    QWidget approvalWindow;
    /// The window asked for instead of `approvalWindow` when set.
    std::unique_ptr<QWidget> doomed;
    bool withWindow = true;
    std::vector<int> pending;
};

TEST_F(NewPaneRequests, ApprovedRequestOpensABashPaneAndAnswersItsID) {
    Question question(fixture, newPane);
    AgentAlert* sheet = waitForSheet(fixture, approvalWindow);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageText(), "Open a terminal for a local request?");
    EXPECT_EQ(pending, std::vector<int>{1}) << "the opening pane counts as waiting for a person";
    EXPECT_EQ(fixture.hub().humanApprovalCount(), 1);

    sheet->buttons().at(0)->click();
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.panes.size() == 1; }));
    TestPane& opened = *fixture.panes.front();
    ASSERT_TRUE(opened.waitForPrompt());
    // The shell rounds run on the hub's clock.
    fixture.runUntil([&] {
        fixture.advance(100ms);
        return question.answered();
    });
    const Value reply = question.reply(fixture);
    EXPECT_EQ(reply["data"],
              (Value{{"pane", fixture.hub().paneID(opened.view())}, {"shell_ready", true}}))
        << reply;
    EXPECT_EQ(pending, (std::vector<int>{1, 0}));
    EXPECT_FALSE(fixture.hub().openingPaneID());
    EXPECT_EQ(fixture.hub().inFlight(), 0);
    const std::string log = eventLog(fixture);
    EXPECT_NE(log.find("\"pane_open_requested\""), std::string::npos);
    EXPECT_NE(log.find("\"pane_open_allowed\""), std::string::npos);
}

TEST_F(NewPaneRequests, OneAtATimeAndADenialOpensNothing) {
    Question first(fixture, newPane);
    AgentAlert* sheet = waitForSheet(fixture, approvalWindow);
    ASSERT_NE(sheet, nullptr);

    // A second request is refused at once while the first one's sheet is up.
    Question second(fixture, newPane);
    const Value busy = second.reply(fixture);
    EXPECT_EQ(busy["error_code"], "busy") << busy;
    EXPECT_EQ(busy["error"],
              "Another approval is being presented or the approval queue is full. No pane was "
              "opened.");

    sheet->buttons().at(1)->click();
    const Value denied = first.reply(fixture);
    EXPECT_EQ(denied["error_code"], "denied") << denied;
    EXPECT_EQ(denied["error"], "Terminal creation denied by the person reviewing it.");
    EXPECT_FALSE(denied.contains("request_id"));
    EXPECT_TRUE(fixture.panes.empty());
    EXPECT_EQ(pending, (std::vector<int>{1, 0}));
    fixture.runUntil(
        [&] { return eventLog(fixture).find("\"pane_open_denied\"") != std::string::npos; });
    EXPECT_NE(eventLog(fixture).find("\"pane_open_denied\""), std::string::npos);

    // Without an approval window (the app is quitting) nothing can be asked.
    withWindow = false;
    fixture.advance(3100ms);
    Question quitting(fixture, newPane);
    const Value failed = quitting.reply(fixture);
    EXPECT_EQ(failed["error_code"], "failed") << failed;
    EXPECT_EQ(failed["error"], "The approval window is unavailable.");
}

TEST_F(NewPaneRequests, TheApprovalWindowClosingUnderItsSheetCancelsAndOpensNothing) {
    doomed = std::make_unique<QWidget>();
    doomed->show();
    Question question(fixture, newPane);
    ASSERT_NE(waitForSheet(fixture, *doomed), nullptr);

    // The window takes its sheet with it; the request must not touch either again.
    doomed.reset();
    const Value reply = question.reply(fixture);
    EXPECT_EQ(reply["error_code"], "cancelled") << reply;
    EXPECT_TRUE(fixture.panes.empty());
    EXPECT_EQ(pending, (std::vector<int>{1, 0}));
    EXPECT_EQ(fixture.hub().inFlight(), 0);
    EXPECT_TRUE(fixture.hub().sheets().presented().empty());
}

}  // namespace
