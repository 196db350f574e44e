#include "app/rendering/GridRasterizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/rendering/GridDamage.h"
#include "app/rendering/tests/rendering_fixtures.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t cols = fixtureCols, rows = fixtureRows;
constexpr Size cellSize = fixtureCell;
const RenderAppearance& appearance = fixtureAppearance;

GridRasterizer::Request request(const Snapshot& snapshot, double scale) {
    return fixtureRequest(snapshot, scale);
}

/// The first pixel row in which the two bitmaps differ, -1 when they are equal.
int firstDifferentRow(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto ra = a.row(y), rb = b.row(y);
        if (!std::equal(ra.begin(), ra.end(), rb.begin())) return y;
    }
    return -1;
}

TEST(GridRasterizer, RefusesBitmapsBeyondTheLimitsAndKeepsItsState) {
    Snapshot snapshot;
    snapshot.cols = 2;
    snapshot.rows = 1;
    GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {});
    auto base = request(snapshot, 1);
    base.reuse = true;
    const GridRasterizer::Frame first = rasterizer.render(base);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Size size;
        double scale;
    } refused[] = {{{8200, 100}, 2},  {{4096, 4096}, 2}, {{nan, 100}, 1},
                   {{100, 100}, nan}, {{100, 100}, 0},   {{100, 100}, -1}};
    for (const auto& c : refused) {
        auto r = base;
        r.size = c.size;
        r.scale = c.scale;
        try {
            (void)rasterizer.render(r);
            ADD_FAILURE() << c.size.width << "x" << c.size.height << " @" << c.scale;
        } catch (const OmbrixError& error) {
            EXPECT_STREQ(error.what(), "Terminal bitmap exceeds rendering limits");
        }
    }
    // The kept bitmap and its layout survived: an empty damage set draws into it again.
    auto again = base;
    again.damage = std::set<std::int64_t>{};
    const GridRasterizer::Frame kept = rasterizer.render(again);
    EXPECT_EQ(kept.bitmap, first.bitmap);
    EXPECT_EQ(kept.damage, (GridRasterizer::PixelRows{0, 0}));
    // Rows outside the grid draw nothing either.
    again.damage = std::set<std::int64_t>{-1, 1, 9};
    EXPECT_EQ(rasterizer.render(again).damage, (GridRasterizer::PixelRows{0, 0}));

    auto large = base;
    large.size = {4096, 4096};
    large.reuse = false;
    EXPECT_EQ(rasterizer.render(large).bitmap->width(), 4096);
}

// The layered passes: the background pass paints only non-default backgrounds on a clear
// ground, the foreground pass only text and cursor; a wide cell's background covers two cells
// and its cursor one.
TEST(GridRasterizer, SplitsLayeredFramesIntoBackgroundAndForeground) {
    Snapshot snapshot;
    snapshot.cols = 4;
    snapshot.rows = 1;
    snapshot.cells = {Cell::make(0, 0, "\u4E2D", CellColor::rgb(0xFFFFFF), CellColor::rgb(0xFF0000),
                                 Cell::Wide, std::nullopt, std::nullopt),
                      Cell::make(0, 2, "a", CellColor::rgb(0xFFFFFF), CellColor::rgb(0x080A0D), 0,
                                 std::nullopt, std::nullopt)};
    snapshot.cursor = {0, 0, true};
    auto r = request(snapshot, 1);
    r.size = {16 + 4 * cellSize.width, 16 + cellSize.height};
    r.appearance.cursorStyle = CursorStyle::Block;
    auto pixel = [](const Bitmap& b, double x, double y) {
        return b.row(static_cast<int>(y))[static_cast<std::size_t>(x)];
    };
    const double y = 8 + 1;  // a pixel row inside the cell, below its glyph
    GridRasterizer background(GridRasterizer::Layer::Background, true, {"en"});
    const auto back = background.render(r);
    EXPECT_EQ(pixel(*back.bitmap, 9, y), 0xFFFF0000u);   // the wide cell's first column
    EXPECT_EQ(pixel(*back.bitmap, 23, y), 0xFFFF0000u);  // and its second
    EXPECT_EQ(pixel(*back.bitmap, 27, y), 0u);           // a default background stays clear
    EXPECT_EQ(pixel(*back.bitmap, 2, y), 0u);            // so does the margin
    GridRasterizer foreground(GridRasterizer::Layer::Foreground, true, {"en"});
    const auto front = foreground.render(r);
    // The block cursor covers one cell of the wide character; no background is painted.
    EXPECT_NE(pixel(*front.bitmap, 9, y), 0u);
    EXPECT_EQ(pixel(*front.bitmap, 23, y), 0u);
    EXPECT_EQ(pixel(*front.bitmap, 2, y), 0u);
}

// A second diacritic that the face does not attach used to stand beside the letter, and the
// fit-to-cell rule then shrank the whole cluster to half size.
TEST(GridRasterizer, StacksDiacriticsOverAFullSizeLetter) {
    for (const std::string& text : {stackedMarks, stackedAccents}) {
        auto s = session();
        (void)s->call("feed", {{"text", text}});
        const std::optional<Snapshot> snapshot = s->snapshot();
        ASSERT_TRUE(snapshot);
        for (double scale : {1.0, 2.0}) {
            SCOPED_TRACE(text + " @" + std::to_string(int(scale)) + "x");
            GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
            auto r = request(*snapshot, scale);
            r.appearance.cursorStyle = CursorStyle::Underline;
            const GridRasterizer::Frame frame = rasterizer.render(r);
            std::vector<std::uint32_t> pixels;
            for (int y = 0; y < frame.bitmap->height(); ++y) {
                const auto row = frame.bitmap->row(y);
                pixels.insert(pixels.end(), row.begin(), row.end());
            }
            expectStackedMarks(pixels, frame.bitmap->width(), scale);
        }
        s->close();
    }
}

fs::path goldenDir() {
    return fs::path(OMBRIX_SOURCE_DIR) / "app/rendering/tests/golden";
}

/// Compares the bitmap with its golden image; a difference writes the actual image and a diff
/// (changed pixels in red) next to the test's temporary files.
void expectGolden(const Bitmap& bitmap, const std::string& name) {
    const fs::path golden = goldenDir() / (name + ".png");
    if (const char* update = std::getenv("OMBRIX_UPDATE_GOLDEN"); update && *update == '1') {
        fs::create_directories(goldenDir());
        cairo_surface_write_to_png(bitmap.cairoSurface(), golden.c_str());
        return;
    }
    cairo_surface_t* expected = cairo_image_surface_create_from_png(golden.c_str());
    ASSERT_EQ(cairo_surface_status(expected), CAIRO_STATUS_SUCCESS) << golden;
    const int w = cairo_image_surface_get_width(expected);
    const int h = cairo_image_surface_get_height(expected);
    bool same = w == bitmap.width() && h == bitmap.height();
    cairo_surface_t* diff =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width(), bitmap.height());
    const int stride = cairo_image_surface_get_stride(expected);
    for (int y = 0; same && y < h; ++y) {
        const auto* want = reinterpret_cast<const std::uint32_t*>(
            cairo_image_surface_get_data(expected) + y * stride);
        auto* marked = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(diff) +
                                                        y * cairo_image_surface_get_stride(diff));
        const auto got = bitmap.row(y);
        for (int x = 0; x < w; ++x) {
            const bool differs = got[x] != want[x];
            marked[x] = differs ? 0xFFFF0000u : (got[x] & 0x3F3F3F) | 0xFF000000u;
            same = same && !differs;
        }
    }
    if (!same) {
        const fs::path out = fs::path(::testing::TempDir()) / "ombrix-golden";
        fs::create_directories(out);
        cairo_surface_mark_dirty(diff);
        cairo_surface_write_to_png(bitmap.cairoSurface(), (out / (name + ".actual.png")).c_str());
        cairo_surface_write_to_png(diff, (out / (name + ".diff.png")).c_str());
        ADD_FAILURE() << name << " differs from " << golden << "; see " << out;
    }
    cairo_surface_destroy(diff);
    cairo_surface_destroy(expected);
}

TEST(GridRasterizer, DrawsTheGoldenFixtures) {
    const std::vector<Fixture> fixtures = goldenFixtures();
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        auto s = session();
        const std::optional<Snapshot> snapshot = fixtureSnapshot(fixture, *s);
        ASSERT_TRUE(snapshot);
        ImageStore store;
        store.sync(snapshot->images, *s);
        for (double scale : {1.0, 2.0}) {
            GridRasterizer rasterizer(GridRasterizer::Layer::All, true, fixture.languages);
            auto r = request(*snapshot, scale);
            r.appearance.cursorStyle = fixture.cursor;
            r.composition = fixture.composition;
            r.images = store.images();
            const GridRasterizer::Frame frame = rasterizer.render(r);
            expectGolden(*frame.bitmap, fixture.name + "@" + std::to_string(int(scale)) + "x");
        }
        s->close();
    }
}

// Glyph masks blitted into the bitmap (the batching rasteriser's way) come out as Cairo draws
// each glyph into its own cell, for every printable character in many colours, bold and italic,
// at both scales.
TEST(GridRasterizer, GlyphMasksDrawAsCairoDrawsEachCell) {
    std::string text;
    std::mt19937 random(5);
    for (int i = 0; i < cols * rows - 40; ++i) {
        const char attribute[] = {'0', '1', '3'};
        text += "\x1b[" + std::string(1, attribute[random() % 3]) + ";38;5;" +
                std::to_string(random() % 256) + ";48;5;" + std::to_string(random() % 256) + "m";
        text += static_cast<char>(0x21 + i % 94);
    }
    auto s = session();
    (void)s->call("feed", {{"text", text}});
    const std::optional<Snapshot> snapshot = s->snapshot();
    ASSERT_TRUE(snapshot);
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        GridRasterizer masked(GridRasterizer::Layer::All, true, {"en"});
        GridRasterizer each(GridRasterizer::Layer::All, false, {"en"});
        const auto r = request(*snapshot, scale);
        EXPECT_EQ(firstDifferentRow(*masked.render(r).bitmap, *each.render(r).bitmap), -1);
    }
    s->close();
}

// Random output through a real session, drawn with damage (and the scroll's move) into a kept
// bitmap, or as patches of the changed rows laid over a copy of the frame before, equals a fresh
// full render pixel for pixel after every step. Where the rows' edges are not whole pixels
// (scale 1.5) a patch is always a whole frame.
TEST(GridRasterizer, DamagedFramesEqualFullFrames) {
    const std::vector<std::string> pieces = {"ab",
                                             "\r\n",
                                             "\r\n\r\n\r\n",
                                             "\x1b[3;4Hx",
                                             "\x1b[2K",
                                             "\x1b[31;42mcol\x1b[0m",
                                             "\x1b[1mB\x1b[0m",
                                             std::string(30, 'q'),
                                             "\xe2\x94\x80\xe2\x94\xbc\xe2\x96\x88",
                                             "\x1b[H",
                                             "\x1b[?25l",
                                             "\x1b[?25h",
                                             "\x1b[5;1H\r\n"};
    struct Case {
        bool patch;
        double scale;
    };
    for (const Case c :
         {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{true, 2}, Case{true, 1.5}}) {
        SCOPED_TRACE(std::string(c.patch ? "patch" : "kept") + " @" + std::to_string(c.scale));
        auto s = session();
        GridRasterizer reused(GridRasterizer::Layer::All, true, {"en"});
        std::optional<Snapshot> held = s->snapshot();
        ASSERT_TRUE(held);
        GridDamage damage;
        damage.merge(*held);
        std::mt19937 random(11);
        int scrolled = 0, partial = 0;
        std::shared_ptr<Bitmap> shown;  // the copy a patch frame is laid over
        for (int step = 0; step < 120; ++step) {
            const std::string& piece = pieces[random() % pieces.size()];
            (void)s->call("feed", {{"text", piece}});
            if (auto next = s->snapshot(held->revision, &*held)) {
                damage.merge(*next);
                held = std::move(next);
            }
            auto r = request(*held, c.scale);
            r.reuse = !c.patch;
            r.patch = c.patch;
            r.damage = damage.rows;
            r.scroll = damage.scroll;
            const GridRasterizer::Frame frame = reused.render(r);
            scrolled += frame.scrolledRows > 0;
            const Bitmap* result = frame.bitmap.get();
            if (c.patch) {
                if (!frame.damage) {
                    shown = frame.bitmap;
                } else {
                    ASSERT_TRUE(shown);
                    ASSERT_TRUE(GridRasterizer::applyPatch(frame, *shown));
                    partial += frame.bitmap && frame.bitmap->height() < shown->height();
                }
                result = shown.get();
            }
            GridRasterizer fresh(GridRasterizer::Layer::All, true, {"en"});
            const GridRasterizer::Frame full = fresh.render(request(*held, c.scale));
            ASSERT_EQ(firstDifferentRow(*result, *full.bitmap), -1)
                << "step " << step << ", scrolled " << frame.scrolledRows << ", damage "
                << (damage.rows ? std::to_string(damage.rows->size()) + " rows" : "whole")
                << " after " << ::testing::PrintToString(piece);
            damage = {std::set<std::int64_t>{}, 0};
        }
        if (c.scale == 1.5) {
            EXPECT_EQ(scrolled, 0);
            EXPECT_EQ(partial, 0);
        } else {
            EXPECT_GT(scrolled, 0);
            if (c.patch) {
                EXPECT_GT(partial, 60);
            }
        }
        s->close();
    }
}

}  // namespace
}  // namespace ombrix::app
