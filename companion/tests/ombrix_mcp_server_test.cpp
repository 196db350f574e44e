/*
 * Runs the companion executable as a child process in its `mcp` mode and judges it by exit status,
 * standard error and the JSON lines it printed. Most tests write a whole session in advance with
 * `line` and `request`, pass it as standard input in one `run_program` call and split the output
 * with `replies`. An AppStandIn inside the test process plays the app behind the socket; it
 * records the requests it gets, so a test can also show that nothing was forwarded. The last test
 * lets a Node.js client hold the conversation instead.
 */
#include "companion/ombrix_mcp_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/terminal_tools.h"
#include "companion/tests/companion_support.h"

namespace {

using nlohmann::json;
using ombrix::test::agent_path;
using ombrix::test::AppStandIn;
using ombrix::test::Gate;
using ombrix::test::run_program;
using ombrix::test::RunOptions;

// dump() without an indent writes no raw line break and escapes those inside strings, so a message
// takes exactly one line whatever it contains.
std::string line(const json& message) {
    return message.dump() + "\n";
}

// `params` is present even when the caller gives none, as an empty object. The id is chosen by the
// test and is what ties a reply to its request.
json request(int id, const std::string& method, json params = json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Takes id 1, so the other requests of a session use different ids.
const json initialize = request(1, "initialize",
                                {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", json::object()},
                                 {"clientInfo", {{"name", "test"}, {"version", "0"}}}});

// Has no id, which makes it a JSON-RPC notification: no reply is due, and the reply counts below
// leave it out.
const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

/// The replies on standard output, one JSON value a line.
std::vector<json> replies(const std::string& out) {
    // Text after the last newline is ignored, and a line that is not JSON makes parse throw, which
    // fails the calling test.
    std::vector<json> values;
    std::size_t start = 0;
    // `end` gets its value in the condition. For "{}\n[]\n" it is 2, then 5, while `start` moves
    // from 0 to 3 to 6, where find returns npos and the loop ends.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        values.push_back(json::parse(out.substr(start, end - start)));
    }
    return values;
}

// Calls made too early are refused one by one without ending the session: the handshake that
// follows them still succeeds, and the same tools/list then works.
TEST(OmbrixMCPServer, ToolsNeedTheHandshake) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    RunOptions options;
    // The order is the test: ids 7 and 8 come before initialize, id 9 after the handshake.
    options.input = line(request(7, "tools/list")) +
                    line(request(8, "tools/call", {{"name", "list_panes"}})) + line(initialize) +
                    line(initialized) + line(request(9, "tools/list"));
    const auto result = run_program(agent_path(), {"--socket", app.path(), "mcp"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    // Tool calls are answered from threads of their own, so replies are matched by id.
    std::map<int, json> by_id;
    // A repeated id would overwrite the earlier reply, so the size checked next counts distinct
    // ids: 1, 7, 8 and 9.
    for (const auto& value : replies(result.out)) by_id[value["id"].get<int>()] = value;
    ASSERT_EQ(by_id.size(), 4u) << result.out;
    for (int id : {7, 8}) {
        EXPECT_EQ(by_id[id]["error"]["code"], -32600);
        EXPECT_EQ(by_id[id]["error"]["message"],
                  "Initialize the Ombrix MCP server before calling tools.");
    }
    const json& init = by_id[1]["result"];
    // Whole objects are compared, so an extra member fails as well, while the order of keys does
    // not matter.
    EXPECT_EQ(init["serverInfo"], json::parse(R"({"name":"ombrix","version":"1"})"));
    EXPECT_EQ(init["capabilities"], json::parse(R"({"tools":{}})"));
    // Instructions and tools are compared with what the library returns, so this checks that the
    // server passes them on; terminal_tools_test.cpp checks the tool definitions themselves.
    EXPECT_EQ(init["instructions"], ombrix::companion::TerminalTools::instructions());
    EXPECT_EQ(by_id[9]["result"]["tools"], ombrix::companion::TerminalTools::tools());
    // In MCP a `nextCursor` announces another page; without it the client knows that the list is
    // complete.
    EXPECT_FALSE(by_id[9]["result"].contains("nextCursor"));
    // Listing the tools is answered by the companion alone, and the refused call must not reach
    // the app either.
    EXPECT_TRUE(app.requests().empty());
}

// Bad arguments, an unknown tool and a missing name come back as JSON-RPC errors, not as tool
// results with `isError`. The handshake stops after initialize here, yet the errors are about the
// arguments, so the initialized notification is not needed to get that far.
TEST(OmbrixMCPServer, InvalidArgumentsAreJsonRpcErrors) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    RunOptions options;
    // The "\n" in the command is a real line break in C++, which `line` sends as an escape. The
    // message therefore stays on one line, and the server meets the break only after parsing.
    options.input = line(initialize) +
                    line(request(2, "tools/call",
                                 {{"name", "request_command"},
                                  {"arguments", {{"pane", "p"}, {"command", "a\nb"}}}})) +
                    line(request(3, "tools/call", {{"name", "rm_rf"}})) +
                    line(request(4, "tools/call", {{"arguments", json::object()}}));
    const auto result = run_program(agent_path(), {"--socket", app.path(), "mcp"}, options);
    EXPECT_EQ(result.status, 0);
    std::map<int, json> errors;
    for (const auto& value : replies(result.out)) {
        // The successful reply to id 1 is left out. If an expected error is missing, the lookups
        // below yield null and the comparisons fail.
        if (value.contains("error")) errors[value["id"].get<int>()] = value["error"];
    }
    EXPECT_EQ(errors[2]["code"], -32602);
    EXPECT_EQ(errors[2]["message"],
              "Command must be a nonempty single line of at most 4096 UTF-8 bytes without control "
              "or format characters.");
    EXPECT_EQ(errors[3]["message"], "Unknown Ombrix tool.");
    EXPECT_EQ(errors[4]["code"], -32602);
    EXPECT_TRUE(app.requests().empty());
}

// A broken transport ends the process with status 1 and one sentence on standard error, unlike a
// bad message, which is answered while the session continues.
TEST(OmbrixMCPServer, TransportFailuresExitWithOne) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    // An oversized message ends the session; it used to end it with status 0.
    RunOptions options;
    // 64 KiB is 65,536 bytes, so this line is one byte too long. The ping behind it must never be
    // answered.
    options.input = line(initialize) + std::string(65537, ' ') + "\n" + line(request(2, "ping"));
    auto result = run_program(agent_path(), {"--socket", app.path(), "mcp"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "MCP message exceeds 64 KiB.\n");
    // The one reply belongs to initialize, which was handled before the long line.
    EXPECT_EQ(replies(result.out).size(), 1u);

    // Nobody reads the replies.
    options.input = line(initialize) + line(request(2, "ping"));
    // The input is well formed this time, so the failure can only come from writing a reply.
    options.close_stdout = true;
    result = run_program(agent_path(), {"--socket", app.path(), "mcp"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "MCP output closed. Dispatch outcome may be unknown; do not automatically retry.\n");
}

// The socket path needs no listener, because startup must fail before the app matters.
TEST(OmbrixMCPServer, ClosedStandardInputCannotStartTheServer) {
    // `<&-` closes descriptor 0, and `$0` is the first argument after the script, the companion's
    // path. exec replaces the shell, so the status and the error text are the companion's own.
    const auto result =
        run_program("/bin/sh", {"-c", "exec \"$0\" --socket /tmp/none.sock mcp <&-", agent_path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Cannot configure MCP stdio.\n");
}

// Five lines go in and four replies come out, since the unknown notification gets none. There is
// no tool call among them, so replies can be matched by position.
TEST(OmbrixMCPServer, MalformedLinesAreAnsweredAndTheSessionGoesOn) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    RunOptions options;
    options.input = "{\"jsonrpc\":\"2.0\",\"id\":5,\n" + line(initialize) +
                    line({{"jsonrpc", "2.0"}, {"method", "notifications/whatever"}}) +
                    line(request(2, "prompts/list")) + line(request(3, "ping"));
    const auto result = run_program(agent_path(), {"--socket", app.path(), "mcp"}, options);
    EXPECT_EQ(result.status, 0);
    const auto values = replies(result.out);
    ASSERT_EQ(values.size(), 4u) << result.out;
    // -32700 is the JSON-RPC parse error. The id is null although the text contains "id":5,
    // because a line that does not parse has no id to read.
    EXPECT_EQ(values[0]["error"]["code"], -32700);
    EXPECT_TRUE(values[0]["id"].is_null());
    EXPECT_EQ(values[1]["id"], 1);
    // The server announces only tools, so prompts/list is an unknown method, -32601.
    EXPECT_EQ(values[2]["error"]["code"], -32601);
    EXPECT_EQ(values[3]["result"], json::object());
}

// A line of 32,000 nested arrays used to overflow the stack while the server copied it. The
// companion runs with a 2 MiB stack here, so the fault shows without a sanitizer too.
TEST(OmbrixMCPServer, DeeplyNestedLineIsRefusedWithoutACrash) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    // The line is 49 + 32,000 + 32,000 + 1 = 64,050 bytes long.
    const std::string nested = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" +
                               std::string(32000, '[') + std::string(32000, ']') + "}";
    // Above the size limit the session would end for that reason and the nesting would never be
    // tested.
    ASSERT_LT(nested.size(), 65536u);
    RunOptions options;
    options.input = line(initialize) + nested + "\n" + line(request(3, "ping"));
    // `ulimit -s` counts in KiB and the limit survives exec. With `&&`, a shell that cannot set it
    // fails the test instead of running with a larger stack.
    const auto result = run_program(
        "/bin/sh",
        {"-c", "ulimit -s 2048 && exec \"$0\" --socket \"$1\" mcp", agent_path(), app.path()},
        options);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto values = replies(result.out);
    ASSERT_EQ(values.size(), 3u) << result.out;
    // The refusal carries the line's own id and -32600, not a null id and a parse error.
    EXPECT_EQ(values[1]["id"], 2);
    EXPECT_EQ(values[1]["error"]["code"], -32600);
    // The ping behind the nested line shows that the session survived it.
    EXPECT_EQ(values[2]["id"], 3);
    EXPECT_EQ(values[2]["result"], json::object());
}

// The gate stays shut for the whole run, so the companion can exit only by giving up the waiting
// call. Ending this way is a normal exit: status 0 and nothing on standard error.
TEST(OmbrixMCPServer, EndOfInputCancelsWaitingCallsAndExitsWithZero) {
    Gate gate;
    AppStandIn app([&](const json&) {
        gate.wait();
        return AppStandIn::ok();
    });
    RunOptions options;
    options.input = line(initialize) + line(request(2, "tools/call", {{"name", "new_pane"}}));
    // The input ends right after the call; the app never answers within the run.
    const auto before = std::chrono::steady_clock::now();
    const auto result = run_program(agent_path(), {"--socket", app.path(), "mcp"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    gate.open();
}

TEST(OmbrixMCPServer, RealClientListsAndCallsTheFourTools) {
    const std::filesystem::path client_dir =
        std::filesystem::path(OMBRIX_SOURCE_DIR) / "companion/tests/mcp-client";
    // scripts/setup provides both: Node.js where none is on the PATH, and the locked client.
    ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "node is not on the PATH";
    ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
        << "the test client is not installed: npm ci in " << client_dir;
    // Answers by `op`; whatever is not list, request or status gets the new-pane reply at the end.
    // The requests recorded are compared in full below, so a wrong `op` would still show.
    AppStandIn app([](const json& request) {
        const std::string op = request.value("op", "");
        if (op == "list") {
            return AppStandIn::ok(
                {{"panes", json::array({{{"pane", "w1/p1"}, {"shell_ready", true}}})},
                 {"source_pane", nullptr}});
        }
        // The three flags are what makes a command receipt valid; terminal_tools_test.cpp shows
        // one being rejected when the lease flag is false.
        if (op == "request") {
            return AppStandIn::ok({{"accepted", true},
                                   {"completion_untrusted", true},
                                   {"input_remains_leased", true},
                                   {"request_id", "r-1"}});
        }
        if (op == "status") {
            return std::string(
                R"({"version":1,"ok":false,"error":"Unknown request.","error_code":"not_found"})");
        }
        return AppStandIn::ok({{"pane", "w2/p1"}, {"shell_ready", false}});
    });
    RunOptions options;
    // The token reaches the companion through the environment and must show up as `trust_token` in
    // the command request only.
    options.env["OMBRIX_AGENT_TOKEN"] = "enrolled-token";
    const auto result = run_program(
        "/usr/bin/env", {"node", (client_dir / "drive.mjs").string(), agent_path(), app.path()},
        options);
    ASSERT_EQ(result.status, 0) << result.err;
    const json report = json::parse(result.out);
    // The streamed text is evaluated only when the assertion fails, so `failure` is looked up only
    // when it exists.
    ASSERT_FALSE(report.contains("failure")) << report["failure"];
    EXPECT_EQ(report["server"], json::parse(R"({"name":"ombrix","version":"1"})"));
    EXPECT_EQ(report["capabilities"], json::parse(R"({"tools":{}})"));
    EXPECT_EQ(report["instructions"], ombrix::companion::TerminalTools::instructions());
    EXPECT_EQ(report["tools"],
              json::parse(R"(["list_panes","request_command","request_status","new_pane"])"));

    const json& calls = report["calls"];
    EXPECT_EQ(calls["list_panes"]["isError"], false);
    EXPECT_EQ(calls["list_panes"]["structuredContent"]["data"]["panes"][0]["pane"], "w1/p1");
    // The text item is the compact JSON with escaped slashes.
    EXPECT_NE(calls["list_panes"]["content"][0]["text"].get<std::string>().find(R"(w1\/p1)"),
              std::string::npos);
    EXPECT_EQ(calls["request_command"]["isError"], false);
    EXPECT_EQ(calls["request_command"]["structuredContent"]["completion"], "unverified");
    EXPECT_EQ(calls["request_command"]["structuredContent"]["automatic_retry_allowed"], false);
    // A refusal by the app is a tool result with `isError`, whereas the invalid second command
    // below is thrown by the client as a JSON-RPC error.
    EXPECT_EQ(calls["request_status"]["isError"], true);
    EXPECT_EQ(calls["request_status"]["structuredContent"]["error_code"], "not_found");
    EXPECT_EQ(calls["new_pane"]["structuredContent"]["data"]["pane"], "w2/p1");
    EXPECT_EQ(calls["request_command#2"]["thrown"]["code"], -32602);

    const auto requests = app.requests();
    // Five calls were reported but four requests arrived: the second request_command was rejected
    // before anything was sent.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], json::parse(R"({"version":1,"op":"list","offset":2})"));
    EXPECT_EQ(requests[1], json::parse(R"({"version":1,"op":"request","pane":"w1/p1",
        "command":"make test","request_id":"r-1","trust_token":"enrolled-token"})"));
    EXPECT_EQ(requests[2], json::parse(R"({"version":1,"op":"status","request_id":"r-1"})"));
    EXPECT_EQ(requests[3], json::parse(R"({"version":1,"op":"new_pane"})"));
}

}  // namespace
