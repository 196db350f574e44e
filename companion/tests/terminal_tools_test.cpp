#include "companion/terminal_tools.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "companion/mcp_error.h"

namespace {

using nlohmann::json;
using ombrix::companion::CallParams;
using ombrix::companion::TerminalTools;

const char* const shape_error =
    "request_command requires pane and command strings and an optional request_id.";
const char* const request_id_error =
    "request_id must be 1 to 64 letters, digits, '.', '_', ':' or '-'.";
const char* const command_error =
    "Command must be a nonempty single line of at most 4096 UTF-8 bytes without control or "
    "format characters.";
const char* const status_error =
    "request_status requires only a request_id of 1 to 64 letters, digits, '.', '_', ':' or "
    "'-'.";
const char* const offset_error = "offset must be an integer from 0 to 96.";

TEST(TerminalTools, PayloadChecksArgumentsStrictly) {
    struct Case {
        const char* tool;
        const char* arguments;  // JSON text; "null" for no arguments
        std::optional<std::string> token;
        const char* expected;  // request JSON, or the error message
    } cases[] = {
        {"list_panes", "null", "tok", R"({"version":1,"op":"list"})"},
        {"list_panes", R"({"offset":96})", std::nullopt, R"({"version":1,"op":"list","offset":96})"},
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
        const CallParams params{c.tool, json::parse(c.arguments)};
        const json expected = json::parse(c.expected, nullptr, false);
        if (!expected.is_discarded()) {
            EXPECT_EQ(json::parse(TerminalTools::payload(params, c.token)), expected);
            continue;
        }
        try {
            (void)TerminalTools::payload(params, c.token);
            ADD_FAILURE() << "accepted";
        } catch (const ombrix::mcp::Error& e) {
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
    EXPECT_NO_THROW(payload_of(std::string(256, 'p'), std::string(4096, 'c')));
    EXPECT_THROW(payload_of(std::string(257, 'p'), "ls"), ombrix::mcp::Error);
    EXPECT_THROW(payload_of("p", std::string(4097, 'c')), ombrix::mcp::Error);
    // 1366 three-byte characters are 4098 bytes, though far fewer than 4096 characters.
    std::string wide;
    for (int i = 0; i < 1366; ++i) wide += "\xE2\x82\xAC";
    EXPECT_THROW(payload_of("p", wide), ombrix::mcp::Error);
}

TEST(TerminalTools, PaneKeyIgnoresSurroundingSpaceAndEscapedSlashes) {
    EXPECT_EQ(TerminalTools::pane_key(" \tw1/p2\n"), "w1/p2");
    EXPECT_EQ(TerminalTools::pane_key("w1\\/p2"), "w1/p2");
    EXPECT_EQ(TerminalTools::pane_key("\xE3\x80\x80p\xC2\xA0"), "p");
    EXPECT_EQ(TerminalTools::pane_key("a b"), "a b");
}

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
    EXPECT_EQ(tools[0]["inputSchema"], json::parse(R"({"type":"object","properties":{"offset":
        {"type":"integer","minimum":0,"maximum":96}},"additionalProperties":false})"));
    EXPECT_EQ(tools[1]["inputSchema"]["required"], json::parse(R"(["pane","command"])"));
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["request_id"]["pattern"], "^[A-Za-z0-9._:-]+$");
    EXPECT_EQ(tools[2]["inputSchema"], json::parse(R"({"type":"object","properties":{"request_id":
        {"type":"string","minLength":1,"maxLength":64,"pattern":"^[A-Za-z0-9._:-]+$"}},
        "required":["request_id"],"additionalProperties":false})"));
    EXPECT_EQ(tools[3]["inputSchema"],
              json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
    EXPECT_EQ(tools[0]["annotations"],
              json::parse(R"({"readOnlyHint":true,"idempotentHint":true,"openWorldHint":false})"));
    EXPECT_EQ(tools[3]["annotations"], json::parse(R"({"readOnlyHint":false,
        "destructiveHint":true,"idempotentHint":false,"openWorldHint":true})"));
}

}  // namespace
