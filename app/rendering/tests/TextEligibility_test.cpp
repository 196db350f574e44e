/*
 * Runs tables of single cells and short cell sequences through the classifier and the joiner.
 * Classification weighs one cell's text, width, decoration and colour to choose a glyph kind.
 * Joining starts at a cell index and follows regional indicators or zero-width joiners into later
 * cells to form one colour cluster.
 */
#include "app/rendering/TextEligibility.h"

#include <gtest/gtest.h>

#include "app/rendering/tests/rendering_test_support.h"

namespace ombrix::app {
namespace {

using testing::cell;
using TextEligibility::Glyph;

// Works on a copy. The underline style is separate from the Underline flag that cell() takes: the
// flag alone leaves the letter Plain, while style 3 makes it Other.
Cell styled(Cell c, std::optional<std::uint8_t> ustyle) {
    c.ustyle = ustyle;
    return c;
}

TEST(TextEligibility, ClassifiesCells) {
    Cell shortColour = cell(0, 0, "\u00E9");
    // The same é is Fitted with a full colour; two bytes instead of three have to turn it into
    // Other.
    shortColour.fg.count = 2;
    // Related entries often differ in one property, which shows what decides: e with an acute is
    // Fitted when narrow and Other when wide, and a CJK character stops being Fitted once struck.
    const struct {
        const char* name;
        Cell cell;
        Glyph glyph;
    } cases[] = {
        {"ascii", cell(0, 0, "a"), Glyph::Plain},
        {"underlined ascii", cell(0, 0, "a", Cell::Underline), Glyph::Plain},
        {"curly underline", styled(cell(0, 0, "a", Cell::Underline), 3), Glyph::Other},
        {"single underline style", styled(cell(0, 0, "a", Cell::Underline), 1), Glyph::Plain},
        {"blank", cell(0, 0, ""), Glyph::Plain},
        {"narrow box drawing", cell(0, 0, "\u2500"), Glyph::Plain},
        {"wide box drawing", cell(0, 0, "\u2500", Cell::Wide), Glyph::Other},
        {"e with combining acute, narrow", cell(0, 0, "e\u0301"), Glyph::Fitted},
        {"e with combining acute, wide", cell(0, 0, "e\u0301", Cell::Wide), Glyph::Other},
        {"grapheme joiner is no accent", cell(0, 0, "e\u034F"), Glyph::Other},
        {"precomposed letter", cell(0, 0, "\u00E9"), Glyph::Fitted},
        {"foreground not three bytes", shortColour, Glyph::Other},
        {"wide CJK", cell(0, 0, "\u4E2D", Cell::Wide), Glyph::Fitted},
        {"wide CJK struck", cell(0, 0, "\u4E2D", Cell::Wide | Cell::Strike), Glyph::Other},
        {"thumbs up", cell(0, 0, "\U0001F44D", Cell::Wide), Glyph::Colour},
        {"thumbs up underlined", cell(0, 0, "\U0001F44D", Cell::Wide | Cell::Underline),
         Glyph::Other},
        {"thumbs up with skin tone", cell(0, 0, "\U0001F44D\U0001F3FD", Cell::Wide), Glyph::Colour},
        // U+2764 has text presentation by default; the selector asks for colour.
        {"heart", cell(0, 0, "\u2764"), Glyph::Fitted},
        {"heart with selector", cell(0, 0, "\u2764\uFE0F"), Glyph::Colour},
        {"keycap", cell(0, 0, "1\uFE0F\u20E3"), Glyph::Colour},
        {"lone regional indicator", cell(0, 0, "\U0001F1EF"), Glyph::Other},
        {"zwj piece", cell(0, 0, "\U0001F469\u200D", Cell::Wide), Glyph::Other},
        {"combining mark alone", cell(0, 0, "\u0301"), Glyph::Other},
        {"format character", cell(0, 0, "\u200B"), Glyph::Other},
        {"C1 control", cell(0, 0, "\u0085"), Glyph::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextEligibility::classify(c.cell), c.glyph);
    }
}

TEST(TextEligibility, JoinsColourSequences) {
    const std::string j = "\U0001F1EF", p = "\U0001F1F5";
    // An empty joined text means the cells must stay apart. In the last entry, four people and
    // four joiners already make eight scalars in the first cell, so the second cell brings the
    // ninth.
    const struct {
        const char* name;
        std::vector<Cell> cells;
        std::optional<std::string> joined;
    } cases[] = {
        {"flag", {cell(0, 0, j), cell(0, 1, p)}, j + p},
        {"lone indicator", {cell(0, 0, j), cell(0, 1, "a")}, std::nullopt},
        {"family",
         {cell(0, 0, "\U0001F468\u200D", Cell::Wide), cell(0, 2, "\U0001F469\u200D", Cell::Wide),
          cell(0, 4, "\U0001F467", Cell::Wide)},
         "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"underlined piece",
         {cell(0, 0, "\U0001F468\u200D", Cell::Wide),
          cell(0, 2, "\U0001F469", Cell::Wide | Cell::Underline)},
         std::nullopt},
        {"joined to a letter",
         {cell(0, 0, "\U0001F468\u200D", Cell::Wide), cell(0, 2, "a")},
         std::nullopt},
        {"one column wide",
         {cell(0, 0, "\U0001F468\u200D"), cell(0, 1, "\U0001F469")},
         std::nullopt},
        {"more than eight scalars",
         {cell(0, 0, "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\u200D",
               Cell::Wide),
          cell(0, 2, "\U0001F468", Cell::Wide)},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto join = TextEligibility::joinedColour(c.cells, 0);
        // Comparing optionals covers both failures at once: a join where none is expected, and a
        // join with the wrong text.
        EXPECT_EQ(join ? std::optional(join->text) : std::nullopt, c.joined);
        if (join) {
            // The family's pieces occupy six columns, yet the joined cluster reports two, as does
            // the flag made of two narrow cells.
            EXPECT_EQ(join->columns, 2);
        }
    }
}

}  // namespace
}  // namespace ombrix::app
