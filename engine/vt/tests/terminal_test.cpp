/*
 * Drives a terminal with raw output bytes and checks what its owner would see: rows, cursor,
 * modes, events and replies. A test builds a terminal with `make`, pushes input through `feed`,
 * and compares the screen text from `lines` or `line`, the events from `describe` or the answers
 * from `replies`. The terminal keeps its state between `feed` calls, so later steps in a test
 * depend on the earlier ones, while the events returned belong to that one call. Rows and columns
 * read from the terminal count from 0, whereas the escape sequences count from 1. The tables of
 * cases build a new terminal per entry, so no mode or region leaks from one to the next.
 */
#include "engine/vt/terminal.h"

#include <gtest/gtest.h>

#include "engine/vt/tests/terminal_support.h"

namespace ombrix::terminal {
namespace {

using testing::describe;
using testing::feed;
using testing::line;
using testing::lines;
using testing::make;
using testing::replies;
using V = std::vector<std::string>;

// --- Construction, routing and cursor state -------------------------------------------------

TEST(TerminalState, CreateChecksDimensions) {
    // 4096 by 256 is 1048576 cells and is accepted. One row more is refused, and so is a zero in
    // either dimension. 5000 by 1 is refused with far fewer cells, so the width is limited by
    // itself and not just through the cell count.
    EXPECT_TRUE(Terminal::create(4096, 256, 10).has_value());
    for (auto [c, r] : {std::pair{4096, 257}, {0, 24}, {24, 0}, {5000, 1}}) {
        auto t = Terminal::create(c, r, 10);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error(), "terminal dimensions exceed resource limits");
    }
    // An oversized history request is lowered to 100000 rows instead of being refused, unlike a
    // bad width or height. The alternate screen gets no history whatever the request.
    auto t = make(80, 24, 200000);
    EXPECT_EQ(t.primary().scrollback_limit, 100000u);
    EXPECT_EQ(t.alternate().scrollback_limit, 0u);
}

// Cursor positions read straight from a block of the slice, inside and outside a synchronized
// update and several times in a row, must move the cursor as the general parse does, whether
// whole or cut between two slices anywhere.
TEST(TerminalState, CursorPositionsAgreeWithTheGeneralParse) {
    // The bodies cover absent, empty and zero parameters, positions beyond the 60 by 20 screen,
    // leading zeros, five-digit values and more than two parameters.
    const char* const bodies[] = {"",      "5",      ";7",    "5;", "3;9",   "0;0",    "9;999",
                                  "999;1", "65535;", "1;2;3", ";;", "12;40", "007;08", "1234;5"};
    // The closing run of text turns the last cursor position into visible cells. For "12;40" it
    // fills the 21 cells from column 40 to 60 and wraps the other 27 onto the next row.
    const std::string after(48, 'z');
    for (const char* body : bodies) {
        const std::string cup = std::string("\x1b[") + body + "H";
        const std::string in = "ab" + cup + "A" + cup + "\x1b[?2026h" + cup + "B\x1b[2;2H" + cup +
                               "C\x1b[?2026l" + cup + after;
        SCOPED_TRACE(::testing::PrintToString(in));
        auto slow = make(60, 20);
        // Must come before the first byte is fed, so that the whole reference state comes from the
        // general parse.
        slow.use_slow_paths();
        feed(slow, in);
        const std::string expected = testing::state_dump(slow);
        auto whole = make(60, 20);
        feed(whole, in);
        EXPECT_EQ(testing::state_dump(whole), expected);
        // Starting at 1 and stopping before the size keeps both parts non-empty. The cuts fall
        // after the escape byte, between digits and before the final letter, so a half-read
        // sequence has to survive from one `feed` to the next.
        for (std::size_t cut = 1; cut < in.size(); ++cut) {
            auto split = make(60, 20);
            feed(split, std::string_view(in).substr(0, cut));
            feed(split, std::string_view(in).substr(cut));
            ASSERT_EQ(testing::state_dump(split), expected) << "cut " << cut;
        }
    }
}
TEST(TerminalState, LineTextAtTheBottomScrollsIntoHistory) {
    // The first line after construction goes the general way (no style slot yet), the second
    // through the line fast path; both must look the same.
    auto t = make(80, 24, 100);
    feed(t, "\x1b[24;1Htop");
    // Taken before the scroll, since the row that leaves the top must reach the history with the
    // same id and not as a new row.
    const auto top_id = t.primary().rows[0].id;
    auto ev = feed(t, "\r\nhello");
    // Read together, the expectations give the format: rows 0 up to but excluding 24, h for the
    // history length afterwards, c for the distance scrolled (negative when moving down), a for
    // the alternate screen and i for rows that entered the history.
    EXPECT_EQ(describe(ev), V{"Scrolled 0-24 h1 c1 a0 i1"});
    EXPECT_EQ(t.primary().scrollback.back().id, top_id);
    EXPECT_EQ(line(t, 23), "hello");
    EXPECT_EQ(line(t, 22), "top");
    EXPECT_EQ(t.primary().cursor.col, 5u);
    // The five letters fill columns 0 to 4, so the last printed cell is column 4 while the cursor
    // already waits at column 5.
    EXPECT_EQ(t.last_print_pos(), (CellPos{23, 4}));
    ev = feed(t, "\r\nworld");
    EXPECT_EQ(describe(ev), V{"Scrolled 0-24 h2 c1 a0 i1"});
    EXPECT_EQ(line(t, 23), "world");
    EXPECT_EQ(t.primary().rows[23].generation, 5u);

    auto alt = make(80, 24, 100);
    ev = feed(alt, "\x1b[?1049h\x1b[24;1H\r\nhello");
    EXPECT_EQ(describe(ev), (V{"AltScreen on", "Scrolled 0-24 h0 c1 a1 i0"}));
}

TEST(TerminalState, LineTextScrollsScreensWhoseRowsFillTheirStorage) {
    // The line fast path adds the new bottom row before the top one leaves; with the rows'
    // storage exactly full that used to move the rows while the top one was still in use.
    for (std::uint64_t rows : {7u, 8u, 16u}) {
        SCOPED_TRACE(rows);
        auto t = make(20, rows, 100);
        std::string out = "\x1b[" + std::to_string(rows) + ";1H";
        // Text starts on the bottom row and every piece begins with a line break, so each of the
        // 40 lines scrolls the screen once.
        for (int i = 0; i < 40; ++i) out += "\r\nline " + std::to_string(i);
        feed(t, out);
        EXPECT_EQ(line(t, rows - 1), "line 39");
        EXPECT_EQ(line(t, rows - 2), "line 38");
        EXPECT_EQ(t.primary().scrollback.back().text().substr(0, 7),
                  "line " + std::to_string(39 - rows));
    }
}

TEST(TerminalState, SaveAndRestoreCursorKeepPenCharsetsAndModesPerScreen) {
    auto t = make(20, 10);
    // The literal is split before the 7 and the 8 because a C++ hex escape takes every hex digit
    // that follows, so "\x1b7" in one piece would be a different character. Everything between the
    // save and the restore has to be undone.
    feed(t,
         "\x1b[3;4H\x1b"
         "7\x1b[1m\x1b(0\x1b[?6h\x1b[?7l\x1b[8;8H\x1b"
         "8");
    EXPECT_EQ(t.primary().cursor, (screen::Cursor{2, 3, false}));
    EXPECT_EQ(t.pen().attrs, 0);
    EXPECT_FALSE(t.charsets()[0]);
    EXPECT_FALSE(t.modes().origin);
    EXPECT_TRUE(t.modes().autowrap);
    // The alternate screen has its own saved record.
    feed(t,
         "\x1b[?1047h\x1b[1m\x1b"
         "7\x1b[0m\x1b[?1047l\x1b"
         "8");
    // Bold was saved while the alternate screen was active. Restoring on the primary screen must
    // use the primary record, which still has plain attributes.
    EXPECT_EQ(t.pen().attrs, 0);
    feed(t,
         "\x1b[?1047h\x1b"
         "8");
    EXPECT_EQ(t.pen().attrs, 0);  // 1047 resets the alternate record on entry
}

TEST(TerminalState, GoToWithOriginStaysInTheRegion) {
    auto t = make(20, 24);
    // Rows 6 to 10 are rows 5 to 9 counted from 0. With origin mode on, row 21 would be 5 + 20 =
    // 25, which is held at 9, and the report then gives 9 - 5 + 1 = 5.
    feed(t, "\x1b[6;10r\x1b[?6h\x1b[21;4H");
    EXPECT_EQ(t.primary().cursor.row, 9u);
    EXPECT_EQ(t.primary().cursor.col, 3u);
    // The report counts from the region's top, where the cursor was held.
    EXPECT_EQ(replies(feed(t, "\x1b[6n")), V{"\x1b[5;4R"});
}

// --- Controls, ESC sequences, erasing -----------------------------------------------------

TEST(TerminalControls, CursorMovementTable) {
    // Expected positions count from 0, so "\x1b[5H" ends on row 4. After 80 letters the cursor
    // rests on column 79 with a wrap pending, and backspace clears that and moves to 78. A cursor
    // that starts below the scroll region is stopped by the last screen row, 24, and not by the
    // region's bottom.
    struct Case {
        const char* name;
        std::string in;
        std::uint64_t row, col;
        bool pending;
    } cases[] = {
        {"bs at column 0", "\b", 0, 0, false},
        {"bs after last column", std::string(80, 'x') + "\b", 0, 78, false},
        {"ht past last stop", "\x1b[1;76H\t", 0, 79, false},
        {"cbt to column 0", "\x1b[1;4H\x1b[Z", 0, 0, false},
        {"cht twice", "\x1b[2I", 0, 16, false},
        {"cup home", "\x1b[5;5H\x1b[H", 0, 0, false},
        {"cup row only", "\x1b[5H", 4, 0, false},
        {"cup column only", "\x1b[;7H", 0, 6, false},
        {"cuu zero is one", "\x1b[5;1H\x1b[0A", 3, 0, false},
        {"cud stops at region bottom", "\x1b[1;20r\x1b[200B", 19, 0, false},
        {"cud below region", "\x1b[1;20r\x1b[23;1H\x1b[200B", 24, 0, false},
        {"cuf saturates", "\x1b[65535C", 0, 79, false},
        {"cub", "\x1b[1;10H\x1b[3D", 0, 6, false},
        {"cha", "\x1b[40G", 0, 39, false},
        {"cnl", "\x1b[1;10H\x1b[2E", 2, 0, false},
        {"cpl", "\x1b[5;10H\x1b[2F", 2, 0, false},
        {"vpa", "\x1b[1;10H\x1b[7d", 6, 9, false},
        {"lf with newline mode", "\x1b[20h\x1b[1;5H\n", 1, 0, false},
        {"ind ignores newline mode",
         "\x1b[20h\x1b[1;5H\x1b"
         "D",
         1, 4, false},
        {"nel",
         "\x1b[1;5H\x1b"
         "E",
         1, 0, false},
        {"decstbm homes", "\x1b[5;5H\x1b[3r", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(80, 25);
        feed(t, c.in);
        EXPECT_EQ(t.primary().cursor, (screen::Cursor{c.row, c.col, c.pending}));
    }
}

TEST(TerminalControls, ScrollRegionsAndEvents) {
    auto t = make(10, 12);
    // LF at the bottom of a region that does not start at row 0 keeps the scrollback alone.
    auto ev = feed(t, "\x1b[3;10r\x1b[10;1H\n");
    // A line break at the bottom of the region 3 to 10 moves rows 2 to 9 and reports the end as
    // 10, one past the last row.
    EXPECT_EQ(describe(ev), V{"Scrolled 2-10 h0 c1 a0 i0"});
    // Below the region, LF walks to the last row and stops.
    ev = feed(t, "\x1b[12;1H\n");
    EXPECT_TRUE(ev.empty());
    EXPECT_EQ(t.primary().cursor.row, 11u);
    // RI at the top of the region on the alternate screen.
    ev = feed(t, "\x1b[?1049h\x1b[3;10r\x1b[3;1H\x1bM");
    EXPECT_EQ(describe(ev), (V{"AltScreen on", "Scrolled 2-10 h0 c-1 a1 i0"}));
}

TEST(TerminalControls, EraseDisplayModes) {
    auto t = make(10, 8, 100);
    feed(t, "a\r\nb\r\nc\r\nd\r\ne");
    auto ev = feed(t, "\x1b[2J");
    // Clearing first moves the rows in use into the history: five of the eight here, leaving out
    // the blank ones below the text. The second clear finds nothing to move, so it reports the
    // clear without a scroll.
    EXPECT_EQ(describe(ev), (V{"ScreenCleared 8 a0", "Scrolled 0-8 h5 c5 a0 i1"}));
    EXPECT_EQ(lines(t), V(8, ""));
    EXPECT_EQ(t.primary().cursor.row, 4u);  // the cursor does not move
    ev = feed(t, "\x1b[2J");
    EXPECT_EQ(describe(ev), V{"ScreenCleared 8 a0"});
    // The cursor still stands after the erased "e", so the x lands in column 1. This erase drops
    // the history and leaves the visible rows alone.
    feed(t, "x\x1b[3J");
    EXPECT_TRUE(t.primary().scrollback.empty());
    EXPECT_EQ(line(t, 4), " x");

    auto alt = make(10, 4, 100);
    ev = feed(alt, "\x1b[?1049hab\x1b[2J");
    EXPECT_EQ(describe(ev), (V{"AltScreen on", "ScreenCleared 4 a1"}));
    EXPECT_TRUE(alt.primary().scrollback.empty());

    auto part = make(6, 3);
    // Eighteen letters fill the 6 by 3 screen and mark the first two rows as wrapped. Erasing from
    // row 1, column 2 to the end also removes that row's wrapped mark, while the row above keeps
    // its own. The later erase up to the cursor includes the cursor's cell, so three cells go
    // blank.
    feed(part, "aaaaaabbbbbbcccccc\x1b[2;3H\x1b[0J");
    EXPECT_EQ(lines(part), (V{"aaaaaa\\", "bb", ""}));
    feed(part, "\x1b[1;3H\x1b[1J");
    EXPECT_EQ(lines(part), (V{"   aaa\\", "bb", ""}));
}

TEST(TerminalControls, EraseLineAndCharacterEditing) {
    // A wide character must never be left as one half. In "a", wide, "bc" the wide one covers
    // columns 1 and 2, so deleting column 2 also blanks column 1 and gives "a bc". Inserting a
    // cell before a wide character in columns 8 and 9 leaves it one column short, so it
    // disappears.
    struct Case {
        const char* name;
        std::string in;
        std::string row0;
    } cases[] = {
        {"el 1 through the cursor", "0123456789\x1b[1;6H\x1b[1K", "      6789"},
        {"el 0", "0123456789\x1b[1;6H\x1b[K", "01234"},
        {"el 2", "0123456789\x1b[2K", ""},
        {"ech over a wide right half",
         "a\xe4\xb8\xad"
         "bc\x1b[1;3H\x1b[3X",
         "a"},
        {"ich pushes a wide left half out", "12345678\xe4\xb8\xad\x1b[1;1H\x1b[1@", " 12345678"},
        {"dch beyond the end", "0123456789\x1b[1;4H\x1b[99P", "012"},
        {"dch on a right half",
         "a\xe4\xb8\xad"
         "bc\x1b[1;3H\x1b[P",
         "a bc"},
        {"ich", "abc\x1b[1;2H\x1b[2@", "a  bc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(10, 3);
        feed(t, c.in);
        EXPECT_EQ(line(t, 0), c.row0);
    }
    // EL 2 clears the wrapped flag; EL 0 from column 0 leaves a pristine blank row.
    auto t = make(4, 3);
    // Six letters on four columns wrap onto the second row, which sets the flag on row 0 and
    // leaves "ef" on row 1 for the next erase.
    feed(t, "abcdef\x1b[1;1H\x1b[2K");
    EXPECT_FALSE(t.primary().rows[0].wrapped);
    feed(t, "\x1b[2;1H\x1b[K");
    EXPECT_TRUE(t.primary().rows[1].is_pristine());
}

TEST(TerminalControls, CharsetsAndShifts) {
    auto t = make(20, 3);
    feed(t, "\x1b(0lqkb\x1b(Bq");
    EXPECT_EQ(line(t, 0), "\u250C\u2500\u2510bq");
    // The line-drawing set is placed in the second slot, so nothing changes until the shift-out
    // byte selects it; shift-in goes back to the first slot. The single shift tested next reaches
    // a third slot for one character, so just the first q becomes a line.
    feed(t, "\r\n\x1b)0a\x0eq\x0fq");
    EXPECT_EQ(line(t, 1), "a\u2500q");
    feed(t, "\r\n\x1b*0\x1bNqq");
    EXPECT_EQ(line(t, 2), "\u2500q");
}

TEST(TerminalControls, AlignmentResetAndIdentify) {
    auto t = make(4, 2);
    feed(t, "\x1b[2;2H\x1b#8");
    EXPECT_EQ(lines(t), (V{"EEEE", "EEEE"}));
    EXPECT_EQ(t.primary().cursor, (screen::Cursor{1, 1, false}));
    EXPECT_EQ(replies(feed(t, "\x1bZ")), V{"\x1b[?62;22c"});

    auto r = make(10, 3, 10);
    // Puts something in every place the reset must clear: a history row (four lines on three
    // rows), a pen, a title and the active alternate screen.
    feed(r, "a\r\nb\r\nc\r\nd\x1b[1;31m\x1b]2;x\x07\x1b[?1049hq");
    const auto primary_ids = std::vector{r.primary().rows[0].id, r.primary().rows[1].id};
    const auto alt_id = r.alternate().rows[0].id;
    auto ev = feed(r,
                   "\x1b"
                   "c");
    // The title event carries an empty title, so an owner that follows events also drops the old
    // one.
    EXPECT_EQ(describe(ev), (V{"Reset", "Title "}));
    EXPECT_FALSE(r.modes().alternate_active);
    EXPECT_TRUE(r.primary().scrollback.empty());
    EXPECT_EQ(lines(r), V(3, ""));
    // Primary rows keep their ids across the reset, while the alternate screen's first row gets a
    // new one.
    EXPECT_EQ(r.primary().rows[0].id, primary_ids[0]);
    EXPECT_EQ(r.primary().rows[1].id, primary_ids[1]);
    EXPECT_NE(r.alternate().rows[0].id, alt_id);
    EXPECT_EQ(r.pen(), Style{});
    EXPECT_TRUE(r.title().empty());
}

// --- CSI sequences, modes and replies -----------------------------------------------------

TEST(TerminalCsi, Replies) {
    // A query with an unsupported parameter gets no answer, so three da1 requests give two
    // replies. In mode reports 1 means set, 2 reset and 0 unknown. The window sizes follow from
    // cells of 8 by 16 pixels: 24 * 16 = 384 and 80 * 8 = 640. For the kitty flags, 2 combined
    // with 5 gives 7, update modes 4 and 0 change nothing, and 40 is cut to its low five bits, 8.
    struct Case {
        const char* name;
        std::string in;
        V out;
    } cases[] = {
        {"da1", "\x1b[c\x1b[0c\x1b[1c", {"\x1b[?62;22c", "\x1b[?62;22c"}},
        {"da2", "\x1b[>5c", {"\x1b[>1;139;0c"}},
        {"da3", "\x1b[=c", {"\x1bP!|4f4d4252\x1b\\"}},
        {"xtversion", "\x1b[>q", {"\x1bP>|Ombrix\x1b\\"}},
        {"dsr",
         "\x1b[5n\x1b[3;4H\x1b[6n\x1b[?6n\x1b[?5n\x1b[n",
         {"\x1b[0n", "\x1b[3;4R", "\x1b[?3;4R"}},
        {"cpr with origin", "\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[6n", {"\x1b[2;3R"}},
        {"decrqm",
         "\x1b[?1;25;9999$p\x1b[4$p\x1b[?3$p\x1b[?2027$p\x1b[?2026$p",
         {"\x1b[?1;2$y", "\x1b[?25;1$y", "\x1b[?9999;0$y", "\x1b[4;2$y", "\x1b[?3;2$y",
          "\x1b[?2027;0$y", "\x1b[?2026;2$y"}},
        {"decrqm other marker", "\x1b[>1$p", {}},
        {"window reports",
         "\x1b[14t\x1b[16t\x1b[18t",
         {"\x1b[4;384;640t", "\x1b[6;16;8t", "\x1b[8;24;80t"}},
        {"kitty flags",
         "\x1b[>1u\x1b[>3u\x1b[?u\x1b[<u\x1b[?u\x1b[<5u\x1b[?u",
         {"\x1b[?3u", "\x1b[?1u", "\x1b[?0u"}},
        {"kitty set modes",
         "\x1b[=2u\x1b[=5;2u\x1b[?u\x1b[=5;4u\x1b[=5;0u\x1b[?u\x1b[=5u\x1b[?u"
         "\x1b[=40u\x1b[?u\x1b[=1;3u\x1b[?u",
         {"\x1b[?7u", "\x1b[?7u", "\x1b[?5u", "\x1b[?8u", "\x1b[?8u"}},
        {"unknown private", "\x1b[?5n\x1b[>h\x1b[=m\x1b[>4;1m", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(80, 24);
        EXPECT_EQ(replies(feed(t, c.in)), c.out);
    }
}

TEST(TerminalCsi, EveryModeSetsResetsAndReportsItself) {
    // DEC modes, then the ANSI ones (no '?').
    const std::pair<const char*, int> modes[] = {
        {"?", 1},    {"?", 5},    {"?", 6},    {"?", 7},    {"?", 12},   {"?", 25},   {"?", 47},
        {"?", 66},   {"?", 1000}, {"?", 1002}, {"?", 1003}, {"?", 1004}, {"?", 1005}, {"?", 1006},
        {"?", 1007}, {"?", 1036}, {"?", 1047}, {"?", 1049}, {"?", 2004}, {"", 4},     {"", 20},
    };
    for (const auto& [marker, n] : modes) {
        // The marker is empty for ANSI modes, so the same text serves to set, reset and query, and
        // the reply must echo it.
        const std::string number = std::string(marker) + std::to_string(n);
        SCOPED_TRACE(number);
        auto t = make(10, 4);
        const std::string query = "\x1b[" + number + "$p";
        EXPECT_EQ(replies(feed(t, "\x1b[" + number + "h" + query)), V{"\x1b[" + number + ";1$y"});
        EXPECT_EQ(replies(feed(t, "\x1b[" + number + "l" + query)), V{"\x1b[" + number + ";2$y"});
    }
    auto t = make(10, 4);
    // Mouse tracking modes replace one another; saving the cursor is no reportable mode.
    EXPECT_EQ(replies(feed(t, "\x1b[?1000h\x1b[?1002h\x1b[?1000$p\x1b[?1002$p\x1b[?1048$p")),
              (V{"\x1b[?1000;2$y", "\x1b[?1002;1$y", "\x1b[?1048;0$y"}));
    // A soft reset restores only its own modes.
    feed(t, "\x1b[?2004h\x1b[?1h\x1b[?66h\x1b[20h\x1b[!p");
    EXPECT_TRUE(t.modes().bracketed_paste && t.modes().newline);
    EXPECT_FALSE(t.modes().app_cursor || t.modes().app_keypad);
}

TEST(TerminalCsi, KittyStackKeepsTheNewestSixteen) {
    auto t = make(10, 3);
    for (int i = 1; i <= 17; ++i) feed(t, "\x1b[>" + std::to_string(i) + "u");
    EXPECT_EQ(t.primary().keyboard_stack.size(), 16u);
    // A push stores the flags it replaces, so 17 pushes store 0 to 16. The oldest, 0, falls out,
    // which leaves 1 in front while 17 is in effect.
    EXPECT_EQ(t.primary().keyboard_stack.front(), 1u);
    // The stack belongs to the screen.
    feed(t, "\x1b[?1049h");
    EXPECT_EQ(t.keyboard_flags(), 0u);
}

TEST(TerminalCsi, DecModes) {
    auto t = make(10, 5);
    feed(t, "\x1b[?1000h\x1b[?1002h");
    EXPECT_FALSE(t.modes().mouse_click);
    EXPECT_TRUE(t.modes().mouse_drag);
    // Resetting 1000 ends mouse tracking even though 1002 had taken its place.
    feed(t, "\x1b[?1000l");
    EXPECT_FALSE(t.modes().mouse_drag);
    feed(t, "\x1b[?1;5;12;25;66;1004;1005;1006;1007;1036;2004l");
    const Modes& m = t.modes();
    EXPECT_FALSE(m.app_cursor || m.reverse_video || m.cursor_blink || m.cursor_visible ||
                 m.app_keypad || m.focus_reporting || m.mouse_utf8 || m.mouse_sgr ||
                 m.alternate_scroll || m.meta_sends_escape || m.bracketed_paste);
    feed(t, "\x1b[?1;2004h\x1b[>1h");
    EXPECT_TRUE(t.modes().app_cursor && t.modes().bracketed_paste);
    // DECCOLM clears and homes without changing the width.
    feed(t, "ab\x1b[2;4r\x1b[3;3H\x1b[?3h");
    EXPECT_EQ(t.primary().cursor, (screen::Cursor{0, 0, false}));
    EXPECT_EQ(t.primary().scroll_bottom, 5u);
    EXPECT_EQ(line(t, 0), "");
}

TEST(TerminalCsi, AlternateScreenSwitches) {
    auto t = make(10, 3);
    feed(t, "\x1b[2;3H");
    // The second switch is ignored while the alternate screen is active: it gives no event and
    // does not clear the x.
    auto ev = feed(t, "\x1b[?1049hx\x1b[?1049h");
    EXPECT_EQ(describe(ev), V{"AltScreen on"});
    EXPECT_EQ(line(t, 0), "x");  // the cleared alternate screen has its own cursor
    ev = feed(t, "\x1b[H\x1b[?1049l");
    EXPECT_EQ(describe(ev), V{"AltScreen off"});
    EXPECT_EQ(t.primary().cursor, (screen::Cursor{1, 2, false}));
    // 47 keeps what the alternate screen showed last time; 1047 clears it.
    feed(t, "\x1b[?47h");
    EXPECT_EQ(line(t, 0), "x");
    feed(t, "\x1b[?47l\x1b[?1047h");
    EXPECT_EQ(line(t, 0), "");
}

TEST(TerminalCsi, CursorStyleTitleStackAndSoftReset) {
    auto t = make(10, 4);
    feed(t, "\x1b[2 q");
    EXPECT_EQ(t.cursor_style(), 2);
    EXPECT_FALSE(t.modes().cursor_blink);
    feed(t, "\x1b[ q");
    EXPECT_EQ(t.cursor_style(), 0);
    EXPECT_TRUE(t.modes().cursor_blink);
    feed(t, "\x1b[9 q");
    EXPECT_EQ(t.cursor_style(), 6);
    EXPECT_TRUE(t.modes().cursor_blink);

    feed(t, "\x1b]2;one\x07");
    // The title stack holds sixteen entries, so one of the 17 pushes is lost. One pop here and
    // fifteen below empty it, and the pop after those changes nothing and gives no event.
    for (int i = 0; i < 17; ++i) feed(t, "\x1b[22t");
    feed(t, "\x1b]2;two\x07");
    auto ev = feed(t, "\x1b[23t");
    EXPECT_EQ(describe(ev), V{"Title one"});
    for (int i = 0; i < 15; ++i) feed(t, "\x1b[23t");
    EXPECT_TRUE(feed(t, "\x1b[23t").empty());

    // The soft reset must undo the region, the pen, insert mode, the hidden cursor and disabled
    // wrapping, yet keep the text and the cursor's row.
    feed(t, "abc\x1b[2;3r\x1b[?7l\x1b[1m\x1b[4h\x1b[?25l\x1b[3;2H\x1b[!p");
    EXPECT_EQ(line(t, 0), "abc");
    EXPECT_EQ(t.primary().cursor.row, 2u);
    EXPECT_TRUE(t.modes().autowrap && t.modes().cursor_visible);
    EXPECT_FALSE(t.modes().insert);
    EXPECT_EQ(t.primary().scroll_top, 0u);
    EXPECT_EQ(t.primary().scroll_bottom, 4u);
    EXPECT_EQ(t.pen(), Style{});
}

TEST(TerminalCsi, ScrollingAndRepeat) {
    auto t = make(5, 4, 10);
    feed(t, "1\r\n2\r\n3\r\n4");
    auto ev = feed(t, "\x1b[S");
    EXPECT_EQ(describe(ev), V{"Scrolled 0-4 h1 c1 a0 i1"});
    // Scrolling down brings in blank rows and does not take "1" back from the history. The row "4"
    // pushed off the bottom is dropped, so the history length stays 1.
    ev = feed(t, "\x1b[2T");
    EXPECT_EQ(describe(ev), V{"Scrolled 0-4 h1 c-2 a0 i0"});
    EXPECT_EQ(lines(t), (V{"", "", "2", "3"}));
    // Inserting a line scrolls from the cursor's row to the bottom, hence 2-4: "2" moves down one
    // row and "3" is lost.
    ev = feed(t, "\x1b[3;1H\x1b[L");
    EXPECT_EQ(describe(ev), V{"Scrolled 2-4 h1 c-1 a0 i0"});
    EXPECT_EQ(lines(t), (V{"", "", "", "2"}));
    feed(t, "\x1b[4;1H\x1b[M");
    EXPECT_EQ(lines(t), (V{"", "", "", ""}));
    // The repeat prints the last character three more times, filling the five columns exactly. On
    // a fresh terminal nothing has been printed yet, so the same sequence does nothing.
    feed(t, "\x1b[1;1Hab\x1b[3b");
    EXPECT_EQ(line(t, 0), "abbbb");
    auto fresh = make(5, 2);
    feed(fresh, "\x1b[3b");
    EXPECT_EQ(line(fresh, 0), "");
}

}  // namespace
}  // namespace ombrix::terminal
