// The questions the views ask of a snapshot: cells of rows, links under positions and which
// links may be opened, text offsets and double-click selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge/LinkPolicy.h"
#include "app/bridge/Snapshot.h"
#include "app/bridge/tests/SnapshotFixtures.h"

namespace ombrix::app {
namespace {

// Decodes a blank screen without cells; each test then puts in the lines, cells and links it
// needs.
Snapshot grid(int cols, int rows) {
    return Snapshot::decode(app_json::parse(testing::snapshotJSON("", cols, rows)));
}

// The link is an index into the snapshot's link table. The colours are placeholders, as none of
// these queries reads them.
Cell cell(std::int64_t row, std::int64_t col, std::string text, bool wide = false,
          std::optional<std::int64_t> link = std::nullopt) {
    return Cell::make(row, col, std::move(text), CellColor::rgb(0), CellColor::rgb(0),
                      wide ? Cell::Wide : 0, std::nullopt, link);
}

TEST(LinkPolicy, OpensOnlyWebAndMailAddresses) {
    // The prefix is 18 characters long, so the whole is exactly 2048, the longest address
    // accepted; the last case adds one more.
    const std::string longest = "https://a.example/" + std::string(2048 - 18, 'p');
    struct Case {
        std::string target;
        bool opens;
    };
    // The scheme is matched without regard to case. Web addresses need a host, mail addresses do
    // not, and other schemes are refused. A control or invisible formatting character anywhere
    // refuses the address.
    const Case cases[] = {
        {"https://a.example/x", true},
        {"HTTPS://a.example", true},
        {"http:///path", false},
        {"http:relative", false},
        {"mailto:someone", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"no scheme", false},
        {"https://a.example/\tx", false},
        {"https://a.ex\u200Dample", false},
        {longest, true},
        {longest + "p", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 40));
        EXPECT_EQ(LinkPolicy::url(c.target).has_value(), c.opens);
    }
}

TEST(SnapshotQueries, HyperlinksAndCellsOfRows) {
    Snapshot s = grid(10, 4);
    // Two targets, so the index 2 used by one cell below points past the table.
    s.links = {{"https://a.example", "file:///x"}};
    s.cells = {cell(0, 1, "n", false, 0), cell(1, 4, "\u4e2d", true, 0), cell(1, 7, "f", false, 1),
               cell(1, 8, "g", false, 2), cell(3, 0, "z")};
    EXPECT_EQ(s.hyperlink(1, 4), "https://a.example");
    // The wide cell at column 4 also covers column 5.
    EXPECT_EQ(s.hyperlink(1, 5), "https://a.example");
    EXPECT_EQ(s.hyperlink(0, 2), std::nullopt);
    EXPECT_EQ(s.hyperlink(0, 1), "https://a.example");
    // The target exists but the link policy refuses its scheme. The next check finds no target at
    // all, and both give nothing.
    EXPECT_EQ(s.hyperlink(1, 7), std::nullopt);
    EXPECT_EQ(s.hyperlink(1, 8), std::nullopt);
    // Asked for out of order, yet the cells come back in screen order: three of row 1, then one of
    // row 3.
    const std::vector<std::int64_t> rows = {3, 1};
    const auto found = s.cellsIn(rows);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found.front().row, 1);
    EXPECT_EQ(found.back().row, 3);
    s.links.reset();
    EXPECT_EQ(s.hyperlink(0, 1), std::nullopt);
}

TEST(SnapshotQueries, TextOffsetCountsUTF16AndBlankColumns) {
    Snapshot s = grid(2, 2);
    s.lines = {"ab", "cd"};
    s.cells = {cell(1, 0, "c"), cell(1, 1, "d")};
    // "ab" and its line break are 3 units, and one column more makes 4.
    EXPECT_EQ(s.textOffset(1, 1), 4);
    // A row past the end counts as the last row, and a column past the end as the full width: 3 +
    // 2 = 5.
    EXPECT_EQ(s.textOffset(9, 1), 4);
    EXPECT_EQ(s.textOffset(1, 9), 5);
    s.cells.clear();
    // Without cells each blank column counts as one unit, so the result is the same.
    EXPECT_EQ(s.textOffset(1, 1), 4);
    s.lines = {"\U0001F600", "x"};
    s.cells = {cell(1, 0, "\U0001F600")};
    // The first line takes 2 units plus the break, and the cell before the column another 2, which
    // makes 5. The row's own text is "x", so the columns are counted from the cells.
    EXPECT_EQ(s.textOffset(1, 1), 5);
}

TEST(SnapshotQueries, SelectionColumns) {
    Snapshot s = grid(80, 2);
    const std::string row = "abc def";
    for (std::size_t i = 0; i < row.size(); ++i)
        s.cells.push_back(cell(0, static_cast<std::int64_t>(i), std::string(1, row[i])));
    using Range = Snapshot::ColumnRange;
    // Ranges are half-open: columns 0 to 2 hold "abc".
    EXPECT_EQ(s.selectionColumns(0, 1, false), (Range{0, 3}));
    EXPECT_EQ(s.selectionColumns(0, 3, false), (Range{3, 4}));
    // The blanks behind the text form one run up to the right edge. Columns outside the grid are
    // moved to the nearest one first, so 500 gives the same run and -5 the first word.
    EXPECT_EQ(s.selectionColumns(0, 40, false), (Range{7, 80}));
    EXPECT_EQ(s.selectionColumns(0, 1, true), (Range{0, 80}));
    EXPECT_EQ(s.selectionColumns(0, -5, false), (Range{0, 3}));
    EXPECT_EQ(s.selectionColumns(0, 500, false), (Range{7, 80}));

    Snapshot punctuation = grid(10, 1);
    punctuation.cells = {cell(0, 0, "a"),           cell(0, 1, "."), cell(0, 2, "b"),
                         cell(0, 3, "_"),           cell(0, 4, "x"), cell(0, 5, "9"),
                         cell(0, 7, "\u4e2d", true)};
    // A full stop stands alone, while letters, digits and the underscore form one word.
    EXPECT_EQ(punctuation.selectionColumns(0, 1, false), (Range{1, 2}));
    EXPECT_EQ(punctuation.selectionColumns(0, 4, false), (Range{2, 6}));
    // Column 8 is the second half of the wide character, so the selection starts at 7.
    EXPECT_EQ(punctuation.selectionColumns(0, 8, false), (Range{7, 9}));
    // Even a grid without columns gives a range one column wide.
    EXPECT_EQ(grid(0, 1).selectionColumns(0, 3, false), (Range{0, 1}));
}

}  // namespace
}  // namespace ombrix::app
