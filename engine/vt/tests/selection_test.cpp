/*
 * Checks how a selection is stored, turned back into rows, read as text and lost. A selection is
 * given in view rows and inclusive columns but keeps row ids, so it follows its text into the
 * scrollback and ends when the row is evicted. Most tests print a few lines, call select, then
 * compare selection_text or ask selected_in about single cells.
 */
#include <gtest/gtest.h>

#include "engine/vt/screen.h"
#include "engine/vt/tests/screen_support.h"

namespace ombrix::screen {
namespace {

using testing::print;

// A selection that reaches the last column drops trailing spaces, while one ending mid row keeps
// them. In the padding case nine letters leave one column, the wide character wraps, and the empty
// column adds no space to the text.
TEST(Selection, TextCases) {
    struct Case {
        const char* name;
        const char* content;
        std::int32_t r0;
        std::uint64_t c0;
        std::int32_t r1;
        std::uint64_t c1;
        const char* text;
    } cases[] = {
        {"five letters", "hello", 0, 0, 0, 4, "hello"},
        {"to last column trims", "hello", 0, 0, 0, 9, "hello"},
        {"ends mid row keeps spaces", "ab   cd", 0, 0, 0, 3, "ab  "},
        {"reversed points", "hello", 0, 4, 0, 1, "ello"},
        {"wrapped rows join", "abcdefghijklm", 0, 0, 1, 9, "abcdefghijklm"},
        {"unwrapped rows break", "abc  \nde", 0, 0, 1, 9, "abc\nde"},
        {"blank rows between", "a\n\nb", 0, 0, 2, 9, "a\n\nb"},
        {"start on spacer takes the wide character", "x\u4E2Dy", 0, 2, 0, 3, "\u4E2Dy"},
        {"padding column contributes nothing", "abcdefghi\u4E2D", 0, 0, 1, 9, "abcdefghi\u4E2D"},
        {"marks come along", "e\u0301f", 0, 0, 0, 1, "e\u0301f"},
        {"column clamped to the last", "hello", 0, 0, 0, 500, "hello"},
        {"front spaces kept", "   x", 0, 0, 0, 9, "   x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen for each case, so no cursor position or earlier text carries over.
        Screen s(10, 4, 100, false);
        print(s, c.content);
        s.select(c.r0, c.c0, c.r1, c.c1);
        EXPECT_EQ(s.selection_text(), c.text);
    }
}

TEST(Selection, StoredAsGivenWithClampedColumns) {
    Screen s(10, 4, 100, false);
    s.select(2, 50, 1, 3);
    ASSERT_TRUE(s.selection);
    // The points stay in the order given, with column 50 cut to 9; resolving puts the upper one
    // first.
    EXPECT_EQ(*s.selection, (Selection{s.rows[2].id, 9, s.rows[1].id, 3}));
    EXPECT_EQ(s.resolve_selection(), (ResolvedSelection{1, 3, 2, 9}));
    s.select(4, 0, 0, 0);  // no such row
    EXPECT_FALSE(s.selection);
}

TEST(Selection, ViewRowsCountFromTheDisplayOffset) {
    Screen s(10, 2, 100, false);
    // The first newline only moves the cursor down. The other five scroll, which leaves r0 to r4
    // in the scrollback and r5 above an empty bottom row.
    for (int i = 0; i < 6; ++i) {
        print(s, std::string("r").append(std::to_string(i)).append("\n"));
    }
    ASSERT_EQ(s.scrollback.size(), 5u);
    s.scroll_display(3);
    s.select(0, 0, 0, 9);
    EXPECT_EQ(s.selection_text(), "r2");                  // scrollback row 5 - 3
    s.select(0, 0, 4, 1);                                 // view row 4 is visible row 1
    EXPECT_EQ(s.selection_text(), "r2\nr3\nr4\nr5\n  ");  // ends mid row: spaces kept
    s.select(0, 0, 5, 9);  // view row 5 would be visible row 2, which does not exist
    EXPECT_FALSE(s.selection);
}

TEST(Selection, FollowsItsTextAndVanishesWithItsRow) {
    Screen s(10, 2, 2, false);
    print(s, "keep\n");
    s.select(0, 0, 0, 3);
    print(s, "x\n");
    EXPECT_EQ(s.selection_text(), "keep");  // now in the scrollback
    // With "x" this makes three scrolls against a limit of two rows, so "keep" is the one evicted.
    print(s, "y\nz\n");
    EXPECT_EQ(s.selection_text(), "");  // evicted
    const auto resolved = s.resolve_selection();
    EXPECT_FALSE(resolved);
    // An empty result from resolve_selection is valid input and selects nothing.
    EXPECT_FALSE(s.selected_in(resolved, -1, 0));
}

// The wide character covers columns 2 and 3, with "c" at 4 and "d" at 5. Touching either half
// selects both, but a selection that stops at column 1 does not reach it.
TEST(Selection, SelectedInCoversBothHalvesOfAWideCharacter) {
    Screen s(10, 2, 100, false);
    print(s, "ab\u4E2Dcd");
    struct Case {
        std::uint64_t c0, c1;
        std::uint64_t col;
        bool selected;
    } cases[] = {
        {3, 5, 2, true},                    // start on the spacer: the wide half counts
        {3, 5, 3, true},  {0, 2, 3, true},  // end on the wide half: the spacer counts
        {0, 1, 2, false}, {5, 6, 4, false}, {4, 4, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.col);
        s.select(0, c.c0, 0, c.c1);
        EXPECT_EQ(s.selected_in(s.resolve_selection(), 0, c.col), c.selected);
    }
    s.select(0, 0, 0, 9);
    // Rows here count from the first visible one and are negative above it. Neither row -5 nor row
    // 1 is part of the selection, which lies on row 0.
    EXPECT_FALSE(s.selected_in(s.resolve_selection(), -5, 0));
    EXPECT_FALSE(s.selected_in(s.resolve_selection(), 1, 0));
}

// Clearing drops the selection too, so its text is empty afterwards.
TEST(Selection, ClearedByClear) {
    Screen s(10, 2, 100, false);
    print(s, "hello");
    s.select(0, 0, 0, 4);
    s.clear();
    EXPECT_EQ(s.selection_text(), "");
}

}  // namespace
}  // namespace ombrix::screen
