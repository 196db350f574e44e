// The seven tabs as a desktop draws them: run on a real X server (Xvfb) by the build's
// screenshot test, which gives the folder the pictures go to. Elsewhere it is skipped.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTabWidget>

#include <cstdlib>
#include <set>

#include "app/settings/tests/settings_test_support.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

std::size_t distinctColours(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
    }
    return colours.size();
}

TEST(SettingsScreenshots, EachTabDrawsItsControls) {
    const char* folder = std::getenv("OMBRIX_SCREENSHOT_DIR");
    if (folder == nullptr || folder[0] != '/') GTEST_SKIP() << "run under Xvfb by the build";
    testing::widgetApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    testing::ScratchHome home;
    UserDefaults defaults(home / "Ombrix.conf");
    TerminalPreferences record;
    TerminalProfile work;
    work.name = "Work";
    record.profiles = {work};
    record.save(defaults);
    testing::RecordingUpdater updater;
    PreferencesWindow window(SettingsServices{&updater, nullptr, {}}, defaults,
                             testing::testFonts());
    window.show();
    fs::create_directories(folder);
    for (SettingsTab tab : allSettingsTabs) {
        SCOPED_TRACE(std::string(label(tab)));
        window.navigation().setTab(tab);
        QCoreApplication::processEvents();
        const QImage picture = window.grab().toImage();
        ASSERT_EQ(picture.size(), QSize(720, 560));
        const std::string name = std::string(folder) + "/" + std::string(label(tab)) + ".png";
        EXPECT_TRUE(picture.save(QString::fromStdString(name)));
        // Text and controls draw many colours; the Agents tab, without a pane here, draws none.
        const std::size_t colours =
            distinctColours(window.findChild<QTabWidget*>()->currentWidget()->grab().toImage());
        if (tab == SettingsTab::Agents) {
            EXPECT_LE(colours, 2u);
        } else {
            EXPECT_GT(colours, 8u);
        }
    }
}

}  // namespace
}  // namespace ombrix::app
