/*
 * Drives a Screen through width and height changes and compares the rows, cursor, scrollback and
 * line map that result with expected values. Text goes in through print, resize_with_map does the
 * change, and dump or logical_lines reads the text back. In dump's output a trailing backslash
 * marks a row that continues on the next one, and a plus marks the column left over when a wide
 * character did not fit. The fixed cases come first; the last two tests repeat the idea with
 * seeded random text and sizes, without and then with eviction from the scrollback.
 */
#include <random>

#include <gtest/gtest.h>

#include "engine/vt/screen.h"
#include "engine/vt/tests/screen_support.h"

namespace ombrix::screen {
namespace {

using testing::dump;
using testing::logical_lines;
using testing::print;
using Lines = std::vector<std::string>;

// check_invariants returns text, empty when all holds, so a failure prints what was broken. Being
// a macro, it reports the line of the test that used it.
#define EXPECT_INVARIANTS(screen) EXPECT_EQ((screen).check_invariants(), "")

TEST(Reflow, NarrowingSplitsALineAndKeepsTheCursorAfterIt) {
    Screen s(10, 3, 100, false);
    print(s, "abcdefgh");
    ASSERT_EQ(s.cursor, (Cursor{0, 8, false}));
    // The first piece of a split line keeps the row's id, and the continuation must get a
    // different one. The cursor was at offset 8, which at width 5 is row 1, column 3.
    const std::uint64_t id = s.rows[0].id;
    (void)s.resize_with_map(5, 3, true);
    EXPECT_EQ(dump(s), (Lines{"abcde\\", "fgh", ""}));
    EXPECT_EQ(s.cursor, (Cursor{1, 3, false}));
    EXPECT_EQ(s.rows[0].id, id);
    EXPECT_NE(s.rows[1].id, id);
    EXPECT_INVARIANTS(s);
}

TEST(Reflow, WideCharacterNeverSplitsAndWideningRestores) {
    Screen s(10, 3, 100, false);
    print(s, "abcd\u4E2Defg");
    (void)s.resize_with_map(5, 3, true);
    // After "abcd" one column is left and the character needs two, so it moves whole to the next
    // row and column 4 becomes filler.
    EXPECT_EQ(dump(s), (Lines{"abcd+\\", "\u4E2Defg", ""}));
    EXPECT_TRUE(s.rows[1].cells[0].is_wide());
    EXPECT_TRUE(s.rows[1].cells[1].is_spacer());
    EXPECT_INVARIANTS(s);

    (void)s.resize_with_map(10, 3, true);
    // The filler must disappear when the pieces join again. The cursor then follows 4 + 2 + 3 = 9
    // columns of text.
    EXPECT_EQ(dump(s), (Lines{"abcd\u4E2Defg", "", ""}));
    EXPECT_EQ(s.cursor, (Cursor{0, 9, false}));
    EXPECT_INVARIANTS(s);
}

TEST(Reflow, PendingWrapCursor) {
    // Ten characters on ten columns leave the cursor on column 9 with its wrap flag set. With more
    // room (20) the flag turns into a real column, 10. At 5 the text fills its second row exactly,
    // so the cursor rests on column 4 with the flag still set.
    struct Case {
        std::uint64_t cols;
        Cursor cursor;
        Lines rows;
    } cases[] = {
        {20, {0, 10, false}, {"abcdefghij", "", ""}},
        {5, {1, 4, true}, {"abcde\\", "fghij", ""}},
        {10, {0, 9, true}, {"abcdefghij", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cols);
        Screen s(10, 3, 100, false);
        print(s, "abcdefghij");
        ASSERT_EQ(s.cursor, (Cursor{0, 9, true}));
        (void)s.resize_with_map(c.cols, 3, true);
        EXPECT_EQ(s.cursor, c.cursor);
        EXPECT_EQ(dump(s), c.rows);
        EXPECT_INVARIANTS(s);
    }
}

TEST(Reflow, CursorStaysOnItsCharacter) {
    // Cursor on the "x" at column 7 of a wrapped line; narrowing and widening keep it there.
    Screen s(10, 8, 100, false);
    print(s, "0123456789abcdefxyz");
    // "x" is at offset 16 of the line, so at width 10 it sits at row 1, column 6. The cursors are
    // set directly because printing leaves the cursor after the text.
    s.cursor = Cursor{1, 6, false};        // "x"
    s.saved_cursor = Cursor{0, 2, false};  // "2"
    // The widths apply one after another to the same screen, so an error in one step carries into
    // the next. At width 4 the "x" moves to row 4, column 0. Even at width 3 the 19 characters
    // need 7 rows, which fit in 8, so both characters stay on the screen and can be looked up in
    // rows.
    for (std::uint64_t cols : {4u, 7u, 3u, 12u, 40u, 10u}) {
        SCOPED_TRACE(cols);
        (void)s.resize_with_map(cols, 8, true);
        EXPECT_EQ(s.rows[s.cursor.row].cells[s.cursor.col].codepoint, 'x');
        EXPECT_EQ(s.rows[s.saved_cursor.row].cells[s.saved_cursor.col].codepoint, '2');
        EXPECT_INVARIANTS(s);
    }
}

TEST(Reflow, CursorOnWideCharacterLandsOnIt) {
    Screen s(6, 3, 100, false);
    print(s, "ab\u4E2D\u4E2E");
    // At width 3 no two of "ab" and the wide characters share a row, so the last one lands on row
    // 2. The cursor must keep to its second half, column 1, and not snap to the first, which makes
    // col - 1 the wide cell itself.
    s.cursor = Cursor{0, 5, false};  // spacer of U+4E2E
    (void)s.resize_with_map(3, 3, true);
    const Cell& at = s.rows[s.cursor.row].cells[s.cursor.col];
    EXPECT_TRUE(at.is_spacer());
    EXPECT_EQ(s.rows[s.cursor.row].cells[s.cursor.col - 1].codepoint, 0x4E2Eu);
    EXPECT_INVARIANTS(s);
}

// One column cannot hold a two-column character, yet its text must survive both the narrowing and
// the widening. The test compares logical text only, not how the cell is marked.
TEST(Reflow, OneColumnScreenMakesWideCharactersNarrow) {
    Screen s(4, 2, 100, false);
    print(s, "\u4E2Dx");
    (void)s.resize_with_map(1, 2, true);
    EXPECT_EQ(logical_lines(s), (Lines{"\u4E2Dx"}));
    EXPECT_INVARIANTS(s);
    (void)s.resize_with_map(4, 2, true);
    EXPECT_EQ(logical_lines(s), (Lines{"\u4E2Dx"}));
    EXPECT_INVARIANTS(s);
}

TEST(Reflow, CombiningMarksTravelWithTheirCell) {
    Screen s(4, 2, 100, false);
    // The "e" and its two marks take one column, so at width 4 it ends row 0. At width 3 it has to
    // move to the start of the next row and bring both marks along.
    print(s, "abce\u0301\u0302fg");
    (void)s.resize_with_map(3, 2, true);
    EXPECT_EQ(logical_lines(s), (Lines{"abce\u0301\u0302fg"}));
    EXPECT_INVARIANTS(s);
}

TEST(Resize, HeightShrinkDropsBlankRowsBelowTheCursorFirst) {
    Screen s(10, 24, 100, false);
    print(s, "a\nb\nc\nd");
    ASSERT_EQ(s.cursor.row, 3u);
    // Four rows hold text and twenty blank ones lie below the cursor. Losing 14 rows can be met
    // from the blanks alone, so nothing is pushed into the scrollback and the cursor does not
    // move.
    const ResizeResult r = s.resize_with_map(10, 10, true);
    EXPECT_TRUE(s.scrollback.empty());
    EXPECT_EQ(r.scrollback_delta, 0);
    EXPECT_EQ(s.rows.size(), 10u);
    EXPECT_EQ(s.cursor.row, 3u);
    EXPECT_EQ(dump(s)[3], "d");
    EXPECT_FALSE(r.map[23].present);
    EXPECT_EQ(r.map[2], (LineMapEntry{1, 2}));
    EXPECT_INVARIANTS(s);
}

TEST(Resize, HeightGrowthBringsScrollbackBack) {
    Screen s(10, 24, 100, false);
    for (int i = 0; i < 28; ++i) {
        print(s, std::to_string(i) + "\n");
    }
    // 28 lines and the blank row under them make 29 rows, 5 more than the screen holds. Growing to
    // 30 brings those 5 back and needs one more blank row; the cursor moves from row 23 to 28.
    ASSERT_EQ(s.scrollback.size(), 5u);
    // Read before the resize, to show that the appended row takes the next free id and that none
    // was used up by the rows coming back.
    const std::uint64_t next = s.next_id;
    const ResizeResult r = s.resize_with_map(10, 30, true);
    EXPECT_TRUE(s.scrollback.empty());
    EXPECT_EQ(r.old_scrollback_len, 5u);
    EXPECT_EQ(r.scrollback_delta, -5);
    EXPECT_EQ(dump(s)[0], "0");
    EXPECT_EQ(s.rows.back().id, next);  // one appended blank row
    EXPECT_EQ(s.cursor.row, 28u);
    EXPECT_INVARIANTS(s);
}

TEST(Resize, ScrolledBackViewKeepsItsTopLine) {
    Screen s(10, 4, 100, false);
    for (int i = 0; i < 20; ++i) {
        print(s, "line" + std::to_string(i) + "\n");
    }
    s.scroll_display(5);
    // Positions count the scrollback first and then the screen. Here 21 rows on a screen of 4
    // leave 17 in the scrollback, so scrolling back 5 puts position 12, "line12", on top.
    const std::uint64_t top = s.scrollback.size() - s.display_offset;
    const std::string top_text = s.row_at_position(top)->text();
    (void)s.resize_with_map(3, 4, true);
    ASSERT_NE(s.display_offset, 0u);
    // The offset counts back from the bottom, so it has to change when the lines below split into
    // more rows. The top must be the first piece of the old top line, "lin", not its continuation
    // "e12".
    const Row& new_top = *s.row_at_position(s.scrollback.size() - s.display_offset);
    EXPECT_EQ(new_top.text(), top_text.substr(0, 3));
    EXPECT_INVARIANTS(s);

    // A view that is not scrolled back follows the newest output, so its offset stays 0 although
    // narrowing lengthens the scrollback.
    Screen live(10, 4, 100, false);
    for (int i = 0; i < 20; ++i) {
        print(live, "line" + std::to_string(i) + "\n");
    }
    (void)live.resize_with_map(3, 4, true);
    EXPECT_EQ(live.display_offset, 0u);
}

TEST(Resize, AlternateScreenCutsInsteadOfRewrapping) {
    Screen s(10, 2, 0, true);
    print(s, "abcd\u4E2Dxyz");
    s.rows[0].wrapped = false;
    const std::uint64_t id = s.rows[0].id;
    (void)s.resize_with_map(5, 2, false);
    EXPECT_EQ(dump(s), (Lines{"abcd", ""}));  // the wide character split at the edge is gone
    EXPECT_EQ(s.rows[0].id, id);
    EXPECT_INVARIANTS(s);
    (void)s.resize_with_map(8, 2, false);
    // Cutting loses the text for good: widening adds blanks and does not bring back "xyz". Unlike
    // dump, text() keeps the trailing blanks, hence 8 characters.
    EXPECT_EQ(s.rows[0].text(), "abcd    ");
    EXPECT_INVARIANTS(s);
}

TEST(Resize, ClearsSelectionAndScrollRegionAndExtendsTabs) {
    Screen s(10, 5, 100, false);
    print(s, "hello");
    s.select(0, 0, 0, 4);
    s.scroll_top = 1;
    s.scroll_bottom = 3;
    s.tabs[3] = true;
    (void)s.resize_with_map(20, 5, true);
    EXPECT_FALSE(s.selection);
    EXPECT_EQ(s.scroll_top, 0u);
    // The region goes back to the full height, and its bottom is exclusive: 5 on a screen of 5
    // rows. A custom tab stop at 3 is kept, while the new columns get default stops such as 16.
    EXPECT_EQ(s.scroll_bottom, 5u);
    ASSERT_EQ(s.tabs.size(), 20u);
    EXPECT_TRUE(s.tabs[3]);
    EXPECT_TRUE(s.tabs[16]);
    EXPECT_FALSE(s.tabs[17]);
    EXPECT_INVARIANTS(s);
}

TEST(Resize, EvictedRowsAreAbsentInTheMap) {
    Screen s(10, 2, 3, false);
    for (int i = 0; i < 5; ++i) {
        print(s, "abcdefghij" + std::to_string(i) + "\n");
    }
    // Each line needs two rows at width 10; narrowing to 5 needs three per line.
    const std::uint64_t old_lines = s.line_count();
    // The limit of 3 + 2 rows leaves the last two lines and the blank cursor row, so 5 old rows.
    // At width 5 these need 3 + 3 + 1 = 7, and the oldest two go. Both came from old row 0, which
    // is why its entry is absent.
    const ResizeResult r = s.resize_with_map(5, 2, true);
    ASSERT_EQ(r.map.size(), old_lines);
    EXPECT_FALSE(r.map[0].present);
    EXPECT_TRUE(r.map[old_lines - 1].present);
    EXPECT_EQ(s.scrollback.size(), 3u);
    EXPECT_INVARIANTS(s);
    EXPECT_FALSE(s.anchor_position(0, 0));
}

TEST(Resize, MapFollowsRewrappedRows) {
    Screen s(10, 4, 100, false);
    print(s, "0123456789abcde\nxy");
    // Old lines: 0 "0123456789" (wrapped), 1 "abcde", 2 "xy", 3 blank.
    const ResizeResult r = s.resize_with_map(20, 4, true);
    EXPECT_EQ(dump(s), (Lines{"0123456789abcde", "xy", "", ""}));
    EXPECT_EQ(r.map[0], (LineMapEntry{1, 0}));
    EXPECT_EQ(r.map[1], (LineMapEntry{1, 0}));
    EXPECT_EQ(r.map[2], (LineMapEntry{1, 1}));
    EXPECT_INVARIANTS(s);
}

TEST(Resize, AnchorPosition) {
    Screen s(10, 3, 100, false);
    print(s, "a\nb\nc\nd");
    const std::uint64_t id = s.scrollback[0].id;
    EXPECT_EQ(s.anchor_position(id, 4), (std::pair<std::uint64_t, std::uint64_t>{0, 4}));
    // One row has scrolled off, so screen row 2 is at position 1 + 2 = 3. The column comes back as
    // given, and an id that no row has gives an empty result.
    EXPECT_EQ(s.anchor_position(s.rows[2].id, 1), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    EXPECT_FALSE(s.anchor_position(999, 0));
}

/// Writes random text (ASCII, wide, marks, links, line breaks) through random reflows; after
/// every step the screen's invariants hold and, with no eviction, the logical lines survive.
TEST(Reflow, RandomScreensThroughRandomSizesKeepTheirText) {
    std::mt19937 rng(20261219);
    const char* fragments[] = {"a",      "b",      "Z",           " ",      "  ",
                               "\u4E2D", "\uAC00", "e\u0301",     "\u00E9", "\U0001F600",
                               "\n",     "xyz",    "\u0301\u0302"};
    auto link = common::Ref<CellExtras>::make();
    link->link = common::Ref<cell::Link>::make("https://example.com/", 9u);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t cols = 1 + rng() % 30;
        const std::uint64_t rows = 1 + rng() % 8;
        // At most 219 fragments of up to three columns are printed, so even at width 1 the text
        // stays far below 10000 rows and nothing is evicted.
        Screen s(cols, rows, 10000, false);
        const int n = 20 + static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            const bool linked = rng() % 5 == 0;
            print(s, fragments[rng() % std::size(fragments)], linked ? link : nullptr);
        }
        ASSERT_EQ(s.check_invariants(), "");
        // Taken once and compared after all eight resizes, so small losses cannot add up
        // unnoticed.
        const Lines text = logical_lines(s);
        for (int step = 0; step < 8; ++step) {
            const std::uint64_t c = 1 + rng() % 40;
            const std::uint64_t r = 1 + rng() % 10;
            if (rng() % 3 == 0) {
                s.scroll_display(static_cast<std::int32_t>(rng() % 20));
            }
            // The map has one entry per line before the resize, so the count must be read first.
            const std::uint64_t before = s.line_count();
            const ResizeResult result = s.resize_with_map(c, r, true);
            ASSERT_EQ(s.check_invariants(), "") << c << "x" << r;
            ASSERT_EQ(result.map.size(), before);
            for (const LineMapEntry& e : result.map) {
                if (e.present) {
                    ASSERT_LT(e.line, s.line_count());
                }
            }
            ASSERT_EQ(logical_lines(s), text) << c << "x" << r;
            ASSERT_LT(s.cursor.row, r);
        }
    }
}

/// With a small scrollback the oldest text may go, but what stays is the newest text intact.
TEST(Reflow, RandomResizesUnderEvictionKeepANewestSuffix) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Screen s(1 + rng() % 20, 1 + rng() % 5, rng() % 6, false);
        for (int i = 0; i < 60; ++i) {
            print(s, rng() % 4 == 0 ? "\n"
                                    : std::string(1 + rng() % 7, static_cast<char>('a' + i % 26)));
        }
        for (int step = 0; step < 6; ++step) {
            // Taken again for each step, since an earlier resize may already have evicted text.
            const Lines before = logical_lines(s);
            (void)s.resize_with_map(1 + rng() % 30, 1 + rng() % 6, true);
            ASSERT_EQ(s.check_invariants(), "");
            const Lines after = logical_lines(s);
            // Also keeps the indices below in range, because both lists are compared from their
            // ends.
            ASSERT_LE(after.size(), before.size());
            // Every line but the first kept one must be an old line, in order, at the end.
            for (std::size_t k = 1; k < after.size(); ++k) {
                ASSERT_EQ(after[after.size() - k], before[before.size() - k]);
            }
            if (!after.empty()) {
                const std::string& first = after.front();
                const std::string& old = before[before.size() - after.size()];
                // Eviction removes rows, not whole logical lines, so the oldest line left may have
                // lost its start: "aaabbb" at width 3 can shrink to "bbb", which is still a
                // suffix.
                ASSERT_TRUE(old.ends_with(first)) << old << " / " << first;
            }
        }
    }
}

}  // namespace
}  // namespace ombrix::screen
