// The `ombrix` program keeps its workspace across launches: with "Reopen Windows and Agent
// Conversations at Launch" on, quitting stores its windows and the next launch rebuilds them,
// panes in their folders, a saved agent conversation announced in its pane.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>

#include <filesystem>
#include <set>
#include <string>

#include "app/shell/WindowLayoutStore.h"
#include "app/shell/WorkspaceAutosave.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/UserDefaults.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using testing::childrenOf;
using testing::Desktop;
namespace fs = std::filesystem;

// Runs the built program twice as a child process, with its settings kept in a scratch folder, and
// compares what it stores with what it rebuilds. The folders of its bash children, read from
// /proc, tell when panes have come up; a SIGTERM then ends the program, and the stored layout is
// loaded from its settings file. That file is the state both sides share, so the test writes it
// only while the program is not running and reads it after the exit.
std::set<std::string> shellFolders(pid_t app) {
    std::set<std::string> folders;
    for (pid_t shell : childrenOf(app, "bash")) {
        std::error_code error;
        const fs::path folder = fs::read_symlink("/proc/" + std::to_string(shell) + "/cwd", error);
        // A shell may exit between being listed and being read; it is then skipped rather than
        // throwing. Shells in the same folder count once.
        if (!error) folders.insert(folder.string());
    }
    return folders;
}

class WorkspaceProcess : public ::testing::Test {
protected:
    // The links in /proc hold resolved paths, so the root is made canonical too; a symbolic link
    // on the way would make equal folders compare unequal.
    WorkspaceProcess() : desktop(Desktop::get()), root(fs::canonical(scratch.path())) {
        // The test writes the settings file before the program has ever run, so its folder must
        // exist already.
        fs::create_directories(root / "config" / "vantor");
        for (const char* name : {"a", "b", "c"}) fs::create_directory(root / name);
    }

    ~WorkspaceProcess() override {
        // A failed assertion can leave the program running. It is ended here, while the scratch
        // folder still exists, since members are destroyed after this body.
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(10'000);
        }
    }

    void launch() {
        // Both XDG folders point into the scratch folder, so the user's own settings are neither
        // read nor changed. The same QProcess serves both launches, so the earlier run must have
        // ended.
        QProcessEnvironment environment = desktop.environment();
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        app.setProcessEnvironment(environment);
        app.setWorkingDirectory(QString::fromStdString(root.string()));
        app.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), {});
        // Shows that the process exists, not that its windows do; callers wait for shells or
        // windows themselves.
        ASSERT_TRUE(app.waitForStarted(10'000));
    }

    /// A SIGTERM quits without asking, keeping the workspace as a quit does.
    void quit() {
        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        ASSERT_TRUE(desktop.runUntil([&] { return app.state() == QProcess::NotRunning; }));
        EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    }

    /// The program's own user defaults, read afresh.
    [[nodiscard]] std::optional<WindowLayout> storedWorkspace() const {
        return WorkspaceStore::load(UserDefaults(root / "config" / "vantor" / "Ombrix.conf"));
    }

    [[nodiscard]] std::string dir(const char* name) const { return (root / name).string(); }

    Desktop& desktop;
    // Must stay above `root`, whose initialiser reads this folder's path.
    ombrix::testing::ScratchDirectory scratch;
    fs::path root;
    QProcess app;
};

TEST_F(WorkspaceProcess, QuittingStoresTheWindowsAndTheNextLaunchRebuildsThem) {
    {
        // The inner scope destroys this object before the program starts and opens the same file.
        UserDefaults defaults(root / "config" / "vantor" / "Ombrix.conf");
        defaults.setBool(WorkspaceAutosave::restoreKey, true);
    }
    launch();
    // Quitting before a pane has its shell could store a workspace without it.
    ASSERT_TRUE(desktop.runUntil([&] { return !shellFolders(app.processId()).empty(); }))
        << app.readAllStandardError().toStdString();
    quit();
    std::optional<WindowLayout> stored = storedWorkspace();
    ASSERT_TRUE(stored) << "the quit stored the workspace";
    EXPECT_EQ(stored->name, "Workspace");
    ASSERT_EQ(stored->windows.size(), 1u);
    ASSERT_EQ(stored->windows[0].tabs.size(), 1u);
    ASSERT_EQ(stored->windows[0].tabs[0].panes.size(), 1u);

    // The next launch rebuilds what is stored: two windows, the first with two panes, one of
    // which held a conversation.
    WindowLayout::Pane agentPane;
    agentPane.directory = dir("a");
    // The saved conversation belongs to the first pane alone; the other two are plain shells.
    agentPane.agent = AgentConversation{"codex", "abc-123", 1766102400};
    WindowLayout::Pane second;
    second.directory = dir("b");
    WindowLayout::Pane third;
    third.directory = dir("c");
    // Each tab pairs its panes with as many numbers, adding up to 1: 0.5 and 0.5 for two panes, 1
    // for a single one.
    const WindowLayout workspace{
        "Workspace",
        {WindowLayout::Window{{20, 20, 800, 500}, 0, {{{agentPane, second}, {0.5, 0.5}}}},
         WindowLayout::Window{{80, 80, 800, 500}, 0, {{{third}, {1}}}}}};
    {
        UserDefaults defaults(root / "config" / "vantor" / "Ombrix.conf");
        // Replaces the one-window layout that the first quit stored.
        WorkspaceStore::save(workspace, defaults);
    }
    launch();
    const pid_t pid = static_cast<pid_t>(app.processId());
    EXPECT_TRUE(desktop.runUntil([&] {
        // The sets must be equal, so a missing pane fails, and so does an extra shell in some
        // other folder.
        return shellFolders(pid) == std::set<std::string>{dir("a"), dir("b"), dir("c")};
    })) << app.readAllStandardError().toStdString();
    // Shells can be running before their windows are on screen, so the windows are waited for
    // separately.
    EXPECT_TRUE(desktop.runUntil([&] { return desktop.visibleAppWindows(pid) == 2; }));
    quit();
    // This layout was written by the second quit, so it describes the rebuilt windows, with the
    // order of windows and panes preserved.
    stored = storedWorkspace();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->windows.size(), 2u);
    ASSERT_EQ(stored->windows[0].tabs[0].panes.size(), 2u);
    EXPECT_EQ(stored->windows[0].tabs[0].panes[0].directory, dir("a"));
    EXPECT_EQ(stored->windows[0].tabs[0].panes[1].directory, dir("b"));
    EXPECT_EQ(stored->windows[1].tabs[0].panes[0].directory, dir("c"));
    EXPECT_FALSE(stored->windows[0].tabs[0].panes[0].scrollback) << "the workspace keeps no text";
}

}  // namespace
}  // namespace ombrix::app
