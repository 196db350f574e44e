// The pointer on a pane over a real engine session: mouse reports byte for byte as the program
// reads them, the selection the engine answers, links, and the wheel.
#include "app/view/widgets/TerminalPointerInput.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include "app/view/widgets/tests/pointer_test_support.h"

namespace ombrix::app {
namespace {

using testing::RecordingPane;

// Printed after a case's own output, so seeing it on screen means the engine has processed
// everything before it.
constexpr const char* ready = "ready";
// DEC private modes. 1006 selects the SGR encoding, while 1000 reports presses and releases, 1002
// adds motion with a button down, and 1003 adds motion with none. Without 1006 reports use the
// older byte encoding.
const std::string sgr = "\x1b[?1006h";
const std::string buttons = "\x1b[?1000h";
const std::string drags = "\x1b[?1002h";
const std::string motion = "\x1b[?1003h";

/// One synthetic pointer event.
struct Step {
    enum Kind { press, move, release, wheel } kind;
    // Rows and columns count from 0 here, while mouse reports count from 1, so row 4, column 8 is
    // reported as 9;5.
    std::int64_t row = 0;
    std::int64_t col = 0;
    // For a move this is the button held during the drag; Qt::NoButton makes it plain hovering.
    Qt::MouseButton button = Qt::LeftButton;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    /// Wheel: eighths of a degree (120 a notch), positive up.
    int angle = 0;
    /// Milliseconds, for click counts.
    quint64 time = 0;
};

// Events go through sendEvent, which delivers them before it returns, so a test can look at the
// pane's selection or scroll offset right after a step.
void send(RecordingPane& pane, const Step& step) {
    const QPointF at = RecordingPane::cellCentre(step.row, step.col);
    if (step.kind == Step::wheel) {
        // The pixel delta stays null, so only the angle can drive the scroll; the
        // precise-scrolling test builds its own event.
        QWheelEvent event(at, at, QPoint(), QPoint(0, step.angle), Qt::NoButton, step.modifiers,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&pane, &event);
        return;
    }
    const QEvent::Type type = step.kind == Step::press     ? QEvent::MouseButtonPress
                              : step.kind == Step::release ? QEvent::MouseButtonRelease
                                                           : QEvent::MouseMove;
    // Qt names no single button as the cause of a move; the button that is down appears only in
    // the held set below.
    const Qt::MouseButton button = step.kind == Step::move ? Qt::NoButton : step.button;
    // Qt leaves the released button out of the held set, so a release carries an empty one here.
    const Qt::MouseButtons held =
        step.kind == Step::release ? Qt::MouseButtons() : Qt::MouseButtons(step.button);
    QMouseEvent event(type, at, at, button, held, step.modifiers);
    event.setTimestamp(step.time);
    QCoreApplication::sendEvent(&pane, &event);
}

/// A pane whose program set `modes` and shows the ready mark.
std::unique_ptr<RecordingPane> paneWith(const std::string& output) {
    // The modes come before the mark in the output, so waiting for the mark keeps events from
    // reaching a pane whose mouse modes are not yet set.
    auto pane = std::make_unique<RecordingPane>(output + ready);
    EXPECT_TRUE(
        pane->waitFor([](const Snapshot& s) { return s.text().find(ready) != std::string::npos; }));
    return pane;
}

TEST(TerminalPointerInput, ReportsEventsByteForByte) {
    using S = Step;
    const Step click{S::press}, unclick{S::release};
    // A left click at the top-left cell ends every case, so a case that sends nothing shows it
    // by the click's report being all there is.
    struct Case {
        const char* name;
        std::string modes;
        std::vector<Step> steps;
        std::string expected;
    };
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier, control = Qt::ControlModifier,
                                alt = Qt::AltModifier;
    // Three bytes follow this prefix, button, column and row, each with 32 added. The top-left
    // cell is thus 0x21 0x21, and a release is button 3, or 0x23, whichever button went up.
    const std::string x10 = "\x1b[M";
    // An SGR button code is a sum: left 0, middle 1, right 2, shift 4, control 16, and 32 for
    // motion. A right drag with shift is 2 + 4 + 32 = 38, and hovering is 3 + 32 = 35. Wheel up is
    // 64 and wheel down 65. A final M marks a press or motion and m a release. In the older
    // encoding column 222 becomes 222 + 1 + 32 = 255, the largest byte, so column 223 cannot be
    // sent.
    const Case cases[] = {
        {"sgr click", buttons + sgr, {}, ""},
        {"control press keeps the control bit",
         buttons + sgr,
         {{S::press, 2, 3, Qt::LeftButton, control}, {S::release, 2, 3, Qt::LeftButton, control}},
         "\x1b[<16;4;3M\x1b[<16;4;3m"},
        {"shift right drag under 1002",
         drags + sgr,
         {{S::press, 4, 8, Qt::RightButton, shift},
          {S::move, 4, 9, Qt::RightButton, shift},
          {S::release, 4, 9, Qt::RightButton, shift}},
         "\x1b[<6;9;5M\x1b[<38;10;5M\x1b[<6;10;5m"},
        {"middle drag",
         drags + sgr,
         {{S::press, 0, 1, Qt::MiddleButton},
          {S::move, 0, 2, Qt::MiddleButton},
          {S::release, 0, 2, Qt::MiddleButton}},
         "\x1b[<1;2;1M\x1b[<33;3;1M\x1b[<1;3;1m"},
        {"no drags under 1000",
         buttons + sgr,
         {{S::press, 1, 1}, {S::move, 1, 5}, {S::release, 1, 5}},
         "\x1b[<0;2;2M\x1b[<0;6;2m"},
        {"motion under 1003", motion + sgr, {{S::move, 1, 2, Qt::NoButton}}, "\x1b[<35;3;2M"},
        {"a wheel notch up is one report, with no release",
         buttons + sgr,
         {{S::wheel, 0, 0, Qt::NoButton, {}, 120}},
         "\x1b[<64;1;1M"},
        {"25 notches give 10 reports",
         buttons + sgr,
         {{S::wheel, 0, 0, Qt::NoButton, {}, -25 * 120}},
         [] {
             // One wheel event yields at most 10 reports, however many notches it carries.
             std::string ten;
             for (int i = 0; i < 10; ++i) ten += "\x1b[<65;1;1M";
             return ten;
         }()},
        {"x10 click", buttons, {}, ""},
        {"x10 nothing at column 223",
         buttons,
         {{S::press, 0, 223}, {S::move, 0, 223}, {S::release, 0, 223}},
         ""},
        {"x10 column 222",
         buttons,
         {{S::press, 0, 222}, {S::release, 0, 222}},
         x10 + "\x20\xff\x21" + x10 + "\x23\xff\x21"},
        {"alt press selects instead",
         buttons + sgr,
         {{S::press, 0, 0, Qt::LeftButton, alt},
          {S::move, 0, 4, Qt::LeftButton, alt},
          {S::release, 0, 4, Qt::LeftButton, alt},
          {S::wheel, 0, 0, Qt::NoButton, alt, 120}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new pane, so no held button, mode or unread input carries over from the
        // case before.
        auto pane = paneWith(c.modes);
        for (const Step& step : c.steps) send(*pane, step);
        send(*pane, click);
        send(*pane, unclick);
        const bool sgrMode = c.modes.find(sgr) != std::string::npos;
        const std::string marker =
            sgrMode ? "\x1b[<0;1;1M\x1b[<0;1;1m" : x10 + "\x20\x21\x21" + x10 + "\x23\x21\x21";
        const std::string expected = c.expected + marker;
        // An unwanted report would come ahead of the closing click and shift the bytes read, so
        // this also catches cases that should stay silent.
        EXPECT_EQ(pane->input(expected.size()), expected);
        EXPECT_TRUE(pane->shown.empty());
    }
}

// A press the engine refused while an agent held the pane stays silent after the lease ends:
// its drag and release must not reach the program as if the press had gone out.
TEST(TerminalPointerInput, PressRefusedUnderAnAgentsLeaseSendsNoDragOrRelease) {
    // Mode 1002 is needed here: under 1000 the move would be silent anyway and would prove nothing
    // about the refused press.
    auto pane = paneWith(drags + sgr);
    const Data lease = pane->session().call("control_acquire", {{"actor", "codex"}});
    send(*pane, {Step::press, 3, 3});
    (void)pane->session().call("control_reclaim");
    send(*pane, {Step::move, 3, 4});
    send(*pane, {Step::release, 3, 4});
    // A fresh press after the lease must be reported again, and its bytes being first shows that
    // the earlier move and release sent none.
    send(*pane, {Step::press, 0, 0});
    send(*pane, {Step::release, 0, 0});
    const std::string expected = "\x1b[<0;1;1M\x1b[<0;1;1m";
    EXPECT_EQ(pane->input(expected.size()), expected);
    (void)lease;
}

// Reporting that ends while a button is down leaves that button's release unsent.
TEST(TerminalPointerInput, ReportingEndedSilencesHeldButtons) {
    auto pane = paneWith(buttons + sgr);
    send(*pane, {Step::press, 0, 5});
    // The mode itself stays on in the engine, so the next press is still reported; only the button
    // already down loses its release.
    pane->pointer().reportingEnded();
    send(*pane, {Step::release, 0, 5});
    send(*pane, {Step::press, 0, 0});
    const std::string expected = "\x1b[<0;6;1M\x1b[<0;1;1M";
    EXPECT_EQ(pane->input(expected.size()), expected);
}

TEST(TerminalPointerInput, SelectsWordsRowsAndDraggedRanges) {
    // No mouse mode is set, so presses drive the selection instead of being reported.
    auto pane = paneWith("hello world foo\r\nsecond line\r\n");
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    TerminalPointerInput& pointer = pane->pointer();

    // A single click only clears; a second within the interval selects the word.
    send(*pane, {Step::press, 0, 7, Qt::LeftButton, {}, 0, 1000});
    send(*pane, {Step::release, 0, 7});
    EXPECT_EQ(pointer.selectedText(), "");
    send(*pane, {Step::press, 0, 7, Qt::LeftButton, {}, 0, 1000 + quint64(interval) / 2});
    EXPECT_EQ(pointer.selectedText(), "world");
    ASSERT_TRUE(pane->snapshot());
    EXPECT_TRUE(std::any_of(pane->snapshot()->cells.begin(), pane->snapshot()->cells.end(),
                            [](const Cell& cell) { return cell.selected; }));
    // Half an interval after the second press, this counts as the third click and widens the
    // selection from the word to the row.
    send(*pane, {Step::press, 0, 7, Qt::LeftButton, {}, 0, 1000 + quint64(interval)});
    EXPECT_EQ(pointer.selectedText(), "hello world foo");

    // Too late for a double click: a new single click clears the selection and its marks.
    send(*pane, {Step::press, 1, 0, Qt::LeftButton, {}, 0, 5000 + quint64(interval) * 3});
    EXPECT_EQ(pointer.selectedText(), "");
    EXPECT_TRUE(std::none_of(pane->snapshot()->cells.begin(), pane->snapshot()->cells.end(),
                             [](const Cell& cell) { return cell.selected; }));
    // Dragging up: the engine orders the ends.
    send(*pane, {Step::move, 0, 4, Qt::LeftButton});
    EXPECT_EQ(pointer.selectedText(), "o world foo\ns");
    send(*pane, {Step::release, 0, 4});
    EXPECT_EQ(pointer.selectedText(), "o world foo\ns");
    EXPECT_TRUE(pane->shown.empty());
}

TEST(TerminalPointerInput, ControlClickOpensALinkAndKeepsTheSelection) {
    // The OSC 8 sequences take no cells: "link" covers columns 0 to 3 and "file" columns 5 to 8,
    // so the clicks at columns 1 and 6 land inside them.
    auto pane =
        paneWith(buttons + sgr + "\x1b]8;;https://example.test/a?b=1\x1b\\link\x1b]8;;\x1b\\ " +
                 "\x1b]8;;file:///etc/passwd\x1b\\file\x1b]8;;\x1b\\ ");
    send(*pane, {Step::press, 0, 1, Qt::LeftButton, Qt::ControlModifier});
    send(*pane, {Step::release, 0, 1, Qt::LeftButton, Qt::ControlModifier});
    EXPECT_EQ(pane->opened, std::vector<std::string>{"https://example.test/a?b=1"});
    // A link the policy does not open is an ordinary control press for the program.
    send(*pane, {Step::press, 0, 6, Qt::LeftButton, Qt::ControlModifier});
    // Control adds 16 to the left button's 0. Had the click on the first link been reported as
    // well, its bytes for column 2 would come first.
    const std::string expected = "\x1b[<16;7;1M";
    EXPECT_EQ(pane->input(expected.size()), expected);
    EXPECT_EQ(pane->opened.size(), 1u);
}

TEST(TerminalPointerInput, WheelSendsArrowsOnTheAlternateScreenAndScrollsThePrimary) {
    {
        // Mode 1049 enters the alternate screen and mode 1 turns on application cursor keys, so
        // each Down is ESC O B. One notch sends three.
        auto pane = paneWith("\x1b[?1049h\x1b[?1h");
        send(*pane, {Step::wheel, 0, 0, Qt::NoButton, {}, -120});
        EXPECT_EQ(pane->input(9), "\x1bOB\x1bOB\x1bOB");
    }
    {
        // Resetting mode 1007 turns off the wheel's translation to arrows. The "Z" written
        // afterwards must then be the first byte the program reads.
        auto pane = paneWith("\x1b[?1049h\x1b[?1007l");
        send(*pane, {Step::wheel, 0, 0, Qt::NoButton, {}, -120});
        pane->session().input("Z", false);
        EXPECT_EQ(pane->input(1), "Z");
    }
    {
        std::string lines;
        // Enough lines to leave scrollback above the view, without which the offset could not
        // move.
        for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\r\n";
        auto pane = paneWith(lines);
        send(*pane, {Step::wheel, 0, 0, Qt::NoButton, {}, 120});
        EXPECT_EQ(pane->snapshot()->offset, 3);
        // Pixel deltas scroll by whole cells (20 pixels here) and keep the rest.
        QWheelEvent precise(QPointF(20, 20), QPointF(20, 20), QPoint(0, 50), QPoint(0, 0),
                            Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
        QCoreApplication::sendEvent(pane.get(), &precise);
        // 50 pixels make two whole rows of 20 with 10 left over, so the offset goes from 3 to 5.
        EXPECT_EQ(pane->snapshot()->offset, 5);
        EXPECT_DOUBLE_EQ(pane->pointer().scrollRemainder(), 10);
        // Alt does not stop the wheel from scrolling here: a notch down takes three rows off, from
        // 5 to 2.
        send(*pane, {Step::wheel, 0, 0, Qt::NoButton, Qt::AltModifier, -120});
        EXPECT_EQ(pane->snapshot()->offset, 2);
        EXPECT_TRUE(pane->shown.empty());
    }
}

TEST(TerminalPointerInput, StoppedViewSwallowsPressesAndSendsNothing) {
    auto pane = paneWith(buttons + sgr);
    pane->stopped = true;
    send(*pane, {Step::press, 0, 3});
    send(*pane, {Step::release, 0, 3});
    send(*pane, {Step::wheel, 0, 0, Qt::NoButton, {}, 120});
    // Cleared before the last press, whose report must be the first bytes to arrive; anything sent
    // while stopped would precede it.
    pane->stopped = false;
    send(*pane, {Step::press, 0, 0});
    const std::string expected = "\x1b[<0;1;1M";
    EXPECT_EQ(pane->input(expected.size()), expected);
}

}  // namespace
}  // namespace ombrix::app
