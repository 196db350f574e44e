#include "app/rendering/GlyphClusters.h"

#include <gtest/gtest.h>

#include "app/rendering/tests/rendering_test_support.h"

namespace ombrix::app {
namespace {

using testing::cell;

/// The merged units as "text/columns@col" for comparison.
std::vector<std::string> units(const std::vector<Cell>& cells) {
    std::vector<std::string> out;
    for (const GlyphClusters::Drawn& d : GlyphClusters::merge(cells))
        out.push_back(d.text + "/" + std::to_string(d.columns) + "@" + std::to_string(d.cell->col));
    return out;
}

TEST(GlyphClusters, RejoinsEmojiSpreadOverCells) {
    const std::string woman = "\U0001F469\u200D", laptop = "\U0001F4BB";
    const std::string j = "\U0001F1EF", p = "\U0001F1F5", us = "\U0001F1FA";
    const struct {
        const char* name;
        std::vector<Cell> cells;
        std::vector<std::string> units;
    } cases[] = {
        {"zwj pieces in neighbouring wide cells",
         {cell(0, 0, woman, Cell::Wide), cell(0, 2, laptop, Cell::Wide), cell(0, 4, "x")},
         {woman + laptop + "/2@0", "x/1@4"}},
        // A blank before the next column is skipped; the blank after the run is kept.
        {"blank continuation cell skipped",
         {cell(0, 0, woman, Cell::Wide), cell(0, 1, ""), cell(0, 2, laptop), cell(0, 3, " ")},
         {woman + laptop + "/2@0", " /1@3"}},
        // A letter before the wanted column (inside the wide cell's span) stops the walk.
        {"text before the next column ends the join",
         {cell(0, 0, woman, Cell::Wide), cell(0, 1, "a"), cell(0, 2, laptop)},
         {woman + "/2@0", "a/1@1", laptop + "/1@2"}},
        {"any text at the next column continues it",
         {cell(0, 0, woman), cell(0, 1, "a")},
         {woman + "a/1@0"}},
        {"no follower on another row",
         {cell(0, 0, woman), cell(1, 1, laptop)},
         {woman + "/1@0", laptop + "/1@1"}},
        // A flag takes exactly one follower; a third indicator starts a new unit.
        {"flag and a lone indicator",
         {cell(0, 0, j), cell(0, 1, p), cell(0, 2, us)},
         {j + p + "/2@0", us + "/1@2"}},
        {"flag needs an indicator follower",
         {cell(0, 0, j), cell(0, 1, "a")},
         {j + "/1@0", "a/1@1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units(c.cells), c.units);
    }
}

TEST(GlyphClusters, JoinHonoursTheScalarLimit) {
    const std::vector<Cell> cells = {cell(0, 0, "\U0001F469\u200D"), cell(0, 1, "\U0001F4BB")};
    EXPECT_EQ(GlyphClusters::joined(cells, 0, 3)->text, "\U0001F469\u200D\U0001F4BB");
    EXPECT_FALSE(GlyphClusters::joined(cells, 0, 2));
    EXPECT_FALSE(GlyphClusters::joined(cells, 1));
    EXPECT_FALSE(GlyphClusters::joined(cells, 5));
}

}  // namespace
}  // namespace ombrix::app
