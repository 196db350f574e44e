#include "app/rendering/GLPresenterWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cstdlib>
#include <string>

#include "app/bridge/OmbrixError.h"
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
