/*
 * Exercises the desktop entry and the default-terminal registration against the built templates,
 * with a home directory of the test's own. DesktopFixture lays out a small build tree and points
 * the environment at it, so installed files and xdg-mime's answers stay apart from the real
 * desktop's. The entry tests compare file contents directly. The registration tests start
 * asynchronous work and use runUntil to wait for a state change before they check results. One of
 * them puts a stub xdg-mime first in PATH to force a failure.
 */
#include "app/shell/DefaultTerminalRegistration.h"

#include <QAction>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/DesktopEntry.h"
#include "app/shell/DockTile.h"
#include "app/shell/tests/shell_test_support.h"
#include "platform/testing/isolated_home.h"
#include "platform/testing/scratch.h"

namespace {

namespace app = ombrix::app;
using ombrix::testing::ScopedEnvironment;
using ombrix::testing::ScratchDirectory;

QString q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A file that cannot be opened reads as empty text, so a missing entry fails the content checks
// that follow.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// A home of the test's own, no desktop that would make xdg-mime ask its own tools, no system
/// handlers, and a copy of the build tree: the templates and a program at an awkward path.
class DesktopFixture : public ::testing::Test, public app::testing::WithApplication {
protected:
    void SetUp() override {
        const std::filesystem::path built =
            std::filesystem::path(OMBRIX_BUILD_DIR) / "share/ombrix";
        // The templates are copied rather than used in place so that a test can delete one without
        // touching the build tree.
        for (const char* name :
             {"applications/com.vantor.ombrix.desktop", "dbus-1/com.vantor.ombrix.service"}) {
            std::filesystem::create_directories((share / name).parent_path());
            std::filesystem::copy_file(built / name, share / name);
        }
        std::filesystem::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    ombrix::testing::IsolatedHome home;
    ScratchDirectory tree;
    // The fixture never creates this system directory, so a lookup there finds no handlers.
    ScopedEnvironment dirs{"XDG_DATA_DIRS", (tree / "system").string()};
    ScopedEnvironment desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
    ScopedEnvironment session{"DESKTOP_SESSION", std::nullopt};
    ScopedEnvironment kde{"KDE_FULL_SESSION", std::nullopt};
    ScopedEnvironment gnome{"GNOME_DESKTOP_SESSION_ID", std::nullopt};
    // The name mixes a space, an apostrophe, a percent sign, double quotes and a dollar sign,
    // which the two file formats escape differently. Members initialise in declaration order, so
    // tree must come before build, and build before share and program.
    std::filesystem::path build = tree / "build it's 100% \"$x\"";
    std::filesystem::path share = build / "share/ombrix";
    std::filesystem::path program = build / "bin/ombrix";
};

TEST_F(DesktopFixture, InstallFillsBothTemplatesAndKnowsItsOwnEntry) {
    ASSERT_EQ(app::DesktopEntry::install(q(share), q(program)), std::nullopt);
    const QString entry = readAll(app::DesktopEntry::entryPath());
    EXPECT_EQ(app::DesktopEntry::entryPath(),
              q(home.path() / ".local/share/applications/com.vantor.ombrix.desktop"));
    // In the desktop entry, a percent sign is doubled because a single one starts a field code
    // such as %F. A quote or dollar sign gets a backslash for the quoted argument, and the
    // string-value rule doubles that backslash, so the file holds two backslashes before each.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"") + q(tree.path()) +
                               QStringLiteral("/build it's 100%% \\\\\"\\\\$x\\\\\"/bin/ombrix\" "
                                              "--from-desktop %F\n")))
        << entry.toStdString();
    EXPECT_TRUE(entry.contains(
        QStringLiteral("MimeType=inode/directory;application/x-executable;application/"
                       "x-shellscript;")));
    // The D-Bus service file has no field codes and needs one level of escaping: the percent sign
    // stays single, and one backslash precedes each quote and dollar sign.
    EXPECT_TRUE(readAll(app::DesktopEntry::servicePath())
                    .contains(QStringLiteral("Exec=\"") + q(tree.path()) +
                              QStringLiteral("/build it's 100% \\\"\\$x\\\"/bin/ombrix\"\n")));

    // Ours through any link to this program, not another program's.
    EXPECT_TRUE(app::DesktopEntry::isOurs(q(program)));
    std::filesystem::create_symlink(program, tree / "link");
    EXPECT_TRUE(app::DesktopEntry::isOurs(q(tree / "link")));
    EXPECT_FALSE(app::DesktopEntry::isOurs(QStringLiteral("/bin/sh")));

    // The install step writes exactly what the app writes.
    const QString written = entry;
    // Both files are removed first, so what is read back below can only have come from the script.
    std::filesystem::remove(app::DesktopEntry::entryPath().toStdString());
    std::filesystem::remove(app::DesktopEntry::servicePath().toStdString());
    // The script gets just the build directory, yet must arrive at the same entry as the app,
    // which was given the share directory and the program separately.
    const int status = QProcess::execute(
        QStringLiteral(OMBRIX_SOURCE_DIR "/scripts/install-desktop-entry"), {q(build)});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readAll(app::DesktopEntry::entryPath()), written);
    EXPECT_TRUE(app::DesktopEntry::isOurs(q(program)));
}

TEST(DesktopEntry, TheIconItNamesIsInstalledAndOneIsCompiledIn) {
    // Icons built on pixmaps need a running GUI application, and this test does not use the
    // fixture that provides one.
    app::testing::ensureApplication();
    const std::filesystem::path built = std::filesystem::path(OMBRIX_BUILD_DIR) / "share/ombrix";
    const QString entry = readAll(q(built / "applications/com.vantor.ombrix.desktop"));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nIcon=")));
    const QImage installed(q(built / "icons/com.vantor.ombrix.png"));
    ASSERT_FALSE(installed.isNull());
    EXPECT_EQ(installed.size(), QSize(256, 256));
    const QIcon compiled = app::applicationIcon();
    ASSERT_FALSE(compiled.isNull());
    // The whole list is compared, so adding another size to the compiled icon fails here too.
    EXPECT_EQ(compiled.availableSizes(), QList<QSize>{QSize(256, 256)});
}

TEST_F(DesktopFixture, AMissingTemplateIsNamed) {
    std::filesystem::remove(share / "dbus-1/com.vantor.ombrix.service");
    EXPECT_EQ(app::DesktopEntry::install(q(share), q(program)),
              QStringLiteral("The desktop entry template %1 is missing.")
                  .arg(q(share / "dbus-1/com.vantor.ombrix.service")));
    // The entry's own template is still present, so its absence from the home shows that install
    // does not leave one file without the other.
    EXPECT_FALSE(QFile::exists(app::DesktopEntry::entryPath()));
}

// Asks xdg-mime itself, in the environment the fixture has set, so the check does not rest on the
// registration's own view. Trimming removes the newline after the answer.
QString query(const char* type) {
    QProcess process;
    process.start(QStringLiteral("xdg-mime"),
                  {QStringLiteral("query"), QStringLiteral("default"), QLatin1String(type)});
    process.waitForFinished();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST_F(DesktopFixture, MakingItTheDefaultWritesTheEntryAndDisablesTheItem) {
    app::DefaultTerminalRegistration registration(q(share), q(program));
    QAction item;
    registration.connectAction(&item);
    EXPECT_FALSE(item.isEnabled()) << "nothing is offered before xdg-mime has answered";
    registration.refresh();
    // The answers arrive through the event loop, so the item's state has to be waited for, not
    // read straight after refresh.
    ASSERT_TRUE(app::testing::runUntil([&] { return item.isEnabled(); }));
    EXPECT_EQ(registration.typesToChange(), app::DefaultTerminalRegistration::types());
    // Looking up the current defaults must not write anything; the entry appears only once the
    // item is triggered.
    EXPECT_FALSE(QFile::exists(app::DesktopEntry::entryPath()));

    // The spy is attached before the trigger so that an early failure signal is counted too.
    QSignalSpy failures(&registration, &app::DefaultTerminalRegistration::failed);
    item.trigger();
    // The item is disabled within the trigger itself, before the event loop runs again, which
    // leaves no moment for a second click.
    EXPECT_FALSE(item.isEnabled());
    // A second invocation while the first runs does nothing.
    registration.setAsDefaultTerminal();
    ASSERT_TRUE(app::testing::runUntil([&] { return !registration.settingDefaultTerminal(); }));
    EXPECT_EQ(failures.count(), 0);
    EXPECT_EQ(query("application/x-shellscript"), QLatin1String("com.vantor.ombrix.desktop"));
    EXPECT_EQ(query("application/x-executable"), QLatin1String("com.vantor.ombrix.desktop"));
    EXPECT_TRUE(registration.typesToChange().isEmpty());
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(app::DesktopEntry::isOurs(q(program)));

    // An entry naming another program makes the item available again.
    ASSERT_EQ(app::DesktopEntry::install(q(share), QStringLiteral("/bin/sh")), std::nullopt);
    // The MIME defaults set above still name this desktop file. Only the program inside the entry
    // has changed, so that alone has to bring the item back.
    registration.refresh();
    ASSERT_TRUE(app::testing::runUntil([&] { return item.isEnabled(); }));
}

TEST_F(DesktopFixture, AFailingXdgMimeIsReportedWithItsMessage) {
    const std::filesystem::path stubs = tree / "stubs";
    std::filesystem::create_directories(stubs);
    // The stub fails only for "default", where its third argument is the MIME type. Other calls,
    // such as "query", succeed and print nothing, as if no handler were set.
    std::ofstream(stubs / "xdg-mime")
        << "#!/bin/sh\n"
           "[ \"$1\" = default ] && { echo \"xdg-mime: no writable mimeapps.list for $3\" >&2; "
           "exit 4; }\n"
           "exit 0\n";
    std::filesystem::permissions(stubs / "xdg-mime", std::filesystem::perms::owner_all);
    // The stub directory goes in front so that its xdg-mime is found first, while other programs
    // still resolve through the rest of PATH.
    const ScopedEnvironment path("PATH", stubs.string() + ":" + ::getenv("PATH"));

    app::DefaultTerminalRegistration registration(q(share), q(program));
    QSignalSpy failures(&registration, &app::DefaultTerminalRegistration::failed);
    registration.setAsDefaultTerminal();
    // Both types fail, yet one signal is expected: the failures are gathered and reported
    // together.
    ASSERT_TRUE(app::testing::runUntil([&] { return failures.count() == 1; }));
    // Each line carries its own type, so xdg-mime is run once per type and the first failure does
    // not stop the second. The entry also lists inode/directory, but no attempt is made to claim
    // it.
    EXPECT_EQ(failures.at(0).at(0).toString(),
              QStringLiteral("Ombrix could not be set as the default terminal.\n\n"
                             "xdg-mime: no writable mimeapps.list for application/x-executable\n"
                             "xdg-mime: no writable mimeapps.list for application/x-shellscript"));
    // A failure must end the running state and leave the action available, so that the person can
    // try again.
    EXPECT_FALSE(registration.settingDefaultTerminal());
    EXPECT_TRUE(registration.canSet());
}

}  // namespace
