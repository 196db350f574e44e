#include <gtest/gtest.h>

#include <QPushButton>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/windows/CloseConfirmation.h"

namespace {

namespace app = ombrix::app;
using app::testing::HubFixture;
using app::testing::TestPane;
using ombrix::app_json::Value;

/// An agent in one live bash pane asks, through the companion, for a command in another.
class AgentCommandFlowTest : public ::testing::Test, public HubFixture {
protected:
    void SetUp() override {
        agent = &addPane();
        target = &addPane();
        ASSERT_TRUE(agent->waitForPrompt());
        ASSERT_TRUE(target->waitForPrompt());
        target->window().show();
        hub().setEnabled(true);
    }
    app::AgentAlert* sheet() {
        return dynamic_cast<app::AgentAlert*>(app::attachedSheet(&target->window()));
    }
    /// Asks for `command` in the target pane under request id `id`; the reply lands in `out`.
    void ask(const std::string& id, const std::string& command) {
        agent->type(companion("request --id " + id + " " + hub().paneID(target->view()) + " '" +
                              command + "'") +
                    " > " + out.string());
    }
    bool screenShows(const std::string& text) {
        return runUntil([&] {
            const auto& snapshot = target->view().snapshot();
            if (!snapshot) return false;
            for (const std::string& line : snapshot->lines)
                if (line.find(text) != std::string::npos) return true;
            return false;
        });
    }

    TestPane* agent = nullptr;
    TestPane* target = nullptr;
    std::filesystem::path out = home / "reply.json";
};

TEST_F(AgentCommandFlowTest, TheCommandIsTypedIntoThePaneOnceThePersonAllowsIt) {
    const std::string command = "echo hub-e2e-$((6*7))";
    ask("e2e-1", command);
    ASSERT_TRUE(runUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(hub().record("e2e-1")->state, "awaiting_approval");
    sheet()->buttons().front()->click();

    const Value reply = ombrix::app_json::parse(waitForLine(out));
    ASSERT_EQ(reply["ok"], true) << reply;
    const Value& data = reply["data"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "after_command_id", "approval",
                                              "approval_decision", "completion_untrusted",
                                              "event_session", "input_remains_leased", "next_step",
                                              "request_id"}));
    EXPECT_EQ(data["approval"], "human");
    EXPECT_EQ(data["approval_decision"], "allowed");
    EXPECT_EQ(data["completion_untrusted"], true);
    EXPECT_EQ(data["input_remains_leased"], true);
    EXPECT_EQ(data["request_id"], "e2e-1");
    EXPECT_TRUE(screenShows("hub-e2e-42"));
    EXPECT_EQ(hub().record("e2e-1")->state, "dispatched");

    // The log keeps the command's digest and length, never its text.
    const std::string log = hub().store().exportLog();
    EXPECT_NE(log.find("\"command_sha256\":\"" + app::AgentEventStore::digest(command) + "\""),
              std::string::npos);
    EXPECT_EQ(log.find("hub-e2e"), std::string::npos);
    EXPECT_NE(log.find("\"execution_requested\""), std::string::npos);
}

TEST_F(AgentCommandFlowTest, ADenialTypesNothingAndEndsDenied) {
    ask("e2e-2", "echo hub-denied");
    ASSERT_TRUE(runUntil([&] { return sheet() != nullptr; }));
    sheet()->buttons().back()->click();
    const Value reply = ombrix::app_json::parse(waitForLine(out));
    EXPECT_EQ(reply, (Value{{"version", 1},
                            {"ok", false},
                            {"error", "Command execution denied by the person reviewing it."},
                            {"error_code", "denied"},
                            {"request_id", "e2e-2"},
                            {"approval", "human"},
                            {"approval_decision", "denied"}}));
    EXPECT_EQ(hub().record("e2e-2")->state, "denied");
    EXPECT_EQ(hub().inFlight(), 0);
    // The person's denial writes no conclusion event.
    const std::string log = hub().store().exportLog();
    EXPECT_EQ(log.find("\"event\":\"request_"), std::string::npos) << log;
    EXPECT_EQ(log.find("trusted_request_failed"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST_F(AgentCommandFlowTest, ATrustedClientsCommandIsApprovedWithoutASheet) {
    const std::string token = hub().trustedAgents().enroll("bot").token;
    agent->type(
        "OMBRIX_AGENT_TOKEN='" + token + "' " +
        companion("request " + hub().paneID(target->view()) + " 'echo hub-trusted-$((6*7))'") +
        " > " + out.string());
    const Value reply = ombrix::app_json::parse(waitForLine(out));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["data"]["trusted_client"], "bot");
    EXPECT_EQ(reply["data"]["approval"], "trusted");
    EXPECT_EQ(reply["data"]["approval_decision"], "allowed");
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_TRUE(screenShows("hub-trusted-42"));
    EXPECT_EQ(hub().lastTrustedDispatch[target->view().session()->id()], "bot");
    EXPECT_NE(hub().store().exportLog().find("\"execution_auto_approved\""), std::string::npos);

    // A closed pane keeps no trusted summary: a later pane with its number starts clean.
    const std::uint64_t id = target->view().session()->id();
    hub().registerTerminal(target->view());
    target->view().shutdown();
    EXPECT_FALSE(hub().lastTrustedDispatch.contains(id));
    EXPECT_EQ(hub().trustedExecutionSummary(id), std::nullopt);
}

}  // namespace

namespace {

/// How the person meets the first of two requests for one pane.
enum class FirstAnswer { Deny, Approve, NoAnswer };

/// Two requests in a row for one pane, the second asked while the first's sheet is up: each
/// gets its sheet in arrival order, and the first's end lets the second have its turn.
class TwoRequestsInARow : public AgentCommandFlowTest,
                          public ::testing::WithParamInterface<FirstAnswer> {
protected:
    struct Asked {
        std::optional<Value> reply;
        std::string error;
        bool done = false;
    };

    /// Asks for `command` in the target pane from the desktop action; the outcome lands in the
    /// result, which outlives the test should the request still run then.
    std::shared_ptr<Asked> askFor(const std::string& id, const std::string& command) {
        auto asked = std::make_shared<Asked>();
        auto run = [](app::AgentRequestHub& hub, app::TerminalView& pane, std::string id,
                      std::string command, std::shared_ptr<Asked> asked) -> ombrix::Task<void> {
            try {
                asked->reply = co_await hub.request(std::move(command), pane,
                                                    app::AgentRequests::Origin::siri(),
                                                    std::move(id), app::AgentRequests::Source{});
            } catch (const std::exception& failure) {
                asked->error = failure.what();
            }
            asked->done = true;
        };
        run(hub(), target->view(), id, command, asked).start();
        return asked;
    }
    /// Whether the target's screen holds `text` now.
    bool holds(const std::string& text) {
        const auto& snapshot = target->view().snapshot();
        if (!snapshot) return false;
        for (const std::string& line : snapshot->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    /// The sheet on the target's window once it shows `command`: the loop runs a twentieth of
    /// a second, then the hub's clock moves a tenth, until it does (30 s of the clock at most).
    app::AgentAlert* sheetFor(const std::string& command) {
        const auto showing = [&] {
            return sheet() && sheet()->informativeText().contains(QString::fromStdString(command));
        };
        for (int step = 0; step < 300 && !showing(); ++step) {
            runUntil(showing, std::chrono::milliseconds(50));
            if (!showing()) advance(std::chrono::milliseconds(100));
        }
        return showing() ? sheet() : nullptr;
    }
};

TEST_P(TwoRequestsInARow, EachGetsItsSheetInTurn) {
    const auto first = askFor("first", "echo first-$((6*7))");
    app::AgentAlert* firstSheet = sheetFor("first-");
    ASSERT_NE(firstSheet, nullptr) << first->error;
    advance(std::chrono::seconds(30));
    const auto second = askFor("second", "echo second-$((6*7))");
    advance(std::chrono::seconds(1));
    EXPECT_EQ(sheet(), firstSheet) << "the second waits behind the first";
    EXPECT_EQ(hub().record("second")->state, "queued");

    switch (GetParam()) {
    case FirstAnswer::Deny:
        firstSheet->buttons().back()->click();
        ASSERT_TRUE(runUntil([&] { return first->done; }));
        EXPECT_EQ(first->error, "Command execution denied by the person reviewing it.");
        EXPECT_EQ(hub().record("first")->state, "denied");
        break;
    case FirstAnswer::Approve:
        firstSheet->buttons().front()->click();
        ASSERT_TRUE(runUntil([&] { return first->done; }));
        ASSERT_TRUE(first->reply) << first->error;
        EXPECT_EQ(hub().record("first")->state, "dispatched");
        EXPECT_TRUE(screenShows("first-42"));
        // The agent keeps the pane's input: the second waits until the person takes it back.
        advance(std::chrono::seconds(5));
        EXPECT_EQ(sheet(), nullptr);
        EXPECT_EQ(hub().record("second")->state, "queued");
        target->view().reclaimAgentControl(false);
        break;
    case FirstAnswer::NoAnswer:
        advance(std::chrono::seconds(90));
        ASSERT_TRUE(runUntil([&] { return first->done; }));
        EXPECT_EQ(first->error, "Approval expired without an answer. Nothing was dispatched.");
        EXPECT_EQ(hub().record("first")->state, "expired");
        break;
    }

    // After the window's three seconds of cool-down, the second's own sheet.
    app::AgentAlert* secondSheet = sheetFor("second-");
    ASSERT_NE(secondSheet, nullptr);
    EXPECT_EQ(hub().record("second")->state, "awaiting_approval");
    secondSheet->buttons().front()->click();
    ASSERT_TRUE(runUntil([&] { return second->done; }));
    ASSERT_TRUE(second->reply) << second->error;
    EXPECT_TRUE(screenShows("second-42"));
    EXPECT_EQ(hub().record("second")->state, "dispatched");
    EXPECT_EQ(holds("first-42"), GetParam() == FirstAnswer::Approve);
    EXPECT_EQ(hub().inFlight(), 0);
}

INSTANTIATE_TEST_SUITE_P(FirstAnswer, TwoRequestsInARow,
                         ::testing::Values(FirstAnswer::Deny, FirstAnswer::Approve,
                                           FirstAnswer::NoAnswer),
                         [](const ::testing::TestParamInfo<FirstAnswer>& info) {
                             switch (info.param) {
                             case FirstAnswer::Deny: return "Deny";
                             case FirstAnswer::Approve: return "Approve";
                             case FirstAnswer::NoAnswer: return "NoAnswer";
                             }
                             return "";
                         });

}  // namespace
