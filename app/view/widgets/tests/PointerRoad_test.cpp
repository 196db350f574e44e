// The pointer through the whole road on a real X server: XTEST pointer and key events, Qt's
// events, the pane's pointer side, the engine, a pseudo-terminal and the program, which must
// read the reports of the tables byte for byte; selections, links through the desktop's opener,
// and the wheel, on the GUI session's X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleHints>
#include <QWheelEvent>

#include <fstream>
#include <iterator>

#include "app/view/widgets/tests/XTest.h"
#include "app/view/widgets/tests/pointer_test_support.h"
#include "platform/testing/scratch.h"

namespace ombrix::app::testing {
namespace {

constexpr const char* ready = "ready";
// SGR reports carry button, column and row as decimal numbers counted from 1; a final M is a press
// and a final m a release.
const std::string sgrClick = "\x1b[<0;1;1M\x1b[<0;1;1m";
const std::string x10 = "\x1b[M";
// The older form sends each value as one byte with 32 added: 0x20 is button 0 and 0x21 is column
// or row 1. A release has the code 3 whatever the button was, hence 0x23.
const std::string x10Click = x10 + "\x20\x21\x21" + x10 + "\x23\x21\x21";

class PointerRoad : public ::testing::Test {
public:
    void SetUp() override {
        ensureApplication();
        xtest.emplace();
        ASSERT_TRUE(xtest->connected());
    }

    /// A shown pane of 224 columns whose program printed `output`.
    void open(const std::string& output, RecordingPane::Options options = {.cols = 224}) {
        // Assignment alone would build the new pane before destroying the old one; the reset makes
        // sure that two windows never lie on the same spot.
        pane.reset();
        // The marker follows the output, so once it shows on the screen the engine has already
        // taken in the mode switches before it.
        pane = std::make_unique<RecordingPane>(output + ready, options);
        pane->move(0, 0);
        pane->show();
        pane->activateWindow();
        ASSERT_TRUE(runUntil([&] { return pane->isActiveWindow(); }));
        ASSERT_TRUE(pane->waitFor(
            [](const Snapshot& s) { return s.text().find(ready) != std::string::npos; }));
    }

    void moveTo(std::int64_t row, std::int64_t col) {
        // XTEST places the pointer in screen coordinates, so the cell's centre is mapped out of
        // the widget first.
        const QPoint point = pane->mapToGlobal(RecordingPane::cellCentre(row, col).toPoint());
        xtest->movePointer(point.x(), point.y());
    }
    void click(std::int64_t row, std::int64_t col, std::uint8_t button = 1) {
        moveTo(row, col);
        xtest->click(button);
    }
    /// What the program read once `expected` could be there.
    std::string read(const std::string& expected) {
        // The wait ends at the expected length or at the guard, and the whole input is returned
        // either way, so surplus or missing bytes show in the caller's comparison. With nothing
        // expected it returns at once.
        runUntil([&] { return pane->inputNow().size() >= expected.size(); });
        return pane->inputNow();
    }
    bool anySelected() {
        return runUntil([&] {
            const auto& cells = pane->snapshot()->cells;
            return std::any_of(cells.begin(), cells.end(),
                               [](const Cell& cell) { return cell.selected; });
        });
    }

    /// Made once the GUI session has set the display.
    std::optional<XTest> xtest;
    std::unique_ptr<RecordingPane> pane;
};

TEST_F(PointerRoad, EventsReachTheProgramAsReportsByteForByte) {
    // Mode 1000 reports presses and releases, 1002 adds motion while a button is held, and 1006
    // switches the reports to the SGR form.
    const std::string buttons = "\x1b[?1000h", drags = "\x1b[?1002h", sgr = "\x1b[?1006h";
    struct Case {
        const char* name;
        std::string modes;
        std::function<void(PointerRoad&)> act;
        /// Read before the click at the top-left cell that ends every case.
        std::string expected;
    };
    // In the x10 case at the last column, column 223 counted from 0 is 224 in a report, and 224 +
    // 32 = 256 does not fit in one byte, so no report is expected at all.
    const Case cases[] = {
        {"sgr click", buttons + sgr, [](PointerRoad&) {}, ""},
        {"x10 click", buttons, [](PointerRoad&) {}, ""},
        {"control press", buttons + sgr,
         [](PointerRoad& t) {
             // Row 2, column 3 counted from 0 is reported as 4;3, column first. Control adds 16 to
             // button 0, which gives 16.
             t.moveTo(2, 3);
             t.xtest->press(evdev::controlLeft);
             t.xtest->click(1);
             t.xtest->release(evdev::controlLeft);
         },
         "\x1b[<16;4;3M\x1b[<16;4;3m"},
        {"shift right drag at row 4, column 9 under 1002", drags + sgr,
         [](PointerRoad& t) {
             // The right button is 2 and Shift adds 4, so the press is 6; motion adds 32, so the
             // drag is 38. The release repeats 6 and differs by its final m. Column 8 is reported
             // as 9, and after the move column 9 as 10.
             t.moveTo(4, 8);
             t.xtest->press(evdev::shiftLeft);
             t.xtest->pressButton(3);
             t.moveTo(4, 9);
             t.xtest->releaseButton(3);
             t.xtest->release(evdev::shiftLeft);
         },
         "\x1b[<6;9;5M\x1b[<38;10;5M\x1b[<6;10;5m"},
        // One report a notch, whatever the desktop's lines a notch (three here): a program
        // that reads the mouse scrolls by its own step, as in other terminals.
        {"a wheel notch up: one report, never a release", buttons + sgr,
         [](PointerRoad& t) { t.click(0, 0, 4); }, "\x1b[<64;1;1M"},
        {"a coarse event of 25 notches gives 10 reports", buttons + sgr,
         [](PointerRoad& t) {
             // XTEST sends whole notches; this event carries 25 at once.
             const QPointF at = RecordingPane::cellCentre(0, 0);
             // Qt counts 120 units a notch, and a negative angle turns the wheel down, which is
             // button 65 in a report.
             const int angle = -25 * 120;
             QWheelEvent wheel(at, t.pane->mapToGlobal(at), QPoint(), QPoint(0, angle),
                               Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QCoreApplication::sendEvent(t.pane.get(), &wheel);
         },
         [] {
             std::string ten;
             for (int i = 0; i < 10; ++i) ten += "\x1b[<65;1;1M";
             return ten;
         }()},
        {"nothing at column 223 of 224 in x10", buttons, [](PointerRoad& t) { t.click(1, 223); },
         ""},
        {"alt press selects instead", buttons + sgr,
         [](PointerRoad& t) {
             t.moveTo(0, 0);
             t.xtest->press(evdev::altLeft);
             // Alt is already down when the button is pressed, so the drag selects although the
             // program asked for mouse reports. Cells 0 to 4 of the first row hold the marker
             // text, as the mode switches print nothing.
             t.xtest->pressButton(1);
             t.moveTo(0, 4);
             t.xtest->releaseButton(1);
             t.xtest->release(evdev::altLeft);
             EXPECT_TRUE(t.anySelected());
             EXPECT_EQ(t.pane->pointer().selectedText(), "ready");
         },
         ""},
        {"a press refused under an agent's lease sends no drag or release", drags + sgr,
         [](PointerRoad& t) {
             (void)t.pane->session().call("control_acquire", {{"actor", "codex"}});
             t.moveTo(3, 3);
             t.xtest->pressButton(1);
             // The condition is never true, so this simply runs the event loop for 200 ms. The
             // press is then handled while the agent still holds the pane; without the pause it
             // could arrive after the reclaim and be reported.
             runUntil([] { return false; }, std::chrono::milliseconds(200));
             (void)t.pane->session().call("control_reclaim");
             // By now the user has control again, so reports would be possible. They must stay
             // away because the program never saw the press they belong to.
             t.moveTo(3, 4);
             t.xtest->releaseButton(1);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pane for each case, so the input read at the end holds nothing from the case
        // before.
        open(c.modes);
        c.act(*this);
        // This click's report comes after whatever the case sent. In a case that expects nothing,
        // a stray report would therefore stand in front of it and break the comparison.
        click(0, 0);
        const bool sgrMode = c.modes.find(sgr) != std::string::npos;
        const std::string expected = c.expected + (sgrMode ? sgrClick : x10Click);
        EXPECT_EQ(read(expected), expected);
    }
}

TEST_F(PointerRoad, WheelSendsArrowsOnTheAlternateScreenAndScrollsThePrimary) {
    // Mode 1049 switches to the alternate screen and mode 1 to application cursor keys, so an
    // arrow down is ESC O B and not ESC [ B.
    open("\x1b[?1049h\x1b[?1h");
    click(2, 2, 5);
    std::string down;
    // One notch sends one arrow for each line of the desktop's wheel setting: at three lines,
    // three arrows.
    for (int i = 0; i < QApplication::wheelScrollLines(); ++i) down += "\x1bOB";
    EXPECT_EQ(read(down), down);

    // Resetting mode 1007 turns off the arrows for the wheel on the alternate screen.
    open("\x1b[?1049h\x1b[?1007l");
    click(2, 2, 5);
    xtest->tap(evdev::z);
    pane->session().input("Z", false);
    // An arrow sent by the wheel and read ahead of the Z would show here.
    EXPECT_EQ(read("Z"), "Z");

    // 300 rows are more than the screen holds, so there is scrollback for the wheel to move
    // through. No mode is set, so this is the primary screen.
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += std::to_string(i) + "\r\n";
    open(lines);
    click(2, 2, 4);
    // The offset counts the rows scrolled back from the bottom, so a notch up raises it and the
    // notch down below returns it to 0.
    EXPECT_TRUE(pane->waitFor(
        [](const Snapshot& s) { return s.offset == QApplication::wheelScrollLines(); }));
    click(2, 2, 5);
    EXPECT_TRUE(pane->waitFor([](const Snapshot& s) { return s.offset == 0; }));
    // On the primary screen the wheel moves the view and the program reads nothing.
    EXPECT_EQ(pane->inputNow(), "");
}

TEST_F(PointerRoad, ClicksSelectWordsRowsAndDraggedRanges) {
    open("hello world foo\r\n");
    TerminalPointerInput& pointer = pane->pointer();
    // Column 7 is the o of "world", which starts at column 6. The second click at the same place
    // selects the word and the third the row.
    moveTo(0, 7);
    xtest->click(1);
    xtest->click(1);
    EXPECT_TRUE(runUntil([&] { return pointer.selectedText() == "world"; }))
        << pointer.selectedText();
    xtest->click(1);
    EXPECT_TRUE(runUntil([&] { return pointer.selectedText() == "hello world foo"; }))
        << pointer.selectedText();
    // Past the double-click time a press starts afresh.
    runUntil(
        [] { return false; },
        std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200));
    // The range includes the cells at both ends: columns 2 to 8 of "hello world foo" are "llo
    // wor".
    moveTo(0, 2);
    xtest->pressButton(1);
    moveTo(0, 8);
    xtest->releaseButton(1);
    EXPECT_TRUE(runUntil([&] { return pointer.selectedText() == "llo wor"; }))
        << pointer.selectedText();
    EXPECT_EQ(pane->inputNow(), "");
}

TEST_F(PointerRoad, ControlClickHandsTheLinkToTheDesktopAsOneArgument) {
    ombrix::testing::ScratchDirectory bin;
    const std::filesystem::path record = bin.path() / "opened";
    {
        // The block ends the stream's life, so the script is written out and closed before it can
        // be run.
        std::ofstream script(bin.path() / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << "'\n";
    }
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The scratch folder comes first in the search path, so this script is found ahead of an
    // installed `xdg-open`.
    const ombrix::testing::ScopedEnvironment searched(
        "PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    const ombrix::testing::ScopedEnvironment noBrowser("BROWSER", std::nullopt);

    // Characters a shell would act on stay in the one argument.
    const std::string url = "https://example.test/a;$(id)&b=1";
    // OSC 8 attaches the URL to the words "the link". Mouse reporting is on as well, so the test
    // also shows that Control and a click on a link open it instead of sending a report.
    open("\x1b[?1000h\x1b[?1006h\x1b]8;;" + url + "\x1b\\the link\x1b]8;;\x1b\\ ",
         {.cols = 224, .recordLinks = false});
    moveTo(0, 2);
    xtest->press(evdev::controlLeft);
    xtest->click(1);
    xtest->release(evdev::controlLeft);
    std::string opened;
    EXPECT_TRUE(runUntil([&] {
        std::ifstream in(record);
        opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The shell creates the file before `printf` writes to it, so a missing or empty file
        // means waiting on; the closing line break marks that output has arrived.
        return opened.ends_with('\n');
    }));
    EXPECT_EQ(opened, "1\n" + url + "\n");
    // The click on the link is not reported to the program.
    click(0, 0);
    EXPECT_EQ(read(sgrClick), sgrClick);
}

}  // namespace
}  // namespace ombrix::app::testing
