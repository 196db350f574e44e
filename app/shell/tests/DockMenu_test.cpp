// The panel menu's rules without a display: its entries for a number of approvals waiting, the
// overview entry's title, when the launcher badge changes, and where "New Tab" goes.
#include <gtest/gtest.h>

#include "app/shell/DockMenu.h"

namespace ombrix::app::dock {
namespace {

// Collects titles in menu order, so one comparison checks the number of entries, their order and
// their wording. A separator adds its empty title, which is why the expected list has "" in fourth
// place.
std::vector<std::string> titles(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> result;
    for (const MenuEntry& entry : entries) result.push_back(entry.title);
    return result;
}

TEST(DockMenu, SixEntriesWithNothingWaitingSevenWhileApprovalsWait) {
    const std::vector<MenuEntry> idle = menuEntries(0);
    EXPECT_EQ(titles(idle),
              (std::vector<std::string>{"New Window", "New Tab", "New Window with Profile", "",
                                        "Toggle Quick Terminal", "Agent Overview"}));
    EXPECT_EQ(idle[3].action, MenuEntry::Action::Separator);
    EXPECT_FALSE(idle.back().attention);

    // Waiting approvals insert one entry at index 5, just before the overview, which moves from 5
    // to 6. The size is asserted because a shorter list would make the indexing below read past
    // its end.
    const std::vector<MenuEntry> waiting = menuEntries(2);
    ASSERT_EQ(waiting.size(), 7u);
    EXPECT_EQ(waiting[5].action, MenuEntry::Action::ShowPendingApproval);
    EXPECT_EQ(waiting[5].title, "Show Pending Approval");
    EXPECT_EQ(waiting[6].title, "Agent Overview \u2014 2 waiting for approval");
    EXPECT_TRUE(waiting[6].attention);
    EXPECT_EQ(dockOverviewTitle(1), "Agent Overview \u2014 1 waiting for approval");
    EXPECT_EQ(dockOverviewTitle(0), "Agent Overview");
}

TEST(DockMenu, TheBadgeChangesOnlyWhenItsLabelDoes) {
    // One badge lives through all the steps, so their order matters: the second 3 reports no
    // change only because the row before already showed "3", and -1 after 0 finds the label
    // already absent.
    Badge badge;
    const struct {
        int count;
        bool changed;
        std::optional<std::string> label;
    } steps[] = {
        {0, false, std::nullopt},  {3, true, "3"},   {3, false, "3"}, {0, true, std::nullopt},
        {-1, false, std::nullopt}, {12, true, "12"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.count);
        EXPECT_EQ(badge.show(step.count), step.changed);
        EXPECT_EQ(badge.label(), step.label);
    }
}

TEST(DockMenu, NewTabGoesToTheFrontmostVisibleOrdinaryWindow) {
    // A flag left out keeps its default, so `hidden` is an ordinary window that is not visible.
    const WindowFacts plain{.visible = true};
    const WindowFacts hidden{};
    const WindowFacts quickShown{.quick = true, .visible = true};
    const WindowFacts quickHidden{.quick = true};
    const WindowFacts workspace{.workspace = true, .visible = true};
    // `target` is an index into `frontToBack`. In {workspace, hidden, plain, plain} the workspace
    // is passed over although visible and the hidden window for want of visibility, which gives 2.
    // With nothing visible, {quickHidden, hidden} skips the quick terminal and gives 1.
    const struct {
        const char* what;
        std::vector<WindowFacts> frontToBack;
        std::optional<std::size_t> target;
    } cases[] = {
        {"no window", {}, std::nullopt},
        {"only the hidden quick terminal", {quickHidden}, std::nullopt},
        {"only workspace windows", {workspace, workspace}, std::nullopt},
        {"a visible quick terminal in front", {quickShown, plain}, 0},
        {"the first visible one", {workspace, hidden, plain, plain}, 2},
        {"none visible: the first that is not the quick terminal", {quickHidden, hidden}, 1},
        {"a hidden quick terminal behind a hidden window", {hidden, quickHidden}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(newTabTarget(c.frontToBack), c.target);
    }
}

}  // namespace
}  // namespace ombrix::app::dock
