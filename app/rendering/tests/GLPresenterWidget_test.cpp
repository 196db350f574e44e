#include "app/rendering/GLPresenterWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cstdlib>

#include "app/bridge/OmbrixError.h"
#include "app/rendering/GridRasterizer.h"
#include "app/rendering/tests/rendering_fixtures.h"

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

    // An update after the widget has its own context, and a bad one that keeps the frame.
    host->showBitmap(*frame.bitmap, GridRasterizer::PixelRows{0, 0});
    EXPECT_THROW(host->showText({1, {3}, {{}}, {}, {}, false, true}, {1, 1, {8, 17}, 1}),
                 OmbrixError);
    EXPECT_EQ(host->grabFramebuffer().convertToFormat(QImage::Format_ARGB32_Premultiplied), shown);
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
        ::setenv("OMBRIX_FORCE_METAL_UNAVAILABLE", value, 1);
        const bool forced = std::string_view(value) == "1";
        try {
            EXPECT_TRUE(GLPresenterWidget::create(false, false)) << value;
            EXPECT_FALSE(forced);
        } catch (const OmbrixError& error) {
            EXPECT_TRUE(forced) << error.what();
        }
        ::unsetenv("OMBRIX_FORCE_METAL_UNAVAILABLE");
    }
}

}  // namespace
}  // namespace ombrix::app
