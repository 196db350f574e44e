// Printing (wrapping, wide characters, marks, insert mode, charsets) and synchronized output.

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

// Looks at whichever screen is active and goes through the row's view, so it sees what a reader of
// the row sees and not leftover storage. The cell is returned by value and stays valid after later
// feeds. Row and column count from 0 and must lie on the screen, while the escape sequences in
// these tests count from 1.
Cell cell_at(const Terminal& t, std::size_t row, std::size_t col) {
    return t.active().rows[row].view()[col];
}

TEST(TerminalPrint, RotatedBottomRowReadsBlankUntilWritten) {
    // On the alternate screen a line feed at the bottom rotates the rows; the new bottom row
    // keeps its old characters in storage, unread.
    auto t = make(10, 3);
    EventSink events;
    // With three rows, two line feeds take the cursor from row 0 to row 2 and the third rotates.
    // The row holding "12345" then becomes the bottom one, which is what makes its stale text a
    // hazard.
    t.feed("\x1b[?1049h12345\r\n\r\n\r\n", 0, events);
    EXPECT_EQ(line(t, 2), "");
    t.feed("ab", 0, events);
    // A result of "ab345" here would mean that the old characters showed through behind the new
    // ones.
    EXPECT_EQ(line(t, 2), "ab");
    t.feed("\r\n", 0, events);
    EXPECT_EQ(testing::lines(t), (V{"", "ab", ""}));
}

TEST(TerminalPrint, AsciiRunSetsWrittenCellsAndCursor) {
    auto t = make(80, 3);
    feed(t, "abc");
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(cell_at(t, 0, c).is_written());
        EXPECT_TRUE(cell_at(t, 0, c).is_narrow());
    }
    EXPECT_FALSE(cell_at(t, 0, 3).is_written());
    EXPECT_EQ(t.primary().cursor.col, 3u);
    // The last print position is the cell of the "c" itself, column 2, while the cursor has
    // already moved on to column 3.
    EXPECT_EQ(t.last_print_pos(), (CellPos{0, 2}));
    EXPECT_EQ(t.last_char(), 0x63u);
}

TEST(TerminalPrint, WrappingAndPadding) {
    auto t = make(80, 3);
    feed(t, std::string(80, 'x'));
    // Filling the last column does not wrap yet. The cursor stays on column 79 with the wrap
    // pending, and only the next printed character moves to row 1 and marks row 0 as wrapped.
    EXPECT_EQ(t.primary().cursor, (screen::Cursor{0, 79, true}));
    feed(t, "y");
    EXPECT_EQ(line(t, 1), "y");
    EXPECT_TRUE(t.primary().rows[0].wrapped);
    EXPECT_FALSE(t.primary().rows[0].padded);

    auto w = make(80, 3);
    // A wide character needs two cells and only column 79 is left. It moves whole to the next row,
    // and the padded flag records that the empty last cell is filler and not text, unlike the full
    // row of x above.
    feed(w, "\x1b[1;80H\xe4\xb8\xad");
    EXPECT_TRUE(w.primary().rows[0].wrapped);
    EXPECT_TRUE(w.primary().rows[0].padded);
    EXPECT_EQ(line(w, 1), "\xe4\xb8\xad");
    EXPECT_TRUE(cell_at(w, 1, 0).is_wide());
    EXPECT_TRUE(cell_at(w, 1, 1).is_spacer());

    auto off = make(80, 3);
    // With autowrap off there is nowhere to put the second half, so the wide character is dropped
    // and the cursor stays. Narrow characters then overwrite each other in the last column, which
    // leaves the "c" of "abc".
    feed(off, "\x1b[?7l\x1b[1;80H\xe4\xb8\xad");
    EXPECT_EQ(lines(off), V(3, ""));
    EXPECT_EQ(off.primary().cursor.col, 79u);
    feed(off, "abc");
    EXPECT_EQ(line(off, 0), std::string(79, ' ') + "c");
}

TEST(TerminalPrint, OverwritingWideCharactersRepairsThem) {
    auto t = make(10, 3);
    // The x lands on the right half of the wide character in columns 0 and 1. A left half cannot
    // stand alone, so column 0 becomes blank.
    feed(t, "\xe4\xb8\xad\x1b[1;2Hx");
    EXPECT_EQ(line(t, 0), " x");
    // The mirror case: "a" is in column 0 and a wide character in columns 1 and 2. The new wide
    // character covers columns 0 and 1, so the orphaned right half in column 2 must go back to
    // unwritten.
    feed(t, "\r\na\xe4\xb8\xad\x1b[2;1H\xe6\x96\x87");
    EXPECT_EQ(line(t, 1), "\xe6\x96\x87");
    EXPECT_TRUE(cell_at(t, 1, 2).is_narrow());
    EXPECT_FALSE(cell_at(t, 1, 2).is_written());
}

TEST(TerminalPrint, CombiningMarks) {
    auto t = make(10, 3);
    // U+0301 has no width: it joins the cell before the cursor and moves neither the cursor nor
    // the last print position.
    feed(t, "e\xcc\x81");
    EXPECT_EQ(cell_at(t, 0, 0).combining(), (std::vector<std::uint32_t>{0x301}));
    EXPECT_EQ(t.primary().cursor.col, 1u);
    EXPECT_EQ(t.last_print_pos(), (CellPos{0, 0}));
    // While a wrap is pending the mark goes to the last cell.
    feed(t, "\x1b[2;1H" + std::string(10, 'z') + "\xcc\x88");
    EXPECT_EQ(cell_at(t, 1, 9).combining_len(), 1u);
    // A mark at the very start attaches to column 0; after a wide cell to its left half.
    feed(t, "\x1b[3;1H\xcc\x81");
    EXPECT_EQ(cell_at(t, 2, 0).combining(), (std::vector<std::uint32_t>{0x301}));
    feed(t, "\x1b[3;3H\xe4\xb8\xad\xcc\x82");
    EXPECT_EQ(cell_at(t, 2, 2).combining(), (std::vector<std::uint32_t>{0x302}));
    EXPECT_EQ(cell_at(t, 2, 3).combining_len(), 0u);
    // Sixteen marks per cell, the rest dropped.
    auto m = make(10, 1);
    std::string marks = "a";
    for (int i = 0; i < 18; ++i) marks += "\xcc\x81";
    feed(m, marks);
    EXPECT_EQ(cell_at(m, 0, 0).combining_len(), 16u);
    // Joiners and regional indicators: one cell per code point of positive width.
    auto j = make(10, 1);
    // The first emoji takes columns 0 and 1, the joiner U+200D is stored on it like a mark, and
    // the second emoji starts at column 2. The sequence is not merged into one glyph cell.
    feed(j, "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9");
    EXPECT_EQ(cell_at(j, 0, 0).codepoint, 0x1F468u);
    EXPECT_EQ(cell_at(j, 0, 0).combining(), (std::vector<std::uint32_t>{0x200D}));
    EXPECT_EQ(cell_at(j, 0, 2).codepoint, 0x1F469u);
}

TEST(TerminalPrint, MarkOnASharedRecordCopiesIt) {
    auto t = make(10, 1);
    // The literal is split after \x07 because a C++ hex escape takes in all hex digits that
    // follow, and "a" is one.
    feed(t,
         "\x1b]8;;http://a\x07"
         "ab\xcc\x81");
    // Both cells were printed under one link and could share its record. The mark must give "b" a
    // record of its own, or it would appear on "a" too, and the copy has to keep the link.
    EXPECT_NE(cell_at(t, 0, 0).extras.get(), cell_at(t, 0, 1).extras.get());
    EXPECT_EQ(cell_at(t, 0, 0).combining_len(), 0u);
    EXPECT_EQ(cell_at(t, 0, 1).combining_len(), 1u);
    EXPECT_EQ(cell_at(t, 0, 1).link()->uri, "http://a");
}

TEST(TerminalPrint, EqualMarksShareOneRecordUntilOneOfThemChanges) {
    auto t = make(10, 2, 10);
    feed(t,
         "e\xcc\x81"
         "x\xcc\x81"
         "a\xcc\x81");
    EXPECT_NE(cell_at(t, 0, 0).extras.get(), nullptr);
    EXPECT_EQ(cell_at(t, 0, 0).extras.get(), cell_at(t, 0, 1).extras.get());
    EXPECT_EQ(cell_at(t, 0, 0).extras.get(), cell_at(t, 0, 2).extras.get());
    // A second mark on the middle cell changes that cell alone.
    feed(t, "\x1b[1;3H\xcc\x88");
    EXPECT_EQ(cell_at(t, 0, 0).combining(), (std::vector<std::uint32_t>{0x301}));
    EXPECT_EQ(cell_at(t, 0, 1).combining(), (std::vector<std::uint32_t>{0x301, 0x308}));
    EXPECT_EQ(cell_at(t, 0, 2).combining(), (std::vector<std::uint32_t>{0x301}));
    EXPECT_EQ(t.primary().check_invariants(), "");
    // In the scrollback the row costs its cells and each of its two records once.
    feed(t, "\r\n\r\n");
    // On two rows the first line feed only moves the cursor down; the second pushes the top row
    // into the scrollback, where it is the sole entry.
    const Row& kept = t.primary().scrollback.front();
    EXPECT_EQ(kept.cells[1].combining_len(), 2u);
    // Each record counts as 64 bytes. Columns 0 and 2 still share one and column 1 has its own, so
    // three marked cells are charged for two records.
    EXPECT_EQ(t.primary().scrollback_bytes, kept.cells.capacity() * sizeof(Cell) + 2 * 64);
}

TEST(TerminalPrint, InsertModeCharsetsAndNarrowScreens) {
    auto t = make(10, 3);
    // In insert mode the X goes in at column 1 and pushes "bc" one column right instead of
    // replacing the "b".
    feed(t, "abc\x1b[1;2H\x1b[4hX");
    EXPECT_EQ(line(t, 0), "aXbc");
    auto one = make(1, 2);
    // On a one-column screen a wide character would not fit on the next row either, so it is
    // stored as a single narrow cell with its code point kept.
    feed(one, "\xe4\xb8\xad");
    EXPECT_TRUE(cell_at(one, 0, 0).is_narrow());
    EXPECT_EQ(cell_at(one, 0, 0).codepoint, 0x4E2Du);
}

TEST(TerminalPrint, CjkThenAsciiRunOnABlankRow) {
    auto t = make(40, 2);
    feed(t, "\xe4\xb8\xad" + std::string(20, 'q'));
    EXPECT_EQ(line(t, 0), "\xe4\xb8\xad" + std::string(20, 'q'));
    EXPECT_EQ(t.primary().cursor.col, 22u);
    // The generation equals the number of cells written, 2 for the wide character and 20 for the
    // run, so printing a run at once must advance it by the run's length.
    EXPECT_EQ(t.primary().rows[0].generation, 22u);
}

TEST(TerminalPrint, StyledCellsCarryThePen) {
    auto t = make(10, 1);
    feed(t, "\x1b[1;38;2;9;8;7;48;5;4mA\x1b[0;38;2;1;2;3mB\x1b[0;4:3;58;5;1m\xe4\xb8\xad");
    EXPECT_EQ(cell_at(t, 0, 0).effective_style(), (Style{Color::rgb(9, 8, 7), Color::indexed(4),
                                                         Color::absent(), cell::attr::Bold, 0}));
    // A pen with nothing but a direct foreground fits in the cell's style word: the top bit marks
    // the form and the low 24 bits hold the colour, here 1, 2, 3. The mask leaves out the seven
    // bits between them.
    EXPECT_EQ(cell_at(t, 0, 1).style & 0x80FFFFFFu, 0x80010203u);
    EXPECT_EQ(cell_at(t, 0, 2).effective_style().underline, 3);
    // Column 3 is the right half of the wide character and must carry the pen as well as the left
    // half.
    EXPECT_EQ(cell_at(t, 0, 3).effective_style().underline_color, Color::indexed(1));
}

// --- Synchronized output ------------------------------------------------------------------

TEST(TerminalSync, UpdateAcrossSlicesIsAppliedAtTheEnd) {
    auto t = make(20, 3);
    feed(t, "\x1b[?2026h", 1000);
    EXPECT_TRUE(t.sync_active());
    // The deadline lies 150 ms after the time passed with the opening feed, 1000 + 150.
    EXPECT_EQ(t.sync_deadline_ms(), 1150u);
    // Both the text and the device query wait in the queue. The reply therefore turns up among the
    // events of the feed that closes the update.
    feed(t, "hello\x1b[c");
    EXPECT_EQ(line(t, 0), "");
    auto ev = feed(t, "\x1b[?2026l");
    EXPECT_EQ(line(t, 0), "hello");
    EXPECT_EQ(replies(ev), V{"\x1b[?62;22c"});
    EXPECT_TRUE(t.sync_queue().items.empty());
    EXPECT_FALSE(t.sync_active());
}

TEST(TerminalSync, UpdateWithinOneSliceIsNotQueued) {
    auto t = make(20, 3);
    // Forwards each parser item to the terminal and checks the sync state straight after it. A
    // check after the whole slice would miss an update that had opened and closed again in
    // between.
    struct Probe : parser::Handler {
        Terminal* t;
        EventSink* sink;
        bool seen_active = false;
        void handle(parser::ParserOutput& item, std::string_view slice) override {
            t->handle(item, 0, *sink, slice);
            seen_active = seen_active || t->sync_active();
        }
    };
    EventSink sink;
    Probe probe;
    probe.t = &t;
    probe.sink = &sink;
    parser::Parser p;
    p.advance("\x1b[?2026hab\x1b[?2026l", probe);
    EXPECT_FALSE(probe.seen_active);
    EXPECT_EQ(line(t, 0), "ab");
}

TEST(TerminalSync, SplitParameterListKeepsOrder) {
    auto t = make(20, 3);
    feed(t, "\x1b[?25l");
    // Parameters take effect from left to right. The cursor mode before 2026 applies at once,
    // while 1049 comes after the update has opened and has to wait for its end.
    auto ev = feed(t, "\x1b[?25;2026;1049h");
    EXPECT_TRUE(t.modes().cursor_visible);
    EXPECT_TRUE(t.sync_active());
    EXPECT_FALSE(t.modes().alternate_active);
    ev = feed(t, "\x1b[?2026l");
    EXPECT_TRUE(t.modes().alternate_active);
    EXPECT_EQ(describe(ev), V{"AltScreen on"});
}

TEST(TerminalSync, QueueItemsAndMerging) {
    auto t = make(20, 3);
    feed(t, "\x1b[?2026h");
    feed(t, "\x1b[31mA\x1b[0mB");
    // Four items: the red SGR, "A", the reset and "B". Colour changes are queued in their place
    // between the runs, so replay gives each character its own pen.
    EXPECT_EQ(t.sync_queue().items.size(), 4u);
    feed(t, "cd");
    EXPECT_EQ(t.sync_queue().items.size(), 4u);  // "B" and "cd" share one run
    feed(t, "\x1b[?2026l");
    EXPECT_EQ(cell_at(t, 0, 0).effective_style().fg, Color::indexed(1));
    EXPECT_EQ(cell_at(t, 0, 1).effective_style().fg, Color::default_fg());
    EXPECT_EQ(line(t, 0), "ABcd");
    // A query toggles nothing.
    EXPECT_EQ(replies(feed(t, "\x1b[?2026$p")), V{"\x1b[?2026;2$y"});
    EXPECT_FALSE(t.sync_active());
    // Closing without an update only resets the cost.
    EXPECT_TRUE(feed(t, "\x1b[?2026l").empty());
}

TEST(TerminalSync, QueriesInsideAnUpdateSeeItsState) {
    auto t = make(20, 3);
    EventSink events;
    t.feed("\x1b[?2026h", 0, events);
    t.feed("\x1b[?2026$p", 0, events);
    EXPECT_TRUE(replies(events).empty());  // queued with the rest of the update
    // Ends the update directly, without the closing sequence.
    t.flush_sync(events);
    // Replayed after the update ended, so it reports the mode reset.
    EXPECT_EQ(replies(events), V{"\x1b[?2026;2$y"});
    EventSink direct;
    t.feed("\x1b[?2026h", 0, direct);
    // Asked through the API and not through the queue, the mode reads as set while the update is
    // open.
    EXPECT_EQ(t.mode(2026, false), std::optional<bool>(true));
}

TEST(TerminalSync, CostLimitFlushesEarly) {
    auto t = make(80, 24);
    feed(t, "\x1b[?2026h");
    std::string text(1000, 'x');
    for (int i = 0; i < 37 && t.sync_active(); ++i) feed(t, text);
    EXPECT_TRUE(t.sync_active());  // 37,000 characters stay under the limit
    feed(t, std::string(449, 'y'));
    EXPECT_TRUE(t.sync_active());
    // 37,449 characters have been queued so far and the next one reaches the limit. The flush also
    // clears the cost, so later text is printed directly and not queued.
    feed(t, "z");
    EXPECT_FALSE(t.sync_active());
    EXPECT_TRUE(t.sync_queue().items.empty());
    EXPECT_EQ(t.sync_queue().cost, 0u);
    feed(t, "w");
    EXPECT_TRUE(t.sync_queue().items.empty());
}

TEST(TerminalSync, RisInsideAnUpdateRunsAtTheFlush) {
    auto t = make(10, 2);
    feed(t,
         "ab\x1b[?2026h\x1b"
         "c");
    // The reset is held back like any other item, so the text printed before the update is still
    // on screen.
    EXPECT_EQ(line(t, 0), "ab");
    auto ev = feed(t, "\x1b[?2026l");
    EXPECT_EQ(describe(ev), (V{"Reset", "Title "}));
    EXPECT_EQ(line(t, 0), "");
}

}  // namespace
}  // namespace ombrix::terminal
