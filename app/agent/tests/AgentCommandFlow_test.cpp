#include <gtest/gtest.h>

#include <QPushButton>

#include <filesystem>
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
