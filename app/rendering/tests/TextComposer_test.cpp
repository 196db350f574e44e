/*
 * Composes frames from small hand-built snapshots and checks the instances, dirty rows, atlas
 * uploads and resets that come back, or that no frame does. A request points at its snapshot,
 * which therefore has to live until compose returns. A composer carries its atlas, earlier rows
 * and overflow counts from one call to the next, so the order of compose calls is part of what is
 * tested. Checks on a single row start from a fresh composer instead.
 */
#include "app/rendering/TextComposer.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/rendering/tests/rendering_test_support.h"

namespace ombrix::app {
namespace {

using testing::cell;

// The black background equals the CellColor::rgb(0) used for cells below, so such cells add no
// background quad to the counts.
const RenderAppearance appearance{
    {0, 0, 0}, {153, 204, 255}, CursorStyle::Outline, {51, 79, 122}, {218, 226, 239}};

Snapshot screen(std::int64_t cols, std::int64_t rows, std::vector<Cell> cells, Cursor cursor) {
    Snapshot s;
    s.cols = cols;
    s.rows = rows;
    s.cells = std::move(cells);
    s.cursor = cursor;
    return s;
}

/// One line of text per row, white on the theme's black.
Snapshot lines(const std::vector<std::string>& text, std::int64_t cols, Cursor cursor) {
    std::vector<Cell> cells;
    // Takes one cell per byte, so the text has to be ASCII. Columns past the end of a row get no
    // cell: "one" in six columns yields three cells.
    for (std::size_t r = 0; r < text.size(); ++r)
        for (std::size_t c = 0; c < text[r].size(); ++c)
            cells.push_back(cell(std::int64_t(r), std::int64_t(c), std::string(1, text[r][c])));
    return screen(cols, std::int64_t(text.size()), std::move(cells), cursor);
}

TextComposer::Request request(const Snapshot& snapshot, double scale = 1, Size cellSize = {8, 17}) {
    TextComposer::Request r;
    r.snapshot = &snapshot;
    r.size = {16 + cellSize.width * double(snapshot.cols),
              16 + cellSize.height * double(snapshot.rows)};
    r.scale = scale;
    r.fontName = "DejaVu Sans Mono";
    r.fontSize = 13;
    r.cell = cellSize;
    r.appearance = appearance;
    return r;
}

std::vector<int> allRows(int n) {
    std::vector<int> rows;
    for (int i = 0; i < n; ++i) rows.push_back(i);
    return rows;
}

TEST(TextComposer, RefusesGeometryTheAtlasCannotDrawExactly) {
    const Snapshot plain = lines({"ab"}, 4, {0, 0, true});
    Snapshot withImage = plain;
    withImage.images = std::vector<ImagePlacement>{ImagePlacement{}};
    // Each entry breaks one condition. 7.3 points at scale 2 make 14.6 pixels, not a whole number,
    // and two columns of 1100 pixels need 2200, more than the 2048 a page is wide.
    const struct {
        const char* name;
        const Snapshot* snapshot;
        double scale;
        Size cell;
    } refused[] = {
        {"fractional scale", &plain, 1.5, {8, 17}},
        {"scale 4", &plain, 4, {8, 17}},
        {"cell 7.3 points wide at scale 2", &plain, 2, {7.3, 17}},
        {"two-column tile wider than a page", &plain, 1, {1100, 17}},
        {"an image placement", &withImage, 1, {8, 17}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        TextComposer composer({"en"});
        // An accepted frame comes first, so eligibleContentRows is checked after a success
        // followed by a refusal, not merely on a fresh composer.
        ASSERT_TRUE(composer.compose(request(plain)));
        EXPECT_FALSE(composer.compose(request(*c.snapshot, c.scale, c.cell)));
        EXPECT_FALSE(composer.eligibleContentRows);
    }
    TextComposer composer({"en"});
    EXPECT_TRUE(composer.compose(request(plain, 3)));
}

// The composer's frame-to-frame decisions: which rows a frame carries, whether rows move,
// and when the atlas survives.
TEST(TextComposer, EncodesOnlyWhatChanged) {
    // deferFirst composes the opening frame with deferPublication set. check then receives the
    // same composer, already holding that frame's state, and the frame itself for comparison.
    struct Case {
        const char* name;
        bool deferFirst;
        std::function<void(TextComposer&, const TextFrame& first)> check;
    };
    const Snapshot first = lines({"one", "two", "six", "ten"}, 6, {1, 3, true});
    auto compose = [](TextComposer& composer, const Snapshot& s, TextComposer::Request r) {
        r.snapshot = &s;
        return composer.compose(r);
    };
    const std::vector<Case> cases = {
        {"typing re-encodes the changed row and the old cursor row", false,
         [&](TextComposer& composer, const TextFrame&) {
             // The cursor goes from row 1 to row 2, while the damage names just row 2. Row 1 has
             // to be encoded as well, or the old cursor would stay on screen. Of the letters, y
             // alone is missing from the atlas.
             Snapshot typed = lines({"one", "two", "sixy", "ten"}, 6, {2, 4, true});
             auto r = request(typed);
             r.damage = std::set<std::int64_t>{2};
             const auto frame = compose(composer, typed, r);
             ASSERT_TRUE(frame);
             EXPECT_EQ(frame->dirtyRows, (std::vector<int>{1, 2}));
             EXPECT_FALSE(frame->resetAtlas);
             EXPECT_EQ(frame->uploads.size(), 1u);  // only the new glyph
         }},
        {"a one-line scroll moves rows by whole cells", false,
         [&](TextComposer& composer, const TextFrame& before) {
             Snapshot scrolled = lines({"two", "six", "ten", "new"}, 6, {3, 3, true});
             // Scale 2 must match the opening frame's scale, as the destY values of both frames
             // are compared. One row of 17 points is then 34 pixels.
             auto r = request(scrolled, 2);
             r.damage = std::set<std::int64_t>{};
             r.scroll = 1;
             const auto frame = compose(composer, scrolled, r);
             ASSERT_TRUE(frame);
             EXPECT_EQ(frame->dirtyRows, allRows(4));
             // Rows 1 and 2 ("six", "ten") moved up by 17 points at scale 2; row 0 held the
             // old cursor and row 3 is new and holds the cursor: both re-encoded.
             for (std::size_t row : {1u, 2u}) {
                 ASSERT_EQ(frame->content[row].size(), before.content[row + 1].size());
                 for (std::size_t i = 0; i < frame->content[row].size(); ++i)
                     EXPECT_EQ(frame->content[row][i].destY, before.content[row + 1][i].destY - 34);
             }
             // The outline cursor accounted for four quads in old row 1. Without them, the new row
             // 0 holds just the letters of "two".
             EXPECT_EQ(frame->content[0].size(), before.content[1].size() - 4);
             EXPECT_EQ(frame->content[0][0].destY, before.content[1][0].destY - 34);
         }},
        {"a theme change redraws all rows and keeps the atlas", false,
         [&](TextComposer& composer, const TextFrame&) {
             auto r = request(first);
             r.damage = std::set<std::int64_t>{};
             // No cell is selected, yet a changed selection colour still makes every row dirty.
             // Colours are stored in the instances, not in the tiles, so the atlas can stay.
             r.appearance.selection = {1, 2, 3};
             const std::size_t tiles = composer.atlas.entries.size();
             const auto frame = compose(composer, first, r);
             ASSERT_TRUE(frame);
             EXPECT_EQ(frame->dirtyRows, allRows(4));
             EXPECT_FALSE(frame->resetAtlas);
             EXPECT_TRUE(frame->uploads.empty());
             EXPECT_EQ(composer.atlas.entries.size(), tiles);
         }},
        {"a resize rebuilds the fonts and resets the atlas", false,
         [&](TextComposer& composer, const TextFrame&) {
             auto r = request(first);
             r.damage = std::set<std::int64_t>{};
             r.size.width += 8;
             const auto frame = compose(composer, first, r);
             ASSERT_TRUE(frame);
             EXPECT_TRUE(frame->resetAtlas);
             EXPECT_EQ(frame->dirtyRows, allRows(4));
             EXPECT_FALSE(frame->uploads.empty());
         }},
        {"a deferred frame never published makes the next frame whole", true,
         [&](TextComposer& composer, const TextFrame& deferred) {
             auto r = request(first);
             // Damage is relative to a frame that was shown. As the first one was not, naming row
             // 0 alone must not shorten this frame.
             r.damage = std::set<std::int64_t>{0};
             r.deferPublication = true;
             const auto frame = compose(composer, first, r);
             ASSERT_TRUE(frame);
             EXPECT_EQ(frame->dirtyRows, allRows(4));
             // Until published every frame says the atlas was reset and carries every tile.
             EXPECT_TRUE(frame->resetAtlas);
             EXPECT_EQ(frame->uploads.size(), deferred.uploads.size());
             composer.published();
             const auto next = compose(composer, first, r);
             ASSERT_TRUE(next);
             // Now the damage counts again: row 0 is the damaged row, and row 1 joins it because
             // the cursor stands there, though it has not moved.
             EXPECT_EQ(next->dirtyRows, (std::vector<int>{0, 1}));
             EXPECT_FALSE(next->resetAtlas);
             EXPECT_TRUE(next->uploads.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextComposer composer({"en"});
        // The case name picks the scale: a name containing "scroll" opens at scale 2, the rest at
        // 1. Renaming that case without the word would make its two frames differ in scale.
        const bool scaleTwo = std::string(c.name).find("scroll") != std::string::npos;
        auto r = request(first, scaleTwo ? 2 : 1);
        r.deferPublication = c.deferFirst;
        const auto frame = composer.compose(r);
        ASSERT_TRUE(frame);
        c.check(composer, *frame);
    }
}

// More distinct glyphs than the atlas holds: two resets, then suspension for 599 frames, a
// retry at the 600th, and suspension again. Fitted glyphs the atlas refused used to be left out
// of a frame that was shown anyway. As many colours of one glyph share its tile.
TEST(TextComposer, SuspendsAfterRepeatedOverflow) {
    std::vector<Cell> colourful;
    // The colours run from 1 to 4200, so no two cells share one and none equals the background 0.
    for (std::int64_t i = 0; i < 4200; ++i) {
        colourful.push_back(Cell::make(i / 70, i % 70, "x", CellColor::rgb(std::uint32_t(i + 1)),
                                       CellColor::rgb(0), 0, std::nullopt, std::nullopt));
    }
    TextComposer painter({"en"});
    ASSERT_TRUE(painter.compose(request(screen(70, 60, std::move(colourful), {0, 0, false}))));
    EXPECT_EQ(painter.atlas.entries.size(), 1u);

    // Letters with one of the combining marks U+0300–U+036F (not U+034F): 52 × 111 shapes.
    std::vector<Cell> cells;
    for (std::int64_t i = 0; i < 4200; ++i) {
        const std::int64_t letter = i % 52;
        // Each mark serves 52 cells, so every cell has its own shape. At i = 4108 the quotient is
        // 79, which would give U+034F; from there on the marks shift by one.
        char32_t mark = static_cast<char32_t>(0x300 + i / 52);
        if (mark >= 0x34F) ++mark;
        // Spells the mark as two UTF-8 bytes. For i = 53 the letter is b and the mark U+0301,
        // giving 62 CC 81.
        const std::string text = {static_cast<char>(letter < 26 ? 'a' + letter : 'A' + letter - 26),
                                  static_cast<char>(0xC0 | (mark >> 6)),
                                  static_cast<char>(0x80 | (mark & 0x3F))};
        cells.push_back(Cell::make(i / 70, i % 70, text, CellColor::rgb(0xFFFFFF),
                                   CellColor::rgb(0), 0, std::nullopt, std::nullopt));
    }
    const Snapshot crowded = screen(70, 60, std::move(cells), {0, 0, false});
    TextComposer composer({"en"});
    const auto r = request(crowded);

    // The same overfull screen is composed again and again. The first two overflows each raise
    // rebuilds, and the third suspends the composer.
    EXPECT_FALSE(composer.compose(r));
    EXPECT_EQ(composer.rebuilds, 1);
    EXPECT_FALSE(composer.isSuspended);
    EXPECT_FALSE(composer.compose(r));
    EXPECT_EQ(composer.rebuilds, 2);
    EXPECT_FALSE(composer.compose(r));
    EXPECT_TRUE(composer.isSuspended);
    for (int i = 1; i < 600; ++i) {
        ASSERT_FALSE(composer.compose(r));
        ASSERT_EQ(composer.suspendedFrames, i);
    }
    EXPECT_FALSE(composer.compose(r));  // the retry, absorbing one overflow
    EXPECT_EQ(composer.rebuilds, 2);
    EXPECT_FALSE(composer.isSuspended);
    // rebuilds stayed at 2 through the retry, so this single further overflow suspends again,
    // without two fresh resets.
    EXPECT_FALSE(composer.compose(r));
    EXPECT_TRUE(composer.isSuspended);
    // A new epoch ends the suspension at once.
    const Snapshot small = lines({"ok"}, 4, {0, 0, true});
    EXPECT_TRUE(composer.compose(request(small)));
}

/// The instances of row 0 of `cells` in a fresh composer.
std::vector<TextInstance> rowInstances(std::vector<Cell> cells, Cursor cursor, double scale = 1,
                                       Size cellSize = {8, 17},
                                       RenderAppearance look = appearance) {
    const Snapshot s = screen(6, 1, std::move(cells), cursor);
    TextComposer composer({"en"});
    auto r = request(s, scale, cellSize);
    r.appearance = look;
    const auto frame = composer.compose(r);
    EXPECT_TRUE(frame);
    // A refused frame has already failed the check above; the empty vector then spares the caller
    // from dereferencing a missing frame.
    return frame ? frame->content.at(0) : std::vector<TextInstance>{};
}

TEST(TextComposer, EncodesRowsAsBackgroundsGlyphsDecorationsAndCursor) {
    // Blank cells on the theme background give nothing but the cursor.
    EXPECT_TRUE(rowInstances({cell(0, 0, " "), cell(0, 1, "")}, {0, 0, false}).empty());
    EXPECT_EQ(rowInstances({cell(0, 0, " ")}, {0, 0, true}).size(), 4u);

    // A selected cell that is also the active match takes the selection colour.
    const auto selected = rowInstances(
        {cell(0, 0, " ", Cell::Selected | Cell::Search | Cell::ActiveSearch)}, {0, 0, false});
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_FLOAT_EQ(selected[0].r, 51 / 255.0f);
    EXPECT_FLOAT_EQ(selected[0].b, 122 / 255.0f);
    EXPECT_EQ(selected[0].uw, 0);

    // An underline colour colours the underline; fg the glyph.
    Cell underlined = Cell::make(0, 0, "a", CellColor::rgb(0xFF0000), CellColor::rgb(0),
                                 Cell::Underline, CellColor::rgb(0x00FF00), std::nullopt);
    const auto decorated = rowInstances({underlined}, {0, 0, false});
    ASSERT_EQ(decorated.size(), 2u);
    EXPECT_EQ(decorated[0].r, 1);
    EXPECT_EQ(decorated[1].g, 1);
    EXPECT_EQ(decorated[1].r, 0);
    EXPECT_EQ(decorated[1].destW, 8);
    EXPECT_FLOAT_EQ(decorated[1].uw, 0.5f / 2048);

    // A wide colour emoji is one colour quad two cells wide.
    const auto emoji = rowInstances({cell(0, 0, "\U0001F44D", Cell::Wide)}, {0, 0, false});
    ASSERT_EQ(emoji.size(), 1u);
    // An alpha of -1 marks the colour tile. The quad begins at the 8-point inset and is 2 × 8
    // wide.
    EXPECT_EQ(emoji[0].a, -1);
    EXPECT_EQ(emoji[0].destW, 16);
    EXPECT_EQ(emoji[0].destX, 8);

    // A tall accent is cut at the cell's top with its texture rectangle shrunk alike.
    const auto accent = rowInstances({cell(0, 0, "\u00C5")}, {0, 0, false}, 1, {8, 12});
    ASSERT_EQ(accent.size(), 1u);
    // Cells 12 points high put row 0 between y = 8 and y = 20. Equal texture and drawn heights
    // mean the glyph was cut, not squeezed.
    EXPECT_GE(accent[0].destY, 8);
    EXPECT_LE(accent[0].destY + accent[0].destH, 20);
    EXPECT_FLOAT_EQ(accent[0].uh * 2048, accent[0].destH);
}

TEST(TextComposer, DrawsEachCursorStyle) {
    const Cursor at3{0, 3, true};
    const Size cellSize{8.5, 17};
    auto styled = [&](CursorStyle style) {
        RenderAppearance look = appearance;
        look.cursorStyle = style;
        return rowInstances({}, at3, 2, cellSize, look);
    };
    const auto block = styled(CursorStyle::Block);
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0].destX, 67);  // (8.5 × 3 + 8) × 2, exact
    EXPECT_EQ(block[0].destW, 17);
    EXPECT_FLOAT_EQ(block[0].a, 0.55f);
    const auto bar = styled(CursorStyle::Bar);
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0].destW, 4);
    EXPECT_EQ(bar[0].destH, 34);
    const auto underline = styled(CursorStyle::Underline);
    ASSERT_EQ(underline.size(), 1u);
    // Row 0 starts at 8 × 2 = 16. An underline 4 pixels high ends flush with the cell's bottom: 30
    // + 4 = 34.
    EXPECT_EQ(underline[0].destY, 16 + 30);
    EXPECT_EQ(underline[0].destH, 4);
    const auto outline = styled(CursorStyle::Outline);
    ASSERT_EQ(outline.size(), 4u);
    // The edges are 2 pixels thick and lie inside the cell: the bottom one starts at 34 − 2 = 32,
    // the right one at 17 − 2 = 15.
    EXPECT_EQ(outline[1].destY, 16 + 32);
    EXPECT_EQ(outline[3].destX, 67 + 15);
    EXPECT_EQ(outline[3].destW, 2);
}

}  // namespace
}  // namespace ombrix::app
