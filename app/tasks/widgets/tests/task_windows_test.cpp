// The task windows offscreen: the New Agent Task dialog's controls and answers, and the review
// window over real Git worktrees with no task panes open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <memory>

#include "app/support/QtMainQueue.h"
#include "app/tasks/AgentTaskReviewRules.h"
#include "app/tasks/testing/TestGitSandbox.h"
#include "app/tasks/widgets/AgentTaskReviewWindow.h"
#include "app/tasks/widgets/NewAgentTaskDialog.h"
#include "platform/testing/counted_returns.h"

namespace ombrix::app {
namespace {

using Rules = AgentTaskReviewRules;

/// The application offscreen with the main queue on its loop, made once for the program.
struct WithApplication {
    // Function-local statics run once, however many fixtures are built, and in the order written:
    // application, queue, binding. QApplication keeps references to argc and argv, so both must be
    // static as well.
    WithApplication() {
        static int argc = 1;
        static char name[] = "task-windows-tests";
        static char* argv[] = {name, nullptr};
        static QApplication* application = new QApplication(argc, argv);
        static QtMainQueue* queue = new QtMainQueue;
        static dispatch::MainQueueBinding binding(*queue);
        (void)application;
    }
};

// Runs the event loop while it waits, so deferred deletions and main-queue work proceed; returns
// false after 30 seconds without success.
bool waitFor(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 30000);
}

std::string text(const QPlainTextEdit& view) {
    return view.toPlainText().toStdString();
}

// The WithApplication base is built before any member, which the QWidget member requires: a widget
// cannot be made without a QApplication.
class NewAgentTaskDialogTest : public ::testing::Test, private WithApplication {
protected:
    const std::vector<AvailableAgent> agents = {{"claude-code", "Claude Code", "/opt/claude"},
                                                {"codex", "Codex", "/opt/codex"}};
    /// Made before the window and removed after it: a folder chooser keeps its state in the
    /// settings of the home it was opened in, and writes them there as it goes.
    TestGitSandbox sandbox;
    QWidget window;
    // Two layers tell silence from refusal: the outer is empty until the callback runs, the inner
    // is empty when the dialog was cancelled.
    std::optional<std::optional<TaskOptions>> answer;

    // The QPointer turns null when the dialog deletes itself, so a test can watch for that without
    // touching a dead object. The dialog's open() does not block; the test carries on with it
    // showing.
    QPointer<NewAgentTaskDialog> open(NewAgentTaskDialog::Choices choices) {
        auto* dialog = new NewAgentTaskDialog(
            std::move(choices), &window,
            [this](std::optional<TaskOptions> options) { answer = std::move(options); });
        window.show();
        dialog->open();
        return dialog;
    }

    static NewAgentTaskDialog::Choices choices(
        std::string root, std::vector<AvailableAgent> agents = {}, bool companion = false,
        std::vector<std::pair<UUID, std::string>> profiles = {},
        std::optional<std::string> preselect = std::nullopt) {
        return {std::move(root), std::move(agents), companion, std::move(profiles),
                std::move(preselect)};
    }

    static QStringList items(const QComboBox& menu) {
        QStringList list;
        for (int i = 0; i < menu.count(); ++i) list << menu.itemText(i);
        return list;
    }
};

// With neither agents nor companion the menus hold just their fixed first items. The root path is
// expected at the head of the explanatory text.
TEST_F(NewAgentTaskDialogTest, OffersWhatIsInstalledAndStartsBlank) {
    QPointer<NewAgentTaskDialog> dialog = open(choices("/src/repo"));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->findChild<QLabel*>("informative")->text().toStdString(),
              "/src/repo\n\nNew worktrees use the repository\u2019s configured Git checkout "
              "filters.");
    EXPECT_EQ(dialog->branchField().text(), "");
    EXPECT_EQ(dialog->branchField().placeholderText(), "New branch name");
    EXPECT_EQ(dialog->baseField().text(), "HEAD");
    EXPECT_EQ(items(dialog->agentMenu()), QStringList{"Shell only"});
    EXPECT_EQ(items(dialog->profileMenu()), QStringList{"Default Settings"});
    EXPECT_FALSE(dialog->integration().isEnabled()) << "no agent installed";
    EXPECT_FALSE(dialog->integration().isChecked());
    for (const char* name : {"Branch", "Review base", "Agent", "Profile", "Integration"}) {
        auto* control = dialog->findChild<QWidget*>(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(control->accessibleName(), name);
        // Repeats controlWidth, which is private to the dialog's source file.
        EXPECT_GE(control->minimumWidth(), 230);
    }
    dialog->reject();
}

// Takes the three combinations in which a companion or an agent is present; the test above has the
// one with neither. The menu count is 3, 1 and 3, one more than the agents.
TEST_F(NewAgentTaskDialogTest, TheIntegrationNeedsTheCompanionAndAnAgent) {
    struct Case {
        bool companion;
        std::vector<AvailableAgent> agents;
        bool enabled;
    };
    for (const Case& c :
         {Case{false, agents, false}, Case{true, {}, false}, Case{true, agents, true}}) {
        QPointer<NewAgentTaskDialog> dialog = open(choices("/r", c.agents, c.companion));
        EXPECT_EQ(dialog->integration().isEnabled(), c.enabled)
            << c.companion << " " << c.agents.size();
        EXPECT_EQ(dialog->agentMenu().count(), static_cast<int>(c.agents.size()) + 1);
        dialog->reject();
    }
}

TEST_F(NewAgentTaskDialogTest, ReturnAnswersNothingAndEscapeCancels) {
    QPointer<NewAgentTaskDialog> dialog = open(choices("/r", agents));
    dialog->activateWindow();
    dialog->branchField().setFocus();
    QTest::keyClick(&dialog->branchField(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(answer) << "Return closed the dialog";
    EXPECT_TRUE(dialog->isVisible());
    // Escape reaches finish() through reject() within this call, so answer can be read straight
    // away; only the deletion waits for the event loop.
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(waitFor([&] { return dialog.isNull(); })) << "the dialog is deleted once ended";
}

// Two profiles share the name Work, so only the item number can tell them apart: item 2 is
// profiles entry 1, whose id is second. Preselecting codex lands on item 2 of the agent menu in
// the same way.
TEST_F(NewAgentTaskDialogTest, CreateHandsTheControlsOverAsTheyStand) {
    const UUID first = UUID::random(), second = UUID::random();
    QPointer<NewAgentTaskDialog> dialog =
        open(choices("/r", agents, true, {{first, "Work"}, {second, "Work"}}, "codex"));
    EXPECT_EQ(dialog->agentMenu().currentText(), "Codex") << "preselected";
    EXPECT_EQ(items(dialog->profileMenu()), (QStringList{"Default Settings", "Work", "Work"}));
    dialog->profileMenu().setCurrentIndex(2);
    dialog->integration().setChecked(true);
    dialog->createButton().click();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (TaskOptions{"", "HEAD", std::nullopt, "codex", "/opt/codex", second, true}))
        << "an empty branch is handed over; worktree creation refuses it";
}

// The id grok matches no agent, so the menu falls back to item 0 and neither an id nor a path is
// returned. connect still comes back true, because it follows the checkbox and not the agent; the
// branch keeps its spaces.
TEST_F(NewAgentTaskDialogTest, AMissingPreselectionAndShellOnlyConnectNothing) {
    QPointer<NewAgentTaskDialog> dialog = open(choices("/r", agents, true, {}, "grok"));
    EXPECT_EQ(dialog->agentMenu().currentIndex(), 0);
    dialog->branchField().setText(" spaced ");
    dialog->integration().setChecked(true);
    dialog->createButton().click();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->branch, " spaced ");
    EXPECT_TRUE((*answer)->connect);
    EXPECT_EQ((*answer)->agentID, std::nullopt);
    EXPECT_EQ((*answer)->agentPath, std::nullopt);
}

TEST_F(NewAgentTaskDialogTest, ChooseExistingAdoptsTheChosenFolderOrEndsWithNothing) {
    const std::string folder = sandbox.path("worktree");
    std::filesystem::create_directories(folder);

    QPointer<NewAgentTaskDialog> dialog = open(choices(sandbox.directory(), agents));
    dialog->branchField().setText("typed");
    dialog->chooseButton().click();
    QFileDialog* chooser = dialog->folderChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), "Open Worktree");
    EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(chooser->directory().absolutePath().toStdString(), sandbox.directory());
    chooser->reject();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt) << "cancelling the chooser ends the dialog";

    // The first round left an inner nullopt here; clearing it makes sure the next assertion sees
    // the second dialog's answer.
    answer.reset();
    dialog = open(choices(sandbox.directory(), agents));
    dialog->agentMenu().setCurrentIndex(1);
    dialog->chooseButton().click();
    chooser = dialog->folderChooser();
    ASSERT_NE(chooser, nullptr);
    chooser->selectFile(QString::fromStdString(folder));
    // QFileDialog makes accept() protected while QDialog has it public; the call is virtual, so
    // the cast still reaches the QFileDialog version.
    static_cast<QDialog*>(chooser)->accept();  // the chooser's own check runs
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->existing, folder);
    EXPECT_EQ((*answer)->agentID, "claude-code");
}

// Members are initialised in the order written and feed each other: sandbox, repo, repository,
// task. Reordering them would read a member before it exists. The review window comes last and so
// is destroyed while the sandbox still exists.
class AgentTaskReviewWindowTest : public ::testing::Test, private WithApplication {
protected:
    TestGitSandbox sandbox;
    std::string repo = sandbox.makeRepository("repo");
    AgentTaskGit::Repository repository = AgentTaskGit::repository(repo);
    AgentTask task = AgentTaskGit::makeTask(repository, "fix-login", "main", std::nullopt,
                                            sandbox.path("storage"), std::nullopt);
    // No role has a terminal here, so reveal must not be reached and fails the test if it is.
    AgentTaskReviewWindow review{AgentTaskReviewFunctions{
        .terminal = [](const AgentTask&, AgentTaskPane::Role) -> TerminalView* { return nullptr; },
        .reveal = [](TerminalView&) { ADD_FAILURE() << "no pane to reveal"; },
    }};

    // The refresh button is off while a review runs and comes back when it ends, whether it
    // succeeded or failed.
    bool reviewed() {
        return waitFor([&] { return review.refreshButton().isEnabled(); });
    }
};

// Expects the README edit as an added line in the diff, and notes.txt under the untracked files,
// since nothing has staged it.
TEST_F(AgentTaskReviewWindowTest, ShowsTheWorktreesChangesAndThatTheTestsPaneIsClosed) {
    TestGitSandbox::writeFile(task.worktree + "/README", "edited by the agent\n");
    TestGitSandbox::writeFile(task.worktree + "/notes.txt", "new\n");
    review.show(task);
    EXPECT_TRUE(review.isVisible());
    EXPECT_EQ(review.windowTitle(), "Agent Task Review");
    EXPECT_EQ(review.root().toolTip().toStdString(), task.worktree);
    EXPECT_EQ(review.root().property("fullText").toString().toStdString(),
              "fix-login   \u00b7   " + task.worktree);
    // Must come before anything turns the event loop: the result arrives through the main queue,
    // so the placeholder is still showing until then.
    EXPECT_EQ(text(review.changes()), Rules::reading);
    EXPECT_FALSE(review.refreshButton().isEnabled());
    EXPECT_EQ(text(review.tests()), Rules::testsPaneClosed) << "the Tests tab answers at once";
    EXPECT_EQ(review.commands().count(), 0);

    ASSERT_TRUE(reviewed());
    const std::string changes = text(review.changes());
    // Searching backwards from position 0 can match only at the start, so this checks a prefix;
    // the base commit is cut to 12 characters.
    EXPECT_EQ(changes.rfind("Working tree against " + task.baseCommit.substr(0, 12) + "\n\n", 0),
              0u)
        << changes;
    EXPECT_NE(changes.find("+edited by the agent"), std::string::npos);
    EXPECT_NE(changes.find("Untracked files\nnotes.txt"), std::string::npos);
    EXPECT_FALSE(review.feedbackButton().isEnabled()) << "the Agent pane is not open";
    EXPECT_EQ(review.tabs().tabText(0), "Changes");
    EXPECT_EQ(review.tabs().tabText(1), "Tests");
    EXPECT_EQ(review.changes().accessibleName(), "Git changes");
    EXPECT_EQ(review.tests().accessibleName(), "Observed shell output");
}

// Covers three cases in turn: showing the same task again, moving to another task, and a
// superseded review that may come back after the newer one.
TEST_F(AgentTaskReviewWindowTest, TheNoteStaysWithItsTaskAndOnlyTheLatestReviewIsShown) {
    review.show(task);
    ASSERT_TRUE(reviewed());
    review.note().setText("check the tests");
    review.show(task);
    EXPECT_EQ(review.note().text(), "check the tests") << "the same task keeps its note";
    ASSERT_TRUE(reviewed());

    // Another task with changes, shown while the first one's review still runs.
    const AgentTask other = AgentTaskGit::makeTask(repository, "other", "main", std::nullopt,
                                                   sandbox.path("storage"), std::nullopt);
    TestGitSandbox::writeFile(other.worktree + "/other.txt", "x\n");
    // Each review reads Git on the pool and comes back to the window through the main queue.
    const ombrix::testing::CountedReturns returns;
    // Neither call waits, so both reviews are under way together. The counter was made after the
    // earlier ones had ended, so the 2 awaited below stands for these two.
    review.show(task);
    review.show(other);
    EXPECT_EQ(review.note().text(), "") << "another task empties the note";
    ASSERT_TRUE(reviewed());
    // The first review may end later: once both have come back, look again.
    ASSERT_TRUE(waitFor([&] { return returns.returned() == 2; }));
    EXPECT_NE(text(review.changes()).find("other.txt"), std::string::npos)
        << text(review.changes());
    EXPECT_EQ(review.task(), other);
}

// The worktree is removed before the window reads it. The refresh button must still come back, or
// reviewed() would run into its time limit.
TEST_F(AgentTaskReviewWindowTest, AFailedReviewShowsItsSentenceAndKeepsFeedbackOff) {
    std::filesystem::remove_all(task.worktree);
    review.show(task);
    ASSERT_TRUE(reviewed());
    EXPECT_EQ(text(review.changes()), "The original Git worktree is unavailable.");
    EXPECT_FALSE(review.feedbackButton().isEnabled());
}

TEST_F(AgentTaskReviewWindowTest, CopyingWithoutTheAgentPaneSaysSoInASheet) {
    review.show(task);
    ASSERT_TRUE(reviewed());
    review.note().setText("a note");
    // Called directly, because the feedback button is off without an Agent pane and clicking a
    // disabled button does nothing.
    review.copyFeedback();
    QMessageBox* alert = review.alert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), Rules::agentPaneClosed);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->parentWidget(), &review);
    EXPECT_FALSE(review.feedbackButton().isEnabled());
    alert->close();
}

}  // namespace
}  // namespace ombrix::app
