// The command approval alert's texts and buttons, its confirmation as a sheet, and the view's
// own agent command in a live bash pane approved through that sheet.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>

#include <gtest/gtest.h>

#include "app/bridge/ShellState.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/AgentApprovalAlert.h"
#include "app/view/widgets/TerminalClipboard.h"
#include "app/view/widgets/tests/widgets_test_support.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using ombrix::app::testing::GuiSession;
using ombrix::app::testing::PaneHost;

// Checks the approval alert from its wording up to a command run in a live shell. `alertFor`
// builds an alert without opening it, for the tests that only read texts and buttons.
// `answerSheet` drives a confirmation task: it starts the task, waits for the sheet, clicks one
// button and waits for the task to end, after which the caller reads the result. In these alerts
// button 0 approves and button 1 denies.
std::string text(const QString& s) {
    return s.toStdString();
}

std::unique_ptr<AgentAlert> alertFor(const AgentCommandRequest& request,
                                     std::optional<std::string> caller = std::nullopt) {
    // Qt allows no widget before the application object exists, so the shared GUI session is
    // fetched first.
    GuiSession::get();
    // The alert is made with a null parent, so the returned pointer is its only owner.
    return std::unique_ptr<AgentAlert>(AgentApprovalAlert::approvalAlert(request, caller, nullptr));
}

TEST(AgentApprovalAlert, ShowsTheTargetTheCleanedDirectoryAndTheCommand) {
    // The second directory contains U+202E, which makes the text after it display right to left;
    // the expected text drops that character and says the display was changed. In the third case
    // the workspace name replaces the terminal number, and both directories are shown.
    const struct {
        const char* name;
        AgentCommandRequest request;
        const char* informative;
        const char* run;
    } cases[] = {
        {"pane without a directory",
         {.sessionID = 7, .actor = "local process 12", .command = "ls -l", .cwd = std::nullopt},
         "Terminal 7\nDirectory reported by shell: unknown\n\nls -l",
         "Run Command"},
        {"directory with a direction override",
         {.sessionID = 3, .actor = "a", .command = "ls", .cwd = "/tmp/\u202egnp.exe"},
         "Terminal 3\nDirectory reported by shell: /tmp/gnp.exe [display shortened or "
         "sanitized]\n\nls",
         "Run Command"},
        {"workspace",
         {.sessionID = 3,
          .actor = "a",
          .command = "make",
          .cwd = "/src",
          .workspaceName = "build",
          .processDirectory = "/src/sub"},
         "Local workspace build on this computer\nOmbrix will send the command to this shell "
         "once.\nShell working directory: /src/sub\nDirectory reported by shell: /src\n\nmake",
         "Run Once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alert = alertFor(c.request);
        EXPECT_EQ(text(alert->messageText()), "Allow " + c.request.actor + " to run this command?");
        EXPECT_EQ(text(alert->informativeText()), c.informative);
        ASSERT_EQ(alert->buttons().size(), 2u);
        EXPECT_EQ(text(alert->buttons()[0]->text()), c.run);
        EXPECT_EQ(text(alert->buttons()[1]->text()), "Deny");
        EXPECT_TRUE(alert->buttons()[1]->isDefault());
        // In a dialog, an auto-default button becomes the default once it has focus, so both
        // properties must be off for Enter not to approve by that route.
        EXPECT_FALSE(alert->buttons()[0]->isDefault() || alert->buttons()[0]->autoDefault());
        // For a short command the accessory view is the label itself; for a long one the label is
        // looked up among the accessory's children.
        auto* note = qobject_cast<QLabel*>(alert->accessoryView());
        ASSERT_TRUE(note);
        EXPECT_EQ(text(note->text()),
                  "The directory is reported by the shell and is not verified. Reclaiming "
                  "control later does not stop a running command.");
    }
}

TEST(AgentApprovalAlert, ALongDirectoryIsCutToWholeCharacters) {
    // The path has 601 characters. The first 512 are kept, the slash and 511 letters, and the
    // marker follows them.
    const std::string directory = "/" + std::string(600, 'd');
    EXPECT_EQ(AgentApprovalAlert::directoryText(directory),
              "/" + std::string(511, 'd') + " [display shortened or sanitized]");
    EXPECT_EQ(AgentApprovalAlert::directoryText("/home/me"), "/home/me");
}

TEST(AgentApprovalAlert, ACommandOver256CharactersIsShownInAScrollingText) {
    // Five characters of "echo " and 252 letters make 257, one more than fits in the alert's own
    // text.
    const std::string command = "echo " + std::string(252, 'x');
    const auto alert = alertFor({.sessionID = 1, .actor = "a", .command = command, .cwd = "/"},
                                "Requested by a program outside every Ombrix pane.");
    EXPECT_TRUE(text(alert->informativeText())
                    .ends_with("\n\nReview the complete command in the scrollable text below."));
    auto* view = alert->accessoryView()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(text(view->toPlainText()), command);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->size(), QSize(480, 180));
    EXPECT_EQ(text(view->accessibleName()), "Complete exact command");
    auto* note = alert->accessoryView()->findChild<QLabel*>();
    ASSERT_TRUE(note);
    // The caller's sentence appears in the label, where alerts made without a caller show the note
    // about the unverified directory.
    EXPECT_EQ(text(note->text()), "Requested by a program outside every Ombrix pane.");

    // Dropping the first letter leaves 256 characters, the longest command still shown inline.
    const auto shorter = alertFor({.sessionID = 1, .actor = "a", .command = command.substr(1)});
    EXPECT_TRUE(text(shorter->informativeText()).ends_with(command.substr(1)));
}

/// Runs `task` and presses button `index` of the sheet it opens on `window`.
template <class T>
void answerSheet(Task<T>& task, QWidget& window, std::size_t index) {
    // The ASSERT macros leave the enclosing function with a plain return, so this helper has to
    // return void.
    task.start();
    // Also ends when the task finishes without a sheet, so a confirmation refused at once fails at
    // the check below instead of waiting for a sheet that never opens.
    ASSERT_TRUE(GuiSession::get().runUntil(
        [&] { return TerminalClipboard::attachedSheet(window) || task.is_done(); }));
    auto* alert = dynamic_cast<AgentAlert*>(TerminalClipboard::attachedSheet(window));
    ASSERT_TRUE(alert);
    // Focus starts on Deny, so a stray key press does not approve.
    EXPECT_EQ(alert->focusWidget(), alert->buttons()[1]);
    alert->buttons()[index]->click();
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return task.is_done(); }));
}

TEST(AgentApprovalAlert, ConfirmIsTrueOnlyForTheFirstButtonAndFalseOverAnotherSheet) {
    GuiSession::get();
    QWidget window;
    window.resize(600, 400);
    window.show();
    const AgentCommandRequest request{.sessionID = 1, .actor = "a", .command = "ls"};
    for (std::size_t index : {0u, 1u}) {
        auto task = AgentApprovalAlert::confirm(request, window);
        answerSheet(task, window, index);
        EXPECT_EQ(task.get(), index == 0);
    }

    // `open` returns without waiting for an answer, so this sheet is still attached to the window
    // when the confirmation starts.
    AgentAlert other(&window);
    other.open();
    auto task = AgentApprovalAlert::confirm(request, window);
    // Started directly and not through `answerSheet`, which would find the other sheet and click
    // its button.
    task.start();
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return task.is_done(); }));
    EXPECT_FALSE(task.get());
    EXPECT_EQ(TerminalClipboard::attachedSheet(window), &other);
}

TEST(AgentApprovalAlert, TheViewRunsAnApprovedCommandInItsOwnPane) {
    // Drawn in software: what is on screen does not matter here.
    TerminalView::Options options = ombrix::app::testing::paneOptions();
    options.forceSoftware = true;
    // The view needs a host widget around it: `confirmInWindow` answers false when the view is its
    // own window.
    PaneHost host(std::move(options));
    host.showAndFocus();
    ASSERT_TRUE(host.waitForShell());
    // A visible shell is not enough; the session must also report it ready before a command is
    // given to it.
    ASSERT_TRUE(GuiSession::get().runUntil([&] {
        const ShellState state = host.view().session()->shellState();
        return state.shell && state.shell->ready;
    }));

    // The shell turns `$((40+2))` into 42, so "denied-42" can appear only if the command ran,
    // while the typed command line keeps the unexpanded form.
    auto denied = host.view().runAgentCommand("agent", "echo denied-$((40+2))");
    answerSheet(denied, host, 1);
    // A denial reaches the caller as an exception, thrown when the result is taken.
    EXPECT_THROW((void)denied.get(), AgentCommandHost::Denied);

    auto run = host.view().runAgentCommand("agent", "echo agent-$((40+2))");
    answerSheet(run, host, 0);
    EXPECT_TRUE(run.get().dispatch.accepted);
    EXPECT_TRUE(host.waitForScreen("agent-42\n"));
    // Looked for after the approved output has arrived: a denied command sent to the same shell
    // would have run earlier, so its output would already be on the screen.
    EXPECT_EQ(host.screen().find("denied-42"), std::string::npos);
    host.view().reclaimAgentControl(false);
}

}  // namespace
