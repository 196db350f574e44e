/*
 * Checks how AgentTaskGit finds a repository and makes a task in it, either with a new worktree
 * below a storage folder or by adopting an existing checkout. Repository lookup comes first and
 * its result goes into makeTask, which compares it with what is on disk by then. Many tests look
 * at the storage folder afterwards, since its presence shows how far makeTask got. The last test
 * covers how a task later recognises that its worktree is no longer the one it was made with.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/tasks/AgentTaskGit.h"
#include "app/tasks/testing/TestGitSandbox.h"
#include "git_test_support.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;

// The one message for every folder that is in a Git repository but is not the root of a worktree
// of this one.
constexpr const char* chooseRoot = "Choose the root folder of a worktree in this Git repository.";

class AgentTaskWorktree : public ::testing::Test {
protected:
    TestGitSandbox sandbox;
    std::string repo = sandbox.makeRepository("repo");
    // Only a path: the folder is not created here, so that tests can tell whether makeTask did it.
    std::string storage = sandbox.path("storage");

    // Looks the repository up anew on each call. Tests that need an older lookup call makeTask
    // themselves.
    AgentTask make(const std::string& branch, const std::string& base = "main",
                   const std::optional<std::string>& existing = std::nullopt,
                   const AgentTaskGit::Clock& clock = AgentTaskGit::uptime()) {
        return AgentTaskGit::makeTask(AgentTaskGit::repository(repo), branch, base, existing,
                                      storage, "codex", clock);
    }
};

TEST_F(AgentTaskWorktree, FindsTheRepositoryFromASubfolder) {
    fs::create_directories(repo + "/src/deep");
    fs::create_directory_symlink(repo + "/src", sandbox.path("src-link"));
    // The root, a folder below it and a link from outside must all lead to the same repository,
    // with paths free of the link.
    for (const std::string& directory : {repo, repo + "/src/deep", sandbox.path("src-link")}) {
        SCOPED_TRACE(directory);
        const AgentTaskGit::Repository found = AgentTaskGit::repository(directory);
        EXPECT_EQ(found.root, repo);
        EXPECT_EQ(found.commonDirectory, repo + "/.git");
        EXPECT_EQ(found.identity, AgentTask::CheckoutIdentity::of(repo + "/.git"));
    }
    // The sandbox's home folder is in no repository; only a part of Git's message is compared, as
    // the rest names folders.
    EXPECT_NE(errorOf([&] {
                  (void)AgentTaskGit::repository(sandbox.path("home"));
              }).find("not a git repository"),
              std::string::npos);
}

TEST_F(AgentTaskWorktree, MakesANewWorktreeOnANewBranchWithoutHooks) {
    // Looked up before the commit below on purpose: the identity belongs to the Git folder and
    // must not change with its contents.
    const AgentTaskGit::Repository found = AgentTaskGit::repository(repo);
    // Also read before that commit, so `base` is one commit behind "main" when the task is made,
    // and the new branch must start there.
    const std::string base = sandbox.revision(repo, "main");
    // Adding a worktree normally runs this hook; the marker file would show that it did.
    sandbox.writeFile(repo + "/.git/hooks/post-checkout",
                      "#!/bin/sh\ntouch " + sandbox.path("hook-ran") + "\n");
    // Git skips hooks that are not executable, so without this the test would prove nothing.
    fs::permissions(repo + "/.git/hooks/post-checkout", fs::perms::owner_all);
    // A commit after the repository was found is no change of the repository.
    (void)sandbox.commit(repo, {{"later.txt", "later\n"}});

    const AgentTask task =
        AgentTaskGit::makeTask(found, "agent/fix", base, std::nullopt, storage, "codex");
    EXPECT_EQ(task.worktree, storage + "/" + task.id.uuidString());
    // The folder name is the task's id in capitals: a lowercase hexadecimal digit would be found
    // here.
    EXPECT_EQ(fs::path(task.worktree).filename().string().find_first_of("abcdef"),
              std::string::npos);
    EXPECT_EQ(task.name, "agent/fix");
    EXPECT_EQ(task.repository, repo + "/.git");
    EXPECT_EQ(task.baseCommit, base);
    EXPECT_EQ(task.agentID, "codex");
    EXPECT_TRUE(task.checkoutIdentity);
    EXPECT_TRUE(task.isValid());
    EXPECT_TRUE(task.hasOriginalCheckout());
    EXPECT_EQ(sandbox.revision(task.worktree, "HEAD"), base);
    EXPECT_EQ(sandbox.revision(repo, "refs/heads/agent/fix"), base);
    EXPECT_FALSE(fs::exists(sandbox.path("hook-ran")));
}

TEST_F(AgentTaskWorktree, AdoptsTheMainCheckoutAndADetachedWorktree) {
    // With an existing checkout the branch argument has no effect: the name comes from the branch
    // that is checked out. The slash at the end must not get into the stored path.
    const AgentTask main = make("ignored", "main", repo + "/");
    EXPECT_EQ(main.worktree, repo);
    EXPECT_EQ(main.name, "main");
    // The main checkout has no entry under "worktrees"; its metadata folder is the repository's
    // .git itself.
    EXPECT_EQ(main.checkoutMetadataDirectory(), repo + "/.git");
    EXPECT_TRUE(main.hasOriginalCheckout());
    // Adopting makes no worktree, so it has no need of the storage folder.
    EXPECT_FALSE(fs::exists(storage));

    const std::string detached = sandbox.addWorktree(repo, sandbox.path("detached-tree"), "");
    const AgentTask adopted = make("ignored", "main", detached);
    EXPECT_EQ(adopted.worktree, detached);
    // A detached worktree has no branch to be named after, so the name of its folder is used.
    EXPECT_EQ(adopted.name, "detached-tree");
    EXPECT_TRUE(adopted.checkoutIdentity);
    EXPECT_TRUE(adopted.hasOriginalCheckout());
}

TEST_F(AgentTaskWorktree, RefusesToAdoptASubfolderOrAnotherRepositorysWorktree) {
    fs::create_directories(repo + "/src");
    const std::string other = sandbox.makeRepository("other");
    const std::string foreign = sandbox.addWorktree(other, sandbox.path("foreign"), "theirs");
    // A folder below the right root, another repository's main checkout and that repository's
    // linked worktree: the first is no root, the others belong elsewhere.
    for (const std::string& existing : {repo + "/src", other, foreign}) {
        SCOPED_TRACE(existing);
        EXPECT_EQ(errorOf([&] { (void)make("ignored", "main", existing); }), chooseRoot);
    }
    // Outside any repository the lookup itself fails, so a different error arrives.
    EXPECT_NE(errorOf([&] { (void)make("ignored", "main", sandbox.path("home")); }), chooseRoot);

    // A branch name Git takes but a task may not hold: over 255 bytes in all.
    const std::string longBranch = std::string(200, 'x') + "/" + std::string(100, 'y');
    const std::string longTree = sandbox.addWorktree(repo, sandbox.path("long"), longBranch);
    EXPECT_EQ(errorOf([&] { (void)make("ignored", "main", longTree); }),
              "The worktree has an unsupported name or path.");
}

// Base and branch are checked before the storage folder is made, so their errors leave nothing.
// The length of the worktree path and Git's own refusal come later and leave the folder, but
// empty. The limits are tried on both sides for the base: 1025 bytes are refused at once, while
// 1024 reach Git, which then finds no such revision.
TEST_F(AgentTaskWorktree, EachFailingStepLeavesWhatItsStepMade) {
    // An id that exists but names a tree, so Git resolves it and only the demand for a commit
    // fails.
    const std::string tree = sandbox.revision(repo, "main^{tree}");
    // Builds a path of exactly 4070 bytes from parts of at most 200 bytes each. The folder itself
    // can still be made, but a slash and the 36 characters of a task id bring the worktree's path
    // to 4107 bytes, over the limit of 4096.
    const std::string longStorage = [&] {
        std::string path = sandbox.path("s");
        while (path.size() + 201 < 4070) path += "/" + std::string(200, 'd');
        return path + "/" + std::string(4070 - path.size() - 1, 'd');
    }();
    // A plain file in the place of a parent folder makes creating the storage folder fail.
    const std::string blocked = sandbox.path("a-file");
    sandbox.writeFile(blocked, "not a folder\n");

    enum class Left { Nothing, Storage };
    const struct {
        const char* what;
        std::string branch;
        std::string base;
        std::string storage;
        std::string error;  // empty: Git's own message, checked not to be one of ours
        Left left;
    } cases[] = {
        {"empty base", "b1", "", storage, "Enter a valid Git base ref.", Left::Nothing},
        {"base of 1025 bytes", "b1", std::string(1025, 'm'), storage, "Enter a valid Git base ref.",
         Left::Nothing},
        {"base with a line feed", "b1", "main\nx", storage, "Enter a valid Git base ref.",
         Left::Nothing},
        {"base of 1024 bytes goes to Git", "b1", std::string(1024, 'm'), storage,
         "fatal: Needed a single revision", Left::Nothing},
        {"base naming a tree", "b1", tree, storage,
         "error: " + tree +
             "^{commit}: expected commit type, but the object dereferences to tree type\n"
             "fatal: Needed a single revision",
         Left::Nothing},
        {"base like an option", "b1", "--all", storage, "fatal: Needed a single revision",
         Left::Nothing},
        {"branch like an option", "-b", "main", storage, "Enter a valid name for the new branch.",
         Left::Nothing},
        {"branch of 256 bytes", std::string(256, 'b'), "main", storage,
         "Enter a valid name for the new branch.", Left::Nothing},
        {"branch Git refuses", "a..b", "main", storage, "Git exited with status 1.", Left::Nothing},
        {"storage below a file", "b1", "main", blocked + "/storage",
         "The folder for task worktrees could not be created: Not a directory (os error 20).",
         Left::Nothing},
        {"worktree path over 4096 bytes", "b1", "main", longStorage,
         "The worktree path is unsupported.", Left::Storage},
        {"branch that exists", "main", "main", storage, "", Left::Storage},
    };
    // Git's wording for an existing branch is not fixed here, so that case only rules out the
    // messages of the earlier checks, and below it the "(" that begins the text for no error.
    const std::vector<std::string> ours = {"Enter a valid Git base ref.",
                                           "Git did not return a commit for that base.",
                                           "Enter a valid name for the new branch."};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = errorOf([&] {
            (void)AgentTaskGit::makeTask(AgentTaskGit::repository(repo), c.branch, c.base,
                                         std::nullopt, c.storage, std::nullopt);
        });
        if (c.error.empty()) {
            EXPECT_EQ(std::find(ours.begin(), ours.end(), error), ours.end()) << error;
            EXPECT_FALSE(error.starts_with("(")) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(fs::exists(c.storage), c.left == Left::Storage);
        if (fs::exists(c.storage)) {
            // An empty folder shows that no half-made worktree was left in it.
            EXPECT_TRUE(fs::is_empty(c.storage));
        }
        // Nearly all cases share one storage path, so each must start without it. The error is
        // dropped because in one case the path runs through a plain file.
        std::error_code ignored;
        fs::remove_all(c.storage, ignored);
    }
    // No failing case may leave its new branch behind, not even those that fail late.
    EXPECT_EQ(sandbox.git(repo, {"branch", "--list", "b1"}), "");
}

TEST_F(AgentTaskWorktree, RefusesARepositoryMadeAgainAtTheSamePath) {
    const AgentTaskGit::Repository found = AgentTaskGit::repository(repo);
    // Moved and not deleted, so the old Git folder still exists and the new one at the same path
    // must have another identity.
    fs::rename(repo, sandbox.path("old-repo"));
    (void)sandbox.makeRepository("repo");
    EXPECT_EQ(errorOf([&] {
                  (void)AgentTaskGit::makeTask(found, "b1", "main", std::nullopt, storage,
                                               std::nullopt);
              }),
              "The source Git repository changed. Start a new task from the current checkout.");
    // The change is noticed before anything is created.
    EXPECT_FALSE(fs::exists(storage));
}

TEST_F(AgentTaskWorktree, KillsAWorktreeAddThatOutrunsItsTimeOut) {
    // A smudge filter that hangs checking out the new worktree; the clock jumps an hour once it
    // has started, past the 60 s that adding a worktree may take.
    const std::string pidFile = sandbox.path("smudge.pid");
    // Smudge runs when files are checked out and clean when they are added, so the commit below
    // goes through quickly and only the new worktree hangs.
    sandbox.git(repo, {"config", "filter.slow.smudge", "echo $$ > " + pidFile + "; sleep 30"});
    sandbox.git(repo, {"config", "filter.slow.clean", "cat"});
    (void)sandbox.commit(repo, {{".gitattributes", "*.txt filter=slow\n"}, {"a.txt", "text\n"}});
    const AgentTaskGit::Clock clock = testing::jumpsOnceExists(pidFile);
    EXPECT_EQ(errorOf([&] { (void)make("slow", "main", std::nullopt, clock); }),
              "Git did not finish in time. Check the repository before retrying.");
    EXPECT_TRUE(testing::hasNoChildren());
    // The filter was started by git and not by the test, so it is followed through its recorded
    // id.
    EXPECT_TRUE(testing::processEnds(testing::pidFromFile(pidFile)));
    // The storage folder was made before Git ran, and a time-out does not remove it.
    EXPECT_TRUE(fs::exists(storage));
}

TEST_F(AgentTaskWorktree, OriginalCheckoutIsLostWhenTheWorktreeIsMadeAgain) {
    const AgentTask task = make("again");
    // A copy without a recorded identity can be checked only by how worktree and metadata folder
    // point at each other, not by whether the folder is still the same one.
    AgentTask unrecorded = task;
    unrecorded.checkoutIdentity.reset();
    const std::string metadata = *task.checkoutMetadataDirectory();
    // Git names the entry after the last part of the worktree's path, which is the task's id.
    EXPECT_EQ(metadata, repo + "/.git/worktrees/" + task.id.uuidString());

    // Kept aside while the worktree is added again, so its entry cannot reuse the inode.
    fs::rename(metadata, sandbox.path("old-entry"));
    fs::remove_all(task.worktree);
    sandbox.git(repo, {"worktree", "prune"});
    // Same path and same branch, so the new entry gets the old name and the path alone reveals
    // nothing.
    sandbox.git(repo, {"worktree", "add", "--quiet", task.worktree, "again"});
    EXPECT_EQ(task.checkoutMetadataDirectory(), metadata);
    // The recorded identity is that of the folder moved aside, so the replacement is detected; the
    // copy without one accepts it.
    EXPECT_FALSE(task.hasOriginalCheckout());
    EXPECT_TRUE(unrecorded.hasOriginalCheckout());

    // A back pointer naming another worktree's .git: no metadata directory at all.
    const std::string other = sandbox.addWorktree(repo, sandbox.path("other-tree"), "other");
    // Git keeps the path of the worktree's .git in this file. Changing it breaks the link in one
    // direction only: the worktree still names this entry, but the entry no longer names the
    // worktree.
    TestGitSandbox::writeFile(metadata + "/gitdir", other + "/.git\n");
    EXPECT_EQ(unrecorded.checkoutMetadataDirectory(), std::nullopt);
    EXPECT_FALSE(unrecorded.hasOriginalCheckout());
}

}  // namespace
}  // namespace ombrix::app
