// Mouse reports byte for byte in both encodings, and what a turn of the wheel does.
#include "app/view/MouseEncoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/bridge/Snapshot.h"
#include "app/view/WheelScroll.h"

namespace ombrix::app {
namespace {

using namespace MouseEncoding;

TEST(MouseEncoding, EncodesReportsOrRefusesPositionsTheFormCannotCarry) {
    struct Case {
        const char* name;
        int button;
        // Rows and columns count from 0, while reports count from 1 and put the column first: row
        // 4, column 9 is sent as 10;5.
        std::int64_t row;
        std::int64_t col;
        bool release;
        bool sgr;
        // Added to the button code: a right drag with Shift is 2 + 32 + 4 = 38.
        int modifiers;
        std::optional<std::string> expected;
    };
    // A std::string rather than a literal, so that the three bytes of each report can be appended
    // with a plus.
    const std::string x10 = "\x1b[M";
    // The older form sends each number as one byte, 32 above its value. Column 222 gives 32 + 1 +
    // 222 = 255, the largest byte, so 223 is refused, as is code 224. A release always carries 3
    // in place of the button, with modifiers still added: 3 + 16 + 32 is 0x33. The SGR form keeps
    // the button and marks the release with a small m, and its positions end at row 255 and column
    // 511.
    const Case cases[] = {
        {"sgr press", leftButton, 0, 0, false, true, 0, "\x1b[<0;1;1M"},
        {"sgr release", leftButton, 0, 0, true, true, 0, "\x1b[<0;1;1m"},
        {"sgr control press", leftButton, 0, 0, false, true, controlBit, "\x1b[<16;1;1M"},
        {"sgr shift right drag", rightButton + dragOffset, 4, 9, false, true, shiftBit,
         "\x1b[<38;10;5M"},
        {"sgr wheel up", wheelUpCode, 0, 0, false, true, 0, "\x1b[<64;1;1M"},
        {"sgr column 300", leftButton, 0, 300, false, true, 0, "\x1b[<0;301;1M"},
        {"sgr last cell", leftButton, 255, 511, false, true, 0, "\x1b[<0;512;256M"},
        {"sgr row 256", leftButton, 256, 0, false, true, 0, std::nullopt},
        {"sgr column 512", leftButton, 0, 512, false, true, 0, std::nullopt},
        {"negative row", leftButton, -1, 0, false, true, 0, std::nullopt},
        {"x10 press", leftButton, 0, 0, false, false, 0, x10 + "\x20\x21\x21"},
        {"x10 release carries 3", rightButton, 0, 0, true, false, 0, x10 + "\x23\x21\x21"},
        {"x10 control release", leftButton, 1, 2, true, false, controlBit, x10 + "\x33\x23\x22"},
        {"x10 motion", motionCode, 0, 0, false, false, 0, x10 + "\x43\x21\x21"},
        {"x10 column 222", leftButton, 0, 222, false, false, 0, x10 + "\x20\xff\x21"},
        {"x10 column 223", leftButton, 0, 223, false, false, 0, std::nullopt},
        {"x10 row 223", leftButton, 223, 0, false, false, 0, std::nullopt},
        {"x10 code past a byte", 224, 0, 0, false, false, 0, std::nullopt},
        {"x10 negative code", -1, 0, 0, false, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.button, c.row, c.col, c.release, c.sgr, c.modifiers), c.expected);
    }
}

TEST(WheelScroll, PreciseDeltasCarryTheirRemainder) {
    // The caller owns the remainder and passes it to each call in turn; it is kept in the units of
    // the delta, not in lines.
    double remainder = 0;
    EXPECT_EQ(WheelScroll::scrollLines(6, 16, remainder), 0);
    EXPECT_EQ(WheelScroll::scrollLines(6, 16, remainder), 0);
    // The third 6 makes 18, which is one line of 16 with 2 left over.
    EXPECT_EQ(WheelScroll::scrollLines(6, 16, remainder), 1);
    EXPECT_DOUBLE_EQ(remainder, 2);
    // The 2 left over counts against the turn back: 2 - 40 = -38 is two whole lines of 16, rounded
    // toward zero, and leaves -6.
    EXPECT_EQ(WheelScroll::scrollLines(-40, 16, remainder), -2);
    EXPECT_DOUBLE_EQ(remainder, -6);

    // Bad input leaves the remainder; an overflowing quotient resets it.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(WheelScroll::scrollLines(inf, 16, remainder), 0);
    EXPECT_EQ(WheelScroll::scrollLines(6, 0, remainder), 0);
    EXPECT_EQ(WheelScroll::scrollLines(6, std::nan(""), remainder), 0);
    EXPECT_DOUBLE_EQ(remainder, -6);
    EXPECT_EQ(WheelScroll::scrollLines(1e308, 1e-300, remainder), 0);
    EXPECT_DOUBLE_EQ(remainder, 0);
    EXPECT_EQ(WheelScroll::scrollLines(1e9, 16, remainder), WheelScroll::maxLines);
}

TEST(WheelScroll, CoarseDeltasMoveAtLeastOneLine) {
    // Fractions are cut toward zero, yet a turn too small for a line still moves one in its
    // direction. Zero and NaN have no direction and stay 0, and large turns stop at 1000.
    EXPECT_EQ(WheelScroll::coarseLines(0.2), 1);
    EXPECT_EQ(WheelScroll::coarseLines(-0.2), -1);
    EXPECT_EQ(WheelScroll::coarseLines(25.9), 25);
    EXPECT_EQ(WheelScroll::coarseLines(-5000), -1000);
    EXPECT_EQ(WheelScroll::coarseLines(0), 0);
    EXPECT_EQ(WheelScroll::coarseLines(std::nan("")), 0);
}

TEST(WheelScroll, ReportsArrowsOrScrollsByTheScreenAndAlt) {
    using namespace WheelScroll;
    // The alternate screen is on as well, so these rows also show that mouse reporting wins over
    // arrow keys.
    Snapshot reporting;
    reporting.mouse_mode = true;
    reporting.alternate = true;
    Snapshot alternate;
    alternate.alternate = true;
    alternate.app_cursor = true;
    Snapshot alternateNormalCursor;
    alternateNormalCursor.alternate = true;
    // Alternate scroll is on by default: the screen above never sets it and still gets arrows.
    // This copy differs from its source in that one setting.
    Snapshot alternateScrollOff = alternate;
    alternateScrollOff.alternate_scroll = false;
    const Snapshot primary;

    struct Case {
        const char* name;
        // May be null when there is no snapshot yet; the wheel then scrolls as on the primary
        // screen.
        const Snapshot* snapshot;
        bool alt;
        int lines;
        // Counted apart from the lines, with positive as up in both. Reports use this count,
        // arrows and scrolling use the lines, so one report can go out with 0 lines.
        int reports;
        Action expected;
    };
    // One notch at three lines a notch: three lines, one report.
    const Case cases[] = {
        {"a notch is one report", &reporting, false, 3, 1, Reports{wheelUpCode, 1}},
        {"reports down", &reporting, false, -6, -2, Reports{wheelDownCode, 2}},
        {"at most ten reports", &reporting, false, -75, -25, Reports{wheelDownCode, 10}},
        {"reports without lines", &reporting, false, 0, 1, Reports{wheelUpCode, 1}},
        {"no notch, no reports", &reporting, false, 0, 0, {}},
        {"alt scrolls a reporting screen", &reporting, true, 3, 1, Scroll{3}},
        {"application cursor arrows", &alternate, false, -3, -1, Arrows{"\x1bOB\x1bOB\x1bOB"}},
        {"normal cursor arrows", &alternateNormalCursor, false, 1, 1, Arrows{"\x1b[A"}},
        {"alternate scroll off", &alternateScrollOff, false, -3, -1, {}},
        {"alt scrolls the alternate screen", &alternate, true, -3, -1, Scroll{-3}},
        {"primary scrolls", &primary, false, 25, 8, Scroll{25}},
        {"no snapshot scrolls", nullptr, false, -2, -1, Scroll{-2}},
        {"nothing to scroll", &primary, false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Alt comes first and scrolls whatever the screen, then mouse reporting, then arrows on
        // the alternate screen, then plain scrolling. An empty action means the turn does nothing.
        EXPECT_EQ(action(c.snapshot, c.alt, c.lines, c.reports), c.expected);
    }
}

}  // namespace
}  // namespace ombrix::app
