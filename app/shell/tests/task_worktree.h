// An agent task over a real Git worktree in a scratch folder, for the tests of task panes:
// `<root>/repo` with one commit and its linked worktree `<root>/tree` on a branch of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/view/AgentTask.h"
#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

class TaskWorktree {
public:
    /// Makes the repository and the worktree under `root` and records the task's checkout.
    explicit TaskWorktree(std::filesystem::path root) : root_(std::move(root)) {
        git("init -q repo");
        git("-C repo -c user.name=t -c user.email=t@t commit -q --allow-empty -m base");
        git("-C repo worktree add -q ../tree -b task");
        std::filesystem::create_directory(root_ / "tree" / "src");
        AgentTask made;
        made.id = UUID::random();
        made.name = "task";
        made.worktree = AgentTask::resolvedPath((root_ / "tree").string());
        made.repository = AgentTask::resolvedPath((root_ / "repo" / ".git").string());
        made.baseCommit = std::string(40, 'a');
        task = made.recordingCheckoutIdentity();
    }

    /// Removes the worktree and makes it again at the same path: a checkout of another identity.
    void recreate() const {
        git("-C repo worktree remove --force ../tree");
        git("-C repo worktree add -q ../tree -b again");
        std::filesystem::create_directory(root_ / "tree" / "src");
    }

    void git(const std::string& arguments) const {
        const std::string command =
            "cd '" + root_.string() + "' && git " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << arguments;
    }

    /// A folder inside the worktree.
    [[nodiscard]] std::string inside() const { return (root_ / "tree" / "src").string(); }

    AgentTask task;

private:
    ombrix::testing::ScopedEnvironment noGlobalConfig_{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ombrix::testing::ScopedEnvironment noSystemConfig_{"GIT_CONFIG_NOSYSTEM", "1"};
    std::filesystem::path root_;
};

}  // namespace ombrix::app::testing
