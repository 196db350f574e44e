#include "companion/command_line.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using ombrix::companion::Command;
using ombrix::companion::parse;
using Kind = Command::Kind;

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
        {{"request", "p1", "ls -l"}, Kind::Request,
         R"({"version":1,"op":"request","pane":"p1","command":"ls -l"})"},
        {{"request", "--id", "r1", "p1", "ls"}, Kind::Request,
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

    invocation = parse({"--socket", "/tmp/s.sock"});
    EXPECT_EQ(invocation.command.kind, Kind::Usage);
}

TEST(CommandLine, TrustTokenIsTakenOnce) {
    ::setenv("OMBRIX_AGENT_TOKEN", "", 1);
    EXPECT_EQ(ombrix::companion::take_trust_token(), "");
    EXPECT_EQ(std::getenv("OMBRIX_AGENT_TOKEN"), nullptr);
    EXPECT_EQ(ombrix::companion::take_trust_token(), std::nullopt);
}

}  // namespace
