/*
 * Checks how terminal cells that stand for parts of an image become drawable fragments. Cells are
 * read from a character, its colours and its combining marks, or built directly by a helper; a run
 * of them is then resolved against virtual placements held in a graphics store. The image must be
 * stored before its placement, and both before the cells are resolved. A fragment is a plain
 * value, so the last test can turn it into an object again after the placement has been deleted.
 */
#include "engine/core/placeholder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/tests/graphics_fixtures.h"

namespace {

using namespace ombrix;
using graphics::fixtures::base64;
using graphics::fixtures::Bytes;
using placeholder::Cell;
using placeholder::Fragment;

// The low byte is the kind of colour, 2 for an index, and the index sits above it: 9 gives 0x902.
constexpr std::uint32_t indexed(std::uint8_t index) {
    return 2u | std::uint32_t{index} << 8;
}
// Kind 3, with red next to the low byte: 0x12, 0x34, 0x56 gives 0x56341203. The image id read from
// it has red on top instead, 0x123456.
constexpr std::uint32_t direct(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 3u | std::uint32_t{r} << 8 | std::uint32_t{g} << 16 | std::uint32_t{b} << 24;
}
// Its low byte is neither 2 nor 3, so as an underline colour it gives placement 0.
constexpr std::uint32_t no_color = 255;
constexpr char32_t mark0 = 0x0305;  // value 0
constexpr char32_t mark1 = 0x030D;  // value 1
constexpr char32_t mark2 = 0x030E;  // value 2

// The graphics object is built from both budgets, and members are initialised in the order they
// are declared, so the budgets must stay above it.
struct Store {
    graphics::Budget images{1 << 24};
    graphics::Budget pending{1 << 20};
    graphics::Graphics g{images, pending};
    graphics::PlacementContext context;

    // Stores an opaque white image of 4 bytes a pixel: 30 by 10 takes 1200 bytes. It returns void
    // because the ASSERT macros need that; a failure leaves this helper only, not the test that
    // called it.
    void image(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::string extra = "") {
        const Bytes pixels(std::size_t{w} * h * 4, 0xFF);
        ASSERT_FALSE(g.handle("a=t,i=" + std::to_string(id) + ",s=" + std::to_string(w) +
                                  ",v=" + std::to_string(h) + extra + ";" + base64(pixels),
                              context)
                         .reply.empty());
    }
    // U=1 makes the placement virtual: it shows only through placeholder cells. The keys give its
    // box in cells and may add an id or a z value.
    void virtual_placement(std::uint32_t id, std::string keys) {
        ASSERT_FALSE(
            g.handle("a=p,U=1,i=" + std::to_string(id) + "," + keys, context).reply.empty());
    }
};

// A value left empty means the cell has no such mark and may inherit it from the cell on its left,
// which differs from an explicit 0.
Cell cell(std::uint64_t col, std::uint32_t image, std::optional<std::uint32_t> row = {},
          std::optional<std::uint32_t> column = {}, std::optional<std::uint32_t> msb = {},
          std::uint32_t placement = 0) {
    Cell c;
    c.col = col;
    c.image = image;
    c.row = row;
    c.column = column;
    c.msb = msb;
    c.placement = placement;
    return c;
}

TEST(Placeholder, DiacriticTableHasTheProtocolsValues) {
    EXPECT_EQ(placeholder::diacritic_value(0x0305), 0u);
    EXPECT_EQ(placeholder::diacritic_value(0x030D), 1u);
    // The table ends here: its values run from 0 to 296, and the next code point has none.
    EXPECT_EQ(placeholder::diacritic_value(0x1D244), 296u);
    EXPECT_EQ(placeholder::diacritic_value(0x0300), std::nullopt);
    EXPECT_EQ(placeholder::diacritic_value(0x1D245), std::nullopt);
}

TEST(Placeholder, CellDetectionReadsColoursAndTheFirstThreeKnownMarks) {
    // The unknown mark is skipped without using up a position. The next three give row 1, column 2
    // and high byte 0, and the fifth is ignored.
    const std::uint32_t marks[] = {0x0301 /* not a diacritic */, mark1, mark2, mark0, mark1};
    const auto c =
        placeholder::placeholder_cell(0x10EEEE, direct(0x12, 0x34, 0x56), indexed(9), marks, 4);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->image, 0x123456u);
    EXPECT_EQ(c->placement, 9u);
    EXPECT_EQ(c->row, 1u);
    EXPECT_EQ(c->column, 2u);
    // A mark of value 0 is present, not missing.
    EXPECT_EQ(c->msb, 0u);
    EXPECT_EQ(c->col, 4u);

    const auto bare = placeholder::placeholder_cell(0x10EEEE, indexed(1), no_color, {}, 0);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->placement, 0u);
    EXPECT_FALSE(bare->row);

    // A default foreground carries no image id and index 0 gives id 0; neither makes a placeholder
    // cell.
    EXPECT_FALSE(placeholder::placeholder_cell(0x10EEEE, 0 /* default fg */, no_color, {}, 0));
    EXPECT_FALSE(placeholder::placeholder_cell(0x10EEEE, indexed(0), no_color, {}, 0));
    EXPECT_FALSE(placeholder::placeholder_cell('x', indexed(1), no_color, {}, 0));
}

TEST(Placeholder, RunOfThreeCellsGivesOneCentredFragment) {
    Store s;
    s.image(1, 30, 10);
    s.virtual_placement(1, "c=3,r=1");
    // The box is 3 by 1 cells of 10 by 20 pixels, so 30 by 20. The image fits at its own size, and
    // the 10 spare pixels of height are halved, which gives oy 5.
    const Fragment expected{.row = 7,
                            .col = 0,
                            .image = 1,
                            .cols = 3,
                            .sx = 0,
                            .sy = 0,
                            .sw = 30,
                            .sh = 10,
                            .ox = 0,
                            .oy = 5,
                            .dw = 30,
                            .dh = 10,
                            .placement = 0};
    const std::vector<Cell> explicit_cells = {cell(0, 1, 0, 0), cell(1, 1, 0, 1), cell(2, 1, 0, 2)};
    EXPECT_EQ(placeholder::fragments(explicit_cells, 7, s.g, 10, 20, false),
              std::vector<Fragment>{expected});
    // Only the first cell carries diacritics; the others inherit row 0 and columns 1, 2.
    const std::vector<Cell> inherited = {cell(0, 1, 0, 0), cell(1, 1), cell(2, 1)};
    EXPECT_EQ(placeholder::fragments(inherited, 7, s.g, 10, 20, false),
              std::vector<Fragment>{expected});
    // The other screen has no virtual placement: no fragment.
    EXPECT_TRUE(placeholder::fragments(inherited, 7, s.g, 10, 20, true).empty());
}

TEST(Placeholder, MsbDiacriticNamesTheHighByteOfTheId) {
    Store s;
    // 33554433 is 2 x 16777216 + 1, so its high byte is 2 and the rest is 1.
    s.image(33554433, 10, 20);
    s.virtual_placement(33554433, "c=1,r=1");
    // The colour alone names image 1; the third mark, 2, supplies the high byte.
    const std::vector<Cell> cells = {cell(0, 1, 0, 0, 2)};
    const auto out = placeholder::fragments(cells, 0, s.g, 10, 20, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].image, 33554433u);
}

TEST(Placeholder, RunsBreakOnPlacementColumnAndExtent) {
    Store s;
    s.image(1, 40, 20);
    s.virtual_placement(1, "p=5,c=2,r=1");
    s.virtual_placement(1, "p=6,c=4,r=1");
    // A different underline colour starts its own resolution; column 2 is beyond p=5's extent.
    const std::vector<Cell> cells = {cell(0, 1, 0, 0, {}, 5), cell(1, 1, {}, {}, {}, 5),
                                     cell(2, 1, {}, {}, {}, 5), cell(3, 1, {}, {}, {}, 6),
                                     cell(4, 1, {}, {}, {}, 6)};
    const auto out = placeholder::fragments(cells, 0, s.g, 10, 20, false);
    // The third cell would inherit column 2, but p=5 has only columns 0 and 1, so it draws nothing
    // and gives no fragment.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].cols, 2u);
    EXPECT_EQ(out[0].placement, 5u);
    // A change of placement stops the inheritance, so this cell begins again at column 0 of p=6.
    EXPECT_EQ(out[1].col, 3u);
    EXPECT_EQ(out[1].cols, 2u);
    EXPECT_EQ(out[1].placement, 6u);
    EXPECT_EQ(out[1].dw, 20u);  // columns 0 and 1 of p=6, whose box is 40 × 20
}

TEST(Placeholder, InheritanceRules) {
    struct Case {
        const char* name;
        Cell second;
        // The row and column of the image box that the second cell must resolve to; the first cell
        // is fixed at 0, 0.
        std::uint32_t row, column;
        bool joins;
    } cases[] = {
        {"none inherits the next column", cell(1, 1), 0, 1, true},
        {"row only on the same row continues", cell(1, 1, 0), 0, 1, true},
        {"row only on another row restarts", cell(1, 1, 1), 1, 0, false},
        {"row and column are taken as given", cell(1, 1, 0, 3), 0, 3, false},
        {"a gap in columns does not inherit", cell(2, 1), 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        s.image(1, 40, 40);
        s.virtual_placement(1, "c=4,r=2");
        const std::vector<Cell> cells = {cell(0, 1, 0, 0), c.second};
        const auto out = placeholder::fragments(cells, 0, s.g, 10, 20, false);
        ASSERT_FALSE(out.empty());
        // A joined cell widens the first fragment instead of making its own, so there is no
        // separate source to check.
        if (c.joins) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].cols, 2u);
            continue;
        }
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].col, c.second.col);
        // The 40 × 40 image fills the 4 × 2 box exactly, so the source follows the cell.
        EXPECT_EQ(out[1].sx, c.column * 10);
        EXPECT_EQ(out[1].sy, c.row * 20);
    }
}

TEST(Placeholder, EmptyVisiblePartYieldsNothing) {
    // A 100 × 10 image in a 1 × 2 box of 10 × 20 cells is fitted to 10 × 1 at y 19.
    Store s;
    s.image(1, 100, 10);
    s.virtual_placement(1, "c=1,r=2");
    const std::vector<Cell> top = {cell(0, 1, 0, 0)};
    const auto first = placeholder::fragments(top, 0, s.g, 10, 20, false);
    ASSERT_EQ(first.size(), 1u);
    // The box is 40 pixels high and the image 1, so half of the 39 left over is 19.5, cut to 19.
    EXPECT_EQ(first[0].oy, 19u);
    EXPECT_EQ(first[0].dh, 1u);
    EXPECT_EQ(first[0].sh, 10u);
    const std::vector<Cell> bottom = {cell(0, 1, 1, 0)};
    // The second row covers y 20 to 39, while the image's only line is at y 19.
    EXPECT_TRUE(placeholder::fragments(bottom, 1, s.g, 10, 20, false).empty());
}

TEST(Placeholder, UnknownCellSizeMeansEightBySixteen) {
    Store s;
    s.image(1, 8, 16);
    s.virtual_placement(1, "c=1,r=1");
    const std::vector<Cell> cells = {cell(0, 1, 0, 0)};
    // Both cell sizes are 0. The image fills one cell of 8 by 16 exactly, so the drawn size shows
    // which default was used.
    const auto out = placeholder::fragments(cells, 0, s.g, 0, 0, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dw, 8u);
    EXPECT_EQ(out[0].dh, 16u);
}

TEST(Placeholder, FragmentObjectsResolveAgainAndRespectTheLimit) {
    Store s;
    s.image(1, 30, 10);
    s.virtual_placement(1, "c=3,r=1,z=-2");
    const std::vector<Cell> cells = {cell(0, 1, 0, 0)};
    // With at(0), an empty result throws and fails the test instead of reading past the end.
    const Fragment f = placeholder::fragments(cells, 4, s.g, 10, 20, false).at(0);
    // The fragment has no z value, so the object takes it from the placement, which is looked up
    // again. The last argument is checked against the limit.
    const auto object = placeholder::fragment_object(f, s.g, false, 0);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->z, -2);
    EXPECT_EQ(object->rows, 1u);
    EXPECT_EQ(object->row, 4);
    // The width of the whole image, not of the one column in three that this fragment shows.
    EXPECT_EQ(object->w, 30u);
    EXPECT_EQ(object->dw, f.dw);
    // The fragment still resolves; 4096 already used up the limit, so one more is refused.
    EXPECT_EQ(placeholder::fragment_object(f, s.g, false, 4096).error(),
              "placeholder fragments exceed the 4096 per-snapshot limit");
    (void)s.g.handle("a=d,d=i,i=1", s.context);
    // The fragment was made before the deletion, so the new lookup finds no placement and reports
    // an error instead of drawing from old data.
    EXPECT_EQ(placeholder::fragment_object(f, s.g, false, 0).error(),
              "placeholder fragment no longer resolves");
}

}  // namespace
