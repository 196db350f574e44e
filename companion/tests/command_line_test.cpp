#include "companion/command_line.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "companion/tests/companion_support.h"

namespace {

using nlohmann::json;
using ombrix::companion::Command;
using ombrix::companion::parse;
using Kind = Command::Kind;

// A row without `request` only has its kind compared. The number rows show that an offset has to
// be used up whole and fit its type: "-3" is accepted, while "7x" and twenty nines, above the
// 64-bit maximum of 9223372036854775807, give the usage.
TEST(CommandLine, ParseFindsTheFirstMatchingRow) {
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        const char* request = nullptr;  // JSON of the request object, for Request
    } cases[] = {
        {{"mcp"}, Kind::Mcp},
        {{"mcp", "x"}, Kind::Usage},
        {{"claude-hook"}, Kind::Hook},
        {{"codex-hook", "x"}, Kind::Usage},
        {{"claude-hooks"}, Kind::Usage},
        {{"codex-hooks", "status", "--settings", "/p"}, Kind::HookInstaller},
        {{"agy-hook"}, Kind::SessionHook},
        {{"tarnwick-reporter", "r1"}, Kind::Reporter},
        {{"tarnwick-reporter"}, Kind::Usage},
        {{"tarnwick-report", "start", "c1"}, Kind::Report},
        {{"tarnwick-report", "done", "c1", "r", "7", "123"}, Kind::Report},
        {{"tarnwick-report", "done", "c1", "r"}, Kind::Usage},
        {{"tarnwick-report", "idle", "c1"}, Kind::Usage},
        {{"kimi-mcp", "install", "--config"}, Kind::McpInstaller},
        {{"kimi-mcp"}, Kind::Usage},
        {{"list"}, Kind::Request, R"({"version":1,"op":"list"})"},
        {{"new-pane"}, Kind::Request, R"({"version":1,"op":"new_pane"})"},
        {{"list", "7"}, Kind::Request, R"({"version":1,"op":"list","offset":7})"},
        {{"list", "-3"}, Kind::Request, R"({"version":1,"op":"list","offset":-3})"},
        {{"list", "seven"}, Kind::Usage},
        {{"list", "7x"}, Kind::Usage},
        {{"list", "99999999999999999999"}, Kind::Usage},
        {{"status", "r1"}, Kind::Request, R"({"version":1,"op":"status","request_id":"r1"})"},
        {{"request", "p1", "ls -l"},
         Kind::Request,
         R"({"version":1,"op":"request","pane":"p1","command":"ls -l"})"},
        {{"request", "--id", "r1", "p1", "ls"},
         Kind::Request,
         R"({"version":1,"op":"request","request_id":"r1","pane":"p1","command":"ls"})"},
        {{"request", "--id", "r1", "p1"}, Kind::Usage},
        {{}, Kind::Usage},
        {{"--socket"}, Kind::Usage},
        {{"list", "--socket", "/s"}, Kind::Usage},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto invocation = parse(c.args);
        EXPECT_EQ(invocation.command.kind, c.kind);
        // Holds for the rows with "--socket" too: alone it has no path to take, and after "list"
        // it is an extra argument, not an option.
        EXPECT_FALSE(invocation.socket_path.has_value());
        if (c.request != nullptr) {
            EXPECT_EQ(invocation.command.request, json::parse(c.request));
        }
    }
}

TEST(CommandLine, SocketOptionOnlyInFirstPlaceWithSomethingAfterIt) {
    auto invocation = parse({"--socket", "/tmp/s.sock", "list"});
    EXPECT_EQ(invocation.socket_path, "/tmp/s.sock");
    EXPECT_EQ(invocation.command.kind, Kind::Request);

    // The path uses up the last argument and leaves no command, so the kind is the usage although
    // the option itself is complete.
    invocation = parse({"--socket", "/tmp/s.sock"});
    EXPECT_EQ(invocation.command.kind, Kind::Usage);
}

TEST(CommandLine, TrustTokenIsTakenOnce) {
    ::setenv("OMBRIX_AGENT_TOKEN", "", 1);
    // Set but empty is a token of its own, distinct from absent. Taking it also removes the
    // variable from the environment, which is why the second call finds nothing.
    EXPECT_EQ(ombrix::companion::take_trust_token(), "");
    EXPECT_EQ(std::getenv("OMBRIX_AGENT_TOKEN"), nullptr);
    EXPECT_EQ(ombrix::companion::take_trust_token(), std::nullopt);
}

}  // namespace

namespace {

using ombrix::test::AppStandIn;
using ombrix::test::run_program;

std::string usage() {
    return std::string(ombrix::companion::usage_text()) + "\n";
}

// Wrong arguments end in status 1 with an empty standard output, so a caller reading replies there
// cannot take the usage for one. Which usage appears depends on how far the arguments got:
// "claude-hooks" alone gives the general one, "claude-hooks reinstall" the one of that installer.
TEST(CommandLine, WrongArgumentsPrintTheUsageOnStandardError) {
    const auto hooks_usage = [](const char* word) {
        return std::string("Usage: ombrix-agent ") + word +
               " install|uninstall|status [--settings path]\n";
    };
    const auto mcp_usage = [](const char* word) {
        return std::string("Usage: ombrix-agent ") + word +
               " install|uninstall|status [--config path] [--hooks path]\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage()},
        {{"--socket"}, usage()},
        {{"--socket", "/tmp/none.sock"}, usage()},
        {{"frobnicate"}, usage()},
        {{"mcp", "extra"}, usage()},
        {{"claude-hook", "extra"}, usage()},
        {{"kimi-hook", "extra"}, usage()},
        {{"list", "seven"}, usage()},
        {{"new-pane", "x"}, usage()},
        {{"status"}, usage()},
        {{"request", "--id", "r1", "p1"}, usage()},
        {{"request", "p1"}, usage()},
        {{"tarnwick-reporter"}, usage()},
        {{"tarnwick-report", "idle", "c1"}, usage()},
        {{"tarnwick-report", "done", "c1", "r1"}, usage()},
        {{"claude-hooks"}, usage()},
        {{"agy-mcp"}, usage()},
        {{"claude-hooks", "install", "--settings"}, hooks_usage("claude-hooks")},
        {{"claude-hooks", "reinstall"}, hooks_usage("claude-hooks")},
        {{"codex-hooks", "status", "--config", "/x"}, hooks_usage("codex-hooks")},
        {{"muse-mcp", "install", "--hooks", "/tmp/h"}, mcp_usage("muse-mcp")},
        {{"tarnwick-mcp", "install", "--hooks", "/tmp/h"}, mcp_usage("tarnwick-mcp")},
        {{"tarnwick-mcp", "status", "--config"}, mcp_usage("tarnwick-mcp")},
        {{"grok-mcp", "enable"}, mcp_usage("grok-mcp")},
        {{"kimi-mcp", "install", "--settings", "/x"}, mcp_usage("kimi-mcp")},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto result = run_program(ombrix::test::agent_path(), c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

// The token travels only in the "request" operation: the plain "list", "new-pane" and "status"
// rows set it and expect no `trust_token`. For "request" an unset variable leaves the member out,
// while an empty one sends it as "".
TEST(CommandLine, RequestCommandsSendOneRequestAndPrintTheReply) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> token;
        const char* sent;
    } cases[] = {
        {{"list"}, "secret-token", R"({"version":1,"op":"list"})"},
        {{"list", "-3"}, std::nullopt, R"({"version":1,"op":"list","offset":-3})"},
        {{"new-pane"}, "secret-token", R"({"version":1,"op":"new_pane"})"},
        {{"status", "r1"}, "secret-token", R"({"version":1,"op":"status","request_id":"r1"})"},
        {{"request", "p1", "ls -l"},
         std::nullopt,
         R"({"version":1,"op":"request","pane":"p1","command":"ls -l"})"},
        {{"request", "--id", "r1", "p1", "ls"},
         "secret-token",
         R"({"version":1,"op":"request","request_id":"r1","pane":"p1","command":"ls","trust_token":"secret-token"})"},
        {{"request", "p1", "ls"},
         "",
         R"({"version":1,"op":"request","pane":"p1","command":"ls","trust_token":""})"},
    };
    const std::string reply = AppStandIn::ok({{"panes", json::array()}});
    for (const auto& c : cases) {
        AppStandIn app([&](const json&) { return reply; });
        std::vector<std::string> args = {"--socket", app.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.sent);
        ombrix::test::RunOptions options;
        // An empty optional removes the variable in the child, so a token in the environment of
        // the test run cannot reach the request.
        options.env["OMBRIX_AGENT_TOKEN"] = c.token;
        const auto result = run_program(ombrix::test::agent_path(), args, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, reply + "\n");
        EXPECT_EQ(result.err, "");
        const auto requests = app.requests();
        // Has to end the test on a mismatch, since `requests[0]` would read past the end of an
        // empty list.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], json::parse(c.sent));
    }
}

// Success needs an object whose "ok" is the boolean true: the string "true" and the array `[true]`
// both give status 1. The reply is printed as received in every row, and standard error is used
// only when it does not parse.
TEST(CommandLine, RequestStatusFollowsTheReply) {
    struct Case {
        const char* reply;
        int status;
        bool parse_error;
    } cases[] = {
        {R"({"version":1,"ok":false,"error":"Pane is busy.","error_code":"busy"})", 1, false},
        {R"({"version":1,"ok":"true"})", 1, false},
        {R"([true])", 1, false},
        {"not json", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        AppStandIn app([&](const json&) { return std::string(c.reply); });
        const auto result =
            run_program(ombrix::test::agent_path(), {"--socket", app.path(), "status", "r1"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, std::string(c.reply) + "\n");
        if (c.parse_error) {
            EXPECT_EQ(result.err, "The reply from Ombrix is not valid JSON.\n");
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST(CommandLine, SocketFailuresPrintTheClientsSentence) {
    ombrix::test::TempDir dir;
    // Nothing listens: the connection fails at once.
    auto result =
        run_program(ombrix::test::agent_path(), {"--socket", dir.path() + "/none.sock", "list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Cannot connect. Enable Local Agent Requests in the running Ombrix app.\n");

    // A path the socket address cannot hold.
    result = run_program(ombrix::test::agent_path(),
                         {"--socket", "/tmp/" + std::string(120, 'x'), "new-pane"});
    // "/tmp/" and 120 letters make 125 bytes, while `sun_path` holds 108 on Linux with the closing
    // null. This is reported as a path error, not as a failed connection.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Local socket path is too long or invalid.\n");
}

// Root is needed because the helper's child switches to another user id before it binds. The
// program then has to refuse the server for its owner, although something is listening.
TEST(CommandLine, ServerOfAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    ombrix::test::TempDir dir;
    const std::string path = dir.path() + "/other.sock";
    // Held until the end of the test: destroying it kills the listening process, and the run below
    // would then meet a failed connection instead.
    const auto server = ombrix::test::listen_as_other_user(path);
    ASSERT_TRUE(server.has_value());
    const auto result = run_program(ombrix::test::agent_path(), {"--socket", path, "list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Local server is not owned by your OS account.\n");
}

// The two runs cover both ways out: a denied reply, printed on standard output, and a failed
// connection, reported on standard error.
TEST(CommandLine, TokenIsNeverEchoed) {
    AppStandIn app([](const json&) {
        return std::string(
            R"({"version":1,"ok":false,"error":"Untrusted.","error_code":"denied"})");
    });
    ombrix::test::TempDir missing;
    ombrix::test::RunOptions options;
    options.env["OMBRIX_AGENT_TOKEN"] = "tok-0123456789";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--socket", app.path(), "request", "p1", "ls"},
             {"--socket", missing.path() + "/none.sock", "request", "p1", "ls"}}) {
        const auto result = run_program(ombrix::test::agent_path(), args, options);
        EXPECT_EQ(result.out.find("tok-0123456789"), std::string::npos);
        EXPECT_EQ(result.err.find("tok-0123456789"), std::string::npos);
    }
}

TEST(CommandLine, ClosedStandardOutputDoesNotKillTheProgram) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    ombrix::test::RunOptions options;
    // The read end is closed right after the fork, so the reply is printed to a pipe without a
    // reader. `run_program` gives -1 for a death by signal, which the check for 0 would catch.
    options.close_stdout = true;
    const auto result =
        run_program(ombrix::test::agent_path(), {"--socket", app.path(), "list"}, options);
    // A SIGPIPE death would not be a normal exit.
    EXPECT_EQ(result.status, 0);
}

}  // namespace
