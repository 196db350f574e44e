// The quick terminal on a real X server with another client in front: the hot key, pressed as a
// person does (xdotool through the server, so the grab sees it), shows it over the upper half of
// the screen on every desktop and hides it again, giving the focus back with its shell still
// running; Settings' Apply against a key another client holds, another key, and off; and the
// `ombrix` program registering the stored hot key at launch.
#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/preferences/TerminalPreferences.h"
#include "app/settings/GlobalShortcut.h"
#include "app/settings/PreferencesWindow.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/QuickTerminalController.h"
#include "app/shell/QuickTerminalRules.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TerminalWindow.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using testing::Desktop;

TerminalView::Options optionsOn(UserDefaults& defaults) {
    TerminalView::Options options = testing::paneOptions();
    options.defaults = &defaults;
    return options;
}

/// Another client holding one key combination on the root while it runs.
class KeyHolder {
public:
    KeyHolder(Desktop& desktop, int keycode, std::uint16_t modifiers) {
        process.setProcessEnvironment(desktop.environment());
        process.start(QStringLiteral(OMBRIX_KEYGRAB),
                      {QString::number(keycode), QString::number(modifiers)});
        process.waitForStarted(10'000);
        desktop.runUntil(
            [&] { return process.canReadLine() || process.state() != QProcess::Running; });
        answer = process.readLine().trimmed().toStdString();
        if (answer.empty()) answer = process.readAllStandardError().toStdString();
    }
    ~KeyHolder() {
        process.closeWriteChannel();
        process.waitForFinished(10'000);
    }

    QProcess process;
    /// "held", or "refused N" with the X error code.
    std::string answer;
};

class QuickTerminalGui : public ::testing::Test {
protected:
    QuickTerminalGui()
        : desktop(Desktop::get()),
          defaults(scratch.path() / "settings.json"),
          app(QDBusConnection::sessionBus(), optionsOn(defaults)) {}

    ~QuickTerminalGui() override {
        if (xmessage.state() != QProcess::NotRunning) {
            xmessage.kill();
            xmessage.waitForFinished(10'000);
        }
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    /// Starts xmessage and waits until it is the active window; returns its X window.
    std::string startXmessage() {
        xmessage.setProcessEnvironment(desktop.environment());
        xmessage.start(QStringLiteral("xmessage"),
                       {QStringLiteral("-geometry"), QStringLiteral("+40+900"),
                        QStringLiteral("another program")});
        // xmessage names no process id on its window: found by its class. The window manager
        // does not focus a new window that maps late (a loaded machine), so it is activated
        // until it is the active one.
        std::string id;
        desktop.runUntil([&] {
            const std::string active = activeWindow();
            const QString found = QString::fromStdString(
                desktop.xdotool({"search", "--onlyvisible", "--classname", "xmessage"}));
            for (const QString& window : found.split(u'\n', Qt::SkipEmptyParts)) {
                if (window.toStdString() == active) {
                    id = active;
                    return true;
                }
                desktop.xdotool({"windowactivate", window});
            }
            return false;
        });
        return id;
    }

    std::string activeWindow() { return desktop.xdotool({"getactivewindow"}); }

    /// xprop's line for the property `name` of the X window `id`.
    static std::string property(const std::string& id, const char* name) {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), QString::fromStdString(id), QString::fromLatin1(name)});
        xprop.waitForFinished(10'000);
        return xprop.readAllStandardOutput().trimmed().toStdString();
    }

    /// A key press as a person makes it: to whatever has the keyboard, through the server.
    void press(const char* keys) { desktop.xdotool({"key", QString::fromLatin1(keys)}); }

    bool quickTerminalShown() {
        TerminalWindow* window = app.quickTerminalWindow();
        return window && window->isVisible() && window->isActiveWindow();
    }

    void storeQuickTerminal(bool enabled, std::int64_t choice) {
        TerminalPreferences preferences = TerminalPreferences::load(defaults);
        preferences.quickTerminal = enabled;
        preferences.quickShortcut = choice;
        preferences.save(defaults);
    }

    Desktop& desktop;
    ombrix::testing::ScratchDirectory scratch;
    UserDefaults defaults;
    OmbrixApplication app;
    QProcess xmessage;
};

TEST_F(QuickTerminalGui, TheHotKeyShowsItOverTheUpperHalfAndHidesItBackToTheOtherProgram) {
    const std::string other = startXmessage();
    ASSERT_FALSE(other.empty()) << (xmessage.state() == QProcess::Running ? "xmessage runs"
                                                                          : "xmessage ended")
                                << "; the active window is " << activeWindow() << "; "
                                << xmessage.readAllStandardError().toStdString();
    storeQuickTerminal(true, 0);
    app.configureQuickTerminal();
    ASSERT_EQ(app.quickTerminal().shortcut().selected(), 0);

    press("ctrl+alt+space");
    ASSERT_TRUE(desktop.runUntil([&] { return quickTerminalShown(); }));
    TerminalWindow& window = *app.quickTerminalWindow();
    EXPECT_TRUE(app.regularWindows().empty());
    EXPECT_TRUE(app.isQuickTerminalWindow(&window));
    // Upper half of the screen, 80 % of its width, the window manager's frame included.
    const QRect expected =
        quickTerminalFrame(QGuiApplication::primaryScreen()->availableGeometry());
    EXPECT_TRUE(desktop.runUntil([&] { return window.frameGeometry() == expected; }))
        << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
    EXPECT_TRUE(desktop.runUntil([&] { return activeWindow() == std::to_string(window.winId()); }))
        << activeWindow();
    EXPECT_EQ(property(std::to_string(window.winId()), "_NET_WM_DESKTOP"),
              "_NET_WM_DESKTOP(CARDINAL) = 4294967295");

    // A shell that counts into a file, so that its running shows while the window is away,
    // until a file tells it to stop.
    TerminalView& pane = window.panes().front()->terminal();
    EXPECT_TRUE(desktop.runUntil([&] { return window.focusedTerminal() == &pane; }));
    const std::filesystem::path count = scratch.path() / "count";
    const std::filesystem::path stop = scratch.path() / "stop";
    pane.write([&](TerminalSession& session) {
        session.input("i=0; while [ ! -e '" + stop.string() + "' ]; do i=$((i+1)); echo $i > '" +
                          count.string() + "'; sleep 0.1; done\n",
                      false);
    });
    const auto counted = [&] {
        std::string value;
        std::getline(std::ifstream(count), value);
        return value.empty() ? 0 : std::stoi(value);
    };
    ASSERT_TRUE(desktop.runUntil([&] { return counted() > 0; }));
    desktop.save(desktop.session().settled(
                     [] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }),
                 "quick-terminal-shown");

    // Shown again while visible, it only comes to the front where the person put it.
    window.resize(600, 300);
    ASSERT_TRUE(desktop.runUntil([&] { return window.width() == 600; }));
    app.showQuickTerminal();
    desktop.syncWindowManager();
    EXPECT_EQ(window.width(), 600);

    press("ctrl+alt+space");
    ASSERT_TRUE(desktop.runUntil([&] { return !window.isVisible(); }));
    EXPECT_TRUE(desktop.runUntil([&] { return activeWindow() == other; })) << activeWindow();
    const int before = counted();
    EXPECT_TRUE(desktop.runUntil([&] { return counted() > before + 2; })) << "the shell stopped";
    EXPECT_EQ(app.quickTerminalWindow(), &window) << "kept, hidden";

    // Shown again from hidden, it takes the computed frame again; a close request hides it.
    press("ctrl+alt+space");
    ASSERT_TRUE(desktop.runUntil([&] { return quickTerminalShown(); }));
    EXPECT_TRUE(desktop.runUntil([&] { return window.frameGeometry() == expected; }));
    static_cast<QWidget&>(window).close();
    EXPECT_TRUE(desktop.runUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(app.quickTerminalWindow(), &window);
    EXPECT_EQ(window.panes().size(), 1u);
    EXPECT_TRUE(desktop.runUntil([&] { return activeWindow() == other; }));

    // Its last shell exiting closes it for good (no empty window kept); the next press makes a
    // new one.
    press("ctrl+alt+space");
    // At once after the hide: Qt may not have let go of the window's focus yet.
    ASSERT_TRUE(desktop.runUntil([&] { return quickTerminalShown(); }));
    QPointer<TerminalWindow> gone(&window);
    // The loop ends at its next round; the shell reads the exit typed meanwhile after it.
    std::ofstream{stop};
    pane.write([](TerminalSession& session) { session.input("exit\n", false); });
    ASSERT_TRUE(desktop.runUntil([&] { return app.quickTerminalWindow() == nullptr; }));
    EXPECT_TRUE(app.windows().empty());
    press("ctrl+alt+space");
    ASSERT_TRUE(desktop.runUntil([&] { return quickTerminalShown(); }));
    EXPECT_NE(app.quickTerminalWindow(), gone.data());
    EXPECT_EQ(app.quickTerminalWindow()->panes().size(), 1u);
}

TEST_F(QuickTerminalGui, ApplyAgainstAKeyAnotherClientHoldsThenAnotherKeyThenOff) {
    try {
        app.quickTerminal().configure(true, 3);
        ADD_FAILURE() << "choice 3 registered";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Invalid quick terminal shortcut.");
    }
    const HotKey grave = *hotKey(1);
    const KeyHolder holder(desktop, grave.keycode, grave.modifiers);
    ASSERT_EQ(holder.answer, "held");
    storeQuickTerminal(true, 0);
    app.configureQuickTerminal();

    app.showSettings(SettingsTab::Keyboard);
    PreferencesWindow* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<PreferencesWindow*>(top)) found = window;
    ASSERT_NE(found, nullptr);
    PreferencesWindow& settings = *found;
    ASSERT_TRUE(desktop.runUntil([&] { return settings.isActiveWindow(); }));
    auto* shortcut = settings.findChild<QComboBox*>(QStringLiteral("quick-shortcut"));
    auto* apply = settings.findChild<QPushButton*>(QStringLiteral("apply-preferences"));
    auto* message = settings.findChild<QLabel*>(QStringLiteral("settings-error"));
    ASSERT_TRUE(shortcut && apply && message);
    const auto choose = [&](std::size_t choice) {
        const int index = shortcut->findText(QString::fromUtf8(globalShortcutNames[choice].data(),
                                                               globalShortcutNames[choice].size()));
        shortcut->setCurrentIndex(index);
        emit shortcut->activated(index);
    };

    choose(1);
    desktop.click(*apply);
    ASSERT_TRUE(desktop.runUntil([&] { return !message->text().isEmpty(); }));
    EXPECT_EQ(message->text().toStdString(),
              "Quick terminal shortcut is unavailable or already in use (10). Choose another "
              "shortcut.");
    EXPECT_EQ(TerminalPreferences::load(defaults).quickShortcut, 0) << "stored nothing";
    EXPECT_EQ(app.quickTerminal().shortcut().selected(), 0);
    // The old key still works.
    press("ctrl+alt+space");
    ASSERT_TRUE(desktop.runUntil([&] { return quickTerminalShown(); }));
    press("ctrl+alt+space");
    ASSERT_TRUE(desktop.runUntil([&] { return !app.quickTerminalWindow()->isVisible(); }));
    EXPECT_TRUE(desktop.runUntil([&] { return settings.isActiveWindow(); }))
        << "our own window that was active gets the focus back";

    choose(2);
    desktop.click(*apply);
    ASSERT_TRUE(
        desktop.runUntil([&] { return TerminalPreferences::load(defaults).quickShortcut == 2; }));
    EXPECT_EQ(message->text().toStdString(), "");
    EXPECT_EQ(app.quickTerminal().shortcut().selected(), 2);
    EXPECT_EQ(KeyHolder(desktop, 65, hotKey(0)->modifiers).answer, "held") << "Space was freed";
    press("ctrl+shift+alt+Return");
    ASSERT_TRUE(desktop.runUntil([&] { return quickTerminalShown(); }));

    // Off hides the visible quick terminal and frees its key. (The quick terminal covers part
    // of the Settings window now, so these clicks go to the buttons themselves.)
    settings.findChild<QCheckBox*>(QStringLiteral("quick-terminal"))->click();
    apply->click();
    ASSERT_TRUE(
        desktop.runUntil([&] { return !TerminalPreferences::load(defaults).quickTerminal; }));
    EXPECT_FALSE(app.quickTerminalWindow()->isVisible());
    EXPECT_EQ(app.quickTerminal().shortcut().selected(), std::nullopt);
    EXPECT_FALSE(app.quickTerminal().shortcut().hasHandler());
    const HotKey returnKey = *hotKey(2);
    EXPECT_EQ(KeyHolder(desktop, returnKey.keycode, returnKey.modifiers).answer, "held");
}

TEST(QuickTerminalProgram, TheLaunchRegistersTheStoredHotKeyAndTheQuitReleasesIt) {
    Desktop& desktop = Desktop::get();
    {
        UserDefaults defaults(UserDefaults::standardPath());
        TerminalPreferences preferences = TerminalPreferences::load(defaults);
        preferences.quickTerminal = true;
        preferences.quickShortcut = 0;
        preferences.save(defaults);
    }
    QProcess app;
    app.setProcessEnvironment(desktop.environment());
    app.start(QStringLiteral(OMBRIX_SOURCE_DIR "/scripts/run"));
    ASSERT_TRUE(app.waitForStarted(10'000));
    const auto windows = [&] { return desktop.visibleAppWindows(app.processId()); };
    ASSERT_TRUE(desktop.runUntil([&] { return windows() == 1; }))
        << app.readAllStandardError().toStdString();
    const std::string first = desktop.xdotool({"getactivewindow"});

    // The app grabs the key only once its launch has ended, some time after its first window
    // shows: a press before that reaches the active window instead, so it is pressed again.
    bool shown = false;
    for (int i = 0; !shown && i < 10; ++i) {
        desktop.xdotool({"key", "ctrl+alt+space"});
        shown = desktop.runUntil([&] { return windows() == 2; }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(shown) << "no quick terminal";
    EXPECT_TRUE(desktop.runUntil([&] { return desktop.xdotool({"getactivewindow"}) != first; }));
    // While the app runs, nobody else gets the key.
    const HotKey space = *hotKey(0);
    EXPECT_EQ(KeyHolder(desktop, space.keycode, space.modifiers).answer, "refused 10");

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(desktop.runUntil([&] { return app.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_EQ(KeyHolder(desktop, space.keycode, space.modifiers).answer, "held");
}

}  // namespace
}  // namespace ombrix::app
