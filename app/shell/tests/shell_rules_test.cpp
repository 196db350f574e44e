// The command line and the choice of the window an action goes to.
#include <gtest/gtest.h>

#include "app/shell/LaunchOptions.h"
#include "app/shell/WindowChoice.h"

namespace ombrix::app {
namespace {

// A launch counts as default only with neither a path nor an action. After "--" everything is a
// path, so {"--", "--action"} gives one path and no action, and a lone "-" is a path too.
TEST(LaunchOptions, PathsAndAnActionMakeALaunchNotDefault) {
    const struct {
        std::vector<std::string> arguments;
        bool isDefault;
        std::size_t paths;
    } cases[] = {
        {{}, true, 0},
        {{"/tmp", "notes.txt"}, false, 2},
        {{"--action", "new-window"}, false, 0},
        {{"--action=new-window"}, false, 0},
        {{"--", "--action"}, false, 1},
        {{"-"}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.size());
        const auto parsed = parseLaunchOptions(c.arguments);
        // The result is a variant, and std::get throws on the wrong alternative, so the kind is
        // asserted before the value is read.
        ASSERT_TRUE(std::holds_alternative<LaunchOptions>(parsed));
        EXPECT_EQ(std::get<LaunchOptions>(parsed).isDefaultLaunch(), c.isDefault);
        EXPECT_EQ(std::get<LaunchOptions>(parsed).paths.size(), c.paths);
    }
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parseLaunchOptions({"--help"})));
    // The flag is consumed and recorded apart, so only the script remains among the paths.
    const auto desktop = parseLaunchOptions({"--from-desktop", "/tmp/x.sh"});
    ASSERT_TRUE(std::holds_alternative<LaunchOptions>(desktop));
    EXPECT_TRUE(std::get<LaunchOptions>(desktop).fromDesktop);
    EXPECT_EQ(std::get<LaunchOptions>(desktop).paths, std::vector<std::string>{"/tmp/x.sh"});
}

// An unknown option wins over a valid path after it. A missing name and an empty one after "="
// give the same message.
TEST(LaunchOptions, Errors) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--frobnicate"}, "Unknown option --frobnicate."},
        {{"-x", "/tmp"}, "Unknown option -x."},
        {{"--action"}, "--action needs a name."},
        {{"--action="}, "--action needs a name."},
    };
    for (const auto& c : cases) {
        const auto parsed = parseLaunchOptions(c.arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.message;
        EXPECT_EQ(std::get<UsageError>(parsed).message, c.message);
    }
}

// The order of choice is the key window if it is regular or quick, then the main regular window,
// then the first regular one, then a visible quick terminal. Workspace windows are never chosen:
// for {workspaceKey, regular, regularMain} index 0 is skipped, no other window is key, and the
// main one at index 2 wins.
TEST(WindowChoice, IntentWindow) {
    const WindowFacts regular{};
    const WindowFacts regularKey{.key = true};
    const WindowFacts regularMain{.main = true};
    const WindowFacts quickKey{.quick = true, .key = true};
    const WindowFacts quickVisible{.quick = true, .visible = true};
    const WindowFacts quickHidden{.quick = true};
    // Key and visible are both set so that being a workspace is the only reason left to pass this
    // window over.
    const WindowFacts workspaceKey{.workspace = true, .key = true, .visible = true};
    const struct {
        const char* name;
        std::vector<WindowFacts> windows;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"the key regular window", {regular, regularKey}, 1},
        {"the quick terminal key before a main regular window", {regularMain, quickKey}, 1},
        {"a key workspace window is passed over", {workspaceKey, regular, regularMain}, 2},
        {"the first regular window without a main one", {workspaceKey, regular, regular}, 1},
        {"only workspace windows", {workspaceKey}, std::nullopt},
        {"only the quick terminal, visible", {workspaceKey, quickVisible}, 1},
        {"only the quick terminal, hidden", {quickHidden}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intentWindow(c.windows), c.expected);
    }
    // Unlike intentWindow, hostWindow accepts a key workspace window. Without a key window it
    // falls back to the first, and an empty list gives nothing.
    EXPECT_EQ(hostWindow({regular, workspaceKey}), 1u);
    EXPECT_EQ(hostWindow({regular, regular}), 0u);
    EXPECT_EQ(hostWindow({}), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
