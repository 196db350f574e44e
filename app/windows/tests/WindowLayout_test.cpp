/*
 * Covers the life of a saved window layout: written to JSON, decoded, clamped to limits and fitted
 * onto the present screens. Decoding is strict about the structure but lenient about a pane's
 * optional values, which are dropped one by one rather than failing the document. Clamping is a
 * separate step that returns a corrected copy, so a decoded layout may still hold too many panes
 * or unusable numbers until clamped() is called. Restored text is limited by a budget shared among
 * the panes of the layout.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/windows/WindowLayout.h"

namespace {

using ombrix::DecodingError;
using ombrix::UUID;
using ombrix::app::AgentConversation;
using ombrix::app::AgentTask;
using ombrix::app::AgentTaskPane;
using ombrix::app::WindowLayout;
namespace app_json = ombrix::app_json;
namespace geometry = ombrix::app::WindowLayoutGeometry;

// A task that passes the stored-task rule. Tests change one field of it, so a refusal can be
// traced to that field.
AgentTaskPane validTaskPane() {
    AgentTaskPane pane;
    pane.task.id = *UUID::parse("0A1B2C3D-0000-4000-8000-00000000000F");
    pane.task.name = "fix-parser";
    pane.task.worktree = "/tmp/wt/fix-parser";
    pane.task.repository = "/tmp/repo/.git";
    pane.task.baseCommit = std::string(40, 'a');
    pane.task.agentID = "codex";
    pane.role = AgentTaskPane::Role::Tests;
    return pane;
}

// Each pane gets its own directory, so panes can be told apart. The number of fractions is not
// tied to the number of panes, which lets tests build mismatched tabs.
WindowLayout::Tab tabOf(std::size_t panes, std::vector<double> fractions) {
    WindowLayout::Tab tab;
    for (std::size_t i = 0; i < panes; ++i) {
        WindowLayout::Pane pane;
        pane.directory = "/p" + std::to_string(i);
        tab.panes.push_back(std::move(pane));
    }
    tab.fractions = std::move(fractions);
    return tab;
}

TEST(WindowLayout, EveryFieldRoundTripsThroughJSON) {
    // These are positional initializers, so the order of the fields in Pane matters: directory,
    // profile, scrollback, agent, task.
    WindowLayout::Pane full{"/home/a", UUID::parse("9f0e8d7c-6b5a-4938-8271-605f4e3d2c1b"),
                            "text\n", AgentConversation{"codex", "abc-123", 1766102400.5},
                            validTaskPane()};
    WindowLayout::Pane bare{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The second window has no frame and no tabs, and must come back just as empty: decoding fills
    // nothing in, that is left to clamped().
    const WindowLayout layout{
        "Build",
        {{{10, 20, 800, 600}, 1, {{{full, bare}, {0.25, 0.75}}, {{bare}, {1}}}}, {{}, 0, {}}}};
    const std::string text = app_json::write(layout.json());
    EXPECT_EQ(WindowLayout::decode(app_json::parse(text)), layout);
    // Absent optional values write no key; the profile is written in upper case.
    const app_json::Value pane = layout.json()["windows"][0]["tabs"][0]["panes"][1];
    EXPECT_EQ(app_json::write(pane), R"({"directory":""})");
    EXPECT_EQ(layout.json()["windows"][0]["tabs"][0]["panes"][0]["profile"],
              "9F0E8D7C-6B5A-4938-8271-605F4E3D2C1B");
}

TEST(WindowLayout, DecodingDefaultsMissingKeysAndFailsOnWrongTypes) {
    const WindowLayout empty = WindowLayout::decode(app_json::parse(R"({"windows":[{}]})"));
    EXPECT_EQ(empty.name, "");
    ASSERT_EQ(empty.windows.size(), 1u);
    EXPECT_EQ(empty.windows[0], (WindowLayout::Window{}));
    // An explicit null counts as a missing key, for the layout's name as well as for a pane's
    // directory.
    EXPECT_EQ(WindowLayout::decode(
                  app_json::parse(
                      R"({"name":null,"windows":[{"tabs":[{"panes":[{"directory":null}]}]}]})"))
                  .windows[0]
                  .tabs[0]
                  .panes[0]
                  .directory,
              "");
    // A present value of the wrong type fails the whole document, however deep it sits. Numbers
    // are not coerced: 1.5 is no tab index, "0" is no integer and true is no fraction.
    for (const char* text : {
             R"({"name":1})",
             R"({"windows":{}})",
             R"({"windows":[{"frame":[1,"2"]}]})",
             R"({"windows":[{"selectedTab":1.5}]})",
             R"({"windows":[{"selectedTab":"0"}]})",
             R"({"windows":[{"tabs":[{"fractions":[true]}]}]})",
             R"({"windows":[{"tabs":[{"panes":[{"directory":7}]}]}]})",
             R"({"windows":[{"tabs":[{"panes":[3]}]}]})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)WindowLayout::decode(app_json::parse(text)), DecodingError);
    }
}

TEST(WindowLayout, UndecodablePaneValuesAreDroppedWithoutFailingTheDocument) {
    const std::string task = app_json::write(validTaskPane().json());
    const std::string agent = R"({"agent":"codex","sessionID":"abc","reported":5})";
    struct Case {
        std::string pane;
        bool hasProfile, hasScrollback, hasAgent, hasTask;
    };
    // Each bad value costs just itself, except that a bad task takes the conversation with it:
    // "task":{} drops both, while "task":null counts as absent and keeps the agent. A conversation
    // is also dropped for an unknown agent, a missing time or an id with a leading dash, although
    // such an id passes isValidAgentSessionID.
    const Case cases[] = {
        {R"({"profile":"not-a-uuid","scrollback":4,"agent":)" + agent + "}", false, false, true,
         false},
        {R"({"profile":"9f0e8d7c-6b5a-4938-8271-605f4e3d2c1b","scrollback":"x"})", true, true,
         false, false},
        {R"({"agent":)" + agent + R"(,"task":{}})", false, false, false, false},
        {R"({"agent":)" + agent + R"(,"task":null})", false, false, true, false},
        {R"({"agent":)" + agent + R"(,"task":)" + task + "}", false, false, true, true},
        {R"({"agent":{"agent":"codex","sessionID":"-rf","reported":5}})", false, false, false,
         false},
        {R"({"agent":{"agent":"vim","sessionID":"abc","reported":5}})", false, false, false, false},
        {R"({"agent":{"agent":"codex","sessionID":"abc"}})", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pane);
        const WindowLayout::Pane pane = WindowLayout::Pane::decode(app_json::parse(c.pane));
        EXPECT_EQ(pane.profile.has_value(), c.hasProfile);
        EXPECT_EQ(pane.scrollback.has_value(), c.hasScrollback);
        EXPECT_EQ(pane.agent.has_value(), c.hasAgent);
        EXPECT_EQ(pane.task.has_value(), c.hasTask);
    }
    // A task that decodes but breaks the stored-task rule is dropped with its conversation.
    AgentTaskPane relative = validTaskPane();
    // The JSON stays well formed and correctly typed; the relative path alone breaks the rule.
    relative.task.worktree = "relative/path";
    const WindowLayout::Pane pane = WindowLayout::Pane::decode(app_json::parse(
        R"({"agent":)" + agent + R"(,"task":)" + app_json::write(relative.json()) + "}"));
    EXPECT_FALSE(pane.task);
    EXPECT_FALSE(pane.agent);
}

TEST(WindowLayout, TabFractionsAreBroughtWithinBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double third = 1.0 / 3;
    struct Case {
        std::size_t panes;
        std::vector<double> fractions;
        std::size_t keptPanes;
        std::vector<double> clamped;
    };
    // Fractions are scaled to a sum of 1: 2, 1, 1 becomes 0.5, 0.25, 0.25. Negative, NaN and
    // infinite entries count as 0 first, so infinity and 1 give 0 and 1. A zero sum or a wrong
    // number of entries gives equal shares, and two values of 1.7e308, whose plain sum overflows a
    // double, still give halves. Ten panes are cut to eight, and no panes become one.
    const Case cases[] = {
        {3, {2, 1, 1}, 3, {0.5, 0.25, 0.25}},
        {3, {1, -1, nan}, 3, {1, 0, 0}},
        {2, {0, 0}, 2, {0.5, 0.5}},
        {3, {1, 1}, 3, {third, third, third}},
        {2, {inf, 1}, 2, {0, 1}},
        {2, {1.7e308, 1.7e308}, 2, {0.5, 0.5}},
        {10, std::vector<double>(10, 0.1), 8, std::vector<double>(8, 0.125)},
        {0, {}, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panes);
        const WindowLayout::Tab tab = tabOf(c.panes, c.fractions).clamped();
        ASSERT_EQ(tab.panes.size(), c.keptPanes);
        // Must stop the test on a mismatch, as the loop below indexes both vectors by the same
        // position.
        ASSERT_EQ(tab.fractions.size(), c.clamped.size());
        for (std::size_t i = 0; i < c.clamped.size(); ++i)
            EXPECT_DOUBLE_EQ(tab.fractions[i], c.clamped[i]) << i;
    }
    EXPECT_EQ(tabOf(0, {}).clamped().panes.front(), (WindowLayout::Pane{}));
}

TEST(WindowLayout, WindowsTabsAndSelectionAreClamped) {
    struct Case {
        std::int64_t selected;
        std::size_t tabs;
        std::int64_t clampedSelection;
        std::size_t clampedTabs;
    };
    // The selection is clamped against the tabs that remain: 17 is valid among 20 tabs, but just
    // 16 are kept, so it becomes 15. Without tabs, one is added and the selection is 0.
    for (const Case& c :
         {Case{9, 3, 2, 3}, Case{-4, 3, 0, 3}, Case{1, 0, 0, 1}, Case{17, 20, 15, 16}}) {
        SCOPED_TRACE(c.selected);
        WindowLayout::Window window{{1, 2, 3, 4, 5, 6}, c.selected, {}};
        window.tabs.assign(c.tabs, tabOf(1, {1}));
        const WindowLayout::Window clamped = window.clamped();
        EXPECT_EQ(clamped.selectedTab, c.clampedSelection);
        EXPECT_EQ(clamped.tabs.size(), c.clampedTabs);
        // A frame longer than four values loses the excess instead of being refused.
        EXPECT_EQ(clamped.frame, (std::vector<double>{1, 2, 3, 4}));
    }
    // A window left with no tab gets one without panes, which the window code fills.
    EXPECT_TRUE((WindowLayout::Window{{}, 0, {}}).clamped().tabs.front().panes.empty());
    // Ten windows exceed the limit of eight; the excess is cut from the list and the name stays.
    WindowLayout layout{"many", std::vector<WindowLayout::Window>(10)};
    layout.windows[8].frame = {8};
    EXPECT_EQ(layout.clamped().windows.size(), 8u);
    EXPECT_EQ(layout.clamped().name, "many");
}

TEST(WindowLayout, RestoredTextIsSharedAmongThePanesOfTheLayout) {
    // Nine panes over two tabs share 131072 bytes; a tab's panes past 8 do not count.
    WindowLayout layout{"text", {WindowLayout::Window{{}, 0, {tabOf(5, {}), tabOf(4, {})}}}};
    for (auto& tab : layout.windows[0].tabs)
        for (auto& pane : tab.panes) pane.scrollback = std::string(20000, 'x');
    // This pane holds nothing but control characters, so its text is dropped as a whole. It still
    // counts as a pane in the budget.
    layout.windows[0].tabs[1].panes[3].scrollback = "\t\r\x1b";
    // 131072 / 9 is 14563.6, rounded down so that the shares together never exceed the total.
    EXPECT_EQ(WindowLayout::textBudget(layout.windows), 14563);
    const WindowLayout clamped = layout.clamped();
    for (const auto& tab : clamped.windows[0].tabs)
        for (const auto& pane : tab.panes) {
            // Compared by address, which works because both loops iterate by reference over the
            // same clamped copy.
            if (&pane == &clamped.windows[0].tabs[1].panes[3]) {
                EXPECT_FALSE(pane.scrollback);
            } else {
                EXPECT_EQ(pane.scrollback, std::string(14563, 'x'));
            }
        }
    WindowLayout eight{"eight", {WindowLayout::Window{{}, 0, {tabOf(12, {})}}}};
    eight.windows[0].tabs[0].panes[0].scrollback = std::string(20000, 'x');
    // Twelve panes count as eight, so the share is 131072 / 8 = 16384, even though one pane alone
    // has text.
    EXPECT_EQ(eight.clamped().windows[0].tabs[0].panes[0].scrollback->size(), 16384u);
    WindowLayout wide{"wide", {WindowLayout::Window{{}, 0, std::vector(128, tabOf(8, {}))}}};
    // The budget counts the tabs it is given, before any clamping: 128 tabs of 8 panes are 1024
    // panes, and 131072 / 1024 = 128.
    EXPECT_EQ(WindowLayout::textBudget(wide.windows), 128);
}

TEST(WindowLayout, SavedFramesAreFittedOntoTheScreens) {
    const std::vector<QRectF> screens{QRectF(0, 24, 1920, 1056), QRectF(1920, 0, 1280, 1024)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values;
        QRectF frame;
    };
    // A frame off every screen is centred on the first: x = (1920 - 800) / 2 = 560 and y = 24 +
    // (1056 - 600) / 2 = 252. Missing or NaN values take the defaults 0, 0, 1000 and 650, and
    // sizes are raised to at least 400 by 250. A frame that lies partly on a screen stays put, as
    // y = 20 does above the first screen's top at 24.
    const Case cases[] = {
        {{5000, 5000, 800, 600}, QRectF(560, 252, 800, 600)},
        {{10, 20}, QRectF(10, 20, 1000, 650)},
        {{10, 20, 100, 100}, QRectF(10, 20, 400, 250)},
        {{nan, 30, nan, 700}, QRectF(0, 30, 1000, 700)},
        {{2000, 100, 900, 700}, QRectF(2000, 100, 900, 700)},
        {{}, QRectF(0, 0, 1000, 650)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        EXPECT_EQ(geometry::restoredFrame(c.values, screens), c.frame);
    }
    // Without screens there is nothing to centre on, so the saved position is kept.
    EXPECT_EQ(geometry::restoredFrame({5000, 5000, 800, 600}, {}), QRectF(5000, 5000, 800, 600));
}

}  // namespace
