/*
 * Checks the arithmetic that sizes a terminal view: bounds and a cell size become a grid, a scaled
 * cell becomes whole pixels, font sizes step, a point maps to a cell, and a font name and size
 * give cell metrics. The tests share no state and compare results for literal inputs. The expected
 * numbers rest on an inset of 8 on each side, so 16 comes off a dimension before cells are
 * counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/view/widgets/TerminalGeometry.h"

namespace {

using namespace ombrix::app;
using namespace ombrix::app::TerminalGeometry;

TEST(TerminalGeometry, GridFollowsTheViewWithinItsLimits) {
    struct Case {
        Size bounds;
        Size cell;
        std::optional<Grid> grid;
    };
    // In the first case (816 - 16) / 10 gives 80 columns and (456 - 16) / 20 gives 22 rows.
    // Columns are limited first, and the cell budget then limits rows, as in 32768 / 384 = 85.
    const Case cases[] = {
        {{816, 456}, {10, 20}, Grid{80, 22}},
        {{16 + 512 * 2, 2000}, {2, 10}, Grid{512, 64}},   // 32768 cells at most
        {{16 + 300 * 2, 4000}, {2, 10}, Grid{300, 109}},  // 32768 / 300
        {{21, 400}, {3, 20}, Grid{2, 19}},                // 5 / 3 truncates to 1, raised to 2
        {{9000, 9000}, {4, 4}, Grid{512, 64}},
        {{400, 30}, {10, 20}, Grid{38, 1}},  // less than a row still gets one
        {{400, 4000}, {1, 1}, Grid{384, 85}},
        {{20, 400}, {3, 20}, std::nullopt},
        {{400, 20}, {3, 20}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bounds.width) + "x" + std::to_string(c.bounds.height));
        EXPECT_EQ(grid(c.bounds, c.cell), c.grid);
    }
    EXPECT_LE(grid({9000, 9000}, {1, 1})->rows, 256);
}

TEST(TerminalGeometry, CellPixelsRoundAndClamp) {
    EXPECT_EQ(cellPixels({8, 17}, 2), (CellPixels{16, 34}));
    EXPECT_EQ(cellPixels({7.25, 17.5}, 1), (CellPixels{7, 18}));  // halves away from zero
    EXPECT_EQ(cellPixels({256, 512}, 2), (CellPixels{256, 512}));
    EXPECT_EQ(cellPixels({0.1, 0.1}, 1), (CellPixels{1, 1}));
    // An infinite scale falls to the minimum of 1, not to the upper limits.
    EXPECT_EQ(cellPixels({8, 8}, std::numeric_limits<double>::infinity()), (CellPixels{1, 1}));
}

TEST(TerminalGeometry, FontSizeStepsStayBetween9And36) {
    EXPECT_EQ(changedFontSize(36, 1, 14), 36);
    EXPECT_EQ(changedFontSize(9, -1, 14), 9);
    // No step means reset, which returns the third argument.
    EXPECT_EQ(changedFontSize(20, std::nullopt, 14), 14);
    EXPECT_EQ(changedFontSize(14, 1, 14), 15);
    // NaN passes through no ordinary comparison, so the result must still land on the lower limit.
    EXPECT_EQ(changedFontSize(std::nan(""), 1, 14), 9);
}

TEST(TerminalGeometry, CellUnderAPointIsClampedIntoTheGrid) {
    const Size cell{10, 20};
    EXPECT_EQ(cellAt({0, 0}, cell, 24, 80), (CellIndex{0, 0}));  // inside the inset
    // The inset of 8 comes off first: 25 / 10 is column 2 and 45 / 20 is row 2.
    EXPECT_EQ(cellAt({8 + 25, 8 + 45}, cell, 24, 80), (CellIndex{2, 2}));
    EXPECT_EQ(cellAt({5000, 5000}, cell, 24, 80), (CellIndex{23, 79}));  // beyond the grid
    EXPECT_EQ(cellAt({50, 50}, {0, 0}, 24, 80), (CellIndex{0, 0}));      // no cell size
    EXPECT_EQ(cellAt({50, 50}, cell, 1, 1), (CellIndex{0, 0}));
}

TEST(TerminalGeometry, FontLayoutGivesWholeCellsAndKeysOnTheRequestedName) {
    const FontLayout pinned = fontLayout("DejaVu Sans Mono", 14);
    ASSERT_NE(pinned.font, nullptr);
    EXPECT_EQ(pinned.cell.width, std::ceil(pinned.font->advance(U'M')));
    EXPECT_EQ(pinned.cell.height, std::ceil(pinned.font->ascent() + pinned.font->descent() + 4));

    // A name no font carries falls back to the monospaced face but keeps the asked-for key.
    const FontLayout missing = fontLayout("No Such Font 7f3a", 14);
    EXPECT_EQ(missing.name, "No Such Font 7f3a");
    EXPECT_GT(missing.cell.width, 1);

    // Sizes are clamped for measuring, not for the key.
    const FontLayout huge = fontLayout("DejaVu Sans Mono", 80);
    EXPECT_EQ(huge.size, 80);
    EXPECT_EQ(huge.font->size(), 36);
}

}  // namespace
