#include "app/rendering/GLPresenterWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/OmbrixError.h"
#include "app/rendering/Bitmap.h"
#include "app/rendering/GridRasterizer.h"
#include "app/rendering/tests/rendering_fixtures.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

/// The application of the X run, sharing one GL context group as the app's does.
QApplication& application() {
    static int argc = 1;
    static char name[] = "ombrix-rendering-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's GL statics outlive it at exit otherwise.
    static QApplication* app = [] {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        return new QApplication(argc, argv);
    }();
    return *app;
}

#define REQUIRE_X()                                                                               \
    if (std::string_view(std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "") != \
        "xcb")                                                                                    \
        GTEST_SKIP() << "The widget host needs an X server with OpenGL; it runs as "              \
                        "GLPresenterWidget.OnXvfb.";                                              \
    application();

/// A pane in `window` showing one colour, drawn once into the window's share group.
GLPresenterWidget* drawnPane(QWidget& window, RGB colour) {
    GLPresenterWidget* pane = GLPresenterWidget::create(false, false, &window).release();
    pane->setGeometry(0, 0, 48, 24);
    auto bitmap = Bitmap::create(48, 24, 1);
    setColor(bitmap->context(), colour);
    fillRect(bitmap->context(), {0, 0, 48, 24});
    pane->showBitmap(*bitmap, std::nullopt);
    pane->show();
    return pane;
}

/// The colour the pane draws, as RGB bytes.
RGB drawnColour(GLPresenterWidget& pane) {
    const QRgb pixel = pane.grabFramebuffer().pixel(24, 12);
    return {std::uint8_t(qRed(pixel)), std::uint8_t(qGreen(pixel)), std::uint8_t(qBlue(pixel))};
}

constexpr RGB red{200, 0, 0}, green{0, 160, 0}, blue{0, 0, 220};

// On Xvfb's Mesa the host shows a CPU bitmap exactly and a text frame like the CPU does.
TEST(GLPresenterWidget, ShowsFramesOnTheDesktop) {
    REQUIRE_X();
    const Fixture fixture = goldenFixtures().front();
    auto s = session();
    const Snapshot snapshot = *fixtureSnapshot(fixture, *s);
    s->close();
    const RenderAppearance& appearance = fixtureAppearance;
    const GridRasterizer::Request r = fixtureRequest(snapshot, 1);
    GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
    const auto frame = rasterizer.render(r);

    auto host = GLPresenterWidget::create(false, false);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->testAttribute(Qt::WA_TransparentForMouseEvents));
    host->setClearColor(appearance.background);
    host->resize(frame.bitmap->width(), frame.bitmap->height());
    host->showBitmap(*frame.bitmap, std::nullopt);  // before the widget has a context
    host->show();
    const QImage shown =
        host->grabFramebuffer().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(shown.width(), frame.bitmap->width());
    int different = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const auto* got = reinterpret_cast<const std::uint32_t*>(shown.constScanLine(y));
        const auto want = frame.bitmap->row(y);
        for (int x = 0; x < shown.width(); ++x) different += got[x] != want[std::size_t(x)];
    }
    EXPECT_EQ(different, 0);

    // A bad text frame keeps the frame on screen.
    EXPECT_THROW(host->showText({1, {3}, {{}}, {}, {}, false, true}, {1, 1, {8, 17}, 1}),
                 OmbrixError);
    EXPECT_EQ(host->grabFramebuffer().convertToFormat(QImage::Format_ARGB32_Premultiplied), shown);

    // The same screen as GPU text, sent once the widget has its own context.
    const Fixture plain = goldenFixtures()[1];
    s = session();
    const Snapshot text = *fixtureSnapshot(plain, *s);
    s->close();
    TextComposer composer({"en"});
    TextComposer::Request t;
    t.snapshot = &text;
    t.size = fixtureViewSize();
    t.fontName = r.fontName;
    t.fontSize = r.fontSize;
    t.cell = fixtureCell;
    t.appearance = appearance;
    const std::optional<TextFrame> composed = composer.compose(t);
    ASSERT_TRUE(composed);
    host->showText(*composed, {int(fixtureCols), int(fixtureRows), fixtureCell, 1});
    const auto cpu = rasterizer.render(fixtureRequest(text, 1));
    const QImage drawn =
        host->grabFramebuffer().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int largest = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        const auto* got = reinterpret_cast<const std::uint32_t*>(drawn.constScanLine(y));
        const auto want = cpu.bitmap->row(y);
        for (int x = 0; x < drawn.width(); ++x) {
            for (int shift : {0, 8, 16}) {
                largest = std::max(largest, std::abs(int((got[x] >> shift) & 0xFF) -
                                                     int((want[std::size_t(x)] >> shift) & 0xFF)));
            }
        }
    }
    EXPECT_LE(largest, 1);
}

// Each pane's GL objects go in its share group's own order whatever the app's order: its own
// context with a frame in flight and another queued, its window with the panes in it, a pane
// that moved to another window after its first window, and the last pane of all. (Freed
// memory written here shows under valgrind: GLPresenterWidget.UnderValgrind.)
TEST(GLPresenterWidget, GoesInTheOrdersPanesClose) {
    REQUIRE_X();
    {
        QWidget window;
        window.resize(96, 48);
        GLPresenterWidget* closing = drawnPane(window, red);
        window.show();
        EXPECT_EQ(drawnColour(*closing), red);
        auto bitmap = Bitmap::create(48, 24, 1);
        closing->showBitmap(*bitmap, std::nullopt);  // a redraw queued behind the fence
        delete closing;
        QApplication::processEvents();

        GLPresenterWidget* first = drawnPane(window, green);
        GLPresenterWidget* moving = drawnPane(window, blue);
        EXPECT_EQ(drawnColour(*first), green);
        EXPECT_EQ(drawnColour(*moving), blue);
        QWidget other;
        other.resize(96, 48);
        other.show();
        moving->setParent(&other);
        moving->show();
        EXPECT_EQ(drawnColour(*moving), blue);
        {
            // The first window goes with its pane; the moved one outlives both windows.
            QWidget closed;
            first->setParent(&closed);
        }
        moving->setParent(nullptr);
        EXPECT_EQ(drawnColour(*moving), blue);
        delete moving;
    }
    QApplication::processEvents();
    // With every pane gone the share group still makes and draws a new one.
    QWidget window;
    window.resize(96, 48);
    window.show();
    std::unique_ptr<GLPresenterWidget> last(drawnPane(window, red));
    EXPECT_EQ(drawnColour(*last), red);
}

TEST(GLPresenterWidget, AGpuDeviceIsADrmNodeOrNvidiasControl) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        bool present;
    };
    const Case cases[] = {
        {"no device folder at all", {}, false},
        {"an empty dri folder", {"dri/"}, false},
        {"a render node", {"dri/renderD128"}, true},
        {"a card node", {"dri/card0"}, true},
        {"only by-path links", {"dri/by-path/"}, false},
        {"NVIDIA's control device", {"nvidiactl"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ombrix::testing::ScratchDirectory devices;
        for (const std::string file : c.files) {
            const std::filesystem::path path = devices.path() / file;
            if (file.ends_with('/')) {
                std::filesystem::create_directories(path);
            } else {
                std::filesystem::create_directories(path.parent_path());
                std::ofstream{path};
            }
        }
        EXPECT_EQ(GLPresenterWidget::gpuDevicePresent(devices.path()), c.present);
    }
}

TEST(GLPresenterWidget, FailsBeforeAnyWidgetWhenForced) {
    REQUIRE_X();
    try {
        (void)GLPresenterWidget::create(true, false);
        ADD_FAILURE();
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "OpenGL device unavailable");
    }
    EXPECT_THROW((void)GLPresenterWidget::create(false, true), OmbrixError);
    for (const char* value : {"1", "true"}) {
        const ombrix::testing::ScopedEnvironment forced("OMBRIX_FORCE_METAL_UNAVAILABLE", value);
        const std::string sentence = [] {
            try {
                return GLPresenterWidget::create(false, false) ? std::string() : "none";
            } catch (const OmbrixError& error) {
                return std::string(error.what());
            }
        }();
        EXPECT_EQ(sentence, std::string_view(value) == "1" ? "OpenGL device unavailable" : "");
    }
}

}  // namespace
}  // namespace ombrix::app
