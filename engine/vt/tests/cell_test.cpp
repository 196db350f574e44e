/*
 * Checks how a terminal cell packs its style into one word and moves what does not fit into a
 * reference-counted extras record. The early tests compare exact style words; later ones follow a
 * record as cells share it, copy it on a write, or hand it to a RecordPool that a later combining
 * mark draws from. Record identity matters as much as content here, so many checks compare
 * pointers or ask whether a reference is unique. The last tests cover palette lookup and colour
 * equality.
 */
#include "engine/vt/cell.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix::cell {
namespace {

using common::Ref;

// The extras reference is moved into the cell, so a caller that passes its own variable keeps one
// too and the record ends up shared.
Cell wide_cell(std::uint32_t cp, Ref<CellExtras> extras = nullptr) {
    return Cell{std::move(extras), 0x60020300, cp};
}

// An indexed background sits in the word from bit 9: index 4 adds 0x800, giving 0x10000900. A
// direct colour is read back from the record instead, so that case alone has one.
TEST(Cell, BlankWordsPerBackgroundKind) {
    struct Case {
        Color bg;
        std::uint32_t word;
        bool has_record;
        bool occupied;
    } cases[] = {
        {Color::default_bg(), 0x10020300, false, false},
        {Color::default_fg(), 0x10020100, false, true},
        {Color::indexed(4), 0x10000100 | 4u << 9, false, true},
        {Color::rgb(1, 2, 3), 0x1003FF00, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Cell b = Cell::blank(c.bg);
        EXPECT_EQ(b.style, c.word);
        EXPECT_EQ(b.codepoint, 32u);
        EXPECT_EQ(static_cast<bool>(b.extras), c.has_record);
        // Only the blank on the default background is unoccupied; the default foreground used as a
        // background already counts as content.
        EXPECT_EQ(b.occupied(), c.occupied);
        EXPECT_EQ(b.effective_style().bg, c.bg);
        EXPECT_EQ(b.effective_style().fg, Color::default_fg());
    }
}

TEST(Cell, SpacerOfDirectBackgroundWideSharesItsRecord) {
    const Cell blank = Cell::blank(Color::rgb(9, 9, 9));
    Cell wide = wide_cell(0x4E2D, blank.extras);
    // wide_cell sets the default background's bits, so the word is replaced to match the direct
    // colour held in the record.
    wide.style = 0x6003FF00 | word::Written;
    const Cell spacer = Cell::spacer(wide);
    // Without marks on the wide cell the spacer can point at the same record. Its word keeps the
    // colour bits and loses the top ones: 0x6003FF00 becomes 0x0003FF00.
    EXPECT_EQ(spacer.extras, wide.extras);
    EXPECT_EQ(spacer.style, 0x0003FF00u);
    EXPECT_TRUE(spacer.is_spacer());
    EXPECT_TRUE(spacer.occupied());
}

TEST(Cell, WideWithMarksGivesTextAndAMarklessSpacer) {
    RecordPool pool;
    Cell wide = wide_cell(0x4E2D);
    ASSERT_TRUE(wide.push_combining_from(0x0301, pool));
    ASSERT_TRUE(wide.push_combining_from(0x0302, pool));
    EXPECT_EQ(wide.text(), "\u4E2D\u0301\u0302");
    const Cell spacer = Cell::spacer(wide);
    EXPECT_EQ(spacer.text(), "");
    EXPECT_FALSE(spacer.extras);  // no style and no link to carry over

    auto link = Ref<Link>::make("https://example.com/", 7u);
    wide.extras->link = link;
    // Now there is a link to carry over but marks to leave behind, so the spacer needs a record of
    // its own. It points at the same Link and holds no marks, which would otherwise show up in the
    // text twice.
    const Cell linked = Cell::spacer(wide);
    ASSERT_TRUE(linked.extras);
    EXPECT_NE(linked.extras, wide.extras);
    EXPECT_EQ(linked.combining_len(), 0u);
    EXPECT_EQ(linked.extras->link, link);
}

// The style word is the same before and after; the link in the record alone changes the answer.
TEST(Cell, LinkAloneMakesASpaceOccupied) {
    Cell space = Cell::blank(Color::default_bg());
    EXPECT_FALSE(space.occupied());
    auto record = Ref<CellExtras>::make();
    record->link = Ref<Link>::make("https://example.com/", 1u);
    space.extras = record;
    EXPECT_TRUE(space.occupied());
}

TEST(Cell, CompactRgbAndFullStyleDecode) {
    const Cell compact{nullptr,
                       word::CompactRgb | 0x102030 | word::Written | 1u << word::WidthShift, 'x'};
    Style s = compact.effective_style();
    EXPECT_EQ(s.fg, Color::rgb(0x10, 0x20, 0x30));
    EXPECT_EQ(s.bg, Color::default_bg());
    // This space lacks the Written bit and its colour value is 0, yet the compact foreground form
    // is enough to make it occupied.
    EXPECT_TRUE(Cell(Cell{nullptr, word::CompactRgb | 1u << word::WidthShift, 32}).occupied());

    const Cell attrs{
        nullptr,
        0x10020300 | (attr::Bold | attr::Blink) << word::AttrShift | 2u << word::UnderlineShift,
        'y'};
    s = attrs.effective_style();
    EXPECT_EQ(s.attrs, attr::Bold | attr::Blink);
    EXPECT_EQ(s.underline, 2);
    EXPECT_EQ(s.underline_color, Color::absent());
}

// Eight marks fit inline and the ninth push (i = 8) moves them to the heap. A seventeenth is
// refused with false and the sixteen already there stay as they were.
TEST(Combining, GrowsFromInlineToHeapAndStopsAtSixteen) {
    RecordPool pool;
    Cell c{nullptr, 0x50020300, 'e'};
    for (std::uint32_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(c.push_combining_from(0x0300 + i, pool)) << i;
        EXPECT_EQ(c.extras->combining.is_heap(), i >= 8) << i;
    }
    EXPECT_FALSE(c.push_combining_from(0x0310, pool));
    const auto marks = c.combining();
    ASSERT_EQ(marks.size(), 16u);
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(marks[i], 0x0300 + i);
    }
    EXPECT_EQ(c.extras->cost(), 128u);

    // A copy owns its own block; the original keeps its marks when the copy is cleared.
    Combining copy = c.extras->combining;
    copy.clear();
    EXPECT_EQ(c.combining_len(), 16u);
}

// The local reference and both cells own one record, so a mark written in place would also appear
// on b. The copy made for a still points at the same Link.
TEST(Combining, MarkOnSharedRecordCopiesOnWrite) {
    RecordPool pool;
    auto record = Ref<CellExtras>::make();
    record->link = Ref<Link>::make("https://example.com/", 3u);
    Cell a{record, 0x50020300, 'a'};
    Cell b{record, 0x50020300, 'b'};
    ASSERT_TRUE(a.push_combining_from(0x0301, pool));
    EXPECT_NE(a.extras, b.extras);
    EXPECT_EQ(a.extras->link, b.extras->link);
    EXPECT_EQ(a.combining_len(), 1u);
    EXPECT_EQ(b.combining_len(), 0u);

    // An unshared record is changed in place.
    CellExtras* before = a.extras.get();
    ASSERT_TRUE(a.push_combining_from(0x0302, pool));
    EXPECT_EQ(a.extras.get(), before);
}

TEST(RecordPool, KeepAllPoolsSixteenAndReleasesTheRest) {
    std::vector<Cell> cells;
    for (int i = 0; i < 20; ++i) {
        // This reference goes away at the end of each pass, which leaves the cell as the record's
        // only owner, so keep_all can pool it.
        auto record = Ref<CellExtras>::make();
        record->combining.push(0x0301);
        cells.push_back(Cell{record, 0x50020300, 'a'});
    }
    RecordPool pool;
    pool.keep_all(cells);
    EXPECT_EQ(pool.size(), 16u);
    // Cells give up their records whether or not the pool had room: of the twenty, sixteen are
    // pooled and four released.
    for (const Cell& c : cells) {
        EXPECT_FALSE(c.extras);
    }
    for (const auto& r : pool.records()) {
        EXPECT_TRUE(r.unique());
        EXPECT_TRUE(r->is_reset());
    }
    // Most recently pooled first: the record that came from cell 15.
    EXPECT_EQ(pool.pop()->ref_count(), 1u);
}

TEST(RecordPool, RecordSharedWithinTheRunIsPooledOnItsSecondVisit) {
    auto shared = Ref<CellExtras>::make();
    CellExtras* raw = shared.get();
    std::vector<Cell> cells{Cell{shared, 0x50020300, 'a'}, Cell{shared, 0x50020300, 'b'}};
    // With the test's own reference gone, the two cells are the only owners. The first visit finds
    // the record still shared and only lets go; the second finds a single owner and pools it.
    shared.reset();
    RecordPool pool;
    pool.keep_all(cells);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.records()[0].get(), raw);
}

TEST(RecordPool, MarkTakesThePooledRecord) {
    std::vector<Cell> cells{Cell{Ref<CellExtras>::make(), 0x50020300, 'a'}};
    CellExtras* raw = cells[0].extras.get();
    RecordPool pool;
    pool.keep_all(cells);
    Cell e{nullptr, 0x50020300, 'e'};
    ASSERT_TRUE(e.push_combining_from(0x0301, pool));
    EXPECT_EQ(e.extras.get(), raw);
    EXPECT_TRUE(pool.empty());
}

// If a copy held the same references, a popped record would have a second owner in the other pool
// and could not be reused as unshared.
TEST(RecordPool, CopyStartsEmptySoPooledRecordsStayUnshared) {
    std::vector<Cell> cells{Cell{Ref<CellExtras>::make(), 0x50020300, 'a'}};
    RecordPool pool;
    pool.keep_all(cells);
    RecordPool copy = pool;
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(pool.pop().unique());
}

// Freed records are reused on the thread that freed them; one made on another thread and freed
// on a thread that then ends goes back with that thread's list.
TEST(CellExtras, RecordsFreedOnAnyThreadComeBackFresh) {
    std::vector<Ref<CellExtras>> made;
    for (int i = 0; i < 700; ++i) {
        auto r = Ref<CellExtras>::make();
        r->combining.push(0x301);
        r->full_style = Style{.fg = Color::rgb(1, 2, static_cast<std::uint8_t>(i))};
        made.push_back(std::move(r));
    }
    // join() returns before the vector is touched again, so the threads never use it at once. The
    // first 350 records are freed on the worker and the other 350 here.
    std::thread([&made] { made.erase(made.begin(), made.begin() + 350); }).join();
    made.clear();
    for (int i = 0; i < 700; ++i) {
        auto r = Ref<CellExtras>::make();
        // The earlier records carried both a mark and a full style, so either one surviving reuse
        // would show here.
        EXPECT_TRUE(r->is_reset());
        EXPECT_TRUE(r.unique());
        made.push_back(std::move(r));
    }
}

// Indexes 16 to 231 form a 6x6x6 cube: 110 - 16 = 94 = 2*36 + 3*6 + 4, so the levels 2, 3, 4 give
// 0x87AFD7. From 232 on come greys in steps of 10 from 8, so 255 is 8 + 23*10 = 0xEE.
TEST(Palette, ResolvesBuiltinsThemeAndOverrides) {
    Palette p;
    struct Case {
        std::uint8_t index;
        std::uint32_t rgb;
    } cases[] = {{1, 0xED646D},   {15, 0xF1F5F9},  {16, 0x000000},  {21, 0x0000FF}, {196, 0xFF0000},
                 {231, 0xFFFFFF}, {232, 0x080808}, {255, 0xEEEEEE}, {110, 0x87AFD7}};
    for (const Case& c : cases) {
        EXPECT_EQ(p.resolve(Color::indexed(c.index)), c.rgb) << int(c.index);
    }
    EXPECT_EQ(p.resolve(Color::default_fg()), 0xDAE2EFu);
    EXPECT_EQ(p.resolve(Color::default_bg()), 0x080A0Du);
    EXPECT_EQ(p.resolve(Color::rgb(1, 2, 3)), 0x010203u);
    EXPECT_EQ(p.cursor_color(), 0xDAE2EFu);

    // An override wins over the theme, and the theme over the builtin. The cursor follows the
    // foreground until it has an entry of its own.
    p.theme[1] = {true, 0x111111};
    EXPECT_EQ(p.resolve(Color::indexed(1)), 0x111111u);
    p.overrides[1] = {true, 0x222222};
    EXPECT_EQ(p.resolve(Color::indexed(1)), 0x222222u);
    p.theme[Palette::Foreground] = {true, 0x333333};
    EXPECT_EQ(p.resolve(Color::default_fg()), 0x333333u);
    EXPECT_EQ(p.cursor_color(), 0x333333u);
    p.theme[Palette::Cursor] = {true, 0x444444};
    EXPECT_EQ(p.cursor_color(), 0x444444u);
}

// Red is stored in bits 8 to 15 and green in bits 16 to 23, so the first value has both filled and
// must still equal a default colour that uses neither.
TEST(Color, EqualityIgnoresUnusedPayload) {
    EXPECT_EQ(Color::from_u32(0x00FFFF00), Color::default_fg());
    EXPECT_NE(Color::indexed(3), Color::indexed(4));
    EXPECT_EQ(Color::from_u32(Color::rgb(1, 2, 3).to_u32()), Color::rgb(1, 2, 3));
    EXPECT_EQ(Color::rgb(1, 2, 3).to_u32(), 0x03020103u);
}

}  // namespace
}  // namespace ombrix::cell
