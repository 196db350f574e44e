// Moving tabs without a display: the drag threshold, the windows' gates, the reorder and drop
// bands, the indices a tab takes, what a drop does, where a new window goes, the chip menu's
// entries and the window under a point.
#include <gtest/gtest.h>

#include "app/windows/TabDrag.h"

namespace ombrix::app {
namespace {

TEST(TabDrag, APressBecomesADragAtFourPoints) {
    // The straight-line distance counts, and exactly 4 is already a drag. The offset (2.8, -2.8)
    // is about 3.96 long; (-2.4, 3.2) is 4, since 5.76 + 10.24 = 16.
    const QPointF press(100, 10);
    EXPECT_FALSE(isTabDrag(press, press + QPointF(3.9, 0)));
    EXPECT_TRUE(isTabDrag(press, press + QPointF(4.0, 0)));
    EXPECT_FALSE(isTabDrag(press, press + QPointF(2.8, -2.8))) << "3.96 points along a diagonal";
    EXPECT_TRUE(isTabDrag(press, press + QPointF(-2.4, 3.2)));
}

TEST(TabDrag, GatesOfReorderAndTransfer) {
    // Closing, a sheet, a modal window and quitting block both moves. A workspace or the quick
    // terminal may still reorder its own row but may not hand a tab to another window. The empty
    // facts of the idle row count as termination being idle, so that flag must default to true.
    const struct {
        const char* name;
        TabMoveFacts facts;
        bool reorder;
        bool transfer;
    } cases[] = {
        {"idle", {}, true, true},
        {"closing", {.closing = true}, false, false},
        {"sheet", {.sheet = true}, false, false},
        {"modal window", {.modal = true}, false, false},
        {"quitting", {.terminationIdle = false}, false, false},
        {"workspace", {.workspace = true}, true, false},
        {"quick terminal", {.quickTerminal = true}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(allowsTabReorder(c.facts), c.reorder);
        EXPECT_EQ(allowsTabTransfer(c.facts), c.transfer);
    }
}

TEST(TabDrag, ReorderBand) {
    // The frame spans x from 100 to 900 and the row spans y from 80 to 108.
    const QRectF frame(100, 50, 800, 600);
    const QRectF bar(100, 80, 800, 28);
    const QRectF strip(108, 80, 480, 28);
    const struct {
        QPointF point;
        bool quick;
        bool inBand;
    } cases[] = {
        {{500, 80}, false, true},     // the row's top
        {{500, 107.9}, false, true},  // just above its bottom
        {{500, 108}, false, false},   // its bottom
        {{99, 90}, false, false},     // left of the frame
        {{890, 90}, false, true},     // across the full width, right of the chips
        {{500, 79}, false, false},    // above the row
        // The quick terminal: 37 points either side of the strip's middle (94), frame edges in.
        {{100, 131}, true, true},
        {{900, 57}, true, true},
        {{900.5, 94}, true, false},
        {{500, 131.5}, true, false},
        {{500, 20}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.point.x() << "," << c.point.y() << " quick " << c.quick);
        // The quick terminal passes its strip, which spans x from 108 to 588, yet points at 100
        // and 900 are still in the band. The strip thus supplies only the vertical middle, 94, and
        // the frame supplies the sides. For the quick terminal 94 + 37 = 131 is in and 131.5 is
        // out, while the ordinary row leaves out its own bottom edge at 108.
        EXPECT_EQ(isInReorderBand(c.point, frame, c.quick ? strip : bar, c.quick), c.inBand);
    }
}

TEST(TabDrag, IndicesAlongTheRow) {
    // Three 100-point chips from x = 10.
    const std::vector<double> rights = {110, 210, 310};
    const std::vector<double> middles = {60, 160, 260};
    // The reorder index is the first chip whose right edge lies beyond x, held at the last chip.
    // The insertion index is the number of chip middles at or left of x, so it can also be 3,
    // after the last chip. At x = 209 the edge 110 is passed and 210 is not, which gives 1; the
    // middles 60 and 160 are passed, which gives 2.
    const struct {
        double x;
        std::size_t reorder;
        std::size_t insertion;
    } cases[] = {
        {0, 0, 0}, {59, 0, 0}, {60, 0, 1}, {110, 1, 1}, {209, 1, 2}, {290, 2, 3}, {400, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(reorderIndex(rights, c.x), c.reorder);
        EXPECT_EQ(insertionIndex(middles, c.x), c.insertion);
    }
    // An empty row has no chip to trade places with, so there is no reorder index. A tab can still
    // be inserted there, at 0.
    EXPECT_EQ(reorderIndex({}, 50), std::nullopt);
    EXPECT_EQ(insertionIndex({}, 50), 0u);
}

TEST(TabDrag, InsertionBandReaches12PointsAcrossAnd16UpAndDown) {
    // Widened by 12 and 16, the bar reaches from x = 88 to 912 and from y = 64 to 124. The left
    // and top edges belong to the band; the bottom edge at 124 does not.
    const QRectF bar(100, 80, 800, 28);
    EXPECT_TRUE(isInInsertionBand({88, 64}, bar));
    EXPECT_TRUE(isInInsertionBand({911.9, 123.9}, bar));
    EXPECT_FALSE(isInInsertionBand({87.9, 90}, bar));
    EXPECT_FALSE(isInInsertionBand({500, 124}, bar));
    EXPECT_FALSE(isInInsertionBand({500, 63.9}, bar));
}

TEST(TabDrag, RestoredIndexStaysWithinTheTabs) {
    // The first argument is the old index, the second the number of tabs now. An index past the
    // end becomes the last tab, so 4 among 3 gives 2.
    EXPECT_EQ(restoredIndex(2, 5), 2u);
    EXPECT_EQ(restoredIndex(4, 3), 2u);
    // With no tabs the result is 0. Taking count - 1 on an unsigned zero would wrap to a huge
    // index.
    EXPECT_EQ(restoredIndex(3, 0), 0u);
}

TEST(TabDrag, WhatADropDoes) {
    using enum DropAction;
    using enum DropTarget;
    // Throughout these rows the fallback is Keep when the point is in the band and reordering is
    // allowed, and Restore otherwise. Without transfer, the action equals that fallback. With
    // transfer, the target decides: over the desktop a new window opens even if the point is in
    // the band. A lone tab dropped on its own terminal area goes back, while a window with two
    // tabs gives one up to a new window.
    const struct {
        const char* name;
        bool canTransfer;
        bool allowsReorder;
        DropTarget target;
        bool inBand;
        std::size_t tabs;
        DropPlan plan;
    } cases[] = {
        {"over the desktop", true, true, Nothing, false, 1, {NewWindow, Restore}},
        {"over the desktop above the own row", true, true, Nothing, true, 2, {NewWindow, Keep}},
        {"own row", true, true, Source, true, 3, {Keep, Keep}},
        {"own terminal area", true, true, Source, false, 2, {NewWindow, Restore}},
        {"own terminal area, only tab", true, true, Source, false, 1, {Restore, Restore}},
        {"another terminal window", true, true, TerminalWindow, false, 2, {Transfer, Restore}},
        {"a window of ours that holds no tabs", true, true, Other, false, 2, {Restore, Restore}},
        {"quick terminal's row", false, true, Nothing, true, 2, {Keep, Keep}},
        {"quick terminal dropped away", false, true, Nothing, false, 2, {Restore, Restore}},
        {"while a sheet is up", false, false, Nothing, true, 2, {Restore, Restore}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DropPlan plan = planDrop(c.canTransfer, c.allowsReorder, c.target, c.inBand, c.tabs);
        EXPECT_EQ(plan.action, c.plan.action);
        EXPECT_EQ(plan.fallback, c.plan.fallback);
    }
}

TEST(TabDrag, NewWindowPlace) {
    // With the source below, the largest origin that keeps the window on this screen is (1920 -
    // 1000, 1080 - 650) = (920, 430). That is the result for the drop at (1900, 1000), which would
    // otherwise start at (1780, 960).
    const QRect screen(0, 0, 1920, 1080);
    const QRect source(300, 200, 1000, 650);
    // The top 40 above the point, the left edge 120 left of it, or half a narrow window.
    EXPECT_EQ(newWindowOrigin(source, QPoint(700, 300), screen), QPoint(580, 260));
    // Half of this 200-point window is 100, less than 120, so x is 700 - 100 = 600. The point thus
    // stays within the width of a narrow window.
    EXPECT_EQ(newWindowOrigin(QRect(0, 0, 200, 150), QPoint(700, 300), screen), QPoint(600, 260));
    // From the menu: 30 right and 30 down from the source.
    EXPECT_EQ(newWindowOrigin(source, std::nullopt, screen), QPoint(330, 230));
    // Kept on the screen: near its right and bottom edges, and above its top.
    EXPECT_EQ(newWindowOrigin(source, QPoint(1900, 1000), screen), QPoint(920, 430));
    // Unlimited, this would be (50 - 120, 10 - 40) = (-70, -30), so both coordinates are raised to
    // 0. The left and top limits must win over the right and bottom ones: for the 3000-point
    // window below, the right limit is 1920 - 3000 = -1080.
    EXPECT_EQ(newWindowOrigin(source, QPoint(50, 10), screen), QPoint(0, 0));
    // A window larger than the screen keeps its top-left corner on it.
    EXPECT_EQ(newWindowOrigin(QRect(0, 0, 3000, 2000), QPoint(700, 500), screen), QPoint(0, 0));
}

TEST(TabDrag, MenuEntries) {
    struct Expected {
        bool move, close, others, right;
        std::vector<std::size_t> otherTabs, rightTabs;
    };
    // For tab 1 of 4 the other tabs are {0, 2, 3} and those to the right {2, 3}. The two group
    // entries are enabled when their list is not empty. If the tab has gone from the window there
    // is no index: moving and closing it are off, nothing counts as being to its right, and the
    // other tabs are all that remain.
    const struct {
        const char* name;
        std::optional<std::size_t> index;
        std::size_t count;
        bool canTransfer;
        Expected expected;
    } cases[] = {
        {"only tab", 0, 1, true, {true, true, false, false, {}, {}}},
        {"last tab", 2, 3, true, {true, true, true, false, {0, 1}, {}}},
        {"middle tab", 1, 4, true, {true, true, true, true, {0, 2, 3}, {2, 3}}},
        {"quick terminal or workspace", 0, 2, false, {false, true, true, true, {1}, {1}}},
        {"gone from the window", std::nullopt, 2, true, {false, false, true, false, {0, 1}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = tabMenuEntries(c.index, c.count, c.canTransfer);
        // An assertion that stops the test, because the lines below index the four entries and a
        // shorter list would be read out of bounds.
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].title, "Move Tab to New Window");
        EXPECT_EQ(entries[0].kind, TabMenuEntry::Kind::MoveToNewWindow);
        EXPECT_EQ(entries[1].title, "Close Tab");
        EXPECT_EQ(entries[2].title, "Close Other Tabs");
        EXPECT_EQ(entries[3].title, "Close Tabs to the Right");
        EXPECT_EQ(entries[0].enabled, c.expected.move);
        EXPECT_EQ(entries[1].enabled, c.expected.close);
        EXPECT_EQ(entries[2].enabled, c.expected.others);
        EXPECT_EQ(entries[3].enabled, c.expected.right);
        EXPECT_EQ(entries[2].tabs, c.expected.otherTabs);
        EXPECT_EQ(entries[3].tabs, c.expected.rightTabs);
    }
    // The question follows the number of tabs to be closed: for one tab it is in the singular
    // whatever the entry is called, and for more it is the entry's title with a question mark.
    EXPECT_EQ(closeTabsTitle("Close Other Tabs", 1), "Close Tab?");
    EXPECT_EQ(closeTabsTitle("Close Other Tabs", 2), "Close Other Tabs?");
    EXPECT_EQ(closeTabsTitle("Close Tabs to the Right", 3), "Close Tabs to the Right?");
}

TEST(TabDrag, WindowAtAPointIsTheTopmostVisibleOnThisDesktop) {
    // Listed from bottom to top, so the search has to start at the end to find the topmost window.
    const std::vector<DesktopWindow> stacking = {
        {1, QRect(0, 0, 800, 600), 0, false},  // bottom
        {2, QRect(100, 100, 400, 300), 0, false},
        {3, QRect(150, 150, 100, 100), 1, false},          // another desktop
        {4, QRect(150, 150, 100, 100), 0, true},           // hidden (minimised)
        {5, QRect(600, 0, 200, 100), allDesktops, false},  // sticky, top
    };
    // Five windows are listed and four cover or lie near this point's area, but 4 is hidden and 3
    // is on desktop 1. That leaves 2, which lies above 1.
    EXPECT_EQ(windowAt(stacking, {200, 200}, 0, std::nullopt), 2u);
    EXPECT_EQ(windowAt(stacking, {200, 200}, 1, std::nullopt), 3u);
    EXPECT_EQ(windowAt(stacking, {700, 50}, 1, std::nullopt), 5u);
    EXPECT_EQ(windowAt(stacking, {700, 50}, 0, 5u), 1u) << "the skipped window does not count";
    EXPECT_EQ(windowAt(stacking, {900, 50}, 0, std::nullopt), std::nullopt) << "the desktop";
    // A QRect of width 800 from 0 covers the pixels 0 to 799, so x = 800 is already outside
    // windows 1 and 5.
    EXPECT_EQ(windowAt(stacking, {800, 50}, 0, std::nullopt), std::nullopt) << "past the edge";
}

}  // namespace
}  // namespace ombrix::app
