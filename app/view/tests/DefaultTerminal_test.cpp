#include "app/view/DefaultTerminal.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace ombrix::app {
namespace {

TEST(DefaultTerminal, ResolvedShellPrefersConfiguredThenShellThenLoginShell) {
    const DefaultTerminal::Environment withShell{{"SHELL", "/usr/bin/fish"}, {"HOME", "/h"}};
    EXPECT_EQ(DefaultTerminal::resolvedShell("/bin/bash", withShell), "/bin/bash");
    EXPECT_EQ(DefaultTerminal::resolvedShell("", withShell), "/usr/bin/fish");
    // The key decides, not its value: an empty SHELL is passed on for the engine to refuse.
    EXPECT_EQ(DefaultTerminal::resolvedShell("", {{"SHELL", ""}}), "");

    const std::string fallback = DefaultTerminal::resolvedShell("", {{"HOME", "/h"}});
    EXPECT_EQ(fallback, process::login_shell());
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.front(), '/');
}

}  // namespace
}  // namespace ombrix::app
