/*
 * Sends raw JSON frames over the hub's agent socket and checks the replies, from malformed
 * envelopes to list, request and status answers. Each test starts with one open pane at its prompt
 * and an enabled hub, then uses send where the exact reply text matters and sendJSON where the
 * parsed value is enough. One test runs the companion inside the pane instead, because where the
 * caller runs decides the source pane. The status test admits and finishes requests directly on
 * the hub and uses the socket only to read what became of them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/bridge/TerminalSession.h"

namespace {

namespace app = ombrix::app;
using app::AgentRequestHubTestAccess;
using app::testing::HubFixture;
using ombrix::app_json::Value;

// HubFixture is a base, not a member, so test bodies call hub(), send() and home directly.
// GoogleTest builds a new object for each test, so request ids and queue positions from one test
// cannot affect another.
class AgentSocketOperationsTest : public ::testing::Test, public HubFixture {
protected:
    // The prompt must be reached first because the list test expects shell_ready to be true. A
    // failed assertion here keeps the test body from running, so tests may use the pane without
    // checking it. Without setEnabled no frame would get a reply.
    void SetUp() override {
        pane = &addPane();
        ASSERT_TRUE(pane->waitForPrompt());
        hub().setEnabled(true);
    }
    // The identifier is the hub's instance, a slash and a number. Tests rely on that form to build
    // a closed pane's identifier and to find the slash they escape.
    std::string paneID() { return hub().paneID(pane->view()); }

    app::testing::TestPane* pane = nullptr;
};

TEST_F(AgentSocketOperationsTest, EnvelopeKeySetsAndTypesAreCheckedBeforeAnyOperation) {
    const std::string unknownStatus =
        "Unknown request_id for this Ombrix launch. Finished requests are kept for the most "
        "recent 256.";
    const std::string anotherLaunch =
        "Pane identifier is from another Ombrix launch or was copied incorrectly. Run list again "
        "and use a current pane value.";
    struct Case {
        std::string frame;
        std::string error;
    };
    // The rows follow the order of the checks: version and op types, then a known op, then the
    // op's fields, then their values, then the pane lookup. A version of true is not taken as 1,
    // and an offset of 2.5 is not rounded. A request_id of the wrong type counts as a missing
    // field for status, which requires it, but as an invalid request_id for request, where it is
    // optional. Pane "OTHER/1" passes all the shape checks and fails only at the lookup.
    const std::vector<Case> cases = {
        {R"([1])", "Invalid local request schema."},
        {R"({"version":true,"op":"list"})", "Invalid local request schema."},
        {R"({"version":2,"op":"list"})", "Invalid local request schema."},
        {R"({"op":"list"})", "Invalid local request schema."},
        {R"({"version":1,"op":5})", "Invalid local request schema."},
        {R"({"version":1})", "Invalid local request schema."},
        {R"({"version":1,"op":"nope"})", "Unsupported request operation."},
        {R"({"version":1,"op":"list","extra":1})",
         "Unknown or missing fields for list. See ombrix-agent usage."},
        {R"({"version":1,"op":"list","offset":97})", "Invalid pane-list offset."},
        {R"({"version":1,"op":"list","offset":-1})", "Invalid pane-list offset."},
        {R"({"version":1,"op":"list","offset":2.5})", "Invalid pane-list offset."},
        {R"({"version":1,"op":"list","offset":true})", "Invalid pane-list offset."},
        {R"({"version":1,"op":"new_pane","x":1})",
         "Unknown or missing fields for new_pane. See ombrix-agent usage."},
        {R"({"version":1,"op":"status"})",
         "Unknown or missing fields for status. See ombrix-agent usage."},
        {R"({"version":1,"op":"status","request_id":"a","more":1})",
         "Unknown or missing fields for status. See ombrix-agent usage."},
        {R"({"version":1,"op":"status","request_id":7})",
         "Unknown or missing fields for status. See ombrix-agent usage."},
        {R"({"version":1,"op":"status","request_id":"a b"})", "Invalid request_id."},
        {R"({"version":1,"op":"status","request_id":"abc"})", unknownStatus},
        {R"({"version":1,"op":"request","pane":"p"})",
         "Unknown or missing fields for request. See ombrix-agent usage."},
        {R"({"version":1,"op":"request","pane":1,"command":"ls"})",
         "Unknown or missing fields for request. See ombrix-agent usage."},
        {R"({"version":1,"op":"request","pane":"p","command":"ls","request_id":5})",
         "Invalid request_id."},
        {R"({"version":1,"op":"request","pane":"p","command":"ls","extra":""})",
         "Unknown or missing fields for request. See ombrix-agent usage."},
        {R"({"version":1,"op":"request","pane":"OTHER/1","command":"ls"})", anotherLaunch},
        {R"({"version":1,"op":"reporter_begin"})",
         "Unknown or missing fields for reporter_begin. See ombrix-agent usage."},
        {R"({"version":1,"op":"report","agent":"codex"})",
         "Unknown or missing fields for report. See ombrix-agent usage."},
        {R"({"version":1,"op":"decide","agent":"codex","tool":"Bash"})",
         "Unknown or missing fields for decide. See ombrix-agent usage."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::string text = send(c.frame);
        const Value reply = ombrix::app_json::parse(text);
        // The whole object is compared, so a refusal that gained a key, such as an echoed
        // request_id, would fail here.
        EXPECT_EQ(
            reply,
            (Value{{"version", 1}, {"ok", false}, {"error", c.error}, {"error_code", "rejected"}}));
    }
    // Text that is not JSON is refused with the reader's sentence, never a library's own text.
    const Value reply = sendJSON("{nope");
    EXPECT_EQ(reply["error_code"], "rejected");
    EXPECT_EQ(reply["error"].get<std::string>().find("json.exception"), std::string::npos);
}

TEST_F(AgentSocketOperationsTest, ListAnswersSortedRowsWithUnescapedPaneIdentifiers) {
    // The title is the shown screen's: wait for the pane's first snapshot.
    ASSERT_TRUE(runUntil([&] { return pane->view().snapshot().has_value(); }));
    // The raw text is kept because parsing would hide what is tested: "\/" and "/" parse to the
    // same string, and key order is lost.
    const std::string text = send(R"({"version":1,"op":"list"})");
    EXPECT_TRUE(text.starts_with(R"({"data":{"next_offset":null,"panes":[{)")) << text;
    EXPECT_NE(text.find(R"("ok":true,"version":1})"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pane\":\"" + paneID() + "\""), std::string::npos) << text;

    const Value data = ombrix::app_json::parse(text)["data"];
    EXPECT_EQ(data["total_panes"], 1);
    EXPECT_TRUE(data["source_pane"].is_null());
    ASSERT_EQ(data["panes"].size(), 1u);
    const Value& row = data["panes"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    // The full key list is compared, so adding, renaming or dropping a row field must be matched
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"directory_untrusted", "event_session", "execution",
                                              "input_agent_controlled", "ordinary_agent_operations",
                                              "pane", "shell_ready", "title_untrusted"}));
    EXPECT_EQ(row["shell_ready"], true);
    EXPECT_EQ(row["input_agent_controlled"], false);
    EXPECT_EQ(row["execution"], "request_requires_human_approval");
    EXPECT_EQ(row["ordinary_agent_operations"], "observation_only");
    EXPECT_TRUE(row["directory_untrusted"].is_string());
    EXPECT_EQ(row["title_untrusted"], "Ombrix");

    // A pane of an agent task is listed under its task and role, as its tab reads.
    app::AgentTask task;
    task.name = "task-1";
    task.agentID = "codex";
    // Setting the task on the view is enough to change the next list reply: the title is made from
    // the task's name and the display form of its agentID, "codex" giving "Codex".
    pane->view().agentTask = app::AgentTaskPane{task, app::AgentTaskPane::Role::Agent};
    EXPECT_EQ(sendJSON(R"({"version":1,"op":"list"})")["data"]["panes"][0]["title_untrusted"],
              "task-1 \u00b7 Codex");
    pane->view().agentTask.reset();

    // 96 is the highest offset accepted, since 97 is refused above. An offset past the last pane
    // is not an error: the page is empty, while total_panes still counts the one open pane.
    const Value last = sendJSON(R"({"version":1,"op":"list","offset":96})")["data"];
    EXPECT_EQ(last["panes"], Value::array());
    EXPECT_TRUE(last["next_offset"].is_null());
    EXPECT_EQ(last["total_panes"], 1);
}

TEST_F(AgentSocketOperationsTest, RequestFindsItsPaneAndEchoesOnlyAValidRequestID) {
    // A closed pane of this launch and a pane of another launch are told apart.
    const std::string closed = hub().instance() + "/999999";
    Value reply = sendJSON(R"({"version":1,"op":"request","pane":")" + closed +
                           R"(","command":"ls","request_id":"r-1"})");
    EXPECT_EQ(reply["error"], "Pane " + closed +
                                  " is no longer open. Run list again and use a current pane "
                                  "value.");
    EXPECT_EQ(reply["request_id"], "r-1");

    // "p" names no pane, yet the reply is about the token: a bad token is refused before the pane
    // is looked up.
    reply = sendJSON(
        R"({"version":1,"op":"request","pane":"p","command":"ls","request_id":"r-2","trust_token":"x"})");
    EXPECT_EQ(reply, (Value{{"version", 1},
                            {"ok", false},
                            {"error",
                             "Trusted agent token is invalid, revoked, or from a different Ombrix "
                             "launch. No approval was granted."},
                            {"error_code", "invalid_trust_token"},
                            {"request_id", "r-2"}}));
    // "a b" is not a valid request_id. The token error still comes first, and the bad id is left
    // out of the reply instead of being sent back.
    reply = sendJSON(
        R"({"version":1,"op":"request","pane":"p","command":"ls","request_id":"a b","trust_token":"x"})");
    EXPECT_EQ(reply["error_code"], "invalid_trust_token");
    EXPECT_FALSE(reply.contains("request_id"));

    // Surrounding white space and an escaped slash still name the pane: the refusal that
    // follows is the command's, not the lookup's.
    std::string escaped = paneID();
    escaped.replace(escaped.find('/'), 1, "\\\\/");
    reply = sendJSON(R"({"version":1,"op":"request","pane":"  )" + escaped +
                     R"(\n","command":"echo \u0007"})");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().find("Pane"), std::string::npos) << reply;
}

TEST_F(AgentSocketOperationsTest, ADisabledServiceClosesTheSocket) {
    hub().setEnabled(false);
    // No JSON comes back here, so the raw text is checked instead of a parsed reply.
    EXPECT_TRUE(send(R"({"version":1,"op":"list"})").starts_with("transport: "));
}

}  // namespace

namespace {

TEST_F(AgentSocketOperationsTest, AnAgentInAPaneIsToldWhichPaneItRunsIn) {
    const std::filesystem::path out = home / "list.json";
    // The companion is started by the pane's own shell, which lets the hub match the caller to the
    // pane. The same list sent from the test process has a null source_pane.
    pane->type(companion("list") + " > " + out.string());
    const Value reply = ombrix::app_json::parse(waitForLine(out));
    EXPECT_EQ(reply["data"]["source_pane"], paneID()) << reply;
}

}  // namespace

namespace {

TEST_F(AgentSocketOperationsTest, StatusAnswersForTheLatestFinishedRequestsOnly) {
    const auto admit = [&](std::string id) {
        return hub().admit(std::move(id), pane->view(), app::AgentRequests::Origin::siri()).first;
    };
    (void)admit("head");
    (void)admit("second");
    // Positions count from zero: "head" is at 0, so "second" is at 1.
    EXPECT_EQ(sendJSON(R"({"version":1,"op":"status","request_id":"second"})"),
              (Value{{"data",
                      {{"pane", paneID()},
                       {"queue_position", 1},
                       {"request_id", "second"},
                       {"state", "queued"}}},
                     {"ok", true},
                     {"version", 1}}));
    // "second" finishes before "head" although it was admitted later. The eviction check below
    // depends on this order.
    hub().finish("second", "denied");
    AgentRequestHubTestAccess::record(hub(), "head").errorCode = "expired";
    AgentRequestHubTestAccess::record(hub(), "head").errorMessage =
        "Approval expired without an answer.";
    hub().finish("head", "expired");
    EXPECT_EQ(sendJSON(R"({"version":1,"op":"status","request_id":"head"})")["data"],
              (Value{{"error", "Approval expired without an answer."},
                     {"error_code", "expired"},
                     {"pane", paneID()},
                     {"request_id", "head"},
                     {"state", "expired"}}));
    // With these 255, 257 requests have finished: "second", "head", then later-0 to later-254.
    // Keeping 256 drops just the one that finished first, so "second" is unknown while "head",
    // admitted earlier, still answers. One request more would drop "head" too.
    for (int i = 0; i < 255; ++i) hub().finish(admit("later-" + std::to_string(i)), "denied");
    EXPECT_EQ(sendJSON(R"({"version":1,"op":"status","request_id":"head"})")["ok"], true);
    EXPECT_EQ(sendJSON(R"({"version":1,"op":"status","request_id":"second"})")["error"],
              "Unknown request_id for this Ombrix launch. Finished requests are kept for the "
              "most recent 256.");
}

}  // namespace
