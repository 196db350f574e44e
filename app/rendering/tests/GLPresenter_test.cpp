/*
 * Draws frames through GLPresenter into an offscreen framebuffer, reads the pixels back and
 * compares them with what the CPU renderer makes of the same screen. A fixture becomes a snapshot
 * with its image tables, GridRasterizer turns that into bitmaps and TextComposer, where it accepts
 * the screen, into a text frame; the presenter then takes an update, draws, and the target is
 * read. Later tests leave the fixtures aside and probe texture and buffer reuse, rejected frames,
 * failures injected through the function loader, and image binding. Every test first makes its
 * context with REQUIRE_GL, because creating a presenter and painting the target both need a
 * current one. The target has to be resized to the frame before the draw, or the pixel comparison
 * loses its meaning.
 */
#include "app/rendering/GLPresenter.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "app/bridge/OmbrixError.h"
#include "app/rendering/GridDamage.h"
#include "app/rendering/GridRasterizer.h"
#include "app/rendering/tests/egl_support.h"
#include "app/rendering/tests/rendering_fixtures.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using testing::OffscreenGL;

constexpr Size cellSize = fixtureCell;
const RenderAppearance& appearance = fixtureAppearance;

// Only the scale varies; columns, rows and cell are those of the fixtures, so the grid agrees with
// frames composed for fixtureViewSize().
GridGeometry gridOf(double scale) {
    return {int(fixtureCols), int(fixtureRows), cellSize, scale};
}

/// A current GL context or a skipped test: the tests need an EGL device (Mesa's llvmpipe
/// serves on any machine with libegl-mesa0 and libgl1-mesa-dri).
#define REQUIRE_GL(gl, width, height)                                                   \
    auto gl = OffscreenGL::create(width, height);                                       \
    if (!gl)                                                                            \
        GTEST_SKIP() << "No EGL device is available (Mesa's surfaceless platform), so " \
                        "the OpenGL presenter cannot be tested here.";

// Needs a current GL context. With no poller given, an empty one is passed on; tests that must
// decide when a frame counts as completed hand in their own.
std::unique_ptr<GLPresenter> presenter(GLPresenter::FencePoller poller = {}) {
    auto made = GLPresenter::create(OffscreenGL::loader(), false, false, std::move(poller));
    made->setClearColor(appearance.background);
    return made;
}

// Flattens the bitmap from the top row down, width pixels to a row, so that index y * width + x
// names the same pixel as in the array read back from GL.
std::vector<std::uint32_t> pixelsOf(const Bitmap& bitmap) {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < bitmap.height(); ++y) {
        const auto row = bitmap.row(y);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

/// The largest difference of one channel, and how many pixels differ by more than `slack`.
struct Difference {
    int largest = 0;
    std::size_t beyond = 0;
};
// Takes the worst of the three colour channels per pixel and leaves alpha out. For 0xFF0A0000
// against 0xFF140000 the red channels are 10 and 20, so the pixel's difference is 10; with a slack
// of 6 it also counts once in `beyond`. Only the length both arrays share is compared.
Difference compare(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                   int slack) {
    Difference d;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        int worst = 0;
        for (int shift : {0, 8, 16}) {
            worst = std::max(worst,
                             std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF)));
        }
        d.largest = std::max(d.largest, worst);
        d.beyond += worst > slack;
    }
    return d;
}

/// Writes the GPU's pixels as a PNG to `<build>/screenshots`, for looking at.
void save(const std::vector<std::uint32_t>& pixels, int width, int height,
          const std::string& name) {
    const fs::path out = fs::path(OMBRIX_BUILD_DIR) / "screenshots";
    fs::create_directories(out);
    // Cairo wants a writable pointer and does not take ownership of the data, so it works on a
    // copy that stays alive until the surface is destroyed below.
    std::vector<std::uint32_t> copy = pixels;
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(copy.data()),
                                            CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_surface_write_to_png(surface, (out / (name + ".png")).c_str());
    cairo_surface_destroy(surface);
}

/// A fixture's screen and the image table of its session.
struct Screen {
    Snapshot snapshot;
    // Raw pixels by image id, the form the presenter uploads to textures.
    std::map<std::uint32_t, ImageStore::Entry> pixels;
    // The same images as surfaces, the form the CPU rasteriser draws.
    std::map<std::uint32_t, ImageSurface> images;
};
// Collects everything a test needs from a short-lived session. The store fetches image pixels
// through the session, so the sync has to come before close(); the returned screen holds its own
// tables and needs neither the store nor the session.
Screen screenOf(const Fixture& fixture) {
    auto s = session();
    Screen screen{*fixtureSnapshot(fixture, *s), {}, {}};
    ImageStore store;
    store.sync(screen.snapshot.images, *s);
    screen.pixels = store.copyTable();
    screen.images = store.images();
    s->close();
    return screen;
}

// A bitmap shown as a single frame must come back unchanged, so no filtering, blending or colour
// conversion may touch it on its way through the texture.
TEST(GLPresenter, SingleFramesReadBackAsTheCPUBitmaps) {
    REQUIRE_GL(gl, 1, 1);
    for (const Fixture& fixture : goldenFixtures()) {
        const Screen screen = screenOf(fixture);
        for (double scale : {1.0, 2.0}) {
            SCOPED_TRACE(fixture.name + "@" + std::to_string(int(scale)) + "x");
            GridRasterizer rasterizer(GridRasterizer::Layer::All, true, fixture.languages);
            auto r = fixtureRequest(screen.snapshot, scale);
            r.appearance.cursorStyle = fixture.cursor;
            r.composition = fixture.composition;
            r.images = screen.images;
            const auto frame = rasterizer.render(r);
            // With the target exactly as large as the bitmap, one texel lands on one pixel; any
            // other size would scale the picture and spoil the exact comparison.
            gl->resize(frame.bitmap->width(), frame.bitmap->height());
            auto p = presenter();
            p->update(*frame.bitmap, std::nullopt);
            p->draw(gl->framebuffer(), gl->width(), gl->height());
            EXPECT_EQ(compare(gl->read(), pixelsOf(*frame.bitmap), 0).largest, 0);
        }
    }
}

TEST(GLPresenter, LayeredFramesMatchTheCPUBitmap) {
    REQUIRE_GL(gl, 1, 1);
    const std::vector<Fixture> fixtures = goldenFixtures();
    // The result is dereferenced without a check, so the golden fixtures must keep one named
    // "images".
    const Fixture& fixture = *std::find_if(fixtures.begin(), fixtures.end(),
                                           [](const Fixture& f) { return f.name == "images"; });
    const Screen screen = screenOf(fixture);
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        GridRasterizer all(GridRasterizer::Layer::All, true, {"en"});
        auto r = fixtureRequest(screen.snapshot, scale);
        r.images = screen.images;
        // The reference has the images drawn in by Cairo, while the presenter below gets two
        // separate layers and composites the images itself from their raw pixels.
        const auto whole = all.render(r);
        GridRasterizer back(GridRasterizer::Layer::Background, true, {"en"});
        GridRasterizer front(GridRasterizer::Layer::Foreground, true, {"en"});
        const auto background = back.render(r);
        const auto foreground = front.render(r);
        gl->resize(whole.bitmap->width(), whole.bitmap->height());
        auto p = presenter();
        p->updateLayers(*background.bitmap, *foreground.bitmap, std::nullopt,
                        *screen.snapshot.images, screen.pixels, gridOf(scale));
        // The images are bound by the update itself, before anything is drawn.
        EXPECT_EQ(p->resources().boundImages, (std::vector<std::uint32_t>{1, 2, 3}));
        p->draw(gl->framebuffer(), gl->width(), gl->height());
        const auto pixels = gl->read();
        save(pixels, gl->width(), gl->height(), "images-layered@" + std::to_string(int(scale)));
        // The images are scaled by GL's linear filter instead of Cairo's, which moves their
        // soft edges; everything else matches closely.
        const Difference d = compare(pixels, pixelsOf(*whole.bitmap), 6);
        // Fewer than one pixel in fifty may differ by more than 6 steps in a channel; that leaves
        // room for the image edges but not for a misplaced image or layer.
        EXPECT_LT(d.beyond, pixels.size() / 50) << "largest " << d.largest;
    }
}

// Each fixture is composed as GPU text and rasterised on the CPU with the same font, cell and
// appearance, so that a difference can only come from the two ways of drawing.
TEST(GLPresenter, TextFramesMatchTheCPUBitmaps) {
    REQUIRE_GL(gl, 1, 1);
    int accepted = 0;
    for (const Fixture& fixture : goldenFixtures()) {
        const Screen screen = screenOf(fixture);
        for (double scale : {1.0, 2.0}) {
            SCOPED_TRACE(fixture.name + "@" + std::to_string(int(scale)) + "x");
            RenderAppearance look = appearance;
            // Both renderers get this one copy; a cursor style set for just one of them would show
            // up as a false difference.
            look.cursorStyle = fixture.cursor;
            TextComposer composer(fixture.languages);
            TextComposer::Request t;
            t.snapshot = &screen.snapshot;
            t.size = fixtureViewSize();
            t.scale = scale;
            t.fontName = "DejaVu Sans Mono";
            t.fontSize = 13;
            t.cell = cellSize;
            t.appearance = look;
            const std::optional<TextFrame> frame = composer.compose(t);
            if (!frame) continue;  // drawn on the CPU (images, underline styles, …)
            ++accepted;
            GridRasterizer rasterizer(GridRasterizer::Layer::All, true, fixture.languages);
            auto r = fixtureRequest(screen.snapshot, scale);
            r.appearance = look;
            const auto cpu = rasterizer.render(r);
            gl->resize(cpu.bitmap->width(), cpu.bitmap->height());
            auto p = presenter();
            p->updateText(*frame, gridOf(scale));
            p->draw(gl->framebuffer(), gl->width(), gl->height());
            const auto pixels = gl->read();
            save(pixels, gl->width(), gl->height(),
                 fixture.name + "-text@" + std::to_string(int(scale)));
            // Tiles are rasterised at the pixel phase the CPU draws at, so only blending may
            // round differently (procedural strokes by one step).
            EXPECT_LE(compare(pixels, pixelsOf(*cpu.bitmap), 0).largest, 1);
        }
    }
    // Declined fixtures are skipped silently, so without this floor the test would still pass if
    // the composer accepted nothing at all.
    EXPECT_GE(accepted, 12);
}

/// Paints the whole target one colour behind the presenter's back.
void paint(const OffscreenGL& gl, float red, float green, float blue) {
    // The functions are looked up directly instead of through a presenter, so the presenter cannot
    // know that its framebuffer has changed.
    const auto bind =
        reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(OffscreenGL::function("glBindFramebuffer"));
    const auto clearColor =
        reinterpret_cast<PFNGLCLEARCOLORPROC>(OffscreenGL::function("glClearColor"));
    const auto clear = reinterpret_cast<PFNGLCLEARPROC>(OffscreenGL::function("glClear"));
    bind(GL_FRAMEBUFFER, gl.framebuffer());
    clearColor(red, green, blue, 1);
    // glClear obeys the scissor test, so the whole target takes the colour only if the preceding
    // draw left no scissor enabled.
    clear(GL_COLOR_BUFFER_BIT);
}

// Over a framebuffer that still holds the last frame, a text frame draws only the rows it
// changed (the rest stays as painted behind its back); those rows are the ones a whole pass
// draws, and any other frame, or a framebuffer not kept, is drawn whole.
TEST(GLPresenter, AKeptFramebufferGetsOnlyTheChangedTextRows) {
    REQUIRE_GL(gl, 1, 1);
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        auto s = session();
        (void)s->call("feed", {{"text", "first row\r\nsecond\r\nthird\x1b[31m red\x1b[0m"}});
        std::optional<Snapshot> shown = s->snapshot();
        ASSERT_TRUE(shown);
        TextComposer composer({"en"});
        TextComposer::Request t;
        t.snapshot = &*shown;
        t.size = fixtureViewSize();
        t.scale = scale;
        t.fontName = "DejaVu Sans Mono";
        t.fontSize = 13;
        t.cell = cellSize;
        t.appearance = appearance;
        // No damage is set yet, so this composes the full screen that the later partial update
        // builds on.
        const std::optional<TextFrame> first = composer.compose(t);
        ASSERT_TRUE(first);
        gl->resize(int(t.size.width * scale), int(t.size.height * scale));
        auto p = presenter();
        p->updateText(*first, gridOf(scale));
        // The last argument says the framebuffer still holds the previous frame, which is what
        // allows a draw to be limited to changed rows.
        p->draw(gl->framebuffer(), gl->width(), gl->height(), true);

        // The cursor's row changes and nothing else.
        (void)s->call("feed", {{"text", " more"}});
        // Asks for the changes since the first snapshot, passing that snapshot along; `shown` must
        // therefore stay alive and unmodified up to here.
        std::optional<Snapshot> next = s->snapshot(shown->revision, &*shown);
        ASSERT_TRUE(next && next->dirty);
        // Starts with an empty set of rows and takes in only what the new snapshot reports, so the
        // composer sees exactly this change.
        GridDamage damage{std::set<std::int64_t>{}, 0};
        damage.merge(*next);
        t.snapshot = &*next;
        t.damage = damage.rows;
        const std::optional<TextFrame> second = composer.compose(t);
        ASSERT_TRUE(second);
        // The first feed ended on the third line, so " more" lands in row 2, counted from 0. Any
        // further row here would make the pixel check below expect too little.
        ASSERT_EQ(second->dirtyRows, std::vector<int>{2});
        p->updateText(*second, gridOf(scale));
        // Magenta marks every pixel the next draw leaves alone.
        paint(*gl, 1, 0, 1);
        p->draw(gl->framebuffer(), gl->width(), gl->height(), true);
        const std::vector<std::uint32_t> partial = gl->read();

        auto whole = presenter();
        TextComposer fresh({"en"});
        // A new composer has no earlier rows to build on, so the damage is removed and the whole
        // screen is composed for the reference.
        t.damage.reset();
        whole->updateText(*fresh.compose(t), gridOf(scale));
        whole->draw(gl->framebuffer(), gl->width(), gl->height());
        const std::vector<std::uint32_t> expected = gl->read();
        const int w = gl->width();
        // Row 2 starts 8 points plus two cell heights from the top and is one cell high. With a
        // cell 17 points high and a scale of 2 it would cover pixel rows 84 up to, but not
        // including, 118.
        const int top = int(scale * (8 + 2 * cellSize.height));
        const int bottom = int(scale * (8 + 3 * cellSize.height));
        for (int y = 0; y < gl->height(); ++y) {
            const bool changed = y >= top && y < bottom;
            for (int x = 0; x < w; ++x) {
                // Outside the changed row the magenta from paint() must survive, 0xFFFF00FF as an
                // ARGB word; inside it the pixels must equal those of a full pass.
                const std::uint32_t want = changed ? expected[std::size_t(y * w + x)] : 0xFFFF00FFu;
                // An assertion rather than an expectation, so a wrong row stops at its first pixel
                // instead of reporting thousands.
                ASSERT_EQ(partial[std::size_t(y * w + x)], want) << x << ", " << y;
            }
        }

        // A framebuffer not kept, and the same one after another kind of frame, are drawn whole.
        paint(*gl, 1, 0, 1);
        p->draw(gl->framebuffer(), gl->width(), gl->height(), false);
        EXPECT_EQ(gl->read(), expected);
        // No new frame is sent between these draws. The clear colour is set again, to the same
        // value, and the draw must cover the whole target even though the framebuffer is declared
        // kept.
        p->setClearColor(appearance.background);
        paint(*gl, 1, 0, 1);
        p->draw(gl->framebuffer(), gl->width(), gl->height(), true);
        EXPECT_EQ(gl->read(), expected);
        s->close();
    }
}

// Diacritics stacked on one letter: the text path takes a letter with one diacritic as a tile,
// a longer stack goes to the CPU bitmap; either way the presenter shows a full-size letter
// with the acute over it.
TEST(GLPresenter, StacksDiacriticsOverAFullSizeLetterOnBothPaths) {
    REQUIRE_GL(gl, 1, 1);
    for (const std::string& text : {stackedAccents, stackedMarks}) {
        const Screen screen = screenOf(Fixture("marks", text));
        for (double scale : {1.0, 2.0}) {
            SCOPED_TRACE(text + " @" + std::to_string(int(scale)) + "x");
            TextComposer composer({"en"});
            TextComposer::Request t;
            t.snapshot = &screen.snapshot;
            t.size = fixtureViewSize();
            t.scale = scale;
            t.fontName = "DejaVu Sans Mono";
            t.fontSize = 13;
            t.cell = cellSize;
            t.appearance = appearance;
            const std::optional<TextFrame> frame = composer.compose(t);
            // Fixes which path each string takes, so both branches below are really exercised.
            EXPECT_EQ(frame.has_value(), text == stackedAccents);
            auto p = presenter();
            if (frame) {
                gl->resize(int(fixtureViewSize().width * scale),
                           int(fixtureViewSize().height * scale));
                p->updateText(*frame, gridOf(scale));
            } else {
                GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
                const auto cpu = rasterizer.render(fixtureRequest(screen.snapshot, scale));
                gl->resize(cpu.bitmap->width(), cpu.bitmap->height());
                p->update(*cpu.bitmap, std::nullopt);
            }
            p->draw(gl->framebuffer(), gl->width(), gl->height());
            const auto pixels = gl->read();
            save(pixels, gl->width(), gl->height(),
                 std::string(frame ? "marks-text@" : "marks-bitmap@") + std::to_string(int(scale)));
            // Both branches end in the same check on the pixels read back, so the two paths are
            // held to one standard.
            expectStackedMarks(pixels, gl->width(), scale);
        }
    }
}

/// The sentence `work` throws, or "" when it throws nothing.
template <typename Work>
std::string thrown(Work work) {
    // Catches only OmbrixError; an exception of another type passes through and fails the test
    // under its own name.
    try {
        work();
    } catch (const OmbrixError& error) {
        return error.what();
    }
    return "";
}

/// A poller the test moves: frames up to `done` have completed.
struct Fences {
    // Starting at 0 means that no frame has completed, since the first one submitted has number 1.
    std::uint64_t done = 0;
    GLPresenter::FencePoller poller() {
        // Captures this object by pointer, so a Fences must be declared before the presenter that
        // polls it and so outlive it.
        return [this](std::uint64_t frame) { return frame <= done; };
    }
};

// The red value can be read straight from the pixel: 10 gives 0xFF0A0000 and 20 gives 0xFF140000.
std::unique_ptr<Bitmap> filled(int width, int height, std::uint8_t red) {
    auto b = Bitmap::create(width, height, 1);
    cairo_set_source_rgb(b->context(), red / 255.0, 0, 0);
    cairo_paint(b->context());
    return b;
}

// Follows one presenter through idle and busy states while the test decides, through `fences`,
// which frames the GPU has finished.
TEST(GLPresenter, WritesInPlaceWhenIdleAndFreshResourcesWhileAFrameIsInFlight) {
    REQUIRE_GL(gl, 32, 32);
    Fences fences;
    auto p = presenter(fences.poller());
    auto a = filled(32, 32, 10), b = filled(32, 32, 20), c = filled(32, 32, 30);
    p->update(*a, std::nullopt);
    const unsigned first = p->resources().texture;
    p->update(*b, GLPresenter::PixelRows{{0, 0}});  // idle: the same texture, nothing copied
    EXPECT_EQ(p->resources().texture, first);
    p->draw(gl->framebuffer(), 32, 32);
    // 0x0A is the 10 of bitmap a: the update with b named an empty range of rows, so the texture
    // written in place kept its old pixels.
    EXPECT_EQ(gl->read()[0], 0xFF0A0000u);
    EXPECT_EQ(p->resources().pending, 1);

    // The pass still reads `first`: a fresh texture is filled whole, `first` retired.
    p->update(*b, GLPresenter::PixelRows{{0, 0}});
    EXPECT_NE(p->resources().texture, first);
    EXPECT_EQ(p->resources().retired, 1u);
    p->draw(gl->framebuffer(), 32, 32);
    // 0x14 is the 20 of bitmap b. The same empty range was passed, yet the fresh texture had no
    // earlier pixels to keep and had to be filled completely.
    EXPECT_EQ(gl->read()[0], 0xFF140000u);

    // Once both passes completed the retired texture is taken again instead of a new one.
    fences.done = 2;
    const unsigned second = p->resources().texture;
    p->update(*c, std::nullopt);
    EXPECT_EQ(p->resources().texture, second);  // idle again: in place
    EXPECT_EQ(p->resources().completedFrames, 2u);
    // This is the third frame while `done` stays at 2, so the current texture is busy again and
    // the next update has to take the retired one.
    p->draw(gl->framebuffer(), 32, 32);
    p->update(*a, std::nullopt);
    EXPECT_EQ(p->resources().texture, first);

    // Text: a partial update in flight goes to a new instance buffer, the old one retired.
    TextFrame frame{1,     {0}, {{TextInstance{0, 0, 4, 4, 0, 0, 0, 0, 1, 1, 1, 1}}}, {}, {},
                    false, true};
    const GridGeometry grid{2, 1, {8, 17}, 1};
    // Marks everything submitted so far as finished, so the text part starts from an idle
    // presenter.
    fences.done = p->resources().submittedFrames;
    p->updateText(frame, grid);
    const unsigned buffer = p->resources().textInstances;
    // From here on the frame no longer asks for a full reset, which makes the following updates
    // partial ones.
    frame.resetAtlas = false;
    p->updateText(frame, grid);  // idle partial: in place
    EXPECT_EQ(p->resources().textInstances, buffer);
    p->draw(gl->framebuffer(), 32, 32);
    p->updateText(frame, grid);
    // The draw just before is still in flight, so writing into the old buffer would change
    // instances the GPU may yet read.
    EXPECT_NE(p->resources().textInstances, buffer);
    EXPECT_EQ(p->resources().retiredTextBuffers, 1u);
    EXPECT_EQ(p->resources().textRowCapacity, 12);
}

// A rejected frame must be refused before anything is written, so that the next draw still shows
// the last good one.
TEST(GLPresenter, BadTextFramesKeepThePreviousFrame) {
    REQUIRE_GL(gl, 48, 40);
    auto p = presenter();
    const GridGeometry grid{2, 2, {8, 12}, 1};
    const TextInstance quad{8, 8, 8, 12, 0, 0, 0, 0, 1, 0, 0, 1};
    p->updateText({2, {0, 1}, {{quad}, {}}, {}, {}, false, true}, grid);
    p->draw(gl->framebuffer(), 48, 40);
    const auto shown = gl->read();
    // One more than the 12 instances a two-column row holds, the smallest number that has to be
    // refused.
    const std::vector<TextInstance> tooMany(13, quad);
    const struct {
        const char* sentence;
        TextFrame frame;
        GridGeometry grid;
    } bad[] = {
        {"Invalid OpenGL text row", {2, {2}, {{quad}}, {}, {}, false, false}, grid},
        {"Invalid OpenGL text row", {2, {0, 1}, {{quad}}, {}, {}, false, false}, grid},
        {"OpenGL text row exceeds its instance capacity",
         {2, {0}, {tooMany}, {}, {}, false, false},
         grid},
        // One more column changes the row capacity, so every row must be sent.
        {"OpenGL text frame is not a full repaint",
         {2, {0}, {{quad}}, {}, {}, false, false},
         {3, 2, {8, 12}, 1}},
    };
    // The first case names row 2 where only 0 and 1 exist; the second lists two rows but brings
    // the quads of one.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(thrown([&] { p->updateText(c.frame, c.grid); }), c.sentence);
        // Drawing again after the refusal matters: merely reading the target would return the old
        // pixels even if the buffers had been damaged.
        p->draw(gl->framebuffer(), 48, 40);
        EXPECT_EQ(gl->read(), shown);
    }
}

// Failures injected through the loader: functions that cannot make an object.
void zeroNames(GLsizei n, GLuint* names) {
    // 0 is never the name of a texture or buffer object, so the caller sees an allocation that
    // failed. glGenTextures and glGenBuffers share this signature, and one function replaces
    // either.
    for (GLsizei i = 0; i < n; ++i) names[i] = 0;
}
// Has to be set before brokenShaderSource is called, because that function forwards to it.
PFNGLSHADERSOURCEPROC realShaderSource = nullptr;
void brokenShaderSource(GLuint shader, GLsizei, const GLchar* const*, const GLint*) {
    const GLchar* source = "#version 330 core\nnot a shader";
    // Drops the presenter's source and hands the driver text that cannot compile, so the failure
    // comes from the real compiler with a real log.
    realShaderSource(shader, 1, &source, nullptr);
}

bool errorAfterDraw = false;
GLenum failingGetError() {
    // Reports the error once and clears the flag in the same step, as glGetError does, so code
    // that polls until GL_NO_ERROR comes to an end.
    return std::exchange(errorAfterDraw, false) ? GL_OUT_OF_MEMORY : GL_NO_ERROR;
}

// Swaps a single function and passes every other name to the real loader. Both values are captured
// by copy, so the loader may outlive this call; a null function stands for one the driver lacks.
GLPresenter::Loader loaderWith(std::string replaced, void* function) {
    return [replaced, function](const char* name) {
        return replaced == name ? function : OffscreenGL::function(name);
    };
}

TEST(GLPresenter, FailuresInjectedThroughTheLoaderLeaveNothingHalfBound) {
    REQUIRE_GL(gl, 16, 16);
    const auto bitmap = filled(16, 16, 200);
    const TextFrame oneRow{1, {0}, {{}}, {}, {}, false, true};
    {
        // Creation succeeds even here, because textures are first requested by an update.
        auto p = GLPresenter::create(
            loaderWith("glGenTextures", reinterpret_cast<void*>(&zeroNames)), false, false);
        EXPECT_EQ(thrown([&] { p->update(*bitmap, std::nullopt); }),
                  "OpenGL texture allocation failed");
        EXPECT_EQ(thrown([&] {
                      p->updateText(oneRow, {1, 1, {8, 8}, 1});
                  }),
                  "OpenGL text atlas allocation failed");
        p->draw(gl->framebuffer(), 16, 16);
        EXPECT_EQ(p->resources().submittedFrames, 0u);  // still nothing to show
    }
    {
        auto p = GLPresenter::create(
            loaderWith("glGenBuffers", reinterpret_cast<void*>(&zeroNames)), false, false);
        p->update(*bitmap, std::nullopt);
        EXPECT_EQ(thrown([&] {
                      p->updateText(oneRow, {1, 1, {8, 8}, 1});
                  }),
                  "OpenGL text buffer allocation failed");
        p->draw(gl->framebuffer(), 16, 16);
        // 0xC8 is the 200 of the bitmap: the failed text update did not displace the frame
        // accepted before it.
        EXPECT_EQ(gl->read()[0], 0xFFC80000u);  // the single frame is still shown
    }
    // A GL error after a pass goes to the failure handler.
    {
        auto p = GLPresenter::create(
            loaderWith("glGetError", reinterpret_cast<void*>(&failingGetError)), false, false);
        std::vector<std::string> failures;
        p->onFailure = [&](const std::string& message) { failures.push_back(message); };
        p->update(*bitmap, std::nullopt);
        p->draw(gl->framebuffer(), 16, 16);
        EXPECT_TRUE(failures.empty());
        // Raised only after a draw that reported nothing, so the single message must belong to the
        // second pass.
        errorAfterDraw = true;
        p->draw(gl->framebuffer(), 16, 16);
        EXPECT_EQ(failures, (std::vector<std::string>{"GPU command failed"}));
    }
    // A texture larger than GL allows is an allocation failure too.
    {
        auto p = presenter();
        // One pixel wider than the driver's own limit, asked for at run time so that the test
        // holds on any device.
        const auto wide = Bitmap::create(gl->integer(GL_MAX_TEXTURE_SIZE) + 1, 1, 1);
        ASSERT_TRUE(wide);
        EXPECT_EQ(thrown([&] { p->update(*wide, std::nullopt); }),
                  "OpenGL texture allocation failed");
        EXPECT_EQ(p->resources().texture, 0u);
    }
    // Resolved here, while the context is current and before the broken loader is used.
    realShaderSource =
        reinterpret_cast<PFNGLSHADERSOURCEPROC>(OffscreenGL::function("glShaderSource"));
    // The compiler's own log is the sentence.
    const std::string log = thrown([] {
        (void)GLPresenter::create(
            loaderWith("glShaderSource", reinterpret_cast<void*>(&brokenShaderSource)), false,
            false);
    });
    EXPECT_NE(log.find("error"), std::string::npos) << log;
    // Every presenter above is gone by now, so a binding other than 0 would be one that a failure
    // path or destructor left behind.
    EXPECT_EQ(gl->integer(GL_TEXTURE_BINDING_2D), 0);
    EXPECT_EQ(gl->integer(GL_ARRAY_BUFFER_BINDING), 0);
    EXPECT_EQ(gl->integer(GL_CURRENT_PROGRAM), 0);
    auto isProgram = reinterpret_cast<PFNGLISPROGRAMPROC>(OffscreenGL::function("glIsProgram"));
    // Checks the low names, which drivers normally hand out first, for a program that survived its
    // presenter or the failed creation.
    for (GLuint name = 1; name < 64; ++name) EXPECT_FALSE(isProgram(name)) << name;
}

TEST(GLPresenter, CreationFailsOnlyWhenForcedOrBroken) {
    REQUIRE_GL(gl, 1, 1);
    for (const char* value : {"1", "true", "0", ""}) {
        SCOPED_TRACE(value);
        // Restored at the end of each pass of the loop, so one value cannot leak into the next.
        // Only the exact text "1" forces the error; "true", "0" and an empty value do not.
        const ombrix::testing::ScopedEnvironment forced("OMBRIX_FORCE_SHADER_ERROR", value);
        if (std::string_view(value) == "1") {
            EXPECT_THROW((void)GLPresenter::create(OffscreenGL::loader(), false, false),
                         OmbrixError);
        } else {
            EXPECT_TRUE(GLPresenter::create(OffscreenGL::loader(), false, false));
        }
    }
    EXPECT_THROW((void)GLPresenter::create(OffscreenGL::loader(), false, true), OmbrixError);
    EXPECT_EQ(thrown([] { (void)GLPresenter::create(OffscreenGL::loader(), true, false); }),
              "OpenGL device unavailable");
    // A context without the 3.3 functions is no device either.
    EXPECT_EQ(thrown([] {
                  (void)GLPresenter::create(loaderWith("glDrawArraysInstanced", nullptr), false,
                                            false);
              }),
              "OpenGL device unavailable");
}

TEST(GLPresenter, BindsImagesOnlyWithTheirPixels) {
    REQUIRE_GL(gl, 16, 16);
    auto p = presenter();
    auto placement = [](std::uint32_t id, std::uint64_t gen) {
        ImagePlacement placed;
        placed.id = id;
        placed.gen = gen;
        placed.w = placed.h = 1;
        placed.cols = placed.rows = 1;
        return placed;
    };
    auto entry = [](std::uint64_t gen, std::int64_t width, std::int64_t height) {
        ImageStore::Entry e;
        e.generation = gen;
        e.width = width;
        e.height = height;
        // Four bytes to a pixel, all 255: opaque white of exactly the stated size, so that only
        // the dimensions can make an image unacceptable.
        e.rgba.assign(std::size_t(width * height * 4), 255);
        return e;
    };
    const GridGeometry grid{1, 1, {8, 8}, 1};
    std::map<std::uint32_t, ImageStore::Entry> pixels{
        {1, entry(1, 1, 1)}, {2, entry(1, 16385, 1)}, {3, entry(1, 1, 16385)}};
    // Image 4 is placed but has no entry in the table, the case of a placement that arrives before
    // its pixels.
    const std::vector<ImagePlacement> placed = {placement(1, 1), placement(2, 1), placement(3, 1),
                                                placement(4, 1)};
    p->updateImages(placed, pixels, grid);
    // 16385 pixels a side are never bound; an image without pixels yet draws nothing.
    EXPECT_EQ(p->resources().boundImages, (std::vector<std::uint32_t>{1}));
    // A new generation keeps the old texture until its pixels arrive.
    p->updateImages({placement(1, 2)}, pixels, grid);
    // The placement asks for generation 2 while the table still holds generation 1, and the image
    // must not vanish in the meantime.
    EXPECT_EQ(p->resources().boundImages, (std::vector<std::uint32_t>{1}));
    pixels[1] = entry(2, 2, 2);
    p->updateImages({placement(1, 2)}, pixels, grid);
    EXPECT_EQ(p->resources().boundImages, (std::vector<std::uint32_t>{1}));
    // An image that is no longer placed is let go, even though its pixels are still in the table.
    p->updateImages({}, pixels, grid);
    EXPECT_TRUE(p->resources().boundImages.empty());

    std::vector<ImagePlacement> stacked = {placement(1, 0), placement(2, 0), placement(3, 0)};
    stacked[0].z = 5;
    stacked[1].z = -2'000'000'000;
    stacked[2].z = 5;
    // Sorted by rising z, with equal values kept in the order given: image 2 comes first at
    // -2,000,000,000, then 1 and 3, which share z 5.
    const auto ordered = GLPresenter::ordered(stacked);
    EXPECT_EQ((std::vector<std::uint32_t>{ordered[0].id, ordered[1].id, ordered[2].id}),
              (std::vector<std::uint32_t>{2, 1, 3}));

    // Released, nothing is drawn until the next update.
    p->update(*filled(16, 16, 1), std::nullopt);
    p->releaseTextures();
    p->draw(gl->framebuffer(), 16, 16);
    // Nothing was drawn earlier in this test, so a count of 0 shows that the draw after the
    // release submitted no pass.
    EXPECT_EQ(p->resources().submittedFrames, 0u);
    EXPECT_EQ(p->resources().texture, 0u);
}

}  // namespace
}  // namespace ombrix::app
