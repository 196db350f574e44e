// The updater against a feed on the loopback interface, with its wall clock in the test's hand:
// the reminder while a terminal window is visible, the updater's own window otherwise, checks
// the person asks for, feeds that show nothing, and the daily schedule.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/shell/UpdateController.h"
#include "app/shell/UpdateWindow.h"
#include "app/shell/tests/feed_server_support.h"
#include "app/shell/tests/shell_test_support.h"
#include "app/support/UserDefaults.h"
#include "platform/testing/scratch.h"

namespace ombrix::app::updates {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using Reminders = std::vector<std::optional<std::string>>;

class UpdateControllerTest : public ::testing::Test, public app::testing::WithApplication {
protected:
    UpdateControllerTest() {
        defaults.setString(Updater::feedURLKey, server.url());
        server.serve(app::testing::FeedServer::feed("2.0\n"));
        updates.onReminderChanged = [this](const std::optional<std::string>& version) {
            reminders.push_back(version);
        };
        updates.terminalWindowVisible = [this] { return terminalVisible; };
    }

    ~UpdateControllerTest() override {
        if (UpdateWindow* window = updater().window()) window->close();
    }

    Updater& updater() { return updates.controller(); }

    void setLastCheck(system_clock::time_point when) {
        defaults.setInteger(
            Updater::lastCheckKey,
            std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    }

    /// Starts the updater a day and an hour after its last check, and waits for the check.
    void startWhenDue() {
        setLastCheck(now - hours(25));
        updater().startUpdater();
        ASSERT_TRUE(app::testing::runUntil([&] { return server.requests() == 1; }));
        ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
    }

    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home.path() / "Ombrix.conf"};
    app::testing::FeedServer server;
    system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
    bool terminalVisible = true;
    Reminders reminders;
    UpdateController updates{defaults, "1.0", [this] { return now; }};
};

TEST_F(UpdateControllerTest, ScheduledUpdateRemindsInTheTitleBarsUntilThePersonTurnsToIt) {
    startWhenDue();
    EXPECT_EQ(reminders, Reminders{"2.0"});
    EXPECT_EQ(updates.availableVersion(), "2.0");
    EXPECT_EQ(updater().window(), nullptr) << "the updater shows nothing of its own";

    // The reminder's button: the window shows the update the reminder was about, fetched once.
    updates.checkForUpdates();
    EXPECT_EQ(reminders, (Reminders{"2.0", std::nullopt}));
    ASSERT_NE(updater().window(), nullptr);
    EXPECT_TRUE(updater().window()->isVisible());
    EXPECT_EQ(updater().window()->detail().text().toStdString(),
              "Ombrix 2.0 is available; you have 1.0. Its release page tells what is new and how "
              "to install it.");
    EXPECT_TRUE(updater().window()->openPageButton().isVisibleTo(updater().window()));
    EXPECT_EQ(server.requests(), 1);

    updater().window()->close();
    EXPECT_EQ(reminders, (Reminders{"2.0", std::nullopt, std::nullopt}));
    EXPECT_EQ(updater().window(), nullptr);
}

TEST_F(UpdateControllerTest, WithNoTerminalWindowVisibleTheUpdatersWindowShowsTheUpdate) {
    terminalVisible = false;
    startWhenDue();
    EXPECT_EQ(reminders, Reminders{std::nullopt});
    EXPECT_FALSE(updates.availableVersion());
    ASSERT_NE(updater().window(), nullptr);
    EXPECT_TRUE(updater().window()->isVisible());
    EXPECT_EQ(updater().window()->headline().text().toStdString(),
              "A new version of Ombrix is available!");
}

TEST_F(UpdateControllerTest, FeedsWithoutAnUpdateShowNothingUnlessThePersonAsked) {
    struct Case {
        const char* name;
        QByteArray body;
        int status;
        const char* told;
    };
    const Case cases[] = {
        {"malformed", "<rss><channel><item>2.0\n", 200, "The update feed could not be read."},
        {"a page that is not https", app::testing::FeedServer::feed("2.0", "http://vantor.com/2.0"),
         200, "Ombrix 1.0 is the newest version available."},
        {"older", app::testing::FeedServer::feed("0.9"), 200,
         "Ombrix 1.0 is the newest version available."},
        {"missing", app::testing::FeedServer::feed("2.0"), 404,
         "The update feed could not be downloaded."},
    };
    setLastCheck(now);
    updater().startUpdater();
    int requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve(c.body, c.status);
        now += hours(24);
        updater().checkIfDue();
        ASSERT_TRUE(updater().checking());
        ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
        EXPECT_EQ(server.requests(), ++requests);
        EXPECT_TRUE(reminders.empty());
        EXPECT_EQ(updater().window(), nullptr);

        // Asked for, the same feed says in the window what it found.
        updates.checkForUpdates();
        ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
        ASSERT_NE(updater().window(), nullptr);
        EXPECT_EQ(updater().window()->detail().text().toStdString(), c.told);
        EXPECT_FALSE(updater().window()->openPageButton().isVisibleTo(updater().window()));
        // The session's end clears a reminder, though there was none.
        updater().window()->close();
        EXPECT_EQ(reminders, Reminders{std::nullopt});
        reminders.clear();
        ++requests;
    }
}

TEST_F(UpdateControllerTest, ClosingTheWindowWhileCheckingCancelsTheCheckQuietly) {
    updates.checkForUpdates();
    ASSERT_TRUE(updater().checking());
    EXPECT_EQ(updater().window()->headline().text().toStdString(), "Checking for updates\u2026");
    updater().window()->close();
    ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
    // Neither an error nor the update came back in a window of its own when the fetch ended.
    EXPECT_EQ(updater().window(), nullptr);
    EXPECT_EQ(reminders, Reminders{std::nullopt});
}

TEST_F(UpdateControllerTest, ChecksOnceADayWhileAutomaticChecksAreOn) {
    // The first start begins the schedule.
    updater().startUpdater();
    EXPECT_EQ(updater().lastCheckTime(), now);
    updater().checkIfDue();
    EXPECT_FALSE(updater().checking());

    now += hours(23);
    updater().checkIfDue();
    EXPECT_FALSE(updater().checking());

    now += hours(1);
    updater().checkIfDue();
    EXPECT_TRUE(updater().checking());
    EXPECT_EQ(updater().lastCheckTime(), now);
    ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(reminders, Reminders{"2.0"});

    // While an update is reminded of, its session stays open and no other check starts.
    now += hours(48);
    updater().checkIfDue();
    EXPECT_FALSE(updater().checking());
    updates.checkForUpdates();
    updater().window()->close();

    // Off, and kept off: no check however long it has been, though one asked for still runs.
    updates.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(UpdateController(defaults).automaticallyChecksForUpdates());
    now += hours(72);
    updater().checkIfDue();
    EXPECT_FALSE(updater().checking());
    updates.checkForUpdates();
    EXPECT_TRUE(updater().checking());
    ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
    EXPECT_EQ(server.requests(), 2);

    // A last check in the future (the clock went back), or none that reads as a time, is due.
    updates.setAutomaticallyChecksForUpdates(true);
    updater().window()->close();
    setLastCheck(now + hours(5));
    updater().checkIfDue();
    EXPECT_TRUE(updater().checking());
    EXPECT_EQ(updater().lastCheckTime(), now);
    ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
    // Each check finds the update and reminds of it; turning to it ends the session.
    updates.checkForUpdates();
    updater().window()->close();
    for (const char* stored : {"9223372036854775807", "-5", "yesterday"}) {
        SCOPED_TRACE(stored);
        reminders.clear();
        defaults.setString(Updater::lastCheckKey, stored);
        EXPECT_FALSE(updater().lastCheckTime());
        updater().checkIfDue();
        EXPECT_TRUE(updater().checking());
        ASSERT_TRUE(app::testing::runUntil([&] { return !updater().checking(); }));
        updates.checkForUpdates();
        updater().window()->close();
    }
}

}  // namespace
}  // namespace ombrix::app::updates
