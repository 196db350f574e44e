// Tab titles, the tab activity rule and its marks (which travel with a moved tab), chip
// shortcuts, tab selection and pane shares.
#include <gtest/gtest.h>

#include "app/windows/PaneShares.h"
#include "app/windows/TabActivity.h"
#include "app/windows/TabStripRules.h"
#include "app/windows/TabTitle.h"

namespace ombrix::app {
namespace {

TEST(TabTitle, StableStripsSpinnerRunsAtTheEndsOnly) {
    // A run of spinner glyphs goes together with the spaces beside it, and so does the variation
    // selector U+FE0F behind a glyph. Spaces alone are kept when no glyph is there, and a bullet
    // inside the title stays. A title made up of one glyph becomes empty. The last check has a
    // valid glyph behind a broken byte; the whole string must come back unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\u280B Building", "Building"},        {"Building \u273B", "Building"},
        {"  Building  ", "  Building  "},       {"\u00B7", ""},
        {"\u2733\uFE0F Task", "Task"},          {"make \u2022 test", "make \u2022 test"},
        {"\U0001F311 \U0001F550 moon", "moon"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(TabTitle::stable(c.in), c.out);
    }
    // Invalid bytes are not guessed at.
    EXPECT_EQ(TabTitle::stable("\xFF\xE2\xA0\x8B x"), "\xFF\xE2\xA0\x8B x");
}

TEST(TabTitle, WindowTitle) {
    // The flag puts a bell in front. A title that already equals the application's name does not
    // get the name added a second time, with or without the bell.
    EXPECT_EQ(TabTitle::window("vim", true), "\U0001F514 vim \u2014 Ombrix");
    EXPECT_EQ(TabTitle::window("vim", false), "vim \u2014 Ombrix");
    EXPECT_EQ(TabTitle::window("Ombrix", false), "Ombrix");
    EXPECT_EQ(TabTitle::window("Ombrix", true), "\U0001F514 Ombrix");
}

// Builds the snapshot of a pane whose program has reported these states, one record for each.
Snapshot withRecords(std::vector<std::string> states) {
    Snapshot snapshot;
    ProgramStatus status;
    for (std::string& state : states) {
        ProgramStatusRecord record;
        // The state serves as the id as well, so the records of one snapshot differ as long as the
        // states passed in do.
        record.id = state;
        record.state = state;
        status.records.push_back(std::move(record));
    }
    snapshot.program_status = std::move(status);
    return snapshot;
}

// Builds a snapshot with a progress bar at one half, which counts as busy chrome unless the
// program has exited.
Snapshot withProgress(bool exited = false) {
    Snapshot snapshot;
    snapshot.exited = exited;
    // The optional chrome must hold a document before the next line reaches into it; using -> on
    // an empty optional is undefined.
    snapshot.chrome = ChromeDocument{};
    snapshot.chrome->progress = ChromeProgress{ChromeProgress::Kind::Fraction, 0.5};
    return snapshot;
}

TEST(TabActivity, RuleOrder) {
    using K = TabActivity::Kind;
    using A = AgentActivityReport::State;
    // The panes in the table hold pointers to these snapshots, so they are named locals that
    // outlive the loop.
    const Snapshot working = withRecords({"idle", "working", "done"});
    const Snapshot done = withRecords({"done"});
    const Snapshot blocked = withRecords({"blocked"});
    const Snapshot error = withRecords({"error", "working"});
    const Snapshot progress = withProgress();
    const Snapshot exitedProgress = withProgress(true);
    struct Case {
        const char* name;
        std::vector<TabActivityPane> panes;
        bool belled = false;
        bool finished = false;
        K expected;
    };
    // From the top, the order is bell, blocked, error, working record, done record, busy chrome,
    // finished mark. A waiting agent counts as blocked and an agent's error as a reported error.
    // Records are weighed across the panes before chrome is looked at, so a done record in one
    // pane beats a progress bar in another. A null snapshot leaves just the agent's report to go
    // by.
    const Case cases[] = {
        {"no panes", {}, false, false, K::None},
        {"bell outranks everything", {{&blocked, {}}}, true, false, K::Bell},
        {"a waiting agent outranks progress",
         {{&progress, {}}, {nullptr, A::Waiting}},
         false,
         false,
         K::Blocked},
        {"blocked record", {{&working, {}}, {&blocked, {}}}, false, false, K::Blocked},
        {"error before working", {{&error, {}}}, false, false, K::ReportedError},
        {"agent error", {{&progress, A::Error}}, false, false, K::ReportedError},
        {"the most urgent record counts", {{&working, {}}, {&done, {}}}, false, false, K::Working},
        {"done outranks another pane's busy chrome",
         {{&progress, {}}, {&done, {}}},
         false,
         false,
         K::ReportedDone},
        {"busy chrome", {{&progress, {}}}, false, true, K::Working},
        {"exited chrome is not busy", {{&exitedProgress, {}}}, false, true, K::Finished},
        {"agent working", {{nullptr, A::Working}}, false, false, K::Working},
        {"finished", {{nullptr, {}}}, false, true, K::Finished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tabActivity(c.panes, c.belled, c.finished, false).kind, c.expected);
    }
}

TEST(TabActivity, WorkingCarriesTheSpriteFrameOfThePaneThatDecides) {
    Snapshot sprite = withProgress();
    // Two frames of one pixel each. The mark on the next line selects frame 1, so the activity
    // must carry {5, 6, 7, 8}.
    sprite.chrome->sprite = ChromeSprite{1, 1, {{1, 2, 3, 4}, {5, 6, 7, 8}}};
    sprite.chrome->mark = ChromeMark{ChromeMark::Kind::Frame, 1};
    const TabActivity moving = tabActivity({{&sprite, {}}}, false, false, false);
    EXPECT_EQ(moving, (TabActivity{TabActivity::Kind::Working, {5, 6, 7, 8}, 1, 1}));
    // With the last argument true, the first frame is used in place of the marked one.
    EXPECT_EQ(tabActivity({{&sprite, {}}}, false, false, true).pixels,
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(TabActivity{TabActivity::Kind::None}.accessibilityName(), "");
}

TEST(TabMarks, FinishedOnlyWhenWorkStopsOutOfView) {
    TabMarks marks;
    // A tab is known to the marks by its address, so the address of a local variable is enough as
    // a key.
    const int tabStorage = 0;
    const TabMarks::Tab tab = &tabStorage;
    const Snapshot busy = withProgress();
    const Snapshot idle;
    // The last argument tells whether the user has the tab in view. Work alone sets no finished
    // mark; that takes the later step from busy to quiet.
    marks.updateWorking(tab, {{&busy, {}}}, false);
    EXPECT_TRUE(marks.isWorking(tab));
    // The tab was working, is now quiet and is out of view, so it gains the finished mark.
    marks.updateWorking(tab, {{&idle, {}}}, false);
    EXPECT_TRUE(marks.isFinished(tab));
    marks.updateWorking(tab, {{&busy, {}}}, false);
    EXPECT_FALSE(marks.isFinished(tab)) << "busy again loses the mark";
    marks.updateWorking(tab, {{&idle, {}}}, true);
    EXPECT_FALSE(marks.isFinished(tab)) << "the user was looking";
    // An agent's error counts as quiet; one still working does not.
    marks.updateWorking(tab, {{&idle, AgentActivityReport::State::Working}}, false);
    EXPECT_TRUE(marks.isWorking(tab));
    marks.updateWorking(tab, {{&idle, AgentActivityReport::State::Error}}, false);
    EXPECT_TRUE(marks.isFinished(tab));
    marks.ring(tab);
    // Clears the bell and the finished mark together and returns whether there was one to clear,
    // so the second call below returns false.
    EXPECT_TRUE(marks.acknowledge(tab));
    EXPECT_FALSE(marks.isBelled(tab) || marks.isFinished(tab));
    EXPECT_FALSE(marks.acknowledge(tab));
}

TEST(TabMarks, AMovedTabTakesItsMarksAlong) {
    // Both values are 0, but two objects have two addresses, and the address is what tells the
    // tabs apart.
    const int moving = 0;
    const int staying = 0;
    const Snapshot busy = withProgress();
    const Snapshot idle;
    TabMarks source;
    TabMarks target;
    source.updateWorking(&moving, {{&busy, {}}}, false);
    source.updateWorking(&staying, {{&busy, {}}}, false);
    // Busy and then quiet out of view: this tab stays behind with a finished mark, while the other
    // is still working.
    source.updateWorking(&staying, {{&idle, {}}}, false);
    source.ring(&moving);
    // The working state travels along with the bell. If it stayed behind, the target could not
    // notice later that the work had stopped.
    source.moveTo(&moving, target);
    EXPECT_TRUE(target.isWorking(&moving) && target.isBelled(&moving));
    EXPECT_FALSE(target.isFinished(&moving));
    EXPECT_FALSE(source.isWorking(&moving) || source.isBelled(&moving));
    EXPECT_TRUE(source.isFinished(&staying)) << "the other tab keeps its mark";
    source.moveTo(&staying, target);
    EXPECT_TRUE(target.isFinished(&staying));
    // The finished mark keeps its rule in the new window: busy again loses it.
    target.updateWorking(&staying, {{&busy, {}}}, false);
    EXPECT_FALSE(target.isFinished(&staying));
}

TEST(TabStripRules, ChipShortcutsForOneAndTenTabs) {
    // With a single tab there is nothing to switch to, so the chip shows no shortcut.
    EXPECT_EQ(chipShortcut(1, 1), "");
    std::vector<std::string> ten;
    // The position counts from 1. The first eight chips take their own number and the last chip
    // takes 9, so with ten tabs the ninth has none.
    for (std::size_t v = 1; v <= 10; ++v) ten.push_back(chipShortcut(v, 10));
    EXPECT_EQ(ten, (std::vector<std::string>{"Ctrl+Shift+1", "Ctrl+Shift+2", "Ctrl+Shift+3",
                                             "Ctrl+Shift+4", "Ctrl+Shift+5", "Ctrl+Shift+6",
                                             "Ctrl+Shift+7", "Ctrl+Shift+8", "", "Ctrl+Shift+9"}));
}

TEST(TabStripRules, NumberedAndAdjacentSelection) {
    // The number counts from 0, so 8 belongs to the ninth shortcut and means the last tab: index 2
    // of 3. Other numbers must name an existing tab, which is why 5 of 3 gives nothing.
    EXPECT_EQ(numberedTab(8, 3), 2u);
    EXPECT_EQ(numberedTab(5, 3), std::nullopt);
    EXPECT_EQ(numberedTab(0, 3), 0u);
    EXPECT_EQ(numberedTab(-1, 3), std::nullopt);
    EXPECT_EQ(numberedTab(8, 0), std::nullopt);
    // Steps wrap around at both ends: one left of tab 0 of 4 is tab 3. A lone tab has no
    // neighbour, so the result is empty instead of the tab itself.
    EXPECT_EQ(adjacentTab(0, -1, 4), 3u);
    EXPECT_EQ(adjacentTab(3, 1, 4), 0u);
    EXPECT_EQ(adjacentTab(0, 1, 1), std::nullopt);
}

TEST(PaneShares, FractionsAndDividers) {
    EXPECT_EQ(fractions({}), std::vector<double>{});
    EXPECT_EQ(fractions({100, 300}), (std::vector<double>{0.25, 0.75}));
    // Negative sizes count as 0. With a sum of 0 there is nothing to divide by, so the panes get
    // equal shares; in the next line the 10 takes everything.
    EXPECT_EQ(fractions({-5, 0, 0}), (std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}));
    EXPECT_EQ(fractions({-5, 10}), (std::vector<double>{0, 1}));

    // The shares are 1/4, 1/4 and 1/2 of 800. Dividers lie at the running sums 200 and 400, and
    // the end at 800 is no divider. The lines below give no positions for a single pane, for a
    // count that differs from the shares and for shares that sum to 0.
    EXPECT_EQ(dividerPositions({1, 1, 2}, 3, 800), (std::vector<double>{200, 400}));
    EXPECT_EQ(dividerPositions({1}, 1, 800), std::nullopt);
    EXPECT_EQ(dividerPositions({1, 1}, 3, 800), std::nullopt);
    EXPECT_EQ(dividerPositions({0, 0}, 2, 800), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
