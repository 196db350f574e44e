// Agent tasks in the application on a real X server with live bash panes and real Git: a New
// Agent Task run from a focused pane in a checkout to a task window of three panes in the new
// worktree, adopting a worktree, each failing step's sentence, the agent CLI typed into the
// Agent pane, and the review window over the task's diff and its Tests pane.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/shell/AgentShell.h"
#include "app/shell/AgentTasks.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/UserDefaults.h"
#include "app/tasks/AgentTaskReviewRules.h"
#include "app/tasks/testing/TestGitSandbox.h"
#include "app/tasks/widgets/AgentTaskReviewWindow.h"
#include "app/tasks/widgets/NewAgentTaskDialog.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {
namespace {

using testing::Desktop;
using Role = AgentTaskPane::Role;
using Rules = AgentTaskReviewRules;

// Each test gets an application of its own on the shared desktop, with its settings file and
// repository inside a sandbox. A test focuses a pane with paneIn(), starts a run, answers the
// sheet that dialog() waits for, and lets runEnded() or alertText() tell when the outcome can be
// checked. Runs go on in the event loop, so results are waited for rather than read straight after
// a click. The order of the members matters: `app` is built from options(), which needs `sandbox`
// and `defaults` to exist already, and it is destroyed before them.
class AgentTasksGui : public ::testing::Test {
protected:
    // Calling options() here works because members are initialised in the order they are declared,
    // not as listed: `sandbox` and `defaults` exist by the time `app` asks for its options.
    // Declared above `defaults`, `app` would have preferences saved into an object not yet
    // constructed.
    AgentTasksGui() : desktop(Desktop::get()), app(QDBusConnection::sessionBus(), options()) {}

    // Runs while `app` and the other members still exist. A failed ASSERT leaves a test early, so
    // a sheet or alert may still be up and shells may still run; both are dealt with here before
    // the application goes.
    ~AgentTasksGui() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(widget) || qobject_cast<QDialog*>(widget))
                widget->close();
        // Loops over a copy of the window list, so a window leaving app.windows() meanwhile cannot
        // invalidate the iteration.
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    // Saves the shell before the application is constructed, so it is in the store from the start.
    // The options keep a pointer to `defaults`, which therefore has to outlive `app`.
    TerminalView::Options options() {
        TerminalView::Options made = testing::paneOptions();
        TerminalPreferences preferences;
        preferences.shell = "/bin/bash";
        preferences.save(defaults);
        made.defaults = &defaults;
        return made;
    }

    AgentTasks& tasks() { return app.agentTasks(); }

    /// A focused window whose pane's shell reported being in `directory`.
    TerminalView& paneIn(const std::string& directory) {
        TerminalWindow& window = app.createTerminalWindow(directory, false, std::nullopt);
        TerminalView& pane = window.panes().front()->terminal();
        pane.setFocus();
        // Waits for the window to be active and for the shell's own report, since a run starts
        // from the focused pane. The paths are compared as text, so `directory` must be spelled as
        // the shell reports it. EXPECT is used because a fatal assertion cannot stand in a
        // function that returns a value; after a timeout the caller goes on with the pane.
        EXPECT_TRUE(desktop.runUntil([&] {
            if (!window.isActiveWindow()) return false;
            const ShellState state = pane.session()->shellState();
            return state.shell && state.shell->cwd == directory;
        })) << "the shell never reported its directory";
        return pane;
    }

    /// The dialog of the run just started.
    NewAgentTaskDialog* dialog() {
        // The wait's result is dropped on purpose: after a timeout with no dialog this returns
        // null, which the callers assert against.
        desktop.runUntil([&] { return tasks().dialog() && tasks().dialog()->isVisible(); });
        return tasks().dialog();
    }

    /// The alert on screen once there is one, its text; closes it.
    std::string alertText() {
        QMessageBox* found = desktop.visibleMessageBox();
        if (!found) return "(no alert)";
        // The text is copied before the box is closed, as the box may not outlive that.
        const std::string text = found->text().toStdString();
        // A QPointer becomes null when its object is deleted, so the wait below holds both for a
        // box that is deleted on closing and for one that is only hidden.
        QPointer<QMessageBox> gone(found);
        found->close();
        desktop.runUntil([&] { return gone.isNull() || !gone->isVisible(); });
        return text;
    }

    // False when the wait times out. Windows are counted after this, once the run can add no more.
    bool runEnded() {
        return desktop.runUntil([&] { return !tasks().taskOperationInProgress(); });
    }

    static std::string screen(const TerminalView& view) { return Desktop::screen(view); }
    bool waitForScreen(const TerminalView& view, const std::string& text) {
        return desktop.waitForScreen(view, text);
    }
    /// Runs a line of the test's own in `view`'s shell and waits for its output: a shell runs
    /// what it is given in order, so whatever was typed there before has run too. Then whether
    /// the screen is free of `text`.
    bool ranNothingBefore(TerminalView& view, const std::string& text) {
        // The typed line shows the sum unexpanded, `ran-$((40+2))`, and only the shell's output
        // reads `ran-42`. The match therefore cannot be met by the echo of the typing, and the
        // newline before it asks for the start of a line. `\r` stands for the Enter key.
        view.session()->input("echo ran-$((40+2))\r", false);
        return waitForScreen(view, "\nran-42") && screen(view).find(text) == std::string::npos;
    }

    Desktop& desktop;
    TestGitSandbox sandbox;
    UserDefaults defaults{sandbox.path("Ombrix.conf")};
    OmbrixApplication app;
    std::string repo = sandbox.makeRepository("repo");
};

TEST_F(AgentTasksGui, ARunFromAFocusedPaneOpensAWindowOfThreePanesInTheNewWorktree) {
    TerminalView& start = paneIn(repo);
    QAction* item = app.mainMenu().action("new-agent-task");
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    // Checked with no turn of the event loop in between: the flag must be up by the time the
    // trigger returns, or a second press could start another run.
    EXPECT_TRUE(tasks().taskOperationInProgress());
    item->trigger();  // a second press while the run goes on does nothing
    NewAgentTaskDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->parentWidget(), start.window()) << "a sheet on the pane's window";
    asked->branchField().setText("fix-login");
    asked->createButton().click();
    ASSERT_TRUE(runEnded());
    // The starting window and one task window; a run started by the second press would have shown
    // up here.
    ASSERT_EQ(app.windows().size(), 2u);

    TerminalWindow& window = *app.windows().back();
    const std::vector<TerminalPane*> panes = window.panes();
    ASSERT_EQ(panes.size(), 3u);
    ASSERT_EQ(window.tabs().size(), 1u);
    // A copy, so the task can still be compared and looked up after one of its panes is closed
    // below.
    const AgentTask task = panes.front()->terminal().agentTask->task;
    EXPECT_EQ(task.name, "fix-login");
    EXPECT_EQ(task.baseCommit, sandbox.revision(repo, "HEAD"));
    // rfind() with position 0 can match only at the start, so this asks whether the path begins
    // with the sandbox's worktree folder.
    EXPECT_EQ(task.worktree.rfind(sandbox.path("data/Ombrix/Worktrees/"), 0), 0u) << task.worktree;
    // Asks Git itself in the new folder, so the branch is known to be checked out there and not
    // merely named in the task value.
    EXPECT_EQ(sandbox.git(task.worktree, {"branch", "--show-current"}), "fix-login\n");
    // Roles and labels run parallel to the window's panes, so the order of the panes is checked
    // too. With no agent chosen the first label says "Agent"; a chosen agent's name takes its
    // place, as a later test shows.
    const Role roles[] = {Role::Agent, Role::Tests, Role::Logs};
    const char* labels[] = {"fix-login \u00b7 Agent", "fix-login \u00b7 Tests",
                            "fix-login \u00b7 Logs"};
    for (std::size_t i = 0; i < 3; ++i) {
        TerminalView& view = panes[i]->terminal();
        SCOPED_TRACE(labels[i]);
        ASSERT_TRUE(view.agentTask);
        EXPECT_EQ(view.agentTask->role, roles[i]);
        EXPECT_EQ(view.agentTask->task, task);
        EXPECT_EQ(view.agentTask->label(), labels[i]);
        EXPECT_EQ(view.startingDirectory(), task.worktree);
        // Compares addresses: the lookup has to return this very view.
        EXPECT_EQ(tasks().terminal(task, roles[i]), &view);
    }
    EXPECT_TRUE(desktop.runUntil([&] {
        return window.isActiveWindow() && window.focusedTerminal() == &panes[0]->terminal();
    })) << "the Agent pane has the focus";

    // A task value that differs in any field finds nothing; a closed pane is not found.
    AgentTask other = task;
    // Only this one field changes; name, worktree and base commit still match, and the lookup must
    // fail all the same.
    other.checkoutIdentity.reset();
    EXPECT_EQ(tasks().terminal(other, Role::Agent), nullptr);
    // The pane is gone after this, so panes[1] must not be used again.
    window.remove(panes[1]->terminal());
    EXPECT_EQ(tasks().terminal(task, Role::Tests), nullptr);

    // The worktree has its window: opening it again brings the open pane forward instead.
    try {
        (void)tasks().openAgentTask(task, std::nullopt, false);
        // Reached only when the call returns instead of throwing. The Tests pane is closed by now,
        // so the two panes left are enough for the worktree to count as open.
        ADD_FAILURE() << "opened twice";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), AgentTasks::alreadyOpen);
    }
    EXPECT_EQ(app.windows().size(), 2u);
}

TEST_F(AgentTasksGui, AnExistingWorktreeIsAdoptedOnceAndCancellingMakesNothing) {
    // The folder is called "adopted" and the branch "feature", so the name checked at the end
    // shows which of the two the task takes.
    const std::string existing = sandbox.addWorktree(repo, sandbox.path("adopted"), "feature");
    paneIn(repo);
    tasks().startAgentTask();
    NewAgentTaskDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    asked->cancelButton().click();
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(app.windows().size(), 1u) << "cancelled: nothing made";

    // The first attempt adopts the folder and brings the count from one window to two. The second
    // chooses the same folder, gets the alert, and must leave the count at two.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        tasks().startAgentTask();
        asked = dialog();
        ASSERT_NE(asked, nullptr);
        asked->chooseButton().click();
        QFileDialog* chooser = asked->folderChooser();
        ASSERT_NE(chooser, nullptr);
        chooser->selectFile(QString::fromStdString(existing));
        // QFileDialog declares accept() protected while QDialog has it public. The cast makes the
        // call possible, and as the function is virtual it still runs QFileDialog's version.
        static_cast<QDialog*>(chooser)->accept();  // the chooser's own check runs
        ASSERT_TRUE(runEnded());
        if (attempt == 1) {
            EXPECT_EQ(alertText(), AgentTasks::alreadyOpen);
        }
        ASSERT_EQ(app.windows().size(), 2u) << "one window for the worktree";
    }
    const TerminalView& agent = app.windows().back()->panes().front()->terminal();
    ASSERT_TRUE(agent.agentTask);
    EXPECT_EQ(agent.agentTask->task.worktree, existing);
    // The task is named after the branch checked out in the worktree, not after its folder.
    EXPECT_EQ(agent.agentTask->task.name, "feature");
}

TEST_F(AgentTasksGui, EachFailingStepShowsItsSentenceAndEndsTheRun) {
    struct Case {
        const char* what;
        std::string branch;
        std::string base;
        std::string sentence;
    } cases[] = {
        {"bad branch name", "-b", "HEAD", "Enter a valid name for the new branch."},
        {"empty branch name", "", "HEAD", "Enter a valid name for the new branch."},
        {"bad base", "fix", "", "Enter a valid Git base ref."},
    };
    // One pane serves all the cases: each run has to end and give way to the next without leaving
    // a window or a stuck operation behind.
    paneIn(repo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tasks().startAgentTask();
        NewAgentTaskDialog* asked = dialog();
        ASSERT_NE(asked, nullptr);
        asked->branchField().setText(QString::fromStdString(c.branch));
        // Each case spoils a single field and keeps the other valid, so the sentence can come only
        // from the step under test.
        asked->baseField().setText(QString::fromStdString(c.base));
        asked->createButton().click();
        // The alert is read and closed first, then the end of the run is awaited; the window count
        // stays at the one pane's window.
        EXPECT_EQ(alertText(), c.sentence);
        EXPECT_TRUE(runEnded());
        EXPECT_EQ(app.windows().size(), 1u);
    }

    // A pane outside any repository: Git's own sentence, and no dialog.
    const std::string plain = sandbox.path("plain");
    std::filesystem::create_directories(plain);
    paneIn(plain);
    tasks().startAgentTask();
    // Looks for a part of the text, since the sentence is Git's and may have other words around
    // it.
    EXPECT_NE(alertText().find("not a git repository"), std::string::npos);
    EXPECT_TRUE(runEnded());
    EXPECT_EQ(tasks().dialog(), nullptr);
}

TEST_F(AgentTasksGui, NoFocusedPaneMeansNoRun) {
    // No window was created in this test, so there is no pane to start from.
    tasks().startAgentTask();
    EXPECT_EQ(alertText(), AgentTasks::openTerminalFirst);
    EXPECT_FALSE(tasks().taskOperationInProgress());
}

TEST_F(AgentTasksGui, TheChosenAgentIsTypedIntoTheAgentPaneOnlyAndAFailedConnectionStopsIt) {
    // The catalogue finds the agent on PATH; without a companion beside this test program the
    // integration cannot be asked for.
    const std::string bin = sandbox.path("bin");
    std::filesystem::create_directories(bin);
    const std::string stub = bin + "/claude";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run.
    std::ofstream(stub) << "#!/bin/sh\necho stub-agent-started\n";
    // Without the execute permission the script could not be started as a command.
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    // The stub's folder comes first, so it wins over an agent installed on the machine; the rest
    // of PATH stays, for the shells and Git need their own programs.
    sandbox.setEnvironment("PATH", bin + ":" + std::getenv("PATH"));

    paneIn(repo);
    tasks().startAgentTask("claude-code");
    NewAgentTaskDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->agentMenu().currentText(), "Claude Code");
    EXPECT_FALSE(asked->integration().isEnabled());
    asked->branchField().setText("agent-run");
    asked->createButton().click();
    ASSERT_TRUE(runEnded());
    ASSERT_EQ(app.windows().size(), 2u);
    const std::vector<TerminalPane*> panes = app.windows().back()->panes();
    ASSERT_EQ(panes.size(), 3u);
    TerminalView& agent = panes[0]->terminal();
    EXPECT_EQ(agent.agentTask->label(), "agent-run \u00b7 Claude Code");
    // The launch line is typed, then the stub's output follows on a line of its own.
    ASSERT_TRUE(waitForScreen(agent, "|| true")) << screen(agent);
    // The newline ties the match to the start of a line, where the stub's output stands, rather
    // than to text inside a typed command.
    ASSERT_TRUE(waitForScreen(agent, "\nstub-agent-started")) << screen(agent);
    // The marker line typed here runs after anything typed earlier, so once it has printed, the
    // absence of the stub's text is final and not just early.
    for (TerminalPane* pane : {panes[1], panes[2]})
        EXPECT_TRUE(ranNothingBefore(pane->terminal(), "stub-agent")) << screen(pane->terminal());

    // With the integration asked for, a connection that fails is said, and the agent is not
    // launched.
    tasks().setAgents(
        {.available =
             [&] {
                 // The replaced catalogue offers only the stub. `stub` is captured by reference,
                 // so it must live as long as these callbacks may be called.
                 return std::vector<AvailableAgent>{{"claude-code", "Claude Code", stub}};
             },
         .companion = [] { return true; },
         .connect =
             [](const std::string&) {
                 throw OmbrixError(
                     "The bundled ombrix-agent companion was not found next to Ombrix.");
             }});
    // The first run left its task window in front, so a fresh pane in the repository is focused
    // before the next one.
    paneIn(repo);
    tasks().startAgentTask("claude-code");
    asked = dialog();
    ASSERT_NE(asked, nullptr);
    asked->branchField().setText("second");
    asked->integration().setChecked(true);
    asked->createButton().click();
    EXPECT_EQ(alertText(), "The bundled ombrix-agent companion was not found next to Ombrix.");
    ASSERT_TRUE(runEnded());
    // The newest window is the second task's: it exists although connecting failed, so the failure
    // costs the launch and not the worktree or its panes.
    TerminalView& unlaunched = app.windows().back()->panes().front()->terminal();
    ASSERT_TRUE(unlaunched.agentTask);
    EXPECT_EQ(unlaunched.agentTask->task.name, "second") << "the task window stays";
    // A launch is looked up by "agent-" and the session's number, "agent-7" for session 7. Nothing
    // may be pending under that key.
    EXPECT_FALSE(app.openRequests().isLaunching(QStringLiteral("agent-") +
                                                QString::number(unlaunched.session()->id())));
    EXPECT_TRUE(ranNothingBefore(unlaunched, "stub-agent")) << screen(unlaunched);
}

TEST_F(AgentTasksGui, TheReviewShowsTheDiffAndTheTestsPanesCommandsAndCopiesFeedback) {
    paneIn(repo);
    QAction* review = app.mainMenu().action("review-agent-task");
    EXPECT_FALSE(review->isEnabled()) << "an ordinary pane is focused";
    // Called directly because triggering a disabled QAction does nothing; this reaches the
    // method's own answer for an ordinary pane.
    app.agentTasks().reviewAgentTask();
    EXPECT_EQ(alertText(), Rules::focusTaskPane);

    tasks().startAgentTask();
    NewAgentTaskDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    asked->branchField().setText("review-me");
    asked->createButton().click();
    ASSERT_TRUE(runEnded());
    TerminalWindow& window = *app.windows().back();
    const std::vector<TerminalPane*> panes = window.panes();
    ASSERT_EQ(panes.size(), 3u);
    const AgentTask task = panes[0]->terminal().agentTask->task;
    // Left uncommitted in the worktree, so the review has to show changes not yet in any commit.
    TestGitSandbox::writeFile(task.worktree + "/README", "reviewed change\n");

    // A command in the Tests pane, one outside the worktree, then the Logs pane focused.
    TerminalView& tests = panes[1]->terminal();
    // The command is typed only once the shell reports itself ready, since the review's command
    // list depends on what the shell reports.
    ASSERT_TRUE(desktop.runUntil([&] {
        const ShellState state = tests.session()->shellState();
        return state.shell && state.shell->ready;
    }));
    tests.session()->input("echo observed-test-output\r", false);
    ASSERT_TRUE(waitForScreen(tests, "\nobserved-test-output"));
    // Output reaches the screen before the command's end is reported. Waiting for the id and for
    // readiness makes sure the exit status is known when the review opens.
    ASSERT_TRUE(desktop.runUntil([&] {
        const ShellState state = tests.session()->shellState();
        return state.shell && state.shell->ready && state.shell->last_command_id >= 1;
    })) << "the command's end was reported";
    TerminalView& logs = panes[2]->terminal();
    logs.setFocus();
    ASSERT_TRUE(desktop.runUntil([&] { return window.focusedTerminal() == &logs; }));
    EXPECT_TRUE(review->isEnabled());
    review->trigger();

    // Finds the review among the top-level widgets by its object name. A missing window and one of
    // another type both give null, which the assertion below catches.
    auto* shown = dynamic_cast<AgentTaskReviewWindow*>([&]() -> QWidget* {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "agent-task-review") return widget;
        return nullptr;
    }());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->task(), task) << "the Logs pane opens its task's review";
    // The diff arrives after the window opens; the refresh button being enabled again is taken as
    // the sign that loading is over.
    ASSERT_TRUE(desktop.runUntil([&] { return shown->refreshButton().isEnabled(); }));
    const std::string changes = shown->changes().toPlainText().toStdString();
    EXPECT_NE(changes.find("+reviewed change"), std::string::npos) << changes;
    EXPECT_TRUE(shown->feedbackButton().isEnabled()) << "the Agent pane is open";

    ASSERT_GE(shown->commands().count(), 1);
    EXPECT_EQ(shown->commands().itemText(0).toStdString(),
              "Exit 0 \u00b7 echo observed-test-output");
    const std::string output = shown->tests().toPlainText().toStdString();
    EXPECT_NE(output.find("observed-test-output"), std::string::npos) << output;

    // Nothing to copy, then a note and a selection of the diff.
    shown->copyFeedback();
    ASSERT_NE(shown->alert(), nullptr);
    EXPECT_EQ(shown->alert()->text().toStdString(), Rules::nothingToCopy);
    shown->alert()->close();
    // The spaces and the newline around the note are there to be trimmed: the copied text below
    // has none of them.
    shown->note().setText("  keep the README short \n");
    QTextCursor cursor = shown->changes().textCursor();
    const int at = shown->changes().toPlainText().indexOf("+reviewed change");
    cursor.setPosition(at);
    // "+reviewed change" is 16 characters long, plus sign included. The first setPosition() sets
    // the anchor, and KeepAnchor stretches the selection from it.
    cursor.setPosition(at + 16, QTextCursor::KeepAnchor);
    shown->changes().setTextCursor(cursor);
    shown->feedbackButton().click();
    // A heading with the task's name, the trimmed note and the selected lines, parted by blank
    // lines; parts of the diff outside the selection are left out.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "Review feedback for review-me\n\nkeep the README short\n\n+reviewed change");
    EXPECT_TRUE(desktop.runUntil([&] {
        return window.isActiveWindow() && window.focusedTerminal() == &panes[0]->terminal();
    })) << "the Agent pane is revealed";

    // With the Tests pane closed the tab says so.
    window.remove(tests);
    // `tests` refers to a removed pane from here on. The texts are checked with no wait, so
    // refresh() must update the Tests tab before it returns.
    shown->refresh();
    EXPECT_EQ(shown->tests().toPlainText().toStdString(), Rules::testsPaneClosed);
    EXPECT_EQ(shown->commands().count(), 0);
}

}  // namespace
}  // namespace ombrix::app
