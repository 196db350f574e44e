// The saved workspace made ready to rebuild, against real Git worktrees: notices in place of
// text, task panes kept, moved to their worktree or dropped as their checkout stands now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shell/WorkspaceAutosave.h"
#include "app/windows/TerminalWindow.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

class WorkspaceRestore : public ::testing::Test {
protected:
    WorkspaceRestore() : root(fs::canonical(scratch.path())) {
        git("init -q repo");
        git("-C repo -c user.name=t -c user.email=t@t commit -q --allow-empty -m base");
        git("-C repo worktree add -q ../tree -b task");
        fs::create_directory(root / "tree" / "src");
        fs::create_directory(root / "elsewhere");
        AgentTask made;
        made.id = UUID::random();
        made.name = "task";
        made.worktree = AgentTask::resolvedPath((root / "tree").string());
        made.repository = AgentTask::resolvedPath((root / "repo" / ".git").string());
        made.baseCommit = std::string(40, 'a');
        task = made.recordingCheckoutIdentity();
    }

    void git(const std::string& arguments) const {
        const std::string command =
            "cd '" + root.string() + "' && git " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << arguments;
    }

    /// A one-pane workspace whose pane is in `folder`, of the task, with a conversation.
    [[nodiscard]] WindowLayout workspaceWith(const std::string& folder) const {
        WindowLayout::Pane pane;
        pane.directory = folder;
        pane.scrollback = "old text";
        pane.agent = AgentConversation{"claude-code", "s-1", 3};
        pane.task = AgentTaskPane{task, AgentTaskPane::Role::Tests};
        return {"Workspace", {WindowLayout::Window{{}, 0, {{{pane}, {1}}}}}};
    }

    ombrix::testing::ScopedEnvironment noGlobalConfig{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ombrix::testing::ScopedEnvironment noSystemConfig{"GIT_CONFIG_NOSYSTEM", "1"};
    ombrix::testing::ScratchDirectory scratch;
    fs::path root;
    AgentTask task;
};

TEST_F(WorkspaceRestore, PanesGetTheirNoticesAndTaskPanesAreCheckedAgainstTheirWorktree) {
    const std::string inside = (root / "tree" / "src").string();
    WindowLayout::Pane pane = preparedForRestore(workspaceWith(inside)).windows[0].tabs[0].panes[0];
    EXPECT_EQ(pane.directory, inside);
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
        EXPECT_EQ(pane.directory, task.worktree);
        EXPECT_TRUE(pane.task);
        EXPECT_FALSE(pane.agent);
        EXPECT_EQ(pane.scrollback, WorkspaceNotices::folderFallback);
    }

    // The same worktree path, made again: its Git metadata is not the task's any more.
    git("-C repo worktree remove --force ../tree");
    git("-C repo worktree add -q ../tree -b again");
    fs::create_directory(root / "tree" / "src");
    pane = preparedForRestore(workspaceWith(inside)).windows[0].tabs[0].panes[0];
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
