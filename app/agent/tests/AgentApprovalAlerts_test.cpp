/*
 * Approval alerts are checked here first as plain content and then as a built widget. A permission
 * request yields a fingerprint when its answer may be remembered, `decisionAlert` and
 * `newPaneAlert` turn their input into texts and buttons, and `makeAgentAlert` lays that content
 * out on a window. Most tests compare whole strings, since the exact wording is what the person
 * decides on. Only the widget test needs a Qt application.
 */
#include "app/agent/AgentApprovalAlerts.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentAlertSheet.h"
#include "app/agent/AgentApprovalWait.h"
#include "app/agent/AgentPermissionRequest.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/base/crypto.h"
#include "app/view/widgets/AgentAlert.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using ombrix::app::testing::ensureWidgetApplication;

// The baseline may be remembered: a supported agent and tool, an absolute directory and the
// caller's consent. Tests change fields of a fresh copy, so a different result comes from that
// change.
AgentPermissionRequest prompt() {
    return {"claude-code", "Bash", "make test", "/home/dev/project", "Run the tests", true};
}

TEST(AgentPermissionRequest, FingerprintIsTheDigestOfAgentToolDirectoryAndCommand) {
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL bytes in the literal; as a plain C string it would end after
    // "claude-code". The NULs mark where one field stops and the next begins.
    EXPECT_EQ(prompt().approvalFingerprint(),
              crypto::sha256Hex("claude-code\0Bash\0/home/dev/project\0make test"s));

    // The reason is left out of the digest, so the same command matches again when the agent words
    // its reason differently.
    AgentPermissionRequest otherReason = prompt();
    otherReason.reason = "something else entirely";
    EXPECT_EQ(otherReason.approvalFingerprint(), prompt().approvalFingerprint());

    AgentPermissionRequest codex = prompt();
    codex.agent = "codex";
    AgentPermissionRequest otherDirectory = prompt();
    otherDirectory.cwd = "/home/dev/other";
    AgentPermissionRequest otherCommand = prompt();
    // One trailing space is enough to make it a different command: the match is exact and nothing
    // is trimmed.
    otherCommand.command = "make test ";
    for (const AgentPermissionRequest& other : {codex, otherDirectory, otherCommand}) {
        // Checked first, because a missing fingerprint would also compare unequal and let the next
        // check pass for the wrong reason.
        ASSERT_TRUE(other.approvalFingerprint());
        EXPECT_NE(other.approvalFingerprint(), prompt().approvalFingerprint()) << other.command;
    }
}

// Each case spoils one field of a prompt that could otherwise be remembered, so no second
// condition can hide the one under test.
TEST(AgentPermissionRequest, PromptsThatMayNotBeRememberedHaveNoFingerprint) {
    struct Case {
        const char* name;
        void (*change)(AgentPermissionRequest&);
    };
    const Case cases[] = {
        {"caller forbids", [](AgentPermissionRequest& r) { r.canRemember = false; }},
        {"other agent", [](AgentPermissionRequest& r) { r.agent = "grok"; }},
        {"other tool", [](AgentPermissionRequest& r) { r.tool = "Edit"; }},
        {"no directory", [](AgentPermissionRequest& r) { r.cwd.reset(); }},
        {"relative directory", [](AgentPermissionRequest& r) { r.cwd = "project"; }},
        {"513-byte directory",
         [](AgentPermissionRequest& r) { r.cwd = "/" + std::string(512, 'd'); }},
        {"tab in directory", [](AgentPermissionRequest& r) { r.cwd = "/home/\tdev"; }},
        {"bidi override", [](AgentPermissionRequest& r) { r.cwd = "/home/\u202Edev"; }},
        {"zero-width space", [](AgentPermissionRequest& r) { r.cwd = "/home/\u200Bdev"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentPermissionRequest request = prompt();
        c.change(request);
        EXPECT_EQ(request.approvalFingerprint(), std::nullopt);
    }
    AgentPermissionRequest longest = prompt();
    // The slash and 511 letters make 512 bytes, the longest directory accepted; the 513-byte case
    // in the table is one more.
    longest.cwd = "/" + std::string(511, 'd');
    EXPECT_TRUE(longest.approvalFingerprint()) << "512 bytes may be remembered";
}

TEST(AgentApprovalAlerts, PermissionSheetOffersAlwaysAllowOnlyWhenAsked) {
    // The arguments after the prompt are the terminal's number, whether to offer Always Allow, and
    // the workspace name, absent for an ordinary terminal.
    const AgentAlertContent three = decisionAlert(prompt(), 7, true, std::nullopt);
    EXPECT_EQ(three.message, "Allow Claude Code to run this Bash command?");
    EXPECT_EQ(three.informative,
              "Terminal 7\nDirectory reported by Claude Code: /home/dev/project\nReason given by "
              "Claude Code: Run the tests");
    // Asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(three.buttons.size(), 3u);
    EXPECT_EQ(three.buttons[0],
              (AgentAlertButton{"Allow Once", "",
                                "Answer Claude Code's permission prompt with allow, once. Claude "
                                "Code runs the command itself."}));
    // This button also carries an identifier, which the widget test compares with the constant of
    // `AgentApprovalWait`.
    EXPECT_EQ(three.buttons[1],
              (AgentAlertButton{"Always Allow", "AgentPermissionAlwaysAllow",
                                "Allow this exact command from Claude Code in the displayed "
                                "directory on future requests."}));
    EXPECT_EQ(three.buttons[2].title, "Deny");
    EXPECT_EQ(three.buttons[2].accessibilityHelp,
              "Answer Claude Code's permission prompt with deny.");
    EXPECT_EQ(three.command, "make test");
    // The second note explains what Always Allow saves, so it disappears together with that button
    // in the next case.
    ASSERT_EQ(three.notes.size(), 2u);
    EXPECT_EQ(three.notes[1],
              "Always Allow saves this exact command for Claude Code in the displayed directory. "
              "Clear saved approvals in Settings → Agents.");

    const AgentAlertContent two = decisionAlert(prompt(), 7, false, std::nullopt);
    ASSERT_EQ(two.buttons.size(), 2u);
    EXPECT_EQ(two.buttons[0].title, "Allow Once");
    EXPECT_EQ(two.buttons[1].title, "Deny");
    EXPECT_EQ(two.notes.size(), 1u);

    // A workspace never offers it, even with a fingerprint.
    AgentPermissionRequest codex = prompt();
    codex.agent = "codex";
    codex.reason.reset();
    // The workspace line takes the place of "Terminal 7", and with no reason given the reason line
    // is left out entirely.
    const AgentAlertContent workspace = decisionAlert(codex, 7, true, "build");
    EXPECT_EQ(workspace.message, "Allow Codex to run this Bash command?");
    EXPECT_EQ(workspace.informative,
              "Local workspace build on this computer\nDirectory reported by Codex: "
              "/home/dev/project");
    EXPECT_EQ(workspace.buttons.size(), 2u);
    EXPECT_EQ(workspace.notes.size(), 1u);
    EXPECT_EQ(workspace.notes[0],
              "Codex asked from a process running in this terminal. Codex runs the command "
              "itself, under its own sandbox and permission settings; Ombrix only returns your "
              "answer and sends no input. The agent's identity, directory and reason are not "
              "verified.");
}

TEST(AgentApprovalAlerts, PermissionSheetCutsAndCleansWhatTheAgentReported) {
    AgentPermissionRequest request = prompt();
    request.agent = "an-unknown-agent";
    request.cwd.reset();
    // The first 300 characters are 290 of "r", the three invisible ones and 7 of "s". Cutting
    // comes before cleaning, so 297 remain; the other order would leave 10 of "s".
    request.reason = std::string(290, 'r') + "\u200B\u202E\u2066" + std::string(110, 's');
    const AgentAlertContent alert = decisionAlert(request, 3, false, std::nullopt);
    EXPECT_EQ(alert.message, "Allow an-unknown-agent to run this Bash command?");
    // 300 characters are kept, then the three invisible ones among them are removed.
    EXPECT_EQ(alert.informative,
              "Terminal 3\nDirectory reported by an-unknown-agent: unknown\n"
              "Reason given by an-unknown-agent: " +
                  std::string(290, 'r') + std::string(7, 's'));

    // The part before the run of "p" is 14 characters long, three of them invisible. A cut at 512
    // characters keeps 498 of "p", and cleaning then removes the three. The count is in
    // characters: in bytes the two direction marks would take three each and leave fewer.
    request.cwd = "/home/\u200Edev/\u2069x\u007F" + std::string(600, 'p');
    const AgentAlertContent cut = decisionAlert(request, 3, false, std::nullopt);
    // The line break at the end pins the cut, since a longer run of "p" would not match.
    const std::string line =
        "Directory reported by an-unknown-agent: /home/dev/x" + std::string(498, 'p') + "\n";
    EXPECT_NE(cut.informative.find(line), std::string::npos) << cut.informative;
}

TEST(AgentApprovalAlerts, NewPaneSheetNamesTheProcess) {
    const AgentAlertContent alert = newPaneAlert(4242);
    EXPECT_EQ(alert.message, "Open a terminal for a local request?");
    EXPECT_EQ(alert.informative,
              "Local process 4242 asked to open a new Ombrix window with your default shell and "
              "starting folder. The shell runs its usual startup. Any command request needs its "
              "own approval.");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "Open Terminal");
    EXPECT_EQ(alert.buttons[1].title, "Deny");
    // There is no command to show, which is why the built sheet has no command box.
    EXPECT_FALSE(alert.command);
}

TEST(AgentAlertSheet, LaysOutTheContentInOrderWithTheRefusalAsDefault) {
    ensureWidgetApplication();
    // Declared before the alerts so that it is destroyed after them. The other way round, the
    // window would delete its child alerts and the `unique_ptr`s would delete them again.
    QWidget window;
    std::unique_ptr<AgentAlert> alert(
        makeAgentAlert(decisionAlert(prompt(), 7, true, std::nullopt), &window));
    EXPECT_EQ(alert->messageText(), "Allow Claude Code to run this Bash command?");
    const std::vector<QPushButton*>& buttons = alert->buttons();
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->text(), "Allow Once");
    EXPECT_EQ(buttons[1]->text(), "Always Allow");
    // The sheet passes the content's identifier on as the object name, so the button can be
    // recognised without relying on its title.
    EXPECT_EQ(buttons[1]->objectName(), AgentApprovalWait::alwaysAllowIdentifier);
    EXPECT_EQ(buttons[2]->text(), "Deny");
    // The last button is the default, so pressing Return without reading refuses.
    EXPECT_TRUE(buttons[2]->isDefault());
    EXPECT_FALSE(buttons[0]->isDefault());
    EXPECT_EQ(buttons[0]->accessibleDescription(),
              "Answer Claude Code's permission prompt with allow, once. Claude Code runs the "
              "command itself.");
    // No button can be triggered by a key combination typed for something else.
    for (QPushButton* button : buttons) EXPECT_TRUE(button->shortcut().isEmpty());

    auto* command = alert->findChild<QPlainTextEdit*>("AgentApprovalCommand");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->toPlainText(), "make test");
    EXPECT_TRUE(command->isReadOnly());
    EXPECT_EQ(command->accessibleName(), "Complete exact command");
    EXPECT_EQ(command->size(), QSize(480, 140));
    // The notes have no object names here, so they are counted by how their text starts among all
    // the labels of the sheet.
    int notes = 0;
    for (QLabel* label : alert->findChildren<QLabel*>())
        if (label->text().startsWith("Always Allow saves") ||
            label->text().startsWith("Claude Code asked"))
            ++notes;
    EXPECT_EQ(notes, 2);

    std::unique_ptr<AgentAlert> plain(makeAgentAlert(newPaneAlert(9), &window));
    // Searched without a name, so no plain text box of any kind may be present.
    EXPECT_EQ(plain->findChild<QPlainTextEdit*>(), nullptr);
    ASSERT_EQ(plain->buttons().size(), 2u);
    // With two buttons the default moves to index 1: it follows the last place, not a fixed
    // number.
    EXPECT_TRUE(plain->buttons()[1]->isDefault());
}

}  // namespace
