// Tabs moved by a person on a real desktop: chips dragged with xdotool along the title-bar row,
// onto another window's row and over the desktop, with live bash panes that keep running and
// their pane shares; the quick terminal's tabs that never leave; the chip's menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSplitter>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/windows/FindBarView.h"
#include "app/windows/TabChip.h"
#include "app/windows/TabDragPreview.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowCommands.h"
#include "app/windows/TitlebarStrip.h"

namespace ombrix::app {
namespace {

using testing::Desktop;

// In global screen coordinates, because xdotool moves the pointer on the whole screen rather than
// within a window.
QPoint centre(const QWidget& widget) {
    return widget.mapToGlobal(widget.rect().center());
}

// An xdotool argument list that callers can extend with `<<`, so that one call both moves the
// pointer and presses or clicks there.
QStringList at(QPoint point) {
    return {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())};
}

/// The pointer events the application has delivered, by kind and global point: a step of the
/// pointer is over once the app has handled its event, however long a loaded desktop takes.
class PointerEvents : public QObject {
public:
    // A filter on the application object sees an event before the widget it is meant for,
    // whichever widget that is. The application object must already exist here.
    PointerEvents() { QCoreApplication::instance()->installEventFilter(this); }
    ~PointerEvents() override { QCoreApplication::instance()->removeEventFilter(this); }

    void clear() { seen.clear(); }
    /// Whether an event of `type` was delivered (at `point` when one is given) since `clear()`.
    [[nodiscard]] bool saw(QEvent::Type type, std::optional<QPoint> point = std::nullopt) const {
        // The point must match exactly; without one, the kind of event alone decides.
        return std::ranges::any_of(seen, [&](const std::pair<QEvent::Type, QPoint>& event) {
            return event.first == type && (!point || event.second == *point);
        });
    }

protected:
    // Records the event and passes it on: the base class returns false, so the widget still gets
    // it. Qt may show the filter one pointer step several times, for the native window and then
    // for the widget, which is harmless because `saw()` asks for at least one match.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        // The cast below is valid for these mouse events and would be wrong for other types. The
        // position is rounded to whole pixels so that it can equal the integer point given to
        // xdotool.
        if (type == QEvent::MouseMove || type == QEvent::MouseButtonPress ||
            type == QEvent::MouseButtonRelease)
            seen.emplace_back(type, static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return QObject::eventFilter(watched, event);
    }

private:
    std::vector<std::pair<QEvent::Type, QPoint>> seen;
};

// Runs the application against the real X server. The helpers below send one pointer step and then
// wait until the application has received it, so a test can check most results right after a step.
// What depends on the window manager or a shell is still waited for.
class TabDragGui : public ::testing::Test {
protected:
    TabDragGui()
        : desktop(Desktop::get()), app(QDBusConnection::sessionBus(), testing::paneOptions()) {}

    ~TabDragGui() override {
        // A test that stopped in the middle of a drag would leave the button held down on the X
        // server for the next test.
        desktop.xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        // The loop runs over a copy of the window list, so a change to the application's own list
        // cannot upset it. The shells are shut down while the windows still exist, before `app` is
        // destroyed.
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    /// A window at `origin` (its client area) with `tabs` tabs, each shell at its prompt, the
    /// last tab selected.
    TerminalWindow& open(QPoint origin, std::size_t tabs) {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        window.move(origin);
        // Counting starts at 1 because the new window already has its first tab: for `tabs` = 3
        // this adds two.
        for (std::size_t i = 1; i < tabs; ++i) window.newTab(std::nullopt, false);
        // Placed once the window manager's frame is known.
        desktop.runUntil(
            [&] { return window.isActiveWindow() && window.frameGeometry() != window.geometry(); });
        for (TerminalPane* pane : window.panes()) waitForPrompt(pane->terminal());
        desktop.syncWindowManager();
        return window;
    }

    // A prompt is taken to be a line holding "$ " or, for root, "# ". There may be no snapshot yet
    // just after a pane opens, which counts as not ready. The result is false when the wait runs
    // out.
    bool waitForPrompt(TerminalView& view) {
        return desktop.runUntil([&] {
            if (!view.snapshot()) return false;
            for (const std::string& line : view.snapshot()->lines)
                if (line.find("$ ") != std::string::npos || line.find("# ") != std::string::npos)
                    return true;
            return false;
        });
    }

    /// Presses the left button on `chip`'s centre.
    QPoint press(const TabChip& chip) {
        const QPoint start = centre(chip);
        // Earlier events are dropped before xdotool runs, so that a former press at the same point
        // cannot end the wait too soon.
        pointer.clear();
        desktop.xdotool(at(start) << QStringLiteral("mousedown") << QStringLiteral("1"));
        EXPECT_TRUE(desktop.runUntil([&] { return pointer.saw(QEvent::MouseButtonPress, start); }));
        // Tests reckon their later moves from this point, for instance 4 to the right to begin a
        // drag.
        return start;
    }

    // Waiting for the event at exactly `point` keeps successive moves apart. Sent without a pause,
    // they could be merged by Qt into one, and the drag would miss the step between.
    void moveTo(QPoint point) {
        pointer.clear();
        desktop.xdotool(at(point));
        EXPECT_TRUE(desktop.runUntil([&] { return pointer.saw(QEvent::MouseMove, point); }));
    }

    // Lets go wherever the pointer stands, so the last `moveTo()` decides where a tab is dropped.
    // The release may arrive at any point.
    void release() {
        pointer.clear();
        desktop.xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        EXPECT_TRUE(desktop.runUntil([&] { return pointer.saw(QEvent::MouseButtonRelease); }));
    }

    // A tab is known by its splitter, whose pointer stays the same when the tab changes place or
    // window. Comparing these lists therefore compares tab orders.
    static std::vector<QSplitter*> order(const TerminalWindow& window) {
        std::vector<QSplitter*> splits;
        for (const TerminalWindow::Tab& tab : window.tabs()) splits.push_back(tab.split);
        return splits;
    }

    // Null when the window has no selected tab.
    static QSplitter* selected(const TerminalWindow& window) {
        const auto index = window.selectedTab();
        return index ? window.tabs()[*index].split : nullptr;
    }

    // Members are destroyed in reverse order: `pointer` takes its filter off first, then `app`
    // goes with its windows.
    Desktop& desktop;
    OmbrixApplication app;
    PointerEvents pointer;
};

TEST_F(TabDragGui, ReordersLiveFromFourPointsAndEscapePutsItBack) {
    TerminalWindow& window = open({0, 0}, 3);
    const std::vector<QSplitter*> before = order(window);
    ASSERT_EQ(selected(window), before[2]);
    // The chip moves along with its tab, so this reference still means the dragged chip after the
    // order has changed and index 0 belongs to another tab.
    TabChip& first = *window.tabChips()[0];

    const QPoint start = press(first);
    EXPECT_EQ(selected(window), before[0]) << "the press selects";
    moveTo(start + QPoint(3, 0));
    EXPECT_FALSE(first.dragging()) << "3 points is a click";
    moveTo(start + QPoint(4, 0));
    EXPECT_TRUE(first.dragging());
    // Over the third chip, tab 0 goes to the end: 0, 1, 2 becomes 1, 2, 0 while the button is
    // still down.
    moveTo(centre(*window.tabChips()[2]));
    EXPECT_EQ(order(window), (std::vector{before[1], before[2], before[0]})) << "live";
    EXPECT_EQ(selected(window), before[0]);
    EXPECT_EQ(window.dragPreview(), nullptr) << "no preview within the row";

    // Escape during the drag is taken by the drag: order and selection from before the press.
    TerminalView& focused = window.panes()[0]->terminal();
    // Taken just before the key press, so that an Escape passed on to this terminal would show as
    // a higher count.
    const std::int64_t inputs = focused.inputCount();
    desktop.xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(desktop.runUntil([&] { return order(window) == before; }));
    EXPECT_EQ(selected(window), before[2]);
    EXPECT_FALSE(first.dragging());
    // Escape ended the drag but the button is still held, so it has to be let go before the next
    // press.
    release();
    EXPECT_EQ(order(window), before) << "the release after a cancel drops nothing";
    EXPECT_EQ(focused.inputCount(), inputs) << "Escape did not reach a terminal";

    // Released in the row, the new order stands.
    const QPoint second = press(*window.tabChips()[1]);
    // Five points is past the four at which a drag begins, so the next move already reorders.
    moveTo(second + QPoint(5, 0));
    // Left of the first chip's middle, so the dragged tab goes in front of it: 0, 1, 2 becomes 1,
    // 0, 2.
    moveTo(centre(*window.tabChips()[0]) - QPoint(30, 0));
    release();
    EXPECT_EQ(order(window), (std::vector{before[1], before[0], before[2]}));
    EXPECT_EQ(selected(window), before[1]);
    EXPECT_EQ(app.windows().size(), 1u);
}

TEST_F(TabDragGui, PreviewThenDropsOnAnotherWindowsRowKeepingTheShares) {
    TerminalWindow& source = open({0, 0}, 2);
    TerminalWindow& target = open({1200, 0}, 1);
    // The first tab: two panes a third and two thirds wide.
    source.selectTab(0);
    TerminalView& left = source.panes()[0]->terminal();
    TerminalView& right = source.splitPane(&left);
    ASSERT_TRUE(waitForPrompt(right));
    QSplitter* split = source.tabs()[0].split;
    // Shares are set on a laid-out split.
    desktop.runUntil([&] {
        const QList<int> sizes = split->sizes();
        return sizes.size() == 2 && sizes[0] > 0 && sizes[1] > 0;
    });
    // Weights, not pixels: 1 and 2 out of a sum of 3 give the fractions 1/3 and 2/3 that are read
    // back below.
    TerminalWindow::setShares({1, 2}, *split);
    const auto shares = TerminalWindow::fractions(source.panes(split));
    ASSERT_NEAR(shares[0], 1.0 / 3, 0.01);
    QSplitter* moving = source.tabs()[1].split;
    // Kept to show after the move that the same terminal still runs and has the focus.
    TerminalView& mover = source.panes(moving)[0]->terminal();

    // Dragged below the row, the preview follows the pointer over the panes.
    source.activateWindow();
    desktop.runUntil([&] { return source.isActiveWindow(); });
    const QPoint start = press(*source.tabChips()[1]);
    // The first move, 10 down, starts the drag near the row; this point, 200 down, is well outside
    // it and brings up the preview.
    const QPoint below = start + QPoint(-100, 200);
    moveTo(start + QPoint(0, 10));
    moveTo(below);
    TabDragPreview* preview = source.dragPreview();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(desktop.runUntil([&] { return preview->isVisible(); }));
    EXPECT_EQ(preview->title(), QString::fromStdString(source.tabs()[1].label));
    // The preview's corner lies 120 left of and 16 above the pointer: with the pointer at (400,
    // 220) it is at (280, 204).
    EXPECT_EQ(preview->frameGeometry().topLeft(), below - QPoint(120, 16)) << "centred";
    desktop.save(desktop.session().settledGrab(source), "tab-drag-preview");
    // Back in the row: hidden, reordering again.
    moveTo(centre(*source.tabChips()[0]));
    // No wait is needed, since `moveTo()` returns after the move has been delivered.
    EXPECT_FALSE(preview->isVisible());
    EXPECT_EQ(order(source)[0], moving);

    // Onto the other window's row, right of its chip's middle: appended there, selected, in front.
    const QPoint onto = centre(*target.tabChips()[0]) + QPoint(60, 0);
    // Comes in from 40 below, so that the drag enters the target's row from outside it.
    moveTo(onto + QPoint(0, 40));
    moveTo(onto);
    release();
    ASSERT_EQ(target.tabs().size(), 2u);
    EXPECT_EQ(target.tabs()[1].split, moving);
    EXPECT_EQ(selected(target), moving);
    // Activation is up to the window manager and comes later than the drop, so it is waited for.
    EXPECT_TRUE(desktop.runUntil([&] { return target.isActiveWindow(); }));
    EXPECT_EQ(source.tabs().size(), 1u);
    EXPECT_EQ(source.dragPreview(), nullptr);
    EXPECT_FALSE(mover.stopped());
    EXPECT_TRUE(desktop.runUntil([&] { return mover.hasFocus(); }));

    // The two-pane tab dropped at the left of the row: first there, the emptied source closes,
    // and the shares came along.
    QPointer<TerminalWindow> gone(&source);
    source.activateWindow();
    desktop.runUntil([&] { return source.isActiveWindow(); });
    const QPoint last = press(*source.tabChips()[0]);
    moveTo(last + QPoint(0, 100));
    // Ten points from the chip's left edge is left of its middle, so the tab goes to index 0 and
    // the two already there move to 1 and 2.
    moveTo(target.tabChips()[0]->mapToGlobal(QPoint(10, 14)));
    release();
    ASSERT_EQ(target.tabs().size(), 3u);
    EXPECT_EQ(target.tabs()[0].split, split);
    EXPECT_TRUE(desktop.runUntil([&] { return gone.isNull(); })) << "the emptied window closed";
    // The splitter gets its sizes again in the new window's layout, which may take a while. The
    // fractions are then read once more, so that a failure reports the real values.
    desktop.runUntil([&] {
        const auto shares = TerminalWindow::fractions(target.panes(split));
        return shares.size() == 2 && std::abs(shares[0] - 1.0 / 3) < 0.01;
    });
    const auto kept = TerminalWindow::fractions(target.panes(split));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NEAR(kept[0], 1.0 / 3, 0.01);
    EXPECT_NEAR(kept[1], 2.0 / 3, 0.01);
    // The moved shells still run: typed input comes back.
    right.write([](TerminalSession& session) { session.input("echo moved-$((40+2))\n", false); });
    EXPECT_TRUE(desktop.runUntil([&] {
        for (const std::string& line : right.snapshot()->lines)
            if (line.find("moved-42") != std::string::npos) return true;
        return false;
    }));
    desktop.save(desktop.session().settledGrab(target), "tab-drag-moved");
}

TEST_F(TabDragGui, OverTheDesktopAWindowOfItsOwn) {
    TerminalWindow& source = open({0, 0}, 2);
    QSplitter* moving = source.tabs()[1].split;
    // A point clear of both the source window and its row, so that the drop makes a new window.
    const QPoint drop(1500, 700);
    const QPoint start = press(*source.tabChips()[1]);
    moveTo(start + QPoint(0, 50));
    moveTo(drop);
    release();
    ASSERT_EQ(app.windows().size(), 2u);
    // The new window is last in the list, after the source at index 0.
    TerminalWindow& made = *app.windows()[1];
    ASSERT_EQ(made.tabs().size(), 1u);
    EXPECT_EQ(made.tabs()[0].split, moving);
    ASSERT_TRUE(desktop.runUntil([&] { return made.isActiveWindow(); }));
    // For a drop at (1500, 700) the frame's corner is expected at (1380, 660). The window manager
    // places the frame, so the position is waited for before it is checked.
    desktop.runUntil([&] { return made.frameGeometry().topLeft() == drop - QPoint(120, 40); });
    EXPECT_EQ(made.frameGeometry().top(), drop.y() - 40) << "its top 40 above the point";
    EXPECT_EQ(made.frameGeometry().left(), drop.x() - 120);
    EXPECT_EQ(made.size(), source.size());

    // A window's only tab dropped on its own terminal area stays; over the desktop it moves and
    // its old window closes.
    const QPoint own = press(*made.tabChips()[0]);
    moveTo(own + QPoint(0, 100));
    // Still within the same window, over its terminal, where a drop leaves a lone tab in place.
    moveTo(own + QPoint(0, 300));
    release();
    EXPECT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(made.tabs()[0].split, moving);
    QPointer<TerminalWindow> old(&made);
    const QPoint again = press(*made.tabChips()[0]);
    moveTo(again + QPoint(0, 100));
    moveTo({1300, 1200});
    release();
    EXPECT_TRUE(desktop.runUntil([&] { return old.isNull(); }));
    // Still two: the source, and a new window in place of the one that closed. `made` refers to
    // the closed window and is no longer usable here.
    ASSERT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(app.windows()[1]->tabs()[0].split, moving);
}

TEST_F(TabDragGui, TheFindTargetMovingHidesTheBarAndTakesTheFocusAlong) {
    TerminalWindow& source = open({0, 0}, 2);
    TerminalWindow& target = open({1200, 0}, 1);
    QSplitter* moving = source.tabs()[1].split;
    TerminalView& searched = source.panes(moving)[0]->terminal();
    WindowFind& find = source.commands().find();
    // Ties the search to a terminal in the tab that is about to move, the case in which the bar
    // has to let go of its target.
    find.showFind(&searched);
    source.commands().findBar().field()->setText(QStringLiteral("root"));
    find.runSearch("latest");
    ASSERT_EQ(find.findTarget(), &searched);
    ASSERT_TRUE(source.commands().findBarPlace().isVisible());

    // Moves the tab directly, without the pointer; index 1 is the place after the target's one
    // tab.
    ASSERT_TRUE(source.transferTab(moving, target, 1));
    EXPECT_EQ(find.findTarget(), nullptr);
    EXPECT_FALSE(source.commands().findBarPlace().isVisible()) << "the moving tab was selected";
    EXPECT_EQ(selected(target), moving);
    // `focusWidget()` names the widget the window would give the focus to, so this holds whether
    // or not the window manager has activated the target yet.
    EXPECT_EQ(target.focusWidget(), &searched);
    // A tab refused by the target changes nothing: the quick terminal takes none.
    target.quickDismiss = [] {};
    // A refusal returns false and leaves both windows as they were: one tab in the source, two in
    // the target.
    EXPECT_FALSE(source.transferTab(source.tabs()[0].split, target, 0));
    EXPECT_EQ(source.tabs().size(), 1u);
    EXPECT_EQ(target.tabs().size(), 2u);
}

TEST_F(TabDragGui, QuickTerminalTabsReorderButNeverLeave) {
    TerminalWindow& quick = open({0, 0}, 2);
    // Having this callback set is what makes a window count as the quick terminal, so an empty
    // function is enough for the test.
    quick.quickDismiss = [] {};
    const std::vector<QSplitter*> before = order(quick);
    const QPoint start = press(*quick.tabChips()[1]);
    // 30 points below the strip's middle still reorders in the quick terminal.
    moveTo(start + QPoint(-5, 5));
    moveTo(centre(*quick.tabChips()[0]) + QPoint(0, 30));
    EXPECT_EQ(order(quick), (std::vector{before[1], before[0]}));
    // Far outside the row, the tab goes back to its old place instead of showing a preview, which
    // is why the release leaves `before` unchanged.
    moveTo({1700, 900});
    EXPECT_EQ(quick.dragPreview(), nullptr) << "no preview for a tab that cannot leave";
    release();
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(order(quick), before) << "put back";
    // The caller owns the menu that `tabMenu()` returns. Its first action is "Move Tab to New
    // Window", disabled here.
    std::unique_ptr<QMenu> menu(quick.tabMenu(before[0]));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(quick.canTransferTab(before[0]));
}

TEST_F(TabDragGui, ChipMenuEntriesAndCloseOtherTabsSheet) {
    TerminalWindow& window = open({0, 0}, 1);
    // The visible entries in order, each with its enabled state. Separators are left out, so an
    // index in this list can differ from one in `menu.actions()`.
    auto entries = [](QMenu& menu) {
        std::vector<std::pair<std::string, bool>> result;
        for (QAction* action : menu.actions())
            if (!action->isSeparator())
                result.emplace_back(action->text().toStdString(), action->isEnabled());
        return result;
    };
    using Entries = std::vector<std::pair<std::string, bool>>;
    {
        // With a single tab there are no others and none to the right, so those two entries are
        // disabled.
        std::unique_ptr<QMenu> only(window.tabMenu(window.tabs()[0].split));
        EXPECT_EQ(entries(*only), (Entries{{"Move Tab to New Window", true},
                                           {"Close Tab", true},
                                           {"Close Other Tabs", false},
                                           {"Close Tabs to the Right", false}}));
    }
    window.newTab(std::nullopt, false);
    window.newTab(std::nullopt, false);
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    desktop.syncWindowManager();

    // A right click on the last chip opens its menu.
    desktop.click(*window.tabChips()[2], 3);
    // The menu opens once the click has gone through the X server, so it is waited for.
    ASSERT_TRUE(desktop.runUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(*menu), (Entries{{"Move Tab to New Window", true},
                                       {"Close Tab", true},
                                       {"Close Other Tabs", true},
                                       {"Close Tabs to the Right", false}}));
    desktop.save(desktop.session().grab(window), "tab-menu");
    // Index 3 rather than 2, because `actions()` also counts the separator before this entry. The
    // text is checked first, so that a changed menu does not lead to a click on something else.
    QAction* others = menu->actions()[3];
    ASSERT_EQ(others->text(), "Close Other Tabs");
    const QPoint item = menu->mapToGlobal(menu->actionGeometry(others).center());
    desktop.xdotool(at(item) << QStringLiteral("click") << QStringLiteral("1"));
    ASSERT_TRUE(desktop.runUntil([&] { return attachedSheet(&window) != nullptr; }));
    auto* sheet = qobject_cast<QMessageBox*>(attachedSheet(&window));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), "Close Other Tabs?");
    EXPECT_EQ(sheet->informativeText(),
              "A terminal still has a running process. If you close these tabs the processes "
              "will be stopped.");
    // While the sheet is up no tab moves.
    EXPECT_FALSE(window.canTransferTab(window.tabs()[0].split));
    // Keys from xdotool go to the active window, so the sheet has to be active before Return can
    // confirm it.
    desktop.runUntil([&] { return sheet->isActiveWindow(); });
    desktop.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs().size() == 1; }));

    // "Move Tab to New Window" of a second tab: 30 right and 30 down from its window.
    window.newTab(std::nullopt, false);
    QSplitter* moving = window.tabs()[1].split;
    std::unique_ptr<QMenu> move(window.tabMenu(moving));
    // Triggers the action without showing the menu; the new window is in the list as soon as this
    // returns.
    move->actions()[0]->trigger();
    ASSERT_EQ(app.windows().size(), 2u);
    TerminalWindow& made = *app.windows()[1];
    EXPECT_EQ(made.tabs()[0].split, moving);
    ASSERT_TRUE(desktop.runUntil([&] { return made.isActiveWindow(); }));
    // Reckoned from frame to frame, title bars included: a window whose frame is at (0, 0) puts
    // the new one at (30, 30).
    const QPoint placed = window.frameGeometry().topLeft() + QPoint(30, 30);
    desktop.runUntil([&] { return made.frameGeometry().topLeft() == placed; });
    EXPECT_EQ(made.frameGeometry().topLeft(), placed);
}

}  // namespace
}  // namespace ombrix::app
