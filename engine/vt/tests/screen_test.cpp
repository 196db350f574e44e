/*
 * Checks a screen's rows, scrollback, limits and reset, and below them the census, the row and the
 * reuse of spare storage. Most tests fill rows through print, scroll them with scroll_rows, then
 * compare the text, ids and costs. Some store cells directly, and those must also set the
 * generation, blank tail, extras flag and census that print would have kept. Many end with the
 * screen's own invariant check, so a field left out of step fails there even when the text is
 * right.
 */
#include "engine/vt/screen.h"

#include <vector>

#include <gtest/gtest.h>

#include "engine/vt/tests/screen_support.h"

namespace ombrix::screen {
namespace {

using common::Ref;
using testing::dump;
using testing::print;

// check_invariants returns text that is empty when nothing is wrong, so a failure prints what
// broke.
#define EXPECT_INVARIANTS(screen) EXPECT_EQ((screen).check_invariants(), "")

// Ids start at 1, so 24 rows leave 25 as the next. Stops fall on columns 8, 16 and so on, but not
// on column 0.
TEST(Screen, NewNumbersRowsAndSetsTabStops) {
    Screen s(80, 24, 1000, false);
    ASSERT_EQ(s.rows.size(), 24u);
    for (std::uint64_t r = 0; r < 24; ++r) {
        EXPECT_EQ(s.rows[r].id, r + 1);
        EXPECT_EQ(s.rows[r].cells[0].style, 0x10020300u);
    }
    for (std::uint64_t c = 0; c < 80; ++c) {
        EXPECT_EQ(s.tabs[c], c != 0 && c % 8 == 0) << c;
    }
    EXPECT_EQ(s.scroll_bottom, 24u);
    EXPECT_EQ(s.next_id, 25u);
    EXPECT_INVARIANTS(s);

    const Screen alt(80, 24, 0, true);
    EXPECT_EQ(alt.rows[0].id, AlternateFirstId);
}

// Both the product and each side are limited: 4096 by 256 passes and 4096 by 257 fails, while 10
// by 4097 fails although it has far fewer cells.
TEST(Screen, DimensionLimits) {
    EXPECT_TRUE(dimensions_valid(4096, 256));
    EXPECT_FALSE(dimensions_valid(4096, 257));
    EXPECT_FALSE(dimensions_valid(0, 10));
    EXPECT_FALSE(dimensions_valid(10, 4097));
    EXPECT_TRUE(dimensions_valid(1, 1));
    EXPECT_DEATH(Screen(4096, 257, 0, false), "terminal dimensions exceed resource limits");
}

TEST(Screen, ScrollUpMovesTopRowIntoScrollback) {
    Screen s(10, 3, 1000, false);
    print(s, "top");
    const std::uint64_t top_id = s.rows[0].id;
    EXPECT_EQ(s.scroll_rows(0, 3, 1, true, Color::default_bg()), 1);
    ASSERT_EQ(s.scrollback.size(), 1u);
    EXPECT_EQ(s.scrollback[0].id, top_id);
    EXPECT_EQ(s.scrollback[0].text(), "top       ");
    // The three rows took ids 1 to 3, so the row brought in at the bottom is 4.
    EXPECT_EQ(s.rows[2].id, 4u);
    // A view at the bottom stays at the bottom; only a view already scrolled back has its offset
    // raised.
    EXPECT_EQ(s.display_offset, 0u);
    EXPECT_EQ(s.scrollback_bytes, s.scrollback[0].cost);
    EXPECT_INVARIANTS(s);

    // A scrolled-back view keeps showing the same lines.
    s.display_offset = 1;
    s.scroll_rows(0, 3, 1, true, Color::default_bg());
    EXPECT_EQ(s.display_offset, 2u);
    EXPECT_INVARIANTS(s);
}

TEST(Screen, LineLimitEvictsOldestFirst) {
    Screen s(10, 2, 2, false);
    s.display_offset = 0;
    for (int i = 0; i < 3; ++i) {
        // The cell is stored without print, so the generation is moved by hand; otherwise the row
        // would still count as blank from its old tail start.
        s.rows[0].cells[0].codepoint = 'a' + i;
        s.rows[0].cells[0].style |= cell::word::Written;
        s.rows[0].generation = 1;
        s.scroll_rows(0, 2, 1, true, Color::default_bg());
        if (i == 0) {
            // Set after the first scroll, when there is one row to look back on. The second scroll
            // raises the offset to 2, and the third evicts "a", so it is held at 2, the number of
            // rows left.
            s.display_offset = 1;
        }
    }
    ASSERT_EQ(s.scrollback.size(), 2u);
    EXPECT_EQ(s.scrollback[0].cells[0].codepoint, 'b');
    EXPECT_EQ(s.scrollback[1].cells[0].codepoint, 'c');
    EXPECT_EQ(s.display_offset, 2u);
    EXPECT_INVARIANTS(s);
}

// The line limit is far out of reach here, so bytes alone decide: of 1030 rows, the six oldest go.
TEST(Screen, ByteBudgetEvicts) {
    // 4096-column rows cost 64 KiB each, so the 64 MiB budget holds 1024 of them.
    Screen s(4096, 2, 100000, false);
    for (int i = 0; i < 1030; ++i) {
        s.scroll_rows(0, 2, 1, true, Color::default_bg());
    }
    EXPECT_EQ(s.scrollback.size(), 1024u);
    EXPECT_EQ(s.scrollback_bytes, 1024u * 4096u * 16u);
    EXPECT_INVARIANTS(s);
}

TEST(Screen, RememberCountsEachSharedRecordOnce) {
    Screen s(300, 2, 10, false);
    auto record = Ref<CellExtras>::make();
    record->combining.push(0x0301);
    Row& row = s.rows[0];
    for (Cell& c : row.cells) {
        c = Cell{record, 0x50020300, 'a'};
    }
    // These fields describe a row full of records: extras present, no census, so the cost must
    // come from a scan, and a blank tail that starts at the row's end, meaning there is none.
    row.may_have_extras = true;
    row.census.reset();
    row.blank_from = row.len();
    row.generation = 1;
    row.blank_from_generation = 1;
    // Read before the scroll, which takes this row out of the visible rows.
    const std::uint64_t storage = row.cells.capacity() * 16;
    s.scroll_rows(0, 2, 1, true, Color::default_bg());
    ASSERT_EQ(s.scrollback.size(), 1u);
    // 300 cells of 16 bytes are 4800, and the one record adds 64, giving 4864 however many cells
    // share it.
    EXPECT_EQ(s.scrollback[0].cost, storage + 64);
    EXPECT_EQ(storage, 300u * 16u);

    // Many records, each met again further on: every one still counts once.
    std::vector<Ref<CellExtras>> many(40);
    for (auto& r : many) {
        r = Ref<CellExtras>::make();
        r->combining.push(0x0301);
    }
    Row& busy = s.rows[0];
    for (std::size_t i = 0; i < busy.cells.size(); ++i) {
        // Each record comes back 40 cells later, so comparing a cell with its neighbour would not
        // be enough to find the repeats.
        busy.cells[i] = Cell{many[i % many.size()], 0x50020300, 'a'};
    }
    busy.may_have_extras = true;
    busy.census.reset();
    busy.generation = 1;
    busy.blank_from = busy.len();
    busy.blank_from_generation = 1;
    s.scroll_rows(0, 2, 1, true, Color::default_bg());
    ASSERT_EQ(s.scrollback.size(), 2u);
    // 4800 for the cells and 40 times 64 for the records make 7360.
    EXPECT_EQ(s.scrollback[1].cost, storage + 40u * 64u);

    // With a census the cost comes from it, without a scan.
    Row& next = s.rows[0];
    next.cells[0] = Cell{record, 0x50020300, 'b'};
    next.may_have_extras = true;
    // The store is reported to the census as a writer must do it, and the tail set below starts
    // right after the one cell stored.
    ASSERT_TRUE(next.census->note_store(0, 1, record.get()));
    next.generation = 1;
    next.blank_from = 1;
    next.blank_from_generation = 1;
    s.scroll_rows(0, 2, 1, true, Color::default_bg());
    EXPECT_EQ(s.scrollback[2].cost, 300u * 16u + 64u);
    EXPECT_INVARIANTS(s);
}

// The count is cut to the region's height and the result keeps its sign: 20 over rows 5 to 10
// gives 5, and -3 gives -3. An empty region, one past the last row, or a zero count does nothing
// and returns 0.
TEST(Screen, RegionScrollCountsAndDirections) {
    Screen s(10, 20, 100, false);
    struct Case {
        std::uint64_t top, bottom;
        std::int32_t count, expected;
    } cases[] = {{5, 10, 20, 5}, {5, 10, -3, -3}, {5, 5, 1, 0}, {5, 21, 1, 0}, {0, 20, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(s.scroll_rows(c.top, c.bottom, c.count, true, Color::default_bg()), c.expected);
        EXPECT_INVARIANTS(s);
    }
    // Only a region starting at row 0 feeds the scrollback.
    EXPECT_TRUE(s.scrollback.empty());
    // The region need not cover the whole screen: rows 0 to 9 of 20 still give their two top rows
    // to the scrollback.
    s.scroll_rows(0, 10, 2, true, Color::default_bg());
    EXPECT_EQ(s.scrollback.size(), 2u);
    EXPECT_INVARIANTS(s);
}

// The bottom bound is exclusive, so the first scroll moves "c" up and leaves "d" alone. The second
// moves all four rows down, and "d" falls off the end.
TEST(Screen, RegionScrollMovesContent) {
    Screen s(4, 4, 0, false);
    print(s, "a\nb\nc\nd");
    s.scroll_rows(1, 3, 1, false, Color::default_bg());
    EXPECT_EQ(dump(s), (std::vector<std::string>{"a", "c", "", "d"}));
    s.scroll_rows(0, 4, -1, false, Color::default_bg());
    EXPECT_EQ(dump(s), (std::vector<std::string>{"", "a", "c", ""}));
    EXPECT_INVARIANTS(s);
}

// A scrolled-out row is reused at the bottom with a new id, and its blankness is recorded in the
// tail instead of written to the cells. Raw cells may therefore hold old text, so contents must be
// read through text() or view().
TEST(Screen, RotationLeavesTheNewRowUnstored) {
    Screen s(10, 3, 0, false);
    print(s, "hello");
    const std::uint64_t before = s.next_id;
    s.scroll_rows(0, 3, 1, false, Color::default_bg());
    const Row& bottom = s.rows.back();
    EXPECT_EQ(bottom.id, before);
    EXPECT_EQ(bottom.generation, 0u);
    EXPECT_EQ(bottom.text(), "          ");
    EXPECT_EQ(bottom.cells[0].codepoint, U'h');  // read as a blank, never rewritten
    EXPECT_INVARIANTS(s);
}

// The one row scrolls onto itself and becomes all tail, with "abcdefgh" still in its cells.
// Storing columns 2 to 4 moves the tail start to 5, so columns 0 and 1 must become real blanks or
// the old "ab" would show again.
TEST(Screen, AWritePastTheTailStartStoresTheGap) {
    Screen s(10, 1, 0, false);
    print(s, "abcdefgh");
    s.scroll_rows(0, 1, 1, false, Color::default_bg());
    Row& row = s.rows[0];
    for (std::size_t c = 2; c < 5; ++c) {
        row.cells[c] = Cell{nullptr, cell::word::DefaultBlank | cell::word::Written,
                            static_cast<std::uint32_t>('a' + c)};
    }
    row.note_write(2, 5, 3, nullptr);
    EXPECT_EQ(row.text(), "  cde     ");
    EXPECT_EQ(row.cells[0].codepoint, 32u);   // the gap is stored
    EXPECT_EQ(row.cells[5].codepoint, U'f');  // the tail is not
    EXPECT_INVARIANTS(s);
}

TEST(Screen, RotationWithRecordsRefillsAtOnce) {
    Screen s(10, 2, 0, false);
    auto link = Ref<CellExtras>::make();
    link->link = Ref<cell::Link>::make("https://example.com/", 1u);
    print(s, "ab", link);
    s.scroll_rows(0, 2, 1, false, Color::default_bg());
    EXPECT_EQ(s.rows.back().text(), "          ");
    EXPECT_EQ(s.pool.size(), 0u);  // the record was shared with `link`, so it is released
    EXPECT_INVARIANTS(s);
}

// Scrolling by two exposes two reused rows, and both must read as blank, not just the last.
TEST(Screen, ConsecutiveRotationsLeaveNoStaleRow) {
    Screen s(5, 3, 0, false);
    print(s, "aaa\nbbb\nccc");
    s.scroll_rows(0, 3, 2, false, Color::default_bg());
    EXPECT_EQ(dump(s), (std::vector<std::string>{"ccc", "", ""}));
    EXPECT_INVARIANTS(s);
}

TEST(Screen, ReblankedRowsGiveUnsharedRecordsToThePool) {
    Screen s(10, 3, 0, false);
    testing::print(s, "e\u0301a\u0302");
    ASSERT_EQ(s.rows[0].cells[0].combining_len(), 1u);
    // A plain pointer, so it does not count as an owner; a second Ref here would make the record
    // shared and keep it out of the pool.
    const CellExtras* first = s.rows[0].cells[0].extras.get();
    // The region covers rows 0 and 1, so the reused row comes back as row 1. Its two marks had a
    // record each, which is why the pool holds two.
    s.scroll_rows(0, 2, 1, false, Color::default_bg());
    EXPECT_EQ(s.pool.size(), 2u);
    EXPECT_EQ(s.pool.records()[0].get(), first);  // visited left to right
    EXPECT_EQ(s.rows[1].text(), "          ");
    EXPECT_INVARIANTS(s);
}

// A census accepts stores from left to right, each starting at or past its bound, and lists up to
// four different records. A false result tells the writer to drop the census.
TEST(Census, WritersRule) {
    auto a = Ref<CellExtras>::make();
    auto b = Ref<CellExtras>::make();
    b->link = Ref<cell::Link>::make("https://x/", 1u);
    Census c;
    EXPECT_TRUE(c.note_store(0, 3, nullptr));
    EXPECT_EQ(c.bound, 3u);
    EXPECT_TRUE(c.note_store(3, 5, a.get()));
    EXPECT_TRUE(c.note_store(5, 6, a.get()));  // listed once
    EXPECT_TRUE(c.note_store(6, 7, b.get()));
    EXPECT_EQ(c.count, 2);
    // Two records of 64 bytes, plus the link's 10 characters and 24 bytes for the link itself,
    // make 162.
    EXPECT_EQ(c.bytes, 64u + 64u + 10u + 24u);
    // The bound is 7 by now, so a store starting at column 2 is refused. The stores that follow
    // still start from 7.
    EXPECT_FALSE(c.note_store(2, 8, nullptr));  // starts below the bound
    std::vector<Ref<CellExtras>> more(3);
    for (auto& r : more) {
        r = Ref<CellExtras>::make();
    }
    EXPECT_TRUE(c.note_store(7, 8, more[0].get()));
    EXPECT_TRUE(c.note_store(8, 9, more[1].get()));
    EXPECT_FALSE(c.note_store(9, 10, more[2].get()));  // a fifth record
}

// The rows had ids 1 to 3 and now get 4 to 6. The generation stays 0 because there was nothing to
// blank.
TEST(Screen, ClearOnPristineScreenOnlyRenumbers) {
    Screen s(10, 3, 10, false);
    s.clear();
    for (std::uint64_t r = 0; r < 3; ++r) {
        EXPECT_EQ(s.rows[r].id, 4 + r);
        EXPECT_EQ(s.rows[r].generation, 0u);
    }
    EXPECT_INVARIANTS(s);
}

// State is moved off its defaults before clear is called. The fourth line pushes "one" into the
// scrollback, which makes a display offset of 1 possible.
TEST(Screen, ClearBlanksAndResets) {
    Screen s(10, 3, 10, false);
    print(s, "one\ntwo\nthree\nfour");
    s.rows[0].wrapped = true;
    s.rows[1].fill_blank(0, 10, Color::indexed(3));
    ++s.rows[1].generation;  // a writer's step: the old blank tail no longer holds
    s.tabs[3] = true;
    s.push_keyboard_flags(5);
    s.select(0, 0, 0, 3);
    s.display_offset = 1;
    s.clear();
    EXPECT_EQ(dump(s), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(s.scrollback.empty());
    EXPECT_EQ(s.scrollback_bytes, 0u);
    EXPECT_FALSE(s.selection);
    EXPECT_TRUE(s.keyboard_stack.empty());
    EXPECT_EQ(s.cursor, Cursor{});
    EXPECT_EQ(s.display_offset, 0u);
    EXPECT_FALSE(s.tabs[3]);
    for (const Row& row : s.rows) {
        EXPECT_TRUE(row.is_pristine());
        EXPECT_FALSE(row.wrapped);
        EXPECT_EQ(row.blank, Color::default_bg());
    }
    EXPECT_INVARIANTS(s);
}

// Four scrolls leave four rows in the scrollback, blank ones included, so the offset ranges from 0
// to 4.
TEST(Screen, ScrollDisplayClamps) {
    Screen s(10, 2, 100, false);
    for (int i = 0; i < 4; ++i) {
        s.scroll_rows(0, 2, 1, true, Color::default_bg());
    }
    s.scroll_display(10);
    EXPECT_EQ(s.display_offset, 4u);
    s.scroll_display(-10);
    EXPECT_EQ(s.display_offset, 0u);
}

// The values pushed are 0 to 16; the seventeenth push drops 0 and leaves 1 in front.
TEST(Screen, KeyboardStackDropsOldest) {
    Screen s(10, 2, 0, false);
    for (int i = 0; i < 17; ++i) {
        s.push_keyboard_flags(static_cast<std::uint8_t>(i));
    }
    ASSERT_EQ(s.keyboard_stack.size(), 16u);
    EXPECT_EQ(s.keyboard_stack.front(), 1);
}

TEST(Screen, SpareStorageIsReused) {
    Screen s(10, 2, 1, false);
    print(s, "abc\ndef\n");
    ASSERT_EQ(s.scrollback.size(), 1u);
    print(s, "x\n");  // evicts "abc", whose storage becomes the spare for the next row
    // The spare is empty because the new bottom row took its storage, and that row must still read
    // as blank although the storage held "abc".
    EXPECT_FALSE(s.spare);
    EXPECT_EQ(s.rows.back().text(), "          ");
    EXPECT_INVARIANTS(s);
}

// Six columns give five characters: the wide one fills two columns but is written once.
TEST(Row, TextKeepsBlanksAndSkipsSpacers) {
    Screen s(6, 1, 0, false);
    print(s, "a\u4E2D");
    EXPECT_EQ(s.rows[0].text(), "a\u4E2D   ");
}

// A direct colour is kept in a record, and the cells of one fill share it. The end column is
// exclusive, so column 3 has none.
TEST(Row, FillBlankOnDirectBackgroundMarksExtras) {
    Screen s(6, 1, 0, false);
    Row& row = s.rows[0];
    row.fill_blank(1, 3, Color::rgb(1, 2, 3));
    EXPECT_TRUE(row.may_have_extras);
    EXPECT_FALSE(row.census);
    EXPECT_EQ(row.cells[1].extras, row.cells[2].extras);
    EXPECT_FALSE(row.cells[3].extras);
}

TEST(Row, BuildBlankReusesSpareOnlyUpToItsBlankTail) {
    RecordPool pool;
    std::uint64_t next = 7;
    std::optional<Spare> spare =
        Spare{RowCells(4, Cell::blank(Color::default_bg())), 1, Color::default_bg(), false};
    // The spare's blank tail starts at 1, so cell 0 lies before it and has to be blanked on reuse,
    // while the storage address stays the same.
    spare->cells[0].codepoint = 'x';
    const Cell* storage = spare->cells.data();
    Row row = build_blank(spare, next, 4, Color::default_bg(), pool);
    EXPECT_EQ(row.cells.data(), storage);
    EXPECT_EQ(row.text(), "    ");
    EXPECT_EQ(row.id, 7u);
    EXPECT_EQ(next, 8u);
    EXPECT_FALSE(spare);

    // A spare of another width is dropped.
    spare = Spare{RowCells(3), 3, Color::default_bg(), false};
    row = build_blank(spare, next, 4, Color::indexed(2), pool);
    EXPECT_EQ(row.len(), 4u);
    EXPECT_EQ(row.blank, Color::indexed(2));
    EXPECT_FALSE(spare);
}

}  // namespace
}  // namespace ombrix::screen
