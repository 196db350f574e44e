/*
 * Pins the folder and socket names that the path functions derive from HOME and XDG_DATA_HOME. The
 * tests set the variables through scoped objects and then call the functions, several times in one
 * process, so an answer remembered from an earlier environment would fail.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent-ipc/paths.h"
#include "platform/testing/scratch.h"

namespace {

using ombrix::testing::ScopedEnvironment;
using namespace ombrix::agent_ipc;

TEST(Paths, SocketLivesBelowTheDataHome) {
    struct Case {
        const char* home;
        const char* xdg;
        std::string socket;
    } cases[] = {
        {"/home/ada", nullptr, "/home/ada/.local/share/Ombrix/agent/requests.sock"},
        {"/home/ada/", nullptr, "/home/ada/.local/share/Ombrix/agent/requests.sock"},
        {"/home/ada", "/data/", "/data/Ombrix/agent/requests.sock"},
        // A relative XDG_DATA_HOME is ignored, as the base-directory rules ask.
        {"/home/ada", "relative/share", "/home/ada/.local/share/Ombrix/agent/requests.sock"},
        {"/home/ada", "", "/home/ada/.local/share/Ombrix/agent/requests.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home) + " " + (c.xdg ? c.xdg : "(unset)"));
        ScopedEnvironment home("HOME", c.home);
        // nullopt stands for an unset variable, which is a different case from the empty string in
        // the last row; both fall back to the folder below HOME.
        ScopedEnvironment xdg("XDG_DATA_HOME",
                              c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
        EXPECT_EQ(paths::socketPath(), c.socket);
        EXPECT_EQ(paths::socketLockPath(), c.socket + ".lock");
    }
}

TEST(Paths, SiblingsShareTheDataFolder) {
    ScopedEnvironment home("HOME", "/home/ada");
    ScopedEnvironment xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(paths::agentDirectory(), "/home/ada/.local/share/Ombrix/agent");
    // The event log folder sits beside "agent", not inside it.
    EXPECT_EQ(paths::eventLogDirectory(), "/home/ada/.local/share/Ombrix/agent-events");
}

TEST(Paths, RelativeHomeFallsBackToThePasswordDatabase) {
    ScopedEnvironment home("HOME", "not/absolute");
    // Only the leading slash is checked, because the real home folder depends on the account that
    // runs the test.
    EXPECT_EQ(paths::homeDirectory().front(), '/');
}

}  // namespace
