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

TEST(DefaultTerminal, LaunchShellIsTheFamilyOfTheLastComponent) {
    using DefaultTerminal::LaunchShell;
    const struct {
        const char* path;
        std::optional<LaunchShell> family;
    } cases[] = {
        {"/bin/sh", LaunchShell::posix},   {"/usr/bin/bash", LaunchShell::posix},
        {"zsh", LaunchShell::posix},       {"/bin/dash", LaunchShell::posix},
        {"/bin/ksh", LaunchShell::posix},  {"/usr/local/bin/fish", LaunchShell::fish},
        {"/bin/tcsh", std::nullopt},       {"/bin/Bash", std::nullopt},
        {"/bin/zsh/", std::nullopt},       {"", std::nullopt},
        {"/opt/bash-5/csh", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DefaultTerminal::launchShell(c.path), c.family);
    }
}

TEST(DefaultTerminal, QuotedPathEscapesForEachFamily) {
    using DefaultTerminal::LaunchShell;
    using DefaultTerminal::quotedPath;
    EXPECT_EQ(quotedPath("/tmp/it's", LaunchShell::posix), R"('/tmp/it'\''s')");
    EXPECT_EQ(quotedPath("/tmp/it's", LaunchShell::fish), R"('/tmp/it\'s')");
    EXPECT_EQ(quotedPath("/a\\b $x", LaunchShell::posix), R"('/a\b $x')");
    EXPECT_EQ(quotedPath("/a\\b $x", LaunchShell::fish), R"('/a\\b $x')");
    EXPECT_EQ(quotedPath("", LaunchShell::fish), "''");
    EXPECT_EQ(quotedPath("/caf\u00e9", LaunchShell::posix), "'/caf\u00e9'");
}

TEST(DefaultTerminal, UnsafePathCharactersAreControlsFormatsAndSeparators) {
    for (const char* unsafe : {"/a\tb", "/a\nb", "/a\x03", "/a\x7f", "/a\u0085", "/a\u200db",
                               "/a\u2028b", "/a\u2029b", "/a\ufeff"}) {
        SCOPED_TRACE(unsafe);
        EXPECT_TRUE(DefaultTerminal::containsUnsafePathCharacters(unsafe));
    }
    for (const char* safe : {"/tmp/a b", "/tmp/caf\u00e9", "/tmp/\U0001F600", "/\u00a0"}) {
        SCOPED_TRACE(safe);
        EXPECT_FALSE(DefaultTerminal::containsUnsafePathCharacters(safe));
    }
}

}  // namespace
}  // namespace ombrix::app
