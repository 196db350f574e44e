/*
 * Checks what assistive technology gets from a terminal, from the plain functions up to the real
 * bus. Announcements come from comparing two snapshots, and selections become ranges of UTF-16
 * units in the screen's text; both are tested on snapshots built by hand. The later tests query
 * the accessible interface of a live view, of a view that has no snapshot yet, and finally through
 * a separate reader process.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QProcess>

#include "app/view/widgets/TerminalAccessibility.h"
#include "app/view/widgets/TerminalAccessible.h"
#include "app/view/widgets/tests/widgets_test_support.h"
#include "platform/testing/scratch.h"

namespace {

using namespace ombrix::app;
using namespace std::chrono_literals;
using ombrix::app::testing::GuiSession;
using ombrix::app::testing::PaneHost;

Snapshot withControl(std::optional<ControlSummary> control) {
    Snapshot snapshot;
    snapshot.control = std::move(control);
    return snapshot;
}

Snapshot withMark(std::optional<ChromeMark::Kind> kind) {
    Snapshot snapshot;
    if (kind) {
        // With no kind given the snapshot has no chrome document at all, which is a different
        // state from a document with a mark.
        snapshot.chrome = ChromeDocument{};
        snapshot.chrome->mark = ChromeMark{*kind, 0};
    }
    return snapshot;
}

TEST(TerminalAccessibility, AnnouncementsFollowTheFirstRuleThatApplies) {
    using Kind = ChromeMark::Kind;
    const ControlSummary agent{"claude-code", true, 0, {}};
    const ControlSummary human{"human", false, 0, {}};
    Snapshot exited;
    exited.exited = true;
    Snapshot exitedWithError = withMark(Kind::Error);
    // Both the error and the exit are new in this snapshot, so it shows which rule comes first:
    // the error is announced and the exit is not.
    exitedWithError.exited = true;
    struct Case {
        const char* name;
        std::optional<Snapshot> previous;
        Snapshot next;
        std::optional<std::string> expected;
    };
    // Announcements mark changes, so a first snapshot and an unchanged state give none. Idle is
    // announced after Busy but not after Frame, while an error is announced from either a frame or
    // no chrome.
    const Case cases[] = {
        {"first snapshot", std::nullopt, withControl(agent), std::nullopt},
        {"agent takes over", withControl(std::nullopt), withControl(agent),
         "Terminal input is controlled by claude-code. Use Reclaim Terminal Control to take "
         "input back."},
        {"agent lets go", withControl(agent), withControl(human),
         "Terminal input returned to you. Running processes have not been stopped."},
        {"same control", withControl(agent), withControl(agent), std::nullopt},
        {"error from a frame", withMark(Kind::Frame), withMark(Kind::Error),
         "Program reports an error."},
        {"error without chrome", withMark(std::nullopt), withMark(Kind::Error),
         "Program reports an error."},
        {"error again", withMark(Kind::Error), withMark(Kind::Error), std::nullopt},
        {"busy to idle", withMark(Kind::Busy), withMark(Kind::Idle), "Program reports it is idle."},
        {"frame to idle", withMark(Kind::Frame), withMark(Kind::Idle), std::nullopt},
        {"exit", Snapshot{}, exited, "Terminal shell exited."},
        {"error rule before exit", Snapshot{}, exitedWithError, "Program reports an error."},
        {"exit again", exited, exited, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for having no earlier snapshot.
        EXPECT_EQ(accessibilityAnnouncement(c.previous ? &*c.previous : nullptr, c.next),
                  c.expected);
    }
}

TEST(TerminalAccessibility, ASelectionDraggedBackwardsCoversBothEndCells) {
    // "hé😀!" on the second row: the emoji is wide (its right half is an empty cell) and two
    // UTF-16 units long.
    Snapshot snapshot;
    snapshot.cols = 6;
    snapshot.rows = 2;
    snapshot.lines = {"ab", "hé😀!"};
    for (const auto& [col, text] : std::vector<std::pair<int, std::string>>{
             {0, "h"}, {1, "é"}, {2, "😀"}, {3, ""}, {4, "!"}}) {
        Cell cell;
        cell.row = 1;
        cell.col = col;
        cell.text = text;
        // The emoji takes columns 2 and 3. Column 3 is an empty cell, so it must add nothing to
        // the length.
        cell.wide = col == 2;
        snapshot.cells.push_back(cell);
    }
    // The start is 2 units for "ab", 1 for the line break and 1 for "h", so 4. The length is 1 for
    // é, 2 for the emoji, 0 for its empty half and 1 for the exclamation mark, again 4.
    const TextRange forwards =
        *selectedRange(&snapshot, SelectionPoint{1, 1}, SelectionPoint{1, 4});
    EXPECT_EQ(forwards, (TextRange{4, 4}));  // "é😀!" after "ab\nh"
    // Swapping the ends gives the same range, the last cell still included.
    EXPECT_EQ(selectedRange(&snapshot, SelectionPoint{1, 4}, SelectionPoint{1, 1}), forwards);
    // A missing end or a missing snapshot gives no range instead of an empty one.
    EXPECT_EQ(selectedRange(&snapshot, SelectionPoint{1, 1}, std::nullopt), std::nullopt);
    EXPECT_EQ(selectedRange(nullptr, SelectionPoint{1, 1}, SelectionPoint{1, 4}), std::nullopt);
}

TEST(TerminalAccessibility, TheScreenReadsAsTextWithUtf16OffsetsAndLines) {
    PaneHost host;
    host.showAndFocus();
    // The cast gives null if Qt answers with its general widget interface instead of the
    // terminal's own, and the assertion then stops the test.
    auto* accessible =
        dynamic_cast<TerminalAccessible*>(QAccessible::queryAccessibleInterface(&host.view()));
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Terminal);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Ombrix terminal");
    EXPECT_EQ(host.view().objectName(), "ombrix-terminal");

    // The backslashes reach the shell, whose `printf` turns the escapes into UTF-8 bytes. The
    // typed line holds just the escapes, so finding the real characters proves that the output is
    // there.
    host.type("clear; printf 'h\\xc3\\xa9\\xf0\\x9f\\x98\\x80!\\n'\r");
    ASSERT_TRUE(host.waitForScreen("hé😀!\n")) << host.screen();
    const auto& lines = host.view().snapshot()->lines;
    // The row is looked up because the prompt may take up rows of its own above the output.
    const int row =
        int(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("hé😀!"); }) -
            lines.begin());
    const auto range = accessible->rangeForLine(row);
    ASSERT_TRUE(range);
    // é is one UTF-16 unit, the emoji two.
    EXPECT_EQ(accessible->text(range->first, range->first + 5), "hé😀!");
    EXPECT_EQ(accessible->lineForIndex(range->first), row);
    // A line's range is its start and its length without the line break. The index just past the
    // text, where the break stands, still belongs to this row; one further is the start of the
    // next.
    EXPECT_EQ(accessible->lineForIndex(range->first + range->second), row);
    EXPECT_EQ(accessible->lineForIndex(range->first + range->second + 1), row + 1);
    EXPECT_EQ(accessible->lineForIndex(-1), std::nullopt);
    EXPECT_EQ(accessible->lineForIndex(accessible->characterCount() + 1), std::nullopt);
    EXPECT_EQ(accessible->rangeForLine(int(lines.size())), std::nullopt);
    // A length that runs past the end is cut to what is left, here one character. A start beyond
    // the end or a negative length gives no value.
    EXPECT_EQ(accessible->substring(accessible->characterCount() - 1, 99)->size(), 1);
    EXPECT_EQ(accessible->substring(accessible->characterCount() + 1, 1), std::nullopt);
    EXPECT_EQ(accessible->substring(0, -1), std::nullopt);
}

TEST(TerminalAccessibility, WithoutASnapshotTheTextIsEmpty) {
    // A widget needs the application to exist first, and no `PaneHost` is made here.
    GuiSession::get();
    // The test never moves this clock on, and the queries below expect a view still without a
    // snapshot. It is declared before the view, which holds a pointer to it, and so outlives it.
    ombrix::dispatch::ManualClock clock;
    auto options = ombrix::app::testing::paneOptions();
    options.clock = &clock;
    TerminalView view(options);
    auto* accessible =
        dynamic_cast<TerminalAccessible*>(QAccessible::queryAccessibleInterface(&view));
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->characterCount(), 0);
    EXPECT_EQ(accessible->text(QAccessible::Value), "");
    EXPECT_EQ(accessible->lineForIndex(0), std::nullopt);
    EXPECT_EQ(accessible->rangeForLine(0), std::nullopt);
    EXPECT_EQ(accessible->selectionCount(), 0);
    view.shutdown();
}

TEST(TerminalAccessibility, AScreenReaderReadsThePaneThroughTheAccessibilityBus) {
    // Qt otherwise serves the accessibility bus just when the desktop reports that assistive
    // technology is in use.
    const ombrix::testing::ScopedEnvironment alwaysOn("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    PaneHost host;
    host.showAndFocus();
    // The typed line shows the sum and not its result, so "spoken-42" on the screen comes from the
    // command's output and not from its echo.
    host.type("echo spoken-$((40+2))\r");
    ASSERT_TRUE(host.waitForScreen("spoken-42\n"));

    QProcess reader;
    reader.start("/usr/bin/python3",
                 {QString(OMBRIX_SOURCE_DIR) + "/app/view/widgets/tests/data/read_terminal.py"});
    // The reader asks this process over the bus: the loop must keep running meanwhile.
    ASSERT_TRUE(
        GuiSession::get().runUntil([&] { return reader.state() == QProcess::NotRunning; }, 60s));
    const QString output = QString::fromUtf8(reader.readAllStandardOutput());
    // The exit code is checked before the output, so a failed reader shows its error text instead
    // of a puzzling mismatch.
    ASSERT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    const QStringList parts = output.split('\n');
    ASSERT_GE(parts.size(), 3);
    EXPECT_EQ(parts[0], "Ombrix terminal");
    EXPECT_TRUE(output.contains("spoken-42")) << output.toStdString();
}

}  // namespace
