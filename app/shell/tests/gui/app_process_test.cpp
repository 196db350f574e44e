// The `ombrix` program on a desktop of its own: scripts/run opens a window at the shell's
// prompt, a second launch activates it (or opens its folders there) and exits 0, SIGTERM quits
// leaving no shell behind; without a display it says so before Qt starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <filesystem>
#include <set>
#include <string>

#include "app/shell/tests/gui/gui_test_support.h"

namespace ombrix::app {
namespace {

using testing::childrenOf;
using testing::Desktop;
using testing::isRunning;

class AppProcess : public ::testing::Test {
protected:
    AppProcess() : desktop(Desktop::get()) {}

    ~AppProcess() override {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(10'000);
        }
    }

    /// Starts scripts/run as a person would.
    void start(QProcess& process, const QStringList& arguments = {}) {
        process.setProcessEnvironment(desktop.environment());
        process.start(QStringLiteral(OMBRIX_SOURCE_DIR "/scripts/run"), arguments);
        ASSERT_TRUE(process.waitForStarted(10'000));
    }

    /// The X window of the app's terminal window, once it is mapped.
    std::string windowId() {
        std::string id;
        desktop.runUntil([&] {
            id = desktop.xdotool({"search", "--onlyvisible", "--pid",
                                  QString::number(app.processId()), "--name", "Ombrix"});
            return !id.empty();
        });
        return id.substr(0, id.find('\n'));
    }

    /// The window's pixels on the X server.
    QImage grab(const std::string& id) {
        return QGuiApplication::primaryScreen()
            ->grabWindow(std::stoul(id))
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    Desktop& desktop;
    QProcess app;
};

/// How many pixels of the pane's first row differ from its background (the bottom-left pixel):
/// the prompt's text, more than the cursor alone makes.
int drawnPixels(const QImage& image) {
    if (image.width() < 300 || image.height() < 60) return 0;
    const QRgb background = image.pixel(2, image.height() - 3);
    int drawn = 0;
    for (int y = 30; y < 60; ++y)
        for (int x = 0; x < 300; ++x) drawn += image.pixel(x, y) != background;
    return drawn;
}

TEST_F(AppProcess, RunOpensAWindowAtThePromptAndASecondLaunchActivatesIt) {
    start(app);
    const std::string id = windowId();
    ASSERT_FALSE(id.empty()) << app.readAllStandardError().toStdString();
    QImage shot;
    ASSERT_TRUE(desktop.runUntil([&] {
        shot = grab(id);
        return drawnPixels(shot) > 200;
    })) << "no prompt drawn";
    desktop.save(shot, "app-launch");

    // Another window takes the focus; the second launch brings the app's window back.
    desktop.xdotool({"windowminimize", "--sync", QString::fromStdString(id)});
    QProcess second;
    start(second);
    ASSERT_TRUE(desktop.runUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(desktop.runUntil([&] { return desktop.xdotool({"getactivewindow"}) == id; }));
    EXPECT_EQ(desktop.xdotool({"search", "--onlyvisible", "--pid", QString::number(app.processId()),
                               "--name", "Ombrix"}),
              id)
        << "no second window";
}

TEST_F(AppProcess, AnActionLaunchOpensNoWindowAndAReopenWithNoneVisibleOpensOne) {
    start(app, {QStringLiteral("--action"), QStringLiteral("not-an-action")});
    auto visible = [&] {
        return desktop.xdotool({"search", "--onlyvisible", "--pid",
                                QString::number(app.processId()), "--name", "Ombrix"});
    };
    // The app serves its name on the bus before it would open any window.
    ASSERT_TRUE(desktop.runUntil([&] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("com.vantor.ombrix"));
    }));
    // Its loop answers once the launch is over: it lists no terminal, and shows no window.
    QDBusPendingCall listing =
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("com.vantor.ombrix"), QStringLiteral("/com/vantor/ombrix"),
            QStringLiteral("com.vantor.ombrix.Terminals1"), QStringLiteral("ListTerminals")));
    ASSERT_TRUE(desktop.runUntil([&] { return listing.isFinished(); }));
    const QDBusMessage listed = listing.reply();
    ASSERT_EQ(listed.type(), QDBusMessage::ReplyMessage) << listed.errorMessage().toStdString();
    EXPECT_EQ(listed.arguments().value(1).toString(), "No Ombrix terminal panes are open.");
    desktop.syncWindowManager();
    EXPECT_EQ(visible(), "");
    EXPECT_EQ(app.state(), QProcess::Running);
    QProcess second;
    start(second);
    ASSERT_TRUE(desktop.runUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(windowId().empty());
}

/// The folders the app's shells run in.
std::set<std::string> shellFolders(pid_t app) {
    std::set<std::string> folders;
    for (pid_t shell : childrenOf(app, "bash")) {
        std::error_code error;
        const auto folder =
            std::filesystem::read_symlink("/proc/" + std::to_string(shell) + "/cwd", error);
        if (!error) folders.insert(folder.string());
    }
    return folders;
}

TEST_F(AppProcess, FoldersOnTheCommandLineOpenTerminalsThereAlsoFromASecondLaunch) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::filesystem::path base = std::filesystem::canonical(root.path().toStdString());
    const std::filesystem::path first = base / "first folder";
    const std::filesystem::path second = base / "second";
    std::filesystem::create_directory(first);
    std::filesystem::create_directory(second);

    start(app, {QString::fromStdString(first.string())});
    const pid_t pid = static_cast<pid_t>(app.processId());
    ASSERT_TRUE(desktop.runUntil([&] { return shellFolders(pid).contains(first.string()); }))
        << app.readAllStandardError().toStdString();
    ASSERT_FALSE(windowId().empty());

    // A relative folder, made absolute against the second launch's own folder (scripts/run
    // changes folder, so the program itself).
    QProcess other;
    other.setProcessEnvironment(desktop.environment());
    other.setWorkingDirectory(QString::fromStdString(base.string()));
    other.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), {QStringLiteral("second")});
    ASSERT_TRUE(other.waitForStarted(10'000));
    ASSERT_TRUE(desktop.runUntil([&] { return other.state() == QProcess::NotRunning; }));
    EXPECT_EQ(other.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    EXPECT_TRUE(desktop.runUntil([&] {
        return shellFolders(pid) == std::set<std::string>{first.string(), second.string()};
    }));
}

TEST_F(AppProcess, TerminateQuitsWithoutAskingAndLeavesNoShell) {
    start(app);
    ASSERT_FALSE(windowId().empty());
    std::set<pid_t> shells;
    ASSERT_TRUE(desktop.runUntil([&] {
        shells = childrenOf(static_cast<pid_t>(app.processId()), "bash");
        return !shells.empty();
    }));
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(desktop.runUntil([&] { return app.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    for (pid_t shell : shells)
        EXPECT_TRUE(desktop.runUntil([&] { return !isRunning(shell); })) << shell;
}

/// How many terminals the app running on the test's bus lists; -1 when it does not answer.
int listedTerminals() {
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(
            QStringLiteral("com.vantor.ombrix"), QStringLiteral("/com/vantor/ombrix"),
            QStringLiteral("com.vantor.ombrix.Terminals1"), QStringLiteral("ListTerminals")),
        QDBus::Block, 10'000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    int count = 0;
    list.beginArray();
    while (!list.atEnd()) {
        list.beginStructure();
        QString field;
        for (int i = 0; i < 5; ++i) list >> field;
        list.endStructure();
        ++count;
    }
    list.endArray();
    return count;
}

// Quitting with a sheet up once tore its window down while the focus left the sheet, and what
// answered the focus change read the window already half destroyed (UndefinedBehaviorSanitizer
// saw it). In a tree built with the sanitizers (scripts/sanitize-app) this run leaves no report.
TEST_F(AppProcess, TerminateAfterManyTabsSplitsAndClosesQuitsCleanly) {
    // This tree's own program: in a sanitizer tree, the one built with the sanitizers.
    app.setProcessEnvironment(desktop.environment());
    app.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), {});
    ASSERT_TRUE(app.waitForStarted(10'000));
    const std::string id = windowId();
    ASSERT_FALSE(id.empty()) << app.readAllStandardError().toStdString();
    ASSERT_TRUE(desktop.runUntil([&] { return listedTerminals() == 1; }));
    ASSERT_TRUE(desktop.runUntil([&] { return desktop.xdotool({"getactivewindow"}) == id; }));
    // Each key once the app has done what the one before asked: a pane more, or one less.
    int open = 1;
    const auto press = [&](const char* key, int expected) {
        desktop.xdotool({"key", QString::fromLatin1(key)});
        return desktop.runUntil([&] { return listedTerminals() == expected; });
    };
    for (int pair = 0; pair < 25; ++pair) {
        ASSERT_TRUE(press("ctrl+shift+t", ++open)) << "tab " << pair;
        ASSERT_TRUE(press("ctrl+shift+d", ++open)) << "split " << pair;
    }
    // A window of its own, closed with its only shell while it is the key window.
    ASSERT_TRUE(press("ctrl+shift+n", ++open));
    ASSERT_TRUE(desktop.runUntil([&] {
        const std::string active = desktop.xdotool({"getactivewindow"});
        return !active.empty() && active != id;
    }));
    desktop.xdotool({"type", "--delay", "15", "exit"});
    ASSERT_TRUE(press("Return", --open));
    ASSERT_TRUE(desktop.runUntil([&] { return desktop.xdotool({"getactivewindow"}) == id; }));
    // A pane whose shell exits closes with it, and the next pane takes the focus.
    for (int close = 0; close < 50; ++close) {
        desktop.xdotool({"type", "--delay", "15", "exit"});
        ASSERT_TRUE(press("Return", --open)) << "close " << close;
    }
    const pid_t pid = static_cast<pid_t>(app.processId());
    const std::set<pid_t> left = childrenOf(pid, "bash");
    ASSERT_EQ(left.size(), 1u);

    // The last pane's shell runs, so closing it asks in a sheet; the quit comes meanwhile.
    desktop.xdotool({"key", "ctrl+shift+w"});
    ASSERT_TRUE(desktop.runUntil([&] {
        const std::string active = desktop.xdotool({"getactivewindow"});
        return !active.empty() && active != id;
    }));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(desktop.runUntil([&] { return app.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    const std::string errors = app.readAllStandardError().toStdString();
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    for (pid_t shell : left)
        EXPECT_TRUE(desktop.runUntil([&] { return !isRunning(shell); })) << shell;
}

TEST(AppCommandLine, NoDisplayAndUnknownOptions) {
    const struct {
        QStringList arguments;
        const char* display;
        const char* firstLine;
        int exitCode;
    } cases[] = {
        {{}, nullptr, "Ombrix needs an X display: DISPLAY is not set.", 1},
        {{}, ":4711", "Ombrix could not connect to the X display :4711.", 1},
        {{"--frobnicate"}, nullptr, "Unknown option --frobnicate.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        QProcess ombrix;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        if (c.display)
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        ombrix.setProcessEnvironment(environment);
        ombrix.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), c.arguments);
        ASSERT_TRUE(ombrix.waitForFinished(30'000));
        EXPECT_EQ(ombrix.exitCode(), c.exitCode);
        const QString error = QString::fromUtf8(ombrix.readAllStandardError());
        EXPECT_EQ(error.section('\n', 0, 0).toStdString(), c.firstLine);
    }
}

}  // namespace
}  // namespace ombrix::app
