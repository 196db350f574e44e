// "Make Ombrix the Default Terminal" in the `ombrix` program as a person meets it: the item
// follows what xdg-mime names for programs and shell scripts, read again as its menu opens, in
// a home whose file associations are the test's own.
#include <gtest/gtest.h>

#include <QProcess>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/shell/tests/gui/gui_test_support.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using nlohmann::json;
using testing::Desktop;

const char* const item = "Make Ombrix the Default Terminal";

class DefaultTerminalProgram : public ::testing::Test {
protected:
    DefaultTerminalProgram() {
        environment = desktop.environmentIn(home.path());
        // No desktop whose own tools xdg-mime would ask, and no handlers of the system's.
        environment.insert(QStringLiteral("XDG_DATA_DIRS"),
                           QString::fromStdString((home.path() / "system").string()));
        for (const char* variable : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                     "GNOME_DESKTOP_SESSION_ID"})
            environment.remove(QString::fromLatin1(variable));
    }

    ~DefaultTerminalProgram() override {
        if (app.state() == QProcess::NotRunning) return;
        app.terminate();
        if (!desktop.runUntil([&] { return app.state() == QProcess::NotRunning; })) app.kill();
    }

    /// Runs `program` with `arguments` in the test's home; its exit status.
    int run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        desktop.runUntil([&] { return process.state() == QProcess::NotRunning; });
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    /// Makes `entry` the default of both types, as a person does in a shell.
    void setDefault(const QString& entry, const QStringList& types) {
        for (const QString& type : types)
            ASSERT_EQ(run(QStringLiteral("xdg-mime"), {QStringLiteral("default"), entry, type}), 0);
    }

    void launch() {
        QProcessEnvironment launched = environment;
        launched.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        app.setProcessEnvironment(launched);
        app.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), {});
        ASSERT_TRUE(app.waitForStarted(10'000));
    }

    /// Clicks the "Ombrix" title of the window's menu bar, as a person opens the menu.
    void openOmbrixMenu() {
        std::string window;
        desktop.runUntil([&] {
            window = desktop.xdotool({"search", "--onlyvisible", "--pid",
                                      QString::number(app.processId()), "--name", "Ombrix"});
            return !window.empty();
        });
        window = window.substr(0, window.find('\n'));
        desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(window)});
        desktop.xdotool(
            {"mousemove", "--window", QString::fromStdString(window), "30", "8", "click", "1"});
    }

    /// Whether the item is enabled, as the accessibility bus tells; none while it is not there.
    std::optional<bool> enabled() {
        const json answer =
            driver.ask({{"op", "menu-state"}, {"pid", app.processId()}, {"item", item}});
        if (!answer.contains("enabled")) return std::nullopt;
        return answer["enabled"].get<bool>();
    }

    Desktop& desktop = Desktop::get();
    testing::AccessibilityDriver driver{desktop, desktop.environment()};
    ombrix::testing::ScratchDirectory home;
    QProcessEnvironment environment;
    QProcess app;
    const QStringList types{QStringLiteral("application/x-executable"),
                            QStringLiteral("application/x-shellscript")};
};

TEST_F(DefaultTerminalProgram, TheItemFollowsWhatXdgMimeNames) {
    ASSERT_EQ(run(QStringLiteral(OMBRIX_SOURCE_DIR "/scripts/install-desktop-entry"),
                  {QStringLiteral(OMBRIX_BUILD_DIR)}),
              0);
    setDefault(QStringLiteral("com.vantor.ombrix.desktop"), types);
    // Another program that opens shell scripts.
    std::ofstream(home.path() / ".local/share/applications/org.example.editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/bin/true %F\n"
           "MimeType=application/x-shellscript;\n";
    launch();
    ASSERT_TRUE(desktop.runUntil([&] { return enabled().has_value(); }));
    EXPECT_TRUE(desktop.runUntil([&] { return enabled() == false; }))
        << "Ombrix opens both types already";

    // While the app runs, the person gives shell scripts to another program in a shell, then
    // back to Ombrix; each time the item says so once the Ombrix menu is opened.
    const struct {
        const char* entry;
        bool enabled;
    } changes[] = {{"org.example.editor.desktop", true}, {"com.vantor.ombrix.desktop", false}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.entry);
        setDefault(QString::fromLatin1(c.entry), {types[1]});
        openOmbrixMenu();
        EXPECT_TRUE(desktop.runUntil([&] { return enabled() == c.enabled; }));
        desktop.xdotool({"key", "Escape"});
    }
}

}  // namespace
}  // namespace ombrix::app
