#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/WindowLayoutStore.h"
#include "app/support/UserDefaults.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

namespace app_json = ombrix::app_json;

WindowLayout layoutNamed(std::string name, std::string directory = "/tmp") {
    WindowLayout::Pane pane;
    pane.directory = std::move(directory);
    return {std::move(name), {WindowLayout::Window{{0, 0, 800, 600}, 0, {{{pane}, {1}}}}}};
}

std::vector<std::string> namesOf(const std::vector<WindowLayout>& layouts) {
    std::vector<std::string> names;
    for (const WindowLayout& layout : layouts) names.push_back(layout.name);
    return names;
}

class WindowLayoutStoreTest : public ::testing::Test {
protected:
    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home.path() / "Ombrix.conf"};
};

TEST_F(WindowLayoutStoreTest, NamesAreTrimmedAndCountedInCharacters) {
    struct Case {
        std::string name;
        std::optional<std::string> valid;
    };
    std::string emoji;
    for (int i = 0; i < 64; ++i) emoji += "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // thumbs up, tone
    const Case cases[] = {
        {"  Build  ", "Build"},
        {"\n\tBuild \u2028", "Build"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        {emoji, emoji},
        {emoji + "x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowLayoutStore::validatedName(c.name), c.valid);
    }
}

TEST_F(WindowLayoutStoreTest, SaveRefusesWhatBreaksALimitAndWritesNothing) {
    WindowLayoutStore::save({layoutNamed("Keep")}, defaults);
    const std::optional<std::string> stored = defaults.data(WindowLayoutStore::key);
    std::vector<WindowLayout> many;
    for (int i = 0; i < 21; ++i) many.push_back(layoutNamed("L" + std::to_string(i)));
    WindowLayout huge = layoutNamed("Huge", std::string(4194304, '/'));
    struct Case {
        const char* what;
        std::vector<WindowLayout> layouts;
        const char* error;
    };
    const Case cases[] = {
        {"21 layouts", many, WindowLayoutError::tooManyLayouts},
        {"a blank name", {layoutNamed("Keep"), layoutNamed(" ")}, WindowLayoutError::invalidName},
        {"over 4 MiB", {huge}, WindowLayoutError::tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            WindowLayoutStore::save(c.layouts, defaults);
            ADD_FAILURE() << "saved";
        } catch (const WindowLayoutError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_EQ(defaults.data(WindowLayoutStore::key), stored);
    }
}

TEST_F(WindowLayoutStoreTest, UpsertReplacesIgnoringCaseOrEvictsTheOldest) {
    EXPECT_TRUE(WindowLayoutStore::upsert(layoutNamed("Build", "/a"), defaults));
    EXPECT_TRUE(WindowLayoutStore::upsert(layoutNamed("Test"), defaults));
    EXPECT_TRUE(WindowLayoutStore::upsert(layoutNamed("  build ", "/b"), defaults));
    auto layouts = WindowLayoutStore::load(defaults);
    EXPECT_EQ(namesOf(layouts), (std::vector<std::string>{"build", "Test"}));
    EXPECT_EQ(layouts[0].windows[0].tabs[0].panes[0].directory, "/b");
    EXPECT_FALSE(WindowLayoutStore::upsert(layoutNamed(""), defaults));

    for (int i = 0; i < 18; ++i)
        ASSERT_TRUE(WindowLayoutStore::upsert(layoutNamed("L" + std::to_string(i)), defaults));
    ASSERT_EQ(WindowLayoutStore::load(defaults).size(), 20u);
    EXPECT_TRUE(WindowLayoutStore::upsert(layoutNamed("Twenty-first"), defaults));
    layouts = WindowLayoutStore::load(defaults);
    ASSERT_EQ(layouts.size(), 20u);
    EXPECT_EQ(layouts.front().name, "Test");
    EXPECT_EQ(layouts.back().name, "Twenty-first");
}

TEST_F(WindowLayoutStoreTest, RemovingTextAndDeletingMatchNamesIgnoringCase) {
    WindowLayout withText = layoutNamed("Build");
    withText.windows[0].tabs[0].panes[0].scrollback = "make\n";
    WindowLayoutStore::save({withText, layoutNamed("Other")}, defaults);
    ASSERT_EQ(WindowLayoutStore::load(defaults)[0].windows[0].tabs[0].panes[0].scrollback,
              "make\n");
    WindowLayoutStore::removeScrollback("BUILD", defaults);
    auto layouts = WindowLayoutStore::load(defaults);
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_FALSE(layouts[0].windows[0].tabs[0].panes[0].scrollback);
    WindowLayoutStore::remove("other", defaults);
    EXPECT_EQ(namesOf(WindowLayoutStore::load(defaults)), std::vector<std::string>{"Build"});
    WindowLayoutStore::remove("missing", defaults);
    EXPECT_EQ(WindowLayoutStore::load(defaults).size(), 1u);
}

// A bad stored value reads as nothing and is left as it is for a later version to read.
TEST_F(WindowLayoutStoreTest, UnreadableStoredValuesReadAsNothingAndStayStored) {
    const std::string good = app_json::write(layoutNamed("Good").json());
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t layouts;
    };
    const Case cases[] = {
        {"not JSON", "[{", 0},
        {"an object", good, 0},
        {"a directory that is a number",
         "[" + good + R"(,{"name":"Bad","windows":[{"tabs":[{"panes":[{"directory":1}]}]}]}])", 0},
        {"over 4 MiB", "[" + good + "," + std::string(4194304, ' ') + "]", 0},
        {"a blank name is dropped", "[" + good + R"(,{"name":" "}])", 1},
        {"names are trimmed", R"([{"name":" Good "}])", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults.setData(WindowLayoutStore::key, c.bytes);
        EXPECT_EQ(WindowLayoutStore::load(defaults).size(), c.layouts);
        EXPECT_EQ(defaults.data(WindowLayoutStore::key), c.bytes);
    }
    EXPECT_EQ(WindowLayoutStore::load(defaults)[0].name, "Good");
    EXPECT_EQ(WindowLayoutStore::load(defaults)[0].windows.size(), 0u);
}

TEST_F(WindowLayoutStoreTest, OnlyTheFirstTwentyStoredLayoutsAreConsidered) {
    std::string bytes = R"([{"name":""})";
    for (int i = 1; i < 22; ++i) bytes += ",{\"name\":\"L" + std::to_string(i) + "\"}";
    bytes += "]";
    defaults.setData(WindowLayoutStore::key, bytes);
    const auto layouts = WindowLayoutStore::load(defaults);
    ASSERT_EQ(layouts.size(), 19u);
    EXPECT_EQ(layouts.back().name, "L19");
}

TEST_F(WindowLayoutStoreTest, TheWorkspaceKeepsNoTextAndIsReplacedOnlyByOneThatFits) {
    EXPECT_FALSE(WorkspaceStore::load(defaults));
    WindowLayout workspace = layoutNamed("Workspace");
    workspace.windows[0].tabs[0].panes[0].scrollback = "secret output\n";
    workspace.windows[0].tabs[0].panes[0].agent = AgentConversation{"codex", "abc", 12.5};
    WorkspaceStore::save(workspace, defaults);
    const auto loaded = WorkspaceStore::load(defaults);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->windows[0].tabs[0].panes[0].scrollback);
    EXPECT_EQ(loaded->windows[0].tabs[0].panes[0].agent, (AgentConversation{"codex", "abc", 12.5}));
    const std::optional<std::string> stored = defaults.data(WorkspaceStore::key);

    WorkspaceStore::save(WindowLayout{"Workspace", {}}, defaults);
    WorkspaceStore::save(layoutNamed("Workspace", "/" + std::string(262144, 'd')), defaults);
    EXPECT_EQ(defaults.data(WorkspaceStore::key), stored);

    for (const std::string& bytes :
         {std::string(R"({"name":"Workspace","windows":[]})"), std::string("[1]"),
          std::string(R"({"windows":[{"frame":"x"}]})"),
          std::string(R"({"windows":[{}]} )") + std::string(262144, ' ')}) {
        SCOPED_TRACE(bytes.substr(0, 40));
        defaults.setData(WorkspaceStore::key, bytes);
        EXPECT_FALSE(WorkspaceStore::load(defaults));
    }
}

}  // namespace
}  // namespace ombrix::app
