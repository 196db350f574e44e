// The hub's checks of a permission decision's command and of caller-chosen request ids.
#include <string>

#include <gtest/gtest.h>

#include "app/agent/AgentRequests.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {
namespace {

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
        SCOPED_TRACE(c.command.size() > 40 ? std::to_string(c.command.size()) : c.command);
        bool accepted = true;
        try {
            AgentRequests::validateDecisionCommand(c.command);
        } catch (const OmbrixError& error) {
            EXPECT_STREQ(error.what(),
                         "Command must be at most 4096 bytes without control characters other "
                         "than line breaks and tabs, or invisible formatting characters.");
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

TEST(AgentRequestValidation, RequestIDsAreShortASCIIWords) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},    {"Req-1.2_3:x", true},         {std::string(64, 'x'), true},
        {"", false},    {std::string(65, 'x'), false}, {"a b", false},
        {"a/b", false}, {"caf\u00e9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(AgentRequests::isValidRequestID(c.id), c.valid);
    }
}

}  // namespace
}  // namespace ombrix::app
