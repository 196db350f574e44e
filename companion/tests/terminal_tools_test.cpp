/*
 * Checks how a tool call becomes a request to the app and how the app's reply becomes a tool
 * result. The first half needs no app: it tests `payload`, which returns the request as JSON text
 * or throws, along with pane keys, compact encoding and tool definitions. The second half sends
 * calls to an AppStandIn and looks at the ToolResult. A bad reply or a missing app gives an error
 * result, and cancelling a call through its token throws. Where calls must stay waiting, a Gate
 * holds back the replies until the test opens it.
 */
#include "companion/terminal_tools.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "companion/mcp_error.h"
#include "companion/tests/companion_support.h"

namespace {

using nlohmann::json;
using ombrix::companion::CallParams;
using ombrix::companion::TerminalTools;

// One sentence covers several faults: an unknown key, a missing pane, an empty pane and a pane
// that is not a string.
const char* const shape_error =
    "request_command requires pane and command strings and an optional request_id.";
const char* const request_id_error =
    "request_id must be 1 to 64 letters, digits, '.', '_', ':' or '-'.";
const char* const command_error =
    "Command must be a nonempty single line of at most 4096 UTF-8 bytes without control or "
    "format characters.";
// Unlike `request_id_error`, this also answers extra arguments, since request_status accepts
// nothing but the id.
const char* const status_error =
    "request_status requires only a request_id of 1 to 64 letters, digits, '.', '_', ':' or "
    "'-'.";
const char* const offset_error = "offset must be an integer from 0 to 96.";

// The token goes into the request only for request_command; the rows for the other tools pass
// "tok" and expect no `trust_token`. Values are forwarded as given: a missing offset is left out,
// not sent as 0, and the command " ls " keeps its spaces. A command of nothing but spaces is
// refused, as are line breaks, tabs and invisible characters inside one.
TEST(TerminalTools, PayloadChecksArgumentsStrictly) {
    struct Case {
        const char* tool;
        const char* arguments;  // JSON text; "null" for no arguments
        std::optional<std::string> token;
        const char* expected;  // request JSON, or the error message
    } cases[] = {
        {"list_panes", "null", "tok", R"({"version":1,"op":"list"})"},
        {"list_panes", R"({"offset":96})", std::nullopt,
         R"({"version":1,"op":"list","offset":96})"},
        {"list_panes", R"({"offset":0})", std::nullopt, R"({"version":1,"op":"list","offset":0})"},
        {"list_panes", R"({"offset":97})", std::nullopt, offset_error},
        {"list_panes", R"({"offset":-1})", std::nullopt, offset_error},
        {"list_panes", R"({"offset":"3"})", std::nullopt, offset_error},
        {"list_panes", R"({"offset":3.5})", std::nullopt, offset_error},
        {"list_panes", R"({"page":1})", std::nullopt, "Unknown list_panes argument."},
        {"request_command", R"({"pane":"p1","command":"ls -l"})", std::nullopt,
         R"({"version":1,"op":"request","pane":"p1","command":"ls -l"})"},
        {"request_command", R"({"pane":"p1","command":" ls ","request_id":"r.1:a_b-c"})", "tok",
         R"({"version":1,"op":"request","pane":"p1","command":" ls ","request_id":"r.1:a_b-c","trust_token":"tok"})"},
        {"request_command", R"({"pane":"p1","command":"ls","x":1})", std::nullopt, shape_error},
        {"request_command", R"({"pane":1,"command":"ls"})", std::nullopt, shape_error},
        {"request_command", R"({"pane":"","command":"ls"})", std::nullopt, shape_error},
        {"request_command", R"({"command":"ls"})", std::nullopt, shape_error},
        // The request_id is judged before the command.
        {"request_command", R"({"pane":"p","command":"","request_id":"a b"})", std::nullopt,
         request_id_error},
        {"request_command", R"({"pane":"p","command":"ls","request_id":7})", std::nullopt,
         request_id_error},
        {"request_command", R"({"pane":"p","command":"ls\nrm -rf /"})", std::nullopt,
         command_error},
        {"request_command", R"({"pane":"p","command":"   "})", std::nullopt, command_error},
        {"request_command", R"({"pane":"p","command":"\u3000"})", std::nullopt, command_error},
        {"request_command", R"({"pane":"p","command":"ls\u200Bx"})", std::nullopt, command_error},
        {"request_command", R"({"pane":"p","command":"ls\tx"})", std::nullopt, command_error},
        {"request_command", R"({"pane":"p","command":"ls\u2028x"})", std::nullopt, command_error},
        {"request_command", R"({"pane":"p","command":"ls\u0085x"})", std::nullopt, command_error},
        {"request_status", R"({"request_id":"r1"})", "tok",
         R"({"version":1,"op":"status","request_id":"r1"})"},
        {"request_status", "{}", std::nullopt, status_error},
        {"request_status", R"({"request_id":5})", std::nullopt, status_error},
        {"request_status", R"({"request_id":"r1","pane":"p"})", std::nullopt, status_error},
        {"request_status", R"({"request_id":"é"})", std::nullopt, status_error},
        {"new_pane", "null", "tok", R"({"version":1,"op":"new_pane"})"},
        {"new_pane", R"({"x":1})", std::nullopt, "new_pane takes no arguments."},
        {"run_anything", "{}", std::nullopt, "Unknown Ombrix tool."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        // The text "null" becomes a JSON null, which stands for a call without arguments.
        const CallParams params{c.tool, json::parse(c.arguments)};
        // With exceptions turned off, parse returns a discarded value for text that is not JSON.
        // None of the error sentences is JSON, so this alone tells whether a row expects a request
        // or an error.
        const json expected = json::parse(c.expected, nullptr, false);
        if (!expected.is_discarded()) {
            // Parsing the payload back makes key order and escaping irrelevant, while an
            // unexpected member still fails.
            EXPECT_EQ(json::parse(TerminalTools::payload(params, c.token)), expected);
            continue;
        }
        try {
            (void)TerminalTools::payload(params, c.token);
            // Records the failure without returning, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ombrix::mcp::Error& e) {
            // The std::string makes this a comparison of text; two char pointers would be compared
            // by address.
            EXPECT_EQ(e.what(), std::string(c.expected));
            EXPECT_EQ(e.kind(), ombrix::mcp::ErrorKind::InvalidParams);
        }
    }
}

TEST(TerminalTools, PayloadLengthLimitsCountBytes) {
    const auto payload_of = [](const std::string& pane, const std::string& command) {
        return TerminalTools::payload({"request_command", {{"pane", pane}, {"command", command}}},
                                      std::nullopt);
    };
    // Both limits are inclusive: 256 bytes for the pane and 4096 for the command.
    EXPECT_NO_THROW(payload_of(std::string(256, 'p'), std::string(4096, 'c')));
    EXPECT_THROW(payload_of(std::string(257, 'p'), "ls"), ombrix::mcp::Error);
    EXPECT_THROW(payload_of("p", std::string(4097, 'c')), ombrix::mcp::Error);
    // 1366 three-byte characters are 4098 bytes, though far fewer than 4096 characters.
    std::string wide;
    // 1365 of these characters would be 4095 bytes and fit; the last one exceeds the limit.
    for (int i = 0; i < 1366; ++i) wide += "\xE2\x82\xAC";
    EXPECT_THROW(payload_of("p", wide), ombrix::mcp::Error);
}

// Different spellings of a pane must give one key, or the limit of one waiting command per pane
// could be passed by adding a space. Only the ends are trimmed; a space inside the name belongs to
// it.
TEST(TerminalTools, PaneKeyIgnoresSurroundingSpaceAndEscapedSlashes) {
    EXPECT_EQ(TerminalTools::pane_key(" \tw1/p2\n"), "w1/p2");
    // In the C++ literal `\\/` is a backslash and a slash, the form in which `encode_compact`
    // writes a slash.
    EXPECT_EQ(TerminalTools::pane_key("w1\\/p2"), "w1/p2");
    // Trimming covers more than ASCII: U+3000 stands in front and U+00A0 behind, both as UTF-8
    // bytes.
    EXPECT_EQ(TerminalTools::pane_key("\xE3\x80\x80p\xC2\xA0"), "p");
    EXPECT_EQ(TerminalTools::pane_key("a b"), "a b");
}

// Keys come out sorted, so "n" precedes "pane" although it was given second. JSON reads `\/` as a
// plain slash, so the decoded value does not change.
TEST(TerminalTools, CompactEncodingEscapesSlashes) {
    EXPECT_EQ(ombrix::companion::encode_compact({{"pane", "w/1"}, {"n", 2}}),
              R"({"n":2,"pane":"w\/1"})");
}

TEST(TerminalTools, ToolDefinitionsAreTheFourInOrder) {
    const json& tools = TerminalTools::tools();
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0]["name"], "list_panes");
    EXPECT_EQ(tools[1]["name"], "request_command");
    EXPECT_EQ(tools[2]["name"], "request_status");
    EXPECT_EQ(tools[3]["name"], "new_pane");
    // The schema tells the client the range that `payload` enforces, 0 to 96, so the two have to
    // change together. The same goes for the request_id pattern and length below.
    EXPECT_EQ(tools[0]["inputSchema"], json::parse(R"({"type":"object","properties":{"offset":
        {"type":"integer","minimum":0,"maximum":96}},"additionalProperties":false})"));
    // request_id is not listed here, which makes it optional for request_command; request_status
    // requires it.
    EXPECT_EQ(tools[1]["inputSchema"]["required"], json::parse(R"(["pane","command"])"));
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["request_id"]["pattern"], "^[A-Za-z0-9._:-]+$");
    EXPECT_EQ(tools[2]["inputSchema"], json::parse(R"({"type":"object","properties":{"request_id":
        {"type":"string","minLength":1,"maxLength":64,"pattern":"^[A-Za-z0-9._:-]+$"}},
        "required":["request_id"],"additionalProperties":false})"));
    EXPECT_EQ(tools[3]["inputSchema"],
              json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
    // Listing panes is marked as reading only and repeatable, new_pane as neither. A client may
    // use these hints to decide what to confirm with the user.
    EXPECT_EQ(tools[0]["annotations"],
              json::parse(R"({"readOnlyHint":true,"idempotentHint":true,"openWorldHint":false})"));
    EXPECT_EQ(tools[3]["annotations"], json::parse(R"({"readOnlyHint":false,
        "destructiveHint":true,"idempotentHint":false,"openWorldHint":true})"));
}

}  // namespace

namespace {

using ombrix::companion::ToolResult;
using ombrix::test::AppStandIn;
using ombrix::test::Gate;

// Ends the error text of request_command and new_pane, the calls that change something, but not
// that of list_panes or request_status. The leading space joins it to the sentence before.
const char* const suffix = " Inspect Ombrix before another request; do not automatically retry.";
const char* const invalid_receipt =
    "Invalid local receipt. Dispatch outcome may be unknown; inspect the terminal and do not "
    "automatically retry.";

// The command is fixed, so tests that use this differ only in the pane.
CallParams command_call(const std::string& pane) {
    return {"request_command", {{"pane", pane}, {"command", "make test"}}};
}

TEST(TerminalTools, RepliesAreCheckedAsReceipts) {
    // A command counts as accepted only with all of this in the receipt; the second row sets the
    // lease flag to false and gets an error.
    const json leased = json::parse(R"({"version":1,"ok":true,"data":{"accepted":true,
        "completion_untrusted":true,"input_remains_leased":true}})");
    // A well-formed refusal, as opposed to a malformed reply. It sets `is_error`, but the app's
    // own answer is kept and not replaced by `invalid_receipt`.
    const json refusal =
        json::parse(R"({"version":1,"ok":false,"error":"Request is busy.","error_code":"busy"})");
    // Results take two forms. request_command wraps the app's reply in `local_response` and adds
    // that completion is unverified and a retry is not allowed, for receipts and refusals alike.
    // The other tools return a valid reply unchanged. For a reply that breaks the rules, such as
    // version 2, a missing `ok` or an empty pane, `structured` is null.
    struct Case {
        const char* name;
        CallParams call;
        std::string reply;
        bool is_error;
        json structured;  // null: an error result with `message`
        // The default lets rows that expect the app's reply stop after `structured`.
        std::string message = {};
    } cases[] = {
        {"leased command receipt",
         command_call("p1"),
         leased.dump(),
         false,
         {{"local_response", leased},
          {"automatic_retry_allowed", false},
          {"completion", "unverified"}}},
        {"input not leased", command_call("p1"),
         R"({"version":1,"ok":true,"data":{"accepted":true,"completion_untrusted":true,"input_remains_leased":false}})",
         true, nullptr, std::string(invalid_receipt) + suffix},
        {"version 2",
         {"list_panes", nullptr},
         R"({"version":2,"ok":true,"data":{}})",
         true,
         nullptr,
         invalid_receipt},
        {"no ok",
         {"request_status", {{"request_id", "r1"}}},
         R"({"version":1,"data":{}})",
         true,
         nullptr,
         invalid_receipt},
        {"ok without data",
         {"list_panes", nullptr},
         R"({"version":1,"ok":true})",
         true,
         nullptr,
         invalid_receipt},
        {"refused status",
         {"request_status", {{"request_id", "r1"}}},
         refusal.dump(),
         true,
         refusal},
        {"refused command is wrapped",
         command_call("p1"),
         refusal.dump(),
         true,
         {{"local_response", refusal},
          {"automatic_retry_allowed", false},
          {"completion", "unverified"}}},
        {"new pane",
         {"new_pane", nullptr},
         R"({"version":1,"ok":true,"data":{"pane":"w2/p1","shell_ready":false}})",
         false,
         json::parse(R"({"version":1,"ok":true,"data":{"pane":"w2/p1","shell_ready":false}})")},
        {"new pane without id",
         {"new_pane", nullptr},
         R"({"version":1,"ok":true,"data":{"pane":"","shell_ready":true}})",
         true,
         nullptr,
         std::string(invalid_receipt) + suffix},
        {"list",
         {"list_panes", {{"offset", 2}}},
         R"({"version":1,"ok":true,"data":{"panes":[]}})",
         false,
         json::parse(R"({"version":1,"ok":true,"data":{"panes":[]}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStandIn app([&](const json&) { return c.reply; });
        TerminalTools tools(app.path(), std::nullopt);
        const ToolResult result = tools.call(c.call);
        EXPECT_EQ(result.is_error, c.is_error);
        if (c.structured.is_null()) {
            EXPECT_EQ(result.text, c.message);
            // An error result carries its sentence twice, as text and in the structured part, so a
            // client that reads only one of them still gets it.
            EXPECT_EQ(result.structured, json({{"error", c.message},
                                               {"automatic_retry_allowed", false},
                                               {"completion", "unverified"}}));
            continue;
        }
        EXPECT_EQ(result.structured, c.structured);
        // The text is the same value in JSON form. It is parsed first because its slashes are
        // escaped, as in "w2\/p1".
        EXPECT_EQ(json::parse(result.text), c.structured);
    }
}

// Text that cannot be parsed is handled like a receipt that breaks the rules: `call` returns the
// same sentence and does not throw.
TEST(TerminalTools, NonJsonReplyIsAnErrorResult) {
    AppStandIn app([](const json&) { return std::string("<html>"); });
    TerminalTools tools(app.path(), std::nullopt);
    const ToolResult result = tools.call({"list_panes", nullptr});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, invalid_receipt);
    EXPECT_EQ(result.structured["automatic_retry_allowed"], false);
}

TEST(TerminalTools, WithoutTheAppTheClientsSentenceIsReturned) {
    ombrix::test::TempDir dir;
    // The directory is new, so nothing can be listening at this path.
    TerminalTools tools(dir.path() + "/none.sock", std::nullopt);
    const std::string sentence =
        "Cannot connect. Enable Local Agent Requests in the running Ombrix app.";
    ToolResult result = tools.call({"list_panes", nullptr});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, sentence);
    result = tools.call({"new_pane", nullptr});
    // The suffix depends on the tool, not on how far the request got: it appears even though no
    // connection was made.
    EXPECT_EQ(result.text, sentence + suffix);
}

// Two limits are tested in turn: a second command for a busy pane, then a ninth call of another
// kind.
TEST(TerminalTools, OneWaitingCommandPerPaneAndEightCallsInAll) {
    Gate gate;
    AppStandIn app([&](const json&) {
        gate.wait();
        // The results of the waiting calls are discarded, so this one reply can serve the command
        // as well as the lists.
        return AppStandIn::ok({{"panes", json::array()}});
    });
    TerminalTools tools(app.path(), std::nullopt);
    std::vector<std::thread> waiting;
    // `call` blocks until the app replies, so each waiting call needs a thread.
    waiting.emplace_back([&] { (void)tools.call(command_call("w1/p1")); });
    ASSERT_TRUE(app.wait_for_requests(1));

    // The same pane, spelled with spaces and an escaped slash.
    ToolResult result = tools.call(command_call("  w1\\/p1\n"));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text,
              std::string("Ombrix request is busy for this pane. Wait for the current request; do "
                          "not automatically retry commands.") +
                  suffix);

    // Seven lists and the waiting command make eight. Lists name no pane, so the limit per pane
    // does not apply to them.
    for (int i = 0; i < 7; ++i) {
        waiting.emplace_back([&] { (void)tools.call({"list_panes", nullptr}); });
    }
    ASSERT_TRUE(app.wait_for_requests(8));
    result = tools.call({"request_status", {{"request_id", "r1"}}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text,
              "Ombrix request is busy: 8 calls are already waiting. Do not automatically retry "
              "commands.");
    // Still eight: both refused calls were turned away before anything was sent to the app.
    EXPECT_EQ(app.requests().size(), 8u);

    // The gate stays open from here on, so the last call below is answered as well.
    gate.open();
    for (auto& t : waiting) t.join();
    // Every call has left the table again.
    EXPECT_FALSE(tools.call({"list_panes", nullptr}).is_error);
}

// stop treats the two kinds of call differently: one already waiting returns an error result,
// while one made afterwards throws Cancelled.
TEST(TerminalTools, StopCancelsWaitingCallsAndRefusesNewOnes) {
    Gate gate;
    AppStandIn app([&](const json&) {
        gate.wait();
        return AppStandIn::ok();
    });
    TerminalTools tools(app.path(), std::nullopt);
    // Written by the caller's thread and read only after join, so it needs no lock.
    std::optional<ToolResult> waited;
    std::thread caller([&] { waited = tools.call(command_call("p1")); });
    ASSERT_TRUE(app.wait_for_requests(1));
    const auto before = std::chrono::steady_clock::now();
    tools.stop();
    caller.join();
    // The app is still held at the gate, so only stop can have ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->is_error);
    EXPECT_THROW((void)tools.call({"list_panes", nullptr}), ombrix::mcp::Cancelled);
    gate.open();
}

// Here a single call is cancelled through its own stop token. It throws, where stop on the whole
// object lets a waiting call return an error result.
TEST(TerminalTools, CancelledCallThrowsCancellation) {
    Gate gate;
    AppStandIn app([&](const json&) {
        gate.wait();
        return AppStandIn::ok();
    });
    TerminalTools tools(app.path(), std::nullopt);
    std::stop_source stop;
    bool cancelled = false;
    // The exception has to be caught within the thread, because one that leaves a thread function
    // ends the process.
    std::thread caller([&] {
        try {
            (void)tools.call({"list_panes", nullptr}, stop.get_token());
        } catch (const ombrix::mcp::Cancelled&) {
            cancelled = true;
        }
    });
    // Makes sure that the cancellation meets a call that is waiting for its reply, not one that
    // has yet to start.
    ASSERT_TRUE(app.wait_for_requests(1));
    stop.request_stop();
    caller.join();
    // join comes before this read, which is why a plain bool is enough.
    EXPECT_TRUE(cancelled);
    gate.open();
}

}  // namespace
