// The saved workspace made ready to rebuild, against real Git worktrees: notices in place of
// text, task panes kept, moved to their worktree or dropped as their checkout stands now.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/shell/WorkspaceAutosave.h"
#include "app/shell/tests/task_worktree.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

class WorkspaceRestore : public ::testing::Test {
protected:
    WorkspaceRestore() : root(fs::canonical(scratch.path())), worktree(root) {
        fs::create_directory(root / "elsewhere");
    }

    /// A one-pane workspace whose pane is in `folder`, of the task, with a conversation.
    [[nodiscard]] WindowLayout workspaceWith(const std::string& folder) const {
        WindowLayout::Pane pane;
        pane.directory = folder;
        pane.scrollback = "old text";
        pane.agent = AgentConversation{"claude-code", "s-1", 3};
        pane.task = AgentTaskPane{worktree.task, AgentTaskPane::Role::Tests};
        return {"Workspace", {WindowLayout::Window{{}, 0, {{{pane}, {1}}}}}};
    }

    ombrix::testing::ScratchDirectory scratch;
    fs::path root;
    testing::TaskWorktree worktree;
};

TEST_F(WorkspaceRestore, PanesGetTheirNoticesAndTaskPanesAreCheckedAgainstTheirWorktree) {
    WindowLayout::Pane pane =
        preparedForRestore(workspaceWith(worktree.inside())).windows[0].tabs[0].panes[0];
    EXPECT_EQ(pane.directory, worktree.inside());
    ASSERT_TRUE(pane.task);
    EXPECT_EQ(pane.task->role, AgentTaskPane::Role::Tests);
    EXPECT_TRUE(pane.agent);
    EXPECT_EQ(pane.scrollback,
              "Ombrix: this pane had Claude Code conversation s-1. Choose Shell "
              "\u25b8 Resume Agent Conversation to continue it.\n");

    for (const std::string& folder :
         {(root / "elsewhere").string(), (root / "tree" / "gone").string(), std::string()}) {
        SCOPED_TRACE(folder);
        pane = preparedForRestore(workspaceWith(folder)).windows[0].tabs[0].panes[0];
        EXPECT_EQ(pane.directory, worktree.task.worktree);
        EXPECT_TRUE(pane.task);
        EXPECT_FALSE(pane.agent);
        EXPECT_EQ(pane.scrollback, WorkspaceNotices::folderFallback);
    }

    // The same worktree path, made again: its Git metadata is not the task's any more.
    worktree.recreate();
    pane = preparedForRestore(workspaceWith(worktree.inside())).windows[0].tabs[0].panes[0];
    EXPECT_FALSE(pane.task);
    EXPECT_FALSE(pane.agent);
    EXPECT_EQ(pane.directory, "");
    EXPECT_EQ(pane.scrollback, TerminalWindow::taskUnavailableNotice);
}

TEST(WorkspaceNotices, AnAgentWithoutADisplayNameIsNamedByItsId) {
    EXPECT_EQ(WorkspaceNotices::agent({"codex", "abc-123", 1}),
              "Ombrix: this pane had Codex conversation abc-123. Choose Shell \u25b8 Resume Agent "
              "Conversation to continue it.\n");
    EXPECT_EQ(WorkspaceNotices::agent({"kimi2", "x", 1}).substr(0, 33),
              "Ombrix: this pane had kimi2 conve");
    WindowLayout::Pane plain;
    plain.directory = "/tmp";
    plain.scrollback = "text the workspace never keeps";
    const WindowLayout prepared =
        preparedForRestore({"Workspace", {WindowLayout::Window{{}, 0, {{{plain}, {1}}}}}});
    EXPECT_FALSE(prepared.windows[0].tabs[0].panes[0].scrollback);
}

}  // namespace
}  // namespace ombrix::app
