#include "app/rendering/CellGlyphs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/rendering/Bitmap.h"

namespace ombrix::app {
namespace {

/// One glyph drawn in white into a bitmap of exactly its cell.
struct Drawn {
    std::unique_ptr<Bitmap> bitmap;

    Drawn(char32_t scalar, double width, double height, double scale)
        : bitmap(Bitmap::create(static_cast<int>(width * scale), static_cast<int>(height * scale),
                                scale)) {
        CellGlyphs::draw(scalar, {0, 0, width, height}, scale, {255, 255, 255}, bitmap->context());
    }

    /// Coverage of pixel (x, y), y counted down from the top, 0 to 255.
    int alpha(int x, int y) const { return static_cast<int>(bitmap->row(y)[x] >> 24); }
};

/// The indices where `lit` holds, as ranges: "1,4-5,7-8".
std::string ranges(int count, auto lit) {
    std::string out;
    for (int i = 0; i < count;) {
        if (!lit(i)) {
            ++i;
            continue;
        }
        int end = i;
        while (end + 1 < count && lit(end + 1)) ++end;
        if (!out.empty()) out += ',';
        out += std::to_string(i);
        if (end > i) out += '-' + std::to_string(end);
        i = end + 1;
    }
    return out;
}

struct Probe {
    int x, y, alpha;
};

struct PixelCase {
    char32_t scalar;
    double width, height, scale;  // the cell in points, pixels per point
    std::string rows;             // pixel rows with any ink
    std::string cols;             // pixel columns with any ink
    int lit = -1;                 // pixels with any ink, when checked
    std::vector<Probe> probes;    // exact coverage of single pixels
};

TEST(CellGlyphs, DrawsExactPixels) {
    const PixelCase cases[] = {
        // t = 1 in an 8 × 16 cell: light, heavy and double bands around row 7.
        {0x2500, 8, 16, 1, "7", "0-7", 8, {}},
        {0x2501, 8, 16, 1, "7-8", "0-7", 16, {}},
        {0x2550, 8, 16, 1, "6,8", "0-7", 16, {}},
        {0x2502, 8, 16, 1, "0-15", "3", 16, {}},
        {0x2500, 8, 16, 2, "15-16", "0-15", 32, {}},
        // The cross is one band each way, overlapping in the centre square.
        {0x253C, 8, 16, 1, "0-15", "0-7", 8 + 16 - 1, {}},
        // A light arm crosses the inner double line from the centre.
        {0x255F, 8, 16, 1, "0-15", "2-7", -1, {{5, 7, 255}, {3, 0, 0}}},
        // Double corner and junction keep the gap between their lines.
        {0x2554, 8, 16, 1, "6-15", "2-7", -1, {{4, 6, 255}, {3, 7, 0}, {4, 8, 255}}},
        {0x256C,
         8,
         16,
         1,
         "0-6,8-15",
         "0-2,4-7",
         -1,
         {{2, 0, 255}, {3, 0, 0}, {3, 7, 0}, {0, 6, 255}}},
        // Dashes: p = 10/3, g = 0.5; the first dash is one pixel, the others two.
        {0x2504, 10, 20, 1, "9", "1,4-5,7-8", 5, {}},
        {0x2506, 8, 16, 1, "1-3,6-8,12-14", "3", -1, {}},
        // Halves of an odd height tile the cell: 8 rows on top, 9 below.
        {0x2580, 8, 17, 1, "0-7", "0-7", 64, {}},
        {0x2584, 8, 17, 1, "8-16", "0-7", 72, {}},
        {0x2588, 8, 17, 1, "0-16", "0-7", 136, {}},
        {0x258C, 9, 16, 1, "0-15", "0-3", 64, {}},
        {0x2590, 9, 16, 1, "0-15", "4-8", 80, {}},
        {0x2581, 8, 16, 1, "14-15", "0-7", 16, {}},
        {0x2594, 8, 16, 1, "0-1", "0-7", 16, {}},
        {0x2595, 8, 16, 1, "0-15", "7", 16, {}},
        // Quadrants: upper-left and lower-right only.
        {0x259A, 8, 16, 1, "0-15", "0-7", 64, {{0, 0, 255}, {4, 0, 0}, {0, 8, 0}, {4, 8, 255}}},
        // Shades fill the whole cell at 25, 50 and 75 % coverage, not a dot pattern.
        {0x2591, 8, 16, 1, "0-15", "0-7", 128, {{0, 0, 64}, {5, 9, 64}}},
        {0x2592, 8, 16, 1, "0-15", "0-7", 128, {{3, 3, 128}}},
        {0x2593, 8, 16, 1, "0-15", "0-7", 128, {{7, 15, 191}}},
        // A 40-pixel cell keeps a 2.5-pixel radius: long straight arms, a tiny arc.
        {0x256D, 40, 80, 1, "37-79", "17-39", -1, {{19, 45, 255}, {30, 39, 255}, {17, 37, 0}}},
        // Braille dots sit at quarters of the width and eighths of the height.
        {0x2801, 8, 16, 1, "1-2", "1-2", -1, {}},
        {0x28FF, 8, 16, 1, "1-2,5-6,9-10,13-14", "1-2,5-6", -1, {}},
        {0x2800, 8, 16, 1, "", "", 0, {}},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "U+" << std::hex << static_cast<unsigned>(c.scalar) << std::dec << " "
                     << c.width << "x" << c.height << " @" << c.scale);
        const Drawn glyph(c.scalar, c.width, c.height, c.scale);
        const int w = glyph.bitmap->width(), h = glyph.bitmap->height();
        EXPECT_EQ(ranges(h,
                         [&](int y) {
                             for (int x = 0; x < w; ++x)
                                 if (glyph.alpha(x, y) > 0) return true;
                             return false;
                         }),
                  c.rows);
        EXPECT_EQ(ranges(w,
                         [&](int x) {
                             for (int y = 0; y < h; ++y)
                                 if (glyph.alpha(x, y) > 0) return true;
                             return false;
                         }),
                  c.cols);
        if (c.lit >= 0) {
            int lit = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) lit += glyph.alpha(x, y) > 0;
            EXPECT_EQ(lit, c.lit);
        }
        for (const Probe& p : c.probes) {
            EXPECT_EQ(glyph.alpha(p.x, p.y), p.alpha) << "pixel " << p.x << "," << p.y;
        }
    }
}

TEST(CellGlyphs, FamiliesDrawNothingOutsideTheirRange) {
    auto bitmap = Bitmap::create(8, 16, 1);
    cairo_t* cr = bitmap->context();
    cairo_set_source_rgb(cr, 1, 1, 1);
    const GlyphGrid grid({0, 0, 8, 16}, 1);
    BoxGlyphs::draw(0x2588, grid, cr);
    BlockGlyphs::draw(0x2500, grid, cr);
    BrailleGlyphs::draw(0x2588, grid, cr);
    BrailleGlyphs::draw(0x2800, grid, cr);
    for (int y = 0; y < 16; ++y)
        for (std::uint32_t pixel : bitmap->row(y)) EXPECT_EQ(pixel, 0u);
}

/// The arms of a box-drawing glyph drawn by solid strokes or rounded corners; nothing for the
/// dashes and diagonals, which join no neighbour.
std::optional<BoxGlyphs::Arms> armsOf(char32_t s) {
    using BoxGlyphs::Arm;
    if ((s >= 0x2504 && s <= 0x250B) || (s >= 0x254C && s <= 0x254F)) return std::nullopt;
    if (s >= 0x2571 && s <= 0x2573) return std::nullopt;
    switch (s) {
    case 0x256D: return BoxGlyphs::Arms{Arm::None, Arm::Light, Arm::None, Arm::Light};
    case 0x256E: return BoxGlyphs::Arms{Arm::None, Arm::Light, Arm::Light, Arm::None};
    case 0x256F: return BoxGlyphs::Arms{Arm::Light, Arm::None, Arm::Light, Arm::None};
    case 0x2570: return BoxGlyphs::Arms{Arm::Light, Arm::None, Arm::None, Arm::Light};
    default: break;
    }
    if (s <= 0x254B) return BoxGlyphs::table[s - 0x2500];
    if (s >= 0x2550 && s <= 0x256C) return BoxGlyphs::doubles[s - 0x2550];
    return BoxGlyphs::halves[s - 0x2574];
}

/// The plain line of a weight, which every arm of that weight must meet.
char32_t line(BoxGlyphs::Arm arm, bool horizontal) {
    switch (arm) {
    case BoxGlyphs::Arm::Heavy: return horizontal ? 0x2501 : 0x2503;
    case BoxGlyphs::Arm::Double: return horizontal ? 0x2550 : 0x2551;
    default: return horizontal ? 0x2500 : 0x2502;
    }
}

// Every arm of every box glyph meets the plain line of its weight in the neighbouring cell pixel
// for pixel, and block halves and quadrants tile their cell, at every size and scale.
TEST(CellGlyphs, NeighboursMeetWithoutGaps) {
    for (int scale = 1; scale <= 3; ++scale) {
        for (int w = 5; w <= 24; ++w) {
            const int h = 2 * w;
            SCOPED_TRACE(testing::Message() << w << "x" << h << " @" << scale);
            const int W = w * scale, H = h * scale;
            for (char32_t s = 0x2500; s <= 0x257F; ++s) {
                const std::optional<BoxGlyphs::Arms> arms = armsOf(s);
                if (!arms) continue;
                SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(s));
                const Drawn glyph(s, w, h, scale);
                auto lit = [](const Drawn& d, int x, int y) { return d.alpha(x, y) > 127; };
                auto meets = [&](BoxGlyphs::Arm arm, bool horizontal, int ownEdge, int otherEdge) {
                    if (arm == BoxGlyphs::Arm::None) return;
                    const Drawn other(line(arm, horizontal), w, h, scale);
                    int joined = 0;
                    const int length = horizontal ? H : W;
                    for (int i = 0; i < length; ++i) {
                        const bool mine =
                            horizontal ? lit(glyph, ownEdge, i) : lit(glyph, i, ownEdge);
                        const bool theirs =
                            horizontal ? lit(other, otherEdge, i) : lit(other, i, otherEdge);
                        EXPECT_EQ(mine, theirs) << "at " << i;
                        joined += mine;
                    }
                    EXPECT_GT(joined, 0);
                };
                meets(arms->right, true, W - 1, 0);
                meets(arms->left, true, 0, W - 1);
                meets(arms->down, false, H - 1, 0);
                meets(arms->up, false, 0, H - 1);
            }
            const std::vector<std::vector<char32_t>> tilings = {
                {0x2588}, {0x2580, 0x2584}, {0x258C, 0x2590}, {0x2598, 0x259D, 0x2596, 0x2597}};
            for (const auto& tiling : tilings) {
                std::vector<int> cover(static_cast<std::size_t>(W * H));
                for (char32_t s : tiling) {
                    const Drawn part(s, w, h, scale);
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x) cover[y * W + x] += part.alpha(x, y) == 255;
                }
                EXPECT_EQ(std::count(cover.begin(), cover.end(), 1), W * H)
                    << "tiling from U+" << std::hex << static_cast<unsigned>(tiling[0]);
            }
        }
    }
}

TEST(CellGlyphs, GridRoundsHalvesAwayFromZero) {
    // 7.5 × 2 = 15 pixels, stroke round(1.875) = 2; 4.5 × 1 rounds to 5 with stroke 1.
    const GlyphGrid a({0, 0, 7.5, 15.25}, 2);
    EXPECT_EQ(a.width, 15);
    EXPECT_EQ(a.height, 31);
    EXPECT_EQ(a.stroke, 2);
    const GlyphGrid b({0, 0, 4.5, 0.2}, 1);
    EXPECT_EQ(b.width, 5);
    EXPECT_EQ(b.height, 1);
    EXPECT_EQ(b.stroke, 1);
}

}  // namespace
}  // namespace ombrix::app
