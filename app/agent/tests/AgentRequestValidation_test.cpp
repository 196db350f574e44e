// The hub's check of a permission decision's command.
#include <string>

#include <gtest/gtest.h>

#include "app/agent/AgentPermissionDecisions.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {
namespace {

// Tabs and line breaks pass, including U+2028 and U+2029. A carriage return, an escape character
// and the invisible U+200B are refused, and so is a command of nothing but whitespace. The limit
// counts bytes: 4096 pass, 4097 do not. Each refusal carries the same sentence.
TEST(AgentRequestValidation, ADecisionCommandMayHoldTabsAndLineFeedsButNoOtherControls) {
    const struct {
        std::string command;
        bool accepted;
    } cases[] = {
        {"make\t-j4\nmake test", true},
        {"ls\u2028ls\u2029", true},
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {"ls\r\n", false},
        {" \n\t ", false},
        {"ls\u200b", false},
        {"ls\x1b[2J", false},
    };
    for (const auto& c : cases) {
        // Long commands are labelled by their size, so a failure doesn't print thousands of
        // letters.
        SCOPED_TRACE(c.command.size() > 40 ? std::to_string(c.command.size()) : c.command);
        bool accepted = true;
        try {
            AgentPermissionDecisions::validateCommand(c.command);
        } catch (const OmbrixError& error) {
            EXPECT_STREQ(error.what(),
                         "Command must be at most 4096 bytes without control characters other "
                         "than line breaks and tabs, or invisible formatting characters.");
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

}  // namespace
}  // namespace ombrix::app
