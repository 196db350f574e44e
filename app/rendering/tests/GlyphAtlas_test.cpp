#include "app/rendering/GlyphAtlas.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/rendering/GlyphFonts.h"

namespace ombrix::app {
namespace {

TextGeometry geometry(double scale, Size cell = {8, 17}) {
    TextGeometry g;
    g.cols = 4;
    g.rows = 2;
    g.cell = cell;
    g.scale = scale;
    g.size = {16 + 4 * cell.width, 16 + 2 * cell.height};
    g.pixelWidth = static_cast<int>(g.size.width * scale);
    g.pixelHeight = static_cast<int>(g.size.height * scale);
    g.descent = 3;
    g.xHeight = 7;
    return g;
}

/// The regular test face with its cascade and a fallback cache.
struct TestFace {
    std::shared_ptr<const Font> font;
    FallbackFonts fallbacks;

    TestFace() {
        const std::optional<FontFile> file =
            resolveFontFile("DejaVu Sans Mono", FontStyle::Regular);
        font = GlyphFonts::cascadeFont(*Font::open(*file, 13), "", std::vector<std::string>{"en"});
    }
    GlyphAtlas::Face face() { return {font, &fallbacks}; }
};

GlyphAtlas::Mask mask(int width, int height) {
    return {width, height, 0, 0, std::vector<std::uint8_t>(std::size_t(width * height), 255)};
}

GlyphAtlas::Key key(std::uint32_t n) {
    return GlyphAtlas::Key::textKey(0, "k" + std::to_string(n));
}

TEST(GlyphAtlas, PacksTilesOnShelvesAndRefusesWhatDoesNotFit) {
    struct Step {
        int width, height;
        std::optional<std::pair<int, int>> at;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        // A taller tile opens a new shelf below instead of sharing the first.
        {"new shelf for a taller tile",
         {{16, 32, {{0, 0}}}, {16, 40, {{0, 32}}}, {16, 8, {{16, 32}}}}},
        {"side by side on one shelf", {{16, 32, {{0, 0}}}, {16, 20, {{16, 0}}}}},
        {"a full row starts below", {{2040, 10, {{0, 0}}}, {16, 10, {{0, 10}}}}},
        {"sizes outside 1 to 2048", {{0, 5, {}}, {5, 0, {}}, {2049, 1, {}}, {1, 2049, {}}}},
        // The refused tile leaves the shelves as they were: a small one still fits beside.
        {"below the last row", {{2048, 2000, {{0, 0}}}, {8, 49, {}}, {8, 48, {{0, 2000}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GlyphAtlas atlas;
        for (const Step& step : c.steps) {
            const auto before = atlas.coverageShelves;
            const std::optional<GlyphAtlas::Entry> placed =
                atlas.insert(mask(step.width, step.height), key(atlas.entries.size() + 1));
            ASSERT_EQ(placed.has_value(), step.at.has_value()) << step.width << "x" << step.height;
            if (!placed) {
                EXPECT_TRUE(atlas.exhausted);
                EXPECT_EQ(atlas.coverageShelves.top, before.top);
                EXPECT_EQ(atlas.coverageShelves.bottom, before.bottom);
                EXPECT_EQ(atlas.coverageShelves.cursorX, before.cursorX);
                atlas.exhausted = false;
                continue;
            }
            EXPECT_EQ(placed->u * 2048, step.at->first);
            EXPECT_EQ(placed->v * 2048, step.at->second);
            EXPECT_EQ(atlas.pending.back().x, step.at->first);
            EXPECT_EQ(atlas.pending.back().y, step.at->second);
        }
    }
}

TEST(GlyphAtlas, EntryLimitRefusesNewKeysWhilePagesHaveRoom) {
    const TextGeometry g = geometry(1);
    const std::function<bool(GlyphAtlas&)> makers[] = {
        [&](GlyphAtlas& a) {
            return a.decorationEntry(GlyphAtlas::Decoration::Underline, g).has_value();
        },
        [&](GlyphAtlas& a) { return a.entry(U'\u2500', g).has_value(); },
    };
    for (std::size_t held : {std::size_t{4095}, std::size_t{4096}}) {
        for (const auto& make : makers) {
            SCOPED_TRACE(held);
            GlyphAtlas atlas;
            for (std::uint32_t i = 0; i < held; ++i) atlas.entries[key(i)] = {};
            const bool accepted = held <= GlyphAtlas::entryLimit;
            EXPECT_EQ(make(atlas), accepted);
            EXPECT_EQ(atlas.exhausted, !accepted);
            EXPECT_EQ(atlas.coverageShelves.bottom, accepted ? 17 : 0);
        }
    }
}

// Coverage is tinted when drawn, so a glyph has one tile in every colour and many colours do
// not fill the atlas; another style or column count is another tile.
TEST(GlyphAtlas, MakesOneCoverageTilePerGlyphWhateverItsColour) {
    TestFace face;
    GlyphAtlas atlas;
    const TextGeometry g = geometry(2, {8, 17});
    const auto red = CellColor::rgb(0xFF0000), green = CellColor::rgb(0x00FF00);
    const auto first = atlas.fittedEntry(0, "\u03A9", 1, red, face.face(), g);
    ASSERT_TRUE(first && first->entry);
    EXPECT_EQ(atlas.fittedEntry(0, "\u03A9", 1, red, face.face(), g)->entry, first->entry);
    const auto second = atlas.fittedEntry(0, "\u03A9", 1, green, face.face(), g);
    ASSERT_TRUE(second && second->entry);
    EXPECT_EQ(second->entry, first->entry);
    const auto accent = atlas.fittedEntry(0, "e\u0301", 1, red, face.face(), g);
    ASSERT_TRUE(accent && accent->entry);
    EXPECT_EQ(atlas.fittedEntry(0, "e\u0301", 1, green, face.face(), g)->entry, accent->entry);
    EXPECT_TRUE(atlas.fittedEntry(1, "\u03A9", 1, red, face.face(), g));
    EXPECT_TRUE(atlas.fittedEntry(0, "\u03A9", 2, red, face.face(), g));
    EXPECT_EQ(atlas.entries.size(), 4u);
    EXPECT_EQ(atlas.pending.size(), 4u);

    // A space-like glyph without ink is blank: no tile, no failure.
    const auto blank = atlas.fittedEntry(0, "\u2003", 1, red, face.face(), g);
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->entry);
    EXPECT_EQ(atlas.entries.size(), 4u);
    // A colour that is not three bytes, or three columns, gives nothing.
    CellColor two = red;
    two.count = 2;
    EXPECT_FALSE(atlas.fittedEntry(0, "\u03A9", 1, two, face.face(), g));
    EXPECT_FALSE(atlas.fittedEntry(0, "\u03A9", 3, red, face.face(), g));
    // A colour emoji belongs on the colour page, never on the coverage page.
    EXPECT_FALSE(atlas.fittedEntry(0, "\U0001F44D", 2, red, face.face(), g));
    const auto emoji = atlas.colourEntry(0, "\U0001F44D", 2, red, face.face(), g);
    ASSERT_TRUE(emoji);
    EXPECT_EQ(emoji->width, 32);
    EXPECT_EQ(emoji->height, 34);
    ASSERT_EQ(atlas.colourPending.size(), 1u);
    EXPECT_EQ(atlas.colourPending[0].pixels.size(), 32u * 34u * 4u);
}

TEST(GlyphAtlas, DecorationStripsAreThreePixelsWideAndOneCellHigh) {
    GlyphAtlas atlas;
    const auto underline = atlas.decorationEntry(GlyphAtlas::Decoration::Underline, geometry(2));
    ASSERT_TRUE(underline);
    EXPECT_EQ(underline->width, 3);
    EXPECT_EQ(underline->height, 34);
    // At scale 2 the 1-point line covers two pixel rows, 1.5 points above the baseline (which
    // lies descent + 2 = 5 points above the cell's bottom): rows 34 − 2 × 3.5 − 1 and the one
    // above it.
    const std::vector<std::uint8_t>& coverage = atlas.pending.back().coverage;
    for (int y = 0; y < 34; ++y) {
        const bool inked = y == 26 || y == 27;
        EXPECT_EQ(coverage[std::size_t(y * 3 + 1)], inked ? 255 : 0) << "row " << y;
    }
}

TEST(GlyphAtlas, TextMasksCarryTheirSubPixelAnchorAndMargin) {
    TestFace face;
    GlyphAtlas atlas;
    TextGeometry g = geometry(1);
    g.baselinePhase = 0.5;
    const auto mask = atlas.rasterize("M", face.face(), CellColor::rgb(0xFFFFFF), g);
    ASSERT_TRUE(mask);
    // Three pixels of margin around the ink on every side.
    for (int x = 0; x < mask->width; ++x) {
        EXPECT_EQ(mask->coverage[std::size_t(x)], 0);
        EXPECT_EQ(mask->coverage[std::size_t((mask->height - 1) * mask->width + x)], 0);
    }
    EXPECT_LT(mask->dy, -6);  // the tile starts well above the baseline
    EXPECT_FALSE(atlas.rasterize("abcdefghi", face.face(), CellColor::rgb(0xFFFFFF), g));
    EXPECT_FALSE(atlas.rasterize(" ", face.face(), CellColor::rgb(0xFFFFFF), g));
}

TEST(GlyphAtlas, ResetVoidsTilesButKeepsAnalyses) {
    TestFace face;
    GlyphAtlas atlas;
    const TextGeometry g = geometry(1);
    ASSERT_TRUE(atlas.fittedEntry(0, "\u03A9", 1, CellColor::rgb(0xFFFFFF), face.face(), g));
    ASSERT_TRUE(atlas.entry(U'\u2502', g));
    atlas.exhausted = true;
    atlas.reset();
    EXPECT_TRUE(atlas.entries.empty());
    EXPECT_TRUE(atlas.pending.empty());
    EXPECT_FALSE(atlas.exhausted);
    EXPECT_EQ(atlas.coverageShelves.bottom, 0);
    // The analysis survives: its line still names the font it was laid out in, which is why
    // the composer clears analyses when its fonts change.
    TestFace other;
    const auto kept = atlas.fittedAnalysis(0, "\u03A9", other.face());
    ASSERT_TRUE(kept.line);
    EXPECT_EQ(kept.kind, GlyphAtlas::FittedAnalysis::Kind::Monochrome);
    atlas.clearAnalyses();
    EXPECT_NE(atlas.fittedAnalysis(0, "\u03A9", other.face()).line, kept.line);
    EXPECT_EQ(atlas.fittedAnalysis(0, "", other.face()).kind,
              GlyphAtlas::FittedAnalysis::Kind::Unsupported);
}

}  // namespace
}  // namespace ombrix::app
