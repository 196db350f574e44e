// Permission prompts answered over the real socket by a program running in a real bash pane, as
// an agent's hook asks them.
#include <QPushButton>

#include <chrono>
#include <string>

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

/// A "decide" frame of `agent` for `command` in `cwd`, rememberable.
std::string decideFrame(const std::string& id, const std::string& agent, const std::string& command,
                        const std::string& cwd) {
    return ombrix::app_json::write(Value{{"version", 1},
                                         {"op", "decide"},
                                         {"agent", agent},
                                         {"tool", "Bash"},
                                         {"command", command},
                                         {"cwd", cwd},
                                         {"reason", "Run the tests"},
                                         {"can_remember", true},
                                         {"request_id", id}});
}

class PermissionDecisions : public ::testing::Test {
protected:
    PermissionDecisions() : pane(fixture.addPane()) {
        pane.window().show();
        EXPECT_TRUE(pane.waitForPrompt());
        fixture.hub().setEnabled(true);
    }

    /// Asks from the pane, answers the sheet with button `button` and returns the reply.
    Value answered(const std::string& frame, int button) {
        PaneQuestion question(fixture, pane, frame);
        AgentAlert* sheet = waitForSheet(fixture, pane.window());
        if (!sheet) return Value::object();
        sheet->buttons().at(static_cast<std::size_t>(button))->click();
        const Value reply = question.reply(fixture);
        // The window rests before its next sheet.
        fixture.advance(3100ms);
        return reply;
    }

    HubFixture fixture;
    TestPane& pane;
};

TEST_F(PermissionDecisions, AllowAlwaysAllowSavedRuleAndDeny) {
    const Value once = answered(decideFrame("d-1", "claude-code", "make test", "/srv/app"), 0);
    // Replies come with sorted keys.
    EXPECT_EQ(once["data"], (Value{{"approval", "human"},
                                   {"approval_decision", "allowed"},
                                   {"decision", "allow"},
                                   {"executor", "claude-code"},
                                   {"ombrix_sent_input", false},
                                   {"request_id", "d-1"}}))
        << once;
    EXPECT_EQ(fixture.hub().savedApprovals().count(), 0);

    const Value always = answered(decideFrame("d-2", "claude-code", "make test", "/srv/app"), 1);
    EXPECT_EQ(always["data"]["decision"], "allow") << always;
    EXPECT_EQ(fixture.hub().savedApprovals().count(), 1);

    // The same prompt is now answered from the saved approval, with no sheet.
    PaneQuestion saved(fixture, pane, decideFrame("d-3", "claude-code", "make test", "/srv/app"));
    const Value reply = saved.reply(fixture);
    EXPECT_EQ(reply["data"]["decision"], "allow") << reply;
    EXPECT_EQ(reply["data"]["approval"], "saved_rule");
    EXPECT_EQ(openSheet(pane.window()), nullptr);
    EXPECT_EQ(fixture.hub().records().at("d-3").state, "allowed");

    // Another directory or another agent is another prompt: the person is asked again.
    const Value denied = answered(decideFrame("d-4", "claude-code", "make test", "/srv/other"), 2);
    EXPECT_EQ(denied["data"]["decision"], "deny") << denied;
    EXPECT_EQ(denied["data"]["approval_decision"], "denied");
    const Value codex = answered(decideFrame("d-5", "codex", "make test", "/srv/app"), 2);
    EXPECT_EQ(codex["data"]["decision"], "deny") << codex;

    // The log keeps the command's digest, never its text.
    const std::string log = eventLog(fixture);
    EXPECT_NE(log.find("\"permission_requested\""), std::string::npos);
    EXPECT_NE(log.find("\"permission_allowed\""), std::string::npos);
    EXPECT_NE(log.find("\"permission_denied\""), std::string::npos);
    EXPECT_EQ(log.find("make test"), std::string::npos);
}

TEST_F(PermissionDecisions, UnansweredSheetExpiresInsteadOfDenying) {
    PaneQuestion question(fixture, pane, decideFrame("d-9", "codex", "ls", "/srv/app"));
    ASSERT_NE(waitForSheet(fixture, pane.window()), nullptr);
    fixture.advance(121s);
    const Value reply = question.reply(fixture);
    EXPECT_EQ(reply["ok"], false) << reply;
    EXPECT_EQ(reply["error_code"], "expired");
    EXPECT_EQ(reply["request_id"], "d-9");
    EXPECT_EQ(fixture.hub().records().at("d-9").state, "expired");
    EXPECT_EQ(openSheet(pane.window()), nullptr);
}

TEST_F(PermissionDecisions, ThePanesWindowClosingUnderItsSheetCancelsTheDecision) {
    PaneQuestion question(fixture, pane, decideFrame("d-8", "codex", "ls", "/srv/app"));
    ASSERT_NE(waitForSheet(fixture, pane.window()), nullptr);

    // The window takes its sheet with it; the request must not touch either again.
    pane.closeWindow();
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.hub().inFlight() == 0; }));
    EXPECT_EQ(fixture.hub().records().at("d-8").state, "cancelled");
    EXPECT_TRUE(fixture.hub().sheets().presented().empty());
    EXPECT_EQ(eventLog(fixture).find("\"permission_allowed\""), std::string::npos);
}

TEST_F(PermissionDecisions, RefusalsBeforeAdmissionKeepTheAgentsOwnPrompt) {
    struct Case {
        Value frame;
        const char* error;
        /// The id is echoed once the fields were read.
        bool echoed;
    };
    const Value base = ombrix::app_json::parse(decideFrame("d-10", "claude-code", "ls", "/srv"));
    const auto with = [&](const char* key, Value value) {
        Value frame = base;
        frame[key] = std::move(value);
        return frame;
    };
    const Case cases[] = {
        {with("tool", "Edit"), "Unsupported agent or tool; the agent keeps its own prompt.", false},
        {with("agent", "grok"), "Unsupported agent or tool; the agent keeps its own prompt.",
         false},
        {with("can_remember", "yes"), "Invalid decide fields.", false},
        {with("cwd", 7), "Invalid decide fields.", false},
        // Asked from this process, which runs in no pane.
        {base, "The caller is not running inside an Ombrix pane; the agent keeps its own prompt.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.dump());
        Question question(fixture, ombrix::app_json::write(c.frame));
        const Value reply = question.reply(fixture);
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(reply["error_code"], "rejected");
        EXPECT_EQ(reply.contains("request_id"), c.echoed);
    }
    EXPECT_TRUE(fixture.hub().records().empty());
}

}  // namespace
