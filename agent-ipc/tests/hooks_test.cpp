/*
 * Feeds JSON documents to AgentHook::respond and SessionHook::respond and checks which request
 * goes out, if any, and which answer comes back. Most tests pass a Recorder's send function where
 * a socket would be, so the request, path and timeout can be inspected once respond returns. One
 * test makes the same calls through localSocketSend, first against a TestRequestServer and then
 * against a path where nobody listens. In the tables, an expected value of nullopt means that
 * nothing may be sent at all, which is stricter than sending something that gets no answer.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent-ipc/error.h"
#include "agent-ipc/hook_agent.h"
#include "agent-ipc/hooks.h"
#include "agent-ipc/local_socket.h"
#include "agent-ipc/testing/test_request_server.h"
#include "socket_support.h"

namespace {

using namespace ombrix::agent_ipc;
using nlohmann::json;

// Answers are compared as strings, not as parsed JSON, so key order and spacing count. The keys
// stand in alphabetical order, which is how nlohmann::json writes an object by default.
constexpr const char* kAllow =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
// A denial carries a message and an allowance has none. The wording is part of the comparison, so
// changing it in the hook means changing it here.
constexpr const char* kDeny =
    R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied by the user in Ombrix."},"hookEventName":"PermissionRequest"}})";

/// Records what a hook sends and answers with a fixed reply (or throws when it is empty).
struct Recorder {
    // Also selects the failure path: while this is empty the send throws, so a test that wants a
    // successful send has to set it first.
    std::string reply;
    // Grows by one entry per call, including calls that then throw, so a failed send can be told
    // from one that was not attempted.
    std::vector<json> sent;
    // Runs parallel to `sent`: the same index belongs to the same call.
    std::vector<double> timeouts;

    // The returned function captures `this`, so the Recorder must outlive it and must not be moved
    // while a hook may still call it.
    HookSend send() {
        return [this](const std::string& request, const std::string& path, double timeout) {
            EXPECT_EQ(path, "/sock");
            sent.push_back(json::parse(request));
            timeouts.push_back(timeout);
            // The throw comes after the recording above and uses AgentIPCError, so the hook meets
            // a failed send as an exception and not as an empty reply.
            if (reply.empty())
                throw AgentIPCError(
                    "Cannot connect. Enable Local Agent Requests in the running Ombrix app.");
            return reply;
        };
    }
};

// Builds the complete expected report. Tests compare whole objects, so an extra key in the sent
// request fails a case just as a missing one does.
json report(const char* agent, const char* event, const char* session) {
    return {{"version", 1},
            {"op", "report"},
            {"agent", agent},
            {"event", event},
            {"session_id", session}};
}

// A row sets either `agent` or `session`. The loop tests `agent` first and otherwise dereferences
// `session` unchecked, so a row with neither would be undefined behaviour.
struct ReportCase {
    const char* name;
    std::optional<HookAgent> agent;  // else session agent
    std::optional<SessionHookAgent> session;
    json document;
    // With nullopt the case passes only if the send function was not called.
    std::optional<json> expected;
    // Compared only when a report is expected, which is why the silent rows leave it at 0.
    double timeout = 0;
};

// The event name selects the reported state, and the id is sent as session_id whichever spelling
// it arrived in: {"sessionId": "s2"} with StopFailure becomes an "error" report for s2. The
// timeout follows the state: 1.5 for session_start and session_end, 0.5 for working, done,
// waiting, error and idle.
TEST(Hooks, DocumentsMapToTheRightReport) {
    // Several rows sit on either side of a rule. A null agent_id counts as absent, yet a
    // subagent_type of false silences the report, so being non-null matters and being true does
    // not. A notification_type of 3 is passed over for the camel-case key. Two equal ids are
    // accepted, two different ones are not. A workspaceRoot key, even a null one, together with
    // hookEventName turns a Claude document into a grok report, while the Codex hook keeps its own
    // name for the same shape.
    const ReportCase cases[] = {
        {"prompt submitted",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s1"}},
         report("claude-code", "working", "s1"),
         0.5},
        {"stop",
         HookAgent::Codex,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", "s1"}},
         report("codex", "done", "s1"),
         0.5},
        {"stop with null agent id",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"agent_id", nullptr}},
         report("claude-code", "done", "s1"),
         0.5},
        {"sub-agent stop",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"agent_id", "a7"}},
         std::nullopt},
        {"sub-agent type",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"subagent_type", false}},
         std::nullopt},
        {"failure",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "StopFailure"}, {"sessionId", "s2"}},
         report("claude-code", "error", "s2"),
         0.5},
        {"cancelled",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "StopCancelled"}, {"session_id", "s1"}},
         report("claude-code", "idle", "s1"),
         0.5},
        {"interrupt",
         HookAgent::Codex,
         {},
         {{"hook_event_name", "Interrupt"}, {"session_id", "s1"}},
         report("codex", "idle", "s1"),
         0.5},
        {"permission notification",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Notification"},
          {"notification_type", "permission_prompt"},
          {"session_id", "s1"}},
         report("claude-code", "waiting", "s1"),
         0.5},
        {"elicitation in camel case",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Notification"},
          {"notification_type", 3},
          {"notificationType", "elicitation_dialog"},
          {"session_id", "s1"}},
         report("claude-code", "waiting", "s1"),
         0.5},
        {"idle notification",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Notification"},
          {"notification_type", "idle_prompt"},
          {"session_id", "s1"}},
         std::nullopt},
        {"unknown event",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "PreToolUse"}, {"session_id", "s1"}},
         std::nullopt},
        {"equal ids",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"sessionId", "s1"}},
         report("claude-code", "done", "s1"),
         0.5},
        {"different ids",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"sessionId", "s2"}},
         std::nullopt},
        {"no id", HookAgent::ClaudeCode, {}, {{"hook_event_name", "Stop"}}, std::nullopt},
        {"id of the wrong type",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"}, {"session_id", 12}},
         std::nullopt},
        {"session start",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "SessionStart"}, {"session_id", "s1"}},
         report("claude-code", "session_start", "s1"),
         1.5},
        {"session end",
         HookAgent::Codex,
         {},
         {{"hook_event_name", "SessionEnd"}, {"session_id", "s1"}},
         report("codex", "session_end", "s1"),
         1.5},
        {"grok through the claude hook",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "SessionStart"},
          {"hookEventName", "SessionStart"},
          {"sessionId", "g1"},
          {"workspaceRoot", nullptr}},
         report("grok", "session_start", "g1"),
         1.5},
        {"grok activity through the claude hook",
         HookAgent::ClaudeCode,
         {},
         {{"hook_event_name", "Stop"},
          {"hookEventName", "Stop"},
          {"sessionId", "g1"},
          {"workspaceRoot", "/w"}},
         report("grok", "done", "g1"),
         0.5},
        {"grok-looking document at the codex hook",
         HookAgent::Codex,
         {},
         {{"hook_event_name", "Stop"},
          {"hookEventName", "Stop"},
          {"sessionId", "g1"},
          {"workspaceRoot", "/w"}},
         report("codex", "done", "g1"),
         0.5},
        {"no event name", HookAgent::ClaudeCode, {}, {{"session_id", "s1"}}, std::nullopt},
        {"grok session",
         {},
         SessionHookAgent::Grok,
         {{"hook_event_name", "SessionStart"}, {"session_id", "g1"}},
         report("grok", "session_start", "g1"),
         1.5},
        {"muse turn",
         {},
         SessionHookAgent::Muse,
         {{"hook_event_name", "UserPromptSubmit"}, {"sessionId", "m1"}},
         report("muse", "working", "m1"),
         0.5},
        {"kimi end",
         {},
         SessionHookAgent::Kimi,
         {{"hook_event_name", "SessionEnd"}, {"session_id", "k1"}},
         report("kimi", "session_end", "k1"),
         1.5},
        {"kimi sub-agent",
         {},
         SessionHookAgent::Kimi,
         {{"hook_event_name", "Stop"}, {"session_id", "k1"}, {"subagentType", "x"}},
         std::nullopt},
        {"agy start",
         {},
         SessionHookAgent::Agy,
         {{"conversationId", "c1"}, {"terminationReason", nullptr}},
         report("agy", "session_start", "c1"),
         1.5},
        {"agy step",
         {},
         SessionHookAgent::Agy,
         {{"conversationId", "c1"}, {"terminationReason", "done"}},
         std::nullopt},
        {"agy tool call",
         {},
         SessionHookAgent::Agy,
         {{"conversationId", "c1"}, {"toolCall", json::object()}},
         std::nullopt},
        {"agy ignores event names",
         {},
         SessionHookAgent::Agy,
         {{"conversationId", "c1"}, {"hook_event_name", "Stop"}},
         report("agy", "session_start", "c1"),
         1.5},
        {"agy without conversation",
         {},
         SessionHookAgent::Agy,
         {{"hook_event_name", "Stop"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // Has to be non-empty or the send would throw. It holds no decision, and a report is
        // expected to yield no answer whatever comes back.
        recorder.reply = R"({"version":1,"ok":true,"data":{}})";
        std::string document = c.document.dump();
        // Only AgentHook returns something to check. For SessionHook the recorded request is the
        // whole evidence.
        if (c.agent) {
            EXPECT_EQ(AgentHook::respond(document, *c.agent, "/sock", recorder.send()),
                      std::nullopt);
        } else {
            SessionHook::respond(document, *c.session, "/sock", recorder.send());
        }
        if (!c.expected) {
            // The streamed text is evaluated only when the assertion fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(recorder.sent.empty()) << recorder.sent.front().dump();
            continue;
        }
        // Fatal on purpose, since the next lines index element 0. A failure here also ends the
        // remaining rows.
        ASSERT_EQ(recorder.sent.size(), 1u);
        EXPECT_EQ(recorder.sent[0], *c.expected);
        // 0.5 and 1.5 are exact in binary floating point, so plain equality works without a
        // tolerance.
        EXPECT_EQ(recorder.timeouts[0], c.timeout);
    }
}

// Wraps a tool input in an otherwise complete prompt, so each case varies one thing. The input may
// be any JSON value; passing an array is how the row with a non-object input is made. The session
// id stays in the prompt and is not part of the expected decision request.
json permission(json toolInput, const char* tool = "Bash") {
    return {{"hook_event_name", "PermissionRequest"},
            {"session_id", "s1"},
            {"cwd", "/repo"},
            {"tool_name", tool},
            {"tool_input", std::move(toolInput)}};
}

// Sending nothing leaves the prompt unanswered by the hook, and the rows show when that happens:
// another tool, a command that is not a string, an input that is not an object, or a command of
// 4097 characters. The 4096-character command is sent whole, so an overlong command is dropped and
// not cut.
TEST(Hooks, PermissionPromptBecomesADecisionRequest) {
    // The two agents treat unknown input keys differently. With Claude, an extra "timeout" key
    // still gives a request but without can_remember; with Codex, an extra "sandbox" key gives no
    // request. Codex prompts whose description starts with "network access" or "network-access"
    // are also left alone, ignoring case and leading spaces and tabs. A leading newline is not
    // skipped, so that row is sent with its description intact.
    struct Case {
        const char* name;
        HookAgent agent;
        json document;
        // Optional keys such as reason and can_remember are left out when they do not apply, and
        // the exact comparison would reject a null or false in their place.
        std::optional<json> expected;
    } cases[] = {
        {"claude with description", HookAgent::ClaudeCode,
         permission({{"command", "make test"}, {"description", "Run the tests"}}),
         json{{"version", 1},
              {"op", "decide"},
              {"agent", "claude-code"},
              {"tool", "Bash"},
              {"command", "make test"},
              {"cwd", "/repo"},
              {"reason", "Run the tests"},
              {"can_remember", true}}},
        {"claude with a further key", HookAgent::ClaudeCode,
         permission({{"command", "ls"}, {"timeout", 5}}),
         json{{"version", 1},
              {"op", "decide"},
              {"agent", "claude-code"},
              {"tool", "Bash"},
              {"command", "ls"},
              {"cwd", "/repo"}}},
        {"codex plain", HookAgent::Codex, permission({{"command", "ls"}}),
         json{{"version", 1},
              {"op", "decide"},
              {"agent", "codex"},
              {"tool", "Bash"},
              {"command", "ls"},
              {"cwd", "/repo"},
              {"can_remember", true}}},
        {"codex with a further key", HookAgent::Codex,
         permission({{"command", "ls"}, {"sandbox", "off"}}), std::nullopt},
        {"codex network access", HookAgent::Codex,
         permission({{"command", "curl x"}, {"description", " \tNetwork Access for curl"}}),
         std::nullopt},
        {"codex network-access", HookAgent::Codex,
         permission({{"command", "curl x"}, {"description", "NETWORK-ACCESS"}}), std::nullopt},
        {"codex description after a newline", HookAgent::Codex,
         permission({{"command", "curl x"}, {"description", "\nnetwork access"}}),
         json{{"version", 1},
              {"op", "decide"},
              {"agent", "codex"},
              {"tool", "Bash"},
              {"command", "curl x"},
              {"cwd", "/repo"},
              {"reason", "\nnetwork access"},
              {"can_remember", true}}},
        {"other tool", HookAgent::ClaudeCode, permission({{"command", "ls"}}, "Edit"),
         std::nullopt},
        {"command not a string", HookAgent::ClaudeCode, permission({{"command", 1}}), std::nullopt},
        {"tool input not an object", HookAgent::ClaudeCode, permission(json::array()),
         std::nullopt},
        {"longest command", HookAgent::ClaudeCode,
         permission({{"command", std::string(4096, 'a')}}),
         json{{"version", 1},
              {"op", "decide"},
              {"agent", "claude-code"},
              {"tool", "Bash"},
              {"command", std::string(4096, 'a')},
              {"cwd", "/repo"},
              {"can_remember", true}}},
        {"command too long", HookAgent::ClaudeCode,
         permission({{"command", std::string(4097, 'a')}}), std::nullopt},
        {"grok prompt at the claude hook", HookAgent::ClaudeCode,
         [] {
             // A Claude prompt with only a command is normally sent, as the longest-command row
             // shows, so the camel-case keys added here are what silence this one. For reports
             // similar keys change the agent name; for decisions they stop the request.
             json d = permission({{"command", "ls"}});
             d["hookEventName"] = "PermissionRequest";
             d["sessionId"] = "g";
             d["workspaceRoot"] = "/w";
             return d;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // Allows every request, so a row that should stay silent would produce a visible answer if
        // the hook did ask.
        recorder.reply = R"({"version":1,"ok":true,"data":{"decision":"allow"}})";
        auto answer = AgentHook::respond(c.document.dump(), c.agent, "/sock", recorder.send());
        if (!c.expected) {
            EXPECT_TRUE(recorder.sent.empty());
            EXPECT_EQ(answer, std::nullopt);
            continue;
        }
        ASSERT_EQ(recorder.sent.size(), 1u);
        EXPECT_EQ(recorder.sent[0], *c.expected);
        // A decision gets 135 seconds where a report gets at most 1.5.
        EXPECT_EQ(recorder.timeouts[0], 135);
        EXPECT_EQ(answer, std::string(kAllow));
    }
}

// Secondary fields do not block the request when they are too long: cwd is dropped whole and
// reason is shortened. That differs from an overlong command, which stops the request.
TEST(Hooks, DecisionFieldsAreBounded) {
    Recorder recorder;
    recorder.reply = R"({"version":1,"ok":true,"data":{"decision":"deny"}})";
    // 301 characters, each "e" with a combining accent: the reason keeps 300 whole characters.
    std::string description;
    // Each turn adds three bytes, one for the letter and two for U+0301, so the text has 903 bytes
    // and 602 code points but 301 visible characters.
    for (int i = 0; i < 301; ++i) description += "e\xCC\x81";
    json document = permission({{"command", "ls"}, {"description", description}});
    document["cwd"] = std::string(4097, 'c');
    auto answer =
        AgentHook::respond(document.dump(), HookAgent::ClaudeCode, "/sock", recorder.send());
    EXPECT_EQ(answer, std::string(kDeny));
    ASSERT_EQ(recorder.sent.size(), 1u);
    // A shortened path would name another directory, so the key is expected to be absent and not
    // cut.
    EXPECT_FALSE(recorder.sent[0].contains("cwd"));
    // The expected reason is 300 × 3 = 900 bytes. Counting bytes would keep 100 characters and
    // counting code points would keep 150, so this comparison tells the three ways of counting
    // apart.
    EXPECT_EQ(recorder.sent[0]["reason"], description.substr(0, 300 * 3));
}

// An answer needs ok to be the boolean true and data to be an object whose decision is "allow" or
// "deny". The string "true" fails, and so does an allow that arrives with ok false. A missing
// version and an extra request_id make no difference.
TEST(Hooks, OnlyAClearAllowOrDenyIsAnswered) {
    struct Case {
        // Handed to the Recorder unchanged, so the empty row makes the send throw and checks that
        // respond turns the exception into no answer.
        std::string reply;
        std::optional<std::string> answer;
    } cases[] = {
        {R"({"version":1,"ok":true,"data":{"decision":"allow","request_id":"r"}})", kAllow},
        {R"({"ok":true,"data":{"decision":"deny"}})", kDeny},
        {R"({"ok":true,"data":{"decision":"ask"}})", std::nullopt},
        {R"({"ok":false,"error":"Nobody answered.","data":{"decision":"allow"}})", std::nullopt},
        {R"({"ok":"true","data":{"decision":"allow"}})", std::nullopt},
        {R"({"ok":true,"data":["allow"]})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
        {R"(not json)", std::nullopt},
        {"", std::nullopt},  // the send failed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Recorder recorder;
        recorder.reply = c.reply;
        EXPECT_EQ(AgentHook::respond(permission({{"command", "ls"}}).dump(), HookAgent::Codex,
                                     "/sock", recorder.send()),
                  c.answer);
    }
}

TEST(Hooks, MalformedOrOversizedDocumentsAreIgnored) {
    // A small valid report that both hooks below would send, so the cases built from it differ in
    // size alone.
    std::string padded = json{{"hook_event_name", "Stop"}, {"session_id", "s1"}}.dump();
    // Trailing spaces are legal JSON whitespace, so this brings the document to exactly inputLimit
    // bytes without changing its meaning. The subtraction is unsigned and relies on the report
    // being shorter than the limit.
    std::string exact = padded + std::string(AgentHook::inputLimit - padded.size(), ' ');
    // Nesting as deep as the size limit allows must neither overflow the stack nor stop the report.
    std::string deep = R"({"hook_event_name":"Stop","session_id":"s1","x":)" +
                       std::string(400000, '[') + std::string(400000, ']') + "}";
    struct Case {
        const char* name;
        std::string document;
        // The number of sends expected from each of the two hooks, not their sum.
        std::size_t sent;
    } cases[] = {
        {"exactly the limit", exact, 1},
        {"deep nesting", deep, 1},
        {"one byte over", exact + " ", 0},
        {"not json", "{\"hook_event_name\":", 0},
        {"an array", "[1,2]", 0},
        {"invalid utf-8", "{\"hook_event_name\":\"Stop\",\"session_id\":\"\xff\"}", 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One recorder per hook, so a send by one cannot make up for a missing send by the other.
        Recorder claude, grok;
        // Non-empty so that the send succeeds, but without an ok field, so no reply here could
        // turn into an answer.
        claude.reply = grok.reply = "{}";
        EXPECT_EQ(AgentHook::respond(c.document, HookAgent::ClaudeCode, "/sock", claude.send()),
                  std::nullopt);
        SessionHook::respond(c.document, SessionHookAgent::Grok, "/sock", grok.send());
        EXPECT_EQ(claude.sent.size(), c.sent);
        EXPECT_EQ(grok.sent.size(), c.sent);
    }
}

TEST(Hooks, AnswerTravelsOverARealSocketAndNoAppMeansSilence) {
    TestRequestServer app([](const std::string& request, const LocalPeer&) {
        json parsed = json::parse(request);
        // The decision depends on the command, so a denial shows that the command crossed the
        // socket and that the reply made it back.
        std::string decision = parsed["command"] == "rm -rf /" ? "deny" : "allow";
        return json{{"version", 1}, {"ok", true}, {"data", {{"decision", decision}}}}.dump();
    });
    HookSend send = localSocketSend();
    std::string prompt = permission({{"command", "rm -rf /"}}).dump();
    EXPECT_EQ(AgentHook::respond(prompt, HookAgent::ClaudeCode, app.path(), send),
              std::string(kDeny));
    // A single request also shows that the hook did not ask twice.
    EXPECT_EQ(app.requests().size(), 1u);

    // A fresh directory with no server in it, so connecting to the path fails.
    ombrix::agent_ipc::testing::ScratchDirectory nowhere;
    std::string missing = nowhere.socketPath();
    // Carries both kinds of id because AGY looks at conversationId and the others at session_id.
    // Without both, some agents would be silent for want of an id and the failed connection would
    // go untested.
    std::string stop =
        json{{"hook_event_name", "Stop"}, {"session_id", "s"}, {"conversationId", "c"}}.dump();
    for (HookAgent agent : allHookAgents) {
        // Both kinds of document are tried: a decision that cannot be delivered gives no answer,
        // and a failed report is just as quiet.
        EXPECT_EQ(AgentHook::respond(prompt, agent, missing, send), std::nullopt);
        EXPECT_EQ(AgentHook::respond(stop, agent, missing, send), std::nullopt);
    }
    for (SessionHookAgent agent : allSessionHookAgents) {
        // Nothing is returned here, so the check is that no exception escapes.
        SessionHook::respond(stop, agent, missing, send);
    }
}

// Other code and saved settings may depend on these strings, so the test spells them out and does
// not derive one from another.
TEST(HookAgent, NamesAndOrder) {
    EXPECT_EQ(allHookAgents[0], HookAgent::ClaudeCode);
    struct Row {
        HookAgent agent;
        // `raw` is the name that goes into a request's agent field. `sub` and `settings` differ
        // only in the plural ending, which makes them easy to swap.
        const char *raw, *display, *sub, *settings;
    } rows[] = {
        {HookAgent::ClaudeCode, "claude-code", "Claude Code", "claude-hook", "claude-hooks"},
        {HookAgent::Codex, "codex", "Codex", "codex-hook", "codex-hooks"}};
    for (const auto& r : rows) {
        EXPECT_EQ(rawValue(r.agent), r.raw);
        EXPECT_EQ(displayName(r.agent), r.display);
        EXPECT_EQ(subcommand(r.agent), r.sub);
        EXPECT_EQ(settingsCommand(r.agent), r.settings);
        // Looking up the raw value must lead back to the same agent, so the two directions cannot
        // drift apart.
        EXPECT_EQ(hookAgentFromRawValue(r.raw), r.agent);
    }
    std::vector<std::string> names;
    for (SessionHookAgent agent : allSessionHookAgents) {
        // Joining both names into one string lets a single vector comparison check the names,
        // their order and the number of agents.
        names.push_back(std::string(displayName(agent)) + "/" + std::string(subcommand(agent)));
        EXPECT_EQ(sessionHookAgentFromRawValue(rawValue(agent)), agent);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Grok/grok-hook", "Muse Code/muse-hook",
                                               "Kimi Code/kimi-hook", "AGY/agy-hook"}));
    // Near misses must not match: "claude" is only the start of a raw value, and "Grok" is the
    // display name, whose raw value is in lower case.
    EXPECT_EQ(hookAgentFromRawValue("claude"), std::nullopt);
    EXPECT_EQ(sessionHookAgentFromRawValue("Grok"), std::nullopt);
}

}  // namespace
