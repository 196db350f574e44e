// Update reminders on a real X server: a feed on the loopback interface offers "2.0\n", and the
// launch's check puts "Update Available: 2.0" in the title bar of every terminal window, new ones
// too, until the person clicks it; with no terminal window the updater's own window shows the
// update. Its release page goes to `xdg-open`, a stub on PATH that records what it was given.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QLabel>
#include <QPushButton>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/OmbrixApplication.h"
#include "app/shell/UpdateWindow.h"
#include "app/shell/tests/feed_server_support.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TitlebarStrip.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using testing::Desktop;

/// The folder of the stub `xdg-open`, for the whole program: Qt keeps the path of the opener it
/// found first.
const std::filesystem::path& stubFolder() {
    static const ombrix::testing::ScratchDirectory folder;
    static const bool written = [] {
        const auto script = folder.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '"
                              << (folder.path() / "opened").string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return true;
    }();
    (void)written;
    return folder.path();
}

class UpdatesGui : public ::testing::Test {
protected:
    UpdatesGui() {
        std::filesystem::remove(stubFolder() / "opened");
        defaults.setString(updates::Updater::feedURLKey, server.url());
        server.serve(testing::FeedServer::feed("2.0\n"));
        // More than a day since the last check: the launch's start of the updater checks.
        setLastCheck(std::chrono::system_clock::now() - std::chrono::hours(25));
        TerminalView::Options options = testing::paneOptions();
        options.defaults = &defaults;
        app = std::make_unique<OmbrixApplication>(QDBusConnection::sessionBus(), options);
    }

    ~UpdatesGui() override {
        if (updates::UpdateWindow* window = app->updates().controller().window()) window->close();
        for (TerminalWindow* window : std::vector(app->windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    void setLastCheck(std::chrono::system_clock::time_point when) {
        defaults.setInteger(
            updates::Updater::lastCheckKey,
            std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    }

    TerminalWindow& open(int x) {
        TerminalWindow& window = app->createTerminalWindow(std::nullopt, false, std::nullopt);
        window.resize(700, 300);
        window.move(x, 0);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    static QPushButton* reminder(const TerminalWindow& window) {
        return qobject_cast<QPushButton*>(window.bar().accessory());
    }

    static std::string reminderTitle(const TerminalWindow& window) {
        QPushButton* button = reminder(window);
        return button ? button->text().toStdString() : "";
    }

    /// What the stub opener was given, one argument a line.
    static std::string opened() {
        std::ostringstream text;
        text << std::ifstream(stubFolder() / "opened").rdbuf();
        return text.str();
    }

    /// Shows the updater's window, waits until it is on screen and clicks its release-page button.
    void openReleasePage(updates::UpdateWindow& window) {
        ASSERT_TRUE(desktop.runUntil(
            [&] { return window.isVisible() && window.windowHandle()->isExposed(); }));
        desktop.save(desktop.session().settledGrab(window), "update-window");
        desktop.click(window.openPageButton());
        ASSERT_TRUE(desktop.runUntil([] { return !opened().empty(); }));
        EXPECT_EQ(opened(), "https://vantor.com/ombrix/2.0\n");
    }

    Desktop& desktop = Desktop::get();
    ombrix::testing::ScopedEnvironment path{
        "PATH", stubFolder().string() + ":" + std::string(::getenv("PATH"))};
    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home.path() / "Ombrix.conf"};
    testing::FeedServer server;
    std::unique_ptr<OmbrixApplication> app;
};

TEST_F(UpdatesGui, EveryTerminalWindowRemindsOfTheUpdateUntilThePersonTurnsToIt) {
    TerminalWindow& first = open(0);
    TerminalWindow& second = open(60);
    app->applicationDidFinishLaunching(false);
    ASSERT_TRUE(desktop.runUntil([&] {
        return reminderTitle(first) == "Update Available: 2.0" &&
               reminderTitle(second) == "Update Available: 2.0";
    }));
    EXPECT_EQ(app->updates().controller().window(), nullptr);
    EXPECT_EQ(reminder(first)->height(), 24);
    EXPECT_EQ(reminder(first)->toolTip(), "Review the update and choose when to install");

    // A window opened while the reminder shows has it at once.
    TerminalWindow& third = app->createTerminalWindow(std::nullopt, false, std::nullopt);
    EXPECT_EQ(reminderTitle(third), "Update Available: 2.0");
    third.resize(700, 300);
    third.move(120, 340);
    ASSERT_TRUE(desktop.runUntil([&] { return third.isActiveWindow(); }));
    desktop.save(desktop.session().settledGrab(third), "update-reminder");
    // The button sits at the title bar's right edge.
    const QRect button = reminder(third)->geometry();
    EXPECT_GT(button.right(), third.bar().width() - 40);

    desktop.click(*reminder(second));
    ASSERT_TRUE(desktop.runUntil([&] { return app->updates().controller().window() != nullptr; }));
    for (const TerminalWindow* window : {&first, &second, &third})
        EXPECT_EQ(reminder(*window), nullptr);
    EXPECT_FALSE(app->updates().availableVersion());
    EXPECT_EQ(server.requests(), 1);
    openReleasePage(*app->updates().controller().window());
}

TEST_F(UpdatesGui, WithNoTerminalWindowInViewTheUpdatersWindowShowsTheUpdate) {
    // A minimised window is out of view. (The launch brings its first window forward, so the
    // window is minimised after it, and the check comes then.)
    TerminalWindow& minimised = open(0);
    setLastCheck(std::chrono::system_clock::now());
    app->applicationDidFinishLaunching(false);
    minimised.showMinimized();
    ASSERT_TRUE(desktop.runUntil([&] { return minimised.isMinimized(); }));
    setLastCheck(std::chrono::system_clock::now() - std::chrono::hours(25));
    app->updates().controller().checkIfDue();
    ASSERT_TRUE(desktop.runUntil([&] { return app->updates().controller().window() != nullptr; }));
    updates::UpdateWindow& window = *app->updates().controller().window();
    EXPECT_EQ(window.detail().text().toStdString(),
              "Ombrix 2.0 is available; you have " + updates::UpdateController::runningVersion() +
                  ". Its release page tells what is new and how to install it.");
    EXPECT_FALSE(app->updates().availableVersion());
    EXPECT_EQ(reminder(minimised), nullptr);
    openReleasePage(window);
    // The window closes once the page is open; a window opened now shows no reminder.
    EXPECT_TRUE(desktop.runUntil([&] { return app->updates().controller().window() == nullptr; }));
    TerminalWindow& later = app->createTerminalWindow(std::nullopt, false, std::nullopt);
    EXPECT_EQ(reminder(later), nullptr);
}

TEST_F(UpdatesGui, TheMenuAndTheSettingsWindowAskTheUpdaterAtOnce) {
    server.serve(testing::FeedServer::feed("0.0.1"));
    const std::string upToDate = "Ombrix " + updates::UpdateController::runningVersion() +
                                 " is the newest version available.";
    app->mainMenu().action("check-updates")->trigger();
    ASSERT_TRUE(desktop.runUntil([&] {
        const auto* window = app->updates().controller().window();
        return window && window->detail().text().toStdString() == upToDate;
    }));
    app->updates().controller().window()->close();

    // The Updates tab stands on the application's updater: its switch and button are live.
    app->showSettings(SettingsTab::Updates);
    QPushButton* check = nullptr;
    QCheckBox* automatic = nullptr;
    ASSERT_TRUE(desktop.runUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible()) continue;
            check = check ? check : top->findChild<QPushButton*>("check-for-updates");
            automatic = automatic ? automatic : top->findChild<QCheckBox*>("automatic-checks");
        }
        return check && automatic;
    }));
    EXPECT_TRUE(check->isEnabled());
    EXPECT_TRUE(automatic->isEnabled());
    EXPECT_TRUE(automatic->isChecked());
    check->click();
    ASSERT_TRUE(desktop.runUntil([&] {
        const auto* window = app->updates().controller().window();
        return window && window->detail().text().toStdString() == upToDate;
    }));
    EXPECT_EQ(server.requests(), 2);
    check->window()->close();
}

}  // namespace
}  // namespace ombrix::app
