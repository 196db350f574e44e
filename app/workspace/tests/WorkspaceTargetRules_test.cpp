// The name and host rules, the fixed ssh command line, target equality and list decoding.
#include "app/workspace/WorkspaceTargetRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/WorkspaceTarget.h"
#include "app/workspace/WorkspaceListing.h"

namespace {

using ombrix::app::WorkspaceListing;
using ombrix::app::WorkspaceTarget;
using ombrix::app::WorkspaceTargetRules;

// Names are one to 64 bytes long and start with an ASCII letter or digit; dot, underscore and
// hyphen are accepted only after that. The 64 and 65 byte rows sit on both sides of the limit, and
// the accented rows put a two-byte UTF-8 letter both at the end and at the start.
TEST(WorkspaceTargetRules, WorkspaceNames) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"w", true},
        {std::string(64, 'a'), true},
        {"w1.dev_box-2", true},
        {"ends_", true},
        {"2024", true},
        {std::string(65, 'a'), false},
        {"", false},
        {"_w", false},
        {".w", false},
        {"-w", false},
        {"w 1", false},
        {"w/1", false},
        {"caf\xc3\xa9", false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        // The expectation below doesn't stop the loop, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WorkspaceTargetRules::validName(c.name), c.valid);
    }
    // A byte outside ASCII fails even when the extra characters name it.
    EXPECT_FALSE(WorkspaceTargetRules::validToken("a\xc3\xa9", 64, "\xc3\xa9"));
    // The limit is inclusive: these three bytes pass with a limit of 3 and fail with 2, and the
    // plus sign passes because the extra characters name it.
    EXPECT_TRUE(WorkspaceTargetRules::validToken("a+b", 3, "+"));
    EXPECT_FALSE(WorkspaceTargetRules::validToken("a+b", 2, "+"));
}

// At most one @ may split user from host, and neither side may be empty. A user of 64 bytes and a
// host of 253 pass, while one byte more on either fails. Any colon is refused, which rules out
// ports and IPv6 addresses, bracketed or not. A leading hyphen is refused because ssh could read
// such a destination as an option.
TEST(WorkspaceTargetRules, SshDestinations) {
    const struct {
        std::string host;
        bool valid;
    } cases[] = {
        {"devbox", true},
        {"build.example.com", true},
        {"192.168.1.20", true},
        {"me@devbox", true},
        {"me@build.example.com", true},
        {"me.you_2@192.168.1.20", true},
        {std::string(253, 'h'), true},
        {std::string(64, 'u') + "@h", true},
        {std::string(254, 'h'), false},
        {std::string(65, 'u') + "@h", false},
        {"@devbox", false},
        {"me@", false},
        {"me@@devbox", false},
        {"a@b@c", false},
        {"devbox:2222", false},
        {"::1", false},
        {"[::1]", false},
        {"me@[fe80::1]", false},
        {"-oProxyCommand=x", false},
        {".hidden", false},
        {"dev box", false},
        {"", false},
        {"d\xc3\xa9v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(WorkspaceTargetRules::validHost(c.host), c.valid);
    }
}

TEST(WorkspaceTargetRules, SshArgumentsAreTheFixedTwentySix) {
    // Order matters: ssh takes what follows the double hyphen as destination and then remote
    // command, so every option comes before it. The command stays one argument, space included.
    // With no terminal and no escape character, relayed bytes pass unaltered, and batch mode makes
    // ssh fail instead of waiting at a prompt. Two unanswered probes 5 seconds apart end a dead
    // connection after about 10 seconds.
    const std::vector<std::string> expected = {"-T",
                                               "-e",
                                               "none",
                                               "-a",
                                               "-x",
                                               "-o",
                                               "BatchMode=yes",
                                               "-o",
                                               "StrictHostKeyChecking=yes",
                                               "-o",
                                               "ClearAllForwardings=yes",
                                               "-o",
                                               "PermitLocalCommand=no",
                                               "-o",
                                               "ControlMaster=no",
                                               "-o",
                                               "ControlPath=none",
                                               "-o",
                                               "ConnectTimeout=5",
                                               "-o",
                                               "ServerAliveInterval=5",
                                               "-o",
                                               "ServerAliveCountMax=2",
                                               "--",
                                               "me@build.example.com",
                                               "ombrix-workspace relay"};
    EXPECT_EQ(WorkspaceTargetRules::sshArguments("me@build.example.com"), expected);
    // Five leading arguments, nine option pairs and the last three: 5 + 18 + 3 = 26.
    EXPECT_EQ(expected.size(), 26u);

    for (const std::string host : {"devbox:22", "-p", "", "[::1]"}) {
        SCOPED_TRACE(host);
        // Caught by hand so that the sentence can be compared as well as the type; an exception of
        // another type escapes and fails the test.
        try {
            (void)WorkspaceTargetRules::sshArguments(host);
            ADD_FAILURE() << "accepted";
        } catch (const ombrix::app::OmbrixError& error) {
            EXPECT_STREQ(error.what(),
                         "Enter an SSH host alias or user@host. Put ports and IPv6 addresses in "
                         "your SSH configuration.");
        }
    }
}

TEST(WorkspaceTarget, EqualWhenHostsAndNamesAre) {
    const WorkspaceTarget local{std::nullopt, "w1"};
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(local, (WorkspaceTarget{std::nullopt, "w1"}));
    EXPECT_NE(local, (WorkspaceTarget{"devbox", "w1"}));
    EXPECT_EQ((WorkspaceTarget{"me@devbox", "w1"}), (WorkspaceTarget{"me@devbox", "w1"}));
    EXPECT_NE((WorkspaceTarget{"me@devbox", "w1"}), (WorkspaceTarget{"me@devbox", "w2"}));
    EXPECT_NE((WorkspaceTarget{"a", "w1"}), (WorkspaceTarget{"b", "w1"}));
}

// Rows keep the order of the text, w2 before w1, and an unknown key is ignored. An approval
// instance that is absent or null decodes to nullopt alike.
TEST(WorkspaceListing, DecodesRowsInOrder) {
    const std::string instance(64, 'a');
    const auto rows = WorkspaceListing::decodeList(
        R"([{"name":"w2","attached":true,"exited":false,"extra":[1]},)"
        R"({"name":"w1","attached":false,"exited":true,"approval_instance":null},)"
        R"({"name":"w3","attached":false,"exited":false,"approval_instance":")" +
        instance + R"("}])");
    const std::vector<WorkspaceListing> expected = {
        {"w2", true, false, std::nullopt},
        {"w1", false, true, std::nullopt},
        {"w3", false, false, instance},
    };
    EXPECT_EQ(rows, expected);
    // An empty array is a valid list without rows, not a decoding error.
    EXPECT_TRUE(WorkspaceListing::decodeList("[]").empty());
}

// In the first text only the second row is at fault, for want of "exited", yet the good row before
// it isn't returned either. The others have a wrong type in one field, an object where the array
// belongs, and text that isn't JSON.
TEST(WorkspaceListing, OneBadRowFailsTheWholeList) {
    for (const std::string text : {
             R"([{"name":"w1","attached":false,"exited":false},{"name":"w2","attached":false}])",
             R"([{"name":"w1","attached":"no","exited":false}])",
             R"([{"name":1,"attached":false,"exited":false}])",
             R"([{"name":"w1","attached":false,"exited":false,"approval_instance":7}])",
             R"({"name":"w1","attached":false,"exited":false})",
             R"(not json)",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)WorkspaceListing::decodeList(text), ombrix::DecodingError);
    }
}

}  // namespace
