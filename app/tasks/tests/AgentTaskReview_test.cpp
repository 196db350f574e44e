/*
 * Checks what AgentTaskGit::review reports for a real linked worktree that a task has made for
 * itself. The tests change files, the index or the Git configuration and then compare the texts,
 * names and flags of the result. Where it matters which Git commands run, or that none does, they
 * switch on Git's own trace and read its log. That has to happen after the test's own Git calls,
 * or those would be logged as well.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/tasks/AgentTaskGit.h"
#include "app/tasks/testing/TestGitSandbox.h"
#include "git_test_support.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;

// Diffs are checked by their parts, because their header lines hold object ids and modes that the
// tests do not care about.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The members build on each other in the order of declaration: the repository needs the sandbox,
// the task needs the repository, and `tree` is a copy of the task's path.
class AgentTaskReview : public ::testing::Test {
protected:
    TestGitSandbox sandbox;
    std::string repo = sandbox.makeRepository("repo");
    // No existing worktree is given, so this makes a new one below "storage", on the new branch
    // "agent" starting at "main".
    AgentTask task = AgentTaskGit::makeTask(AgentTaskGit::repository(repo), "agent", "main",
                                            std::nullopt, sandbox.path("storage"), "codex");
    std::string tree = task.worktree;

    /// Git's trace of every command run from now on, through the global configuration.
    std::string traceGit() {
        const std::string trace = sandbox.path("trace.log");
        // Git takes this setting from the global file, which is the sandbox's own, so it reaches
        // the commands of the runner too. The log appears only once a later command starts; a
        // missing log therefore means that none ran.
        sandbox.git(repo, {"config", "--global", "trace2.normalTarget", trace});
        return trace;
    }
};

TEST_F(AgentTaskReview, AnUnchangedWorktreeHasNothingToShow) {
    // Equal to a default Review: no texts, no names and both flags clear.
    EXPECT_EQ(AgentTaskGit::review(task), AgentTaskGit::Review{});
}

TEST_F(AgentTaskReview, ShowsCommittedStagedUnstagedAndUntrackedChanges) {
    // Only unstaged edits: the index is the base, so there is no second text.
    TestGitSandbox::writeFile(tree + "/README", "edited\n");
    AgentTaskGit::Review review = AgentTaskGit::review(task);
    EXPECT_TRUE(contains(review.diff, "+edited"));
    EXPECT_EQ(review.indexDiff, "");

    // All staged: both diffs print the same patch.
    sandbox.git(tree, {"add", "README"});
    review = AgentTaskGit::review(task);
    EXPECT_TRUE(contains(review.diff, "+edited"));
    EXPECT_EQ(review.indexDiff, "");

    // Committed on the task's branch, staged, unstaged and untracked at once.
    sandbox.git(tree, {"commit", "--quiet", "-m", "agent work"});
    // Edited again after `git add`, so the index holds "staged" while the working tree holds
    // "staged then edited", and the two diffs must differ.
    TestGitSandbox::writeFile(tree + "/staged.txt", "staged\n");
    sandbox.git(tree, {"add", "staged.txt"});
    TestGitSandbox::writeFile(tree + "/staged.txt", "staged then edited\n");
    TestGitSandbox::writeFile(tree + "/new é.txt", "untracked\n");
    TestGitSandbox::writeFile(tree + "/dir/also new", "untracked\n");
    TestGitSandbox::writeFile(tree + "/ignored.log", "ignored\n");
    // The main repository's exclude file also applies to its linked worktrees, so ignored.log must
    // not be listed.
    TestGitSandbox::writeFile(repo + "/.git/info/exclude", "*.log\n");

    review = AgentTaskGit::review(task);
    EXPECT_TRUE(contains(review.diff, "+edited"));
    EXPECT_TRUE(contains(review.diff, "+staged then edited"));
    // The index is compared with the task's base commit and not with HEAD, so the work already
    // committed shows here too.
    EXPECT_TRUE(contains(review.indexDiff, "+edited"));
    // The line feed matters: without it "+staged then edited" would match as well.
    EXPECT_TRUE(contains(review.indexDiff, "+staged\n"));
    EXPECT_FALSE(contains(review.indexDiff, "then edited"));
    // The names are sorted and plain: neither the blank nor the "é" makes Git's quoted form
    // appear.
    EXPECT_EQ(review.untracked, (std::vector<std::string>{"dir/also new", "new é.txt"}));
    EXPECT_FALSE(review.truncated);
    EXPECT_FALSE(review.filtersDisabled);
}

TEST_F(AgentTaskReview, SwitchesOffConfiguredFiltersExactly) {
    // The file is committed before the filter exists; a clean filter that ran would leave its
    // mark, and "required" with no filter would fail the diff.
    (void)sandbox.commit(tree, {{".gitattributes", "*.dat filter=probe\n"}, {"a.dat", "one\n"}});
    const std::string mark = sandbox.path("clean-ran");
    sandbox.git(tree, {"config", "filter.probe.clean", "touch " + mark + "; cat"});
    sandbox.git(tree, {"config", "filter.probe.smudge", "cat"});
    sandbox.git(tree, {"config", "filter.probe.required", "true"});
    // Changed after the filter was configured, so that a diff has to pass this content through the
    // clean filter if it is still on.
    TestGitSandbox::writeFile(tree + "/a.dat", "two\n");
    const std::string trace = traceGit();

    const AgentTaskGit::Review review = AgentTaskGit::review(task);
    EXPECT_TRUE(contains(review.diff, "+two"));
    EXPECT_TRUE(review.filtersDisabled);
    EXPECT_FALSE(fs::exists(mark));
    const std::string log = readFile(trace);
    // An empty clean command switches the filter off, and required=false keeps Git from failing
    // because of that. Both are passed for this one command only, so the repository's
    // configuration stays as it is.
    EXPECT_TRUE(contains(log,
                         "start git --no-pager --no-optional-locks -c core.fsmonitor=false "
                         "-c filter.probe.clean= -c filter.probe.required=false diff "
                         "--no-color --no-ext-diff --no-textconv --ignore-submodules=dirty "
                         "--submodule=short " +
                             task.baseCommit + " --"))
        << log;
    // Comparing files with a commit only needs the clean direction, so smudge is left alone.
    EXPECT_FALSE(contains(log, "filter.probe.smudge="));
}

TEST_F(AgentTaskReview, RefusesAFilterListPastItsLimit) {
    std::string config;
    // Counts each key with one separator byte: "filter.driver-0.clean" is 21 bytes and adds 22.
    // The loop ends after 346 drivers, at 8194 bytes, just past the limit.
    for (std::size_t i = 0, keys = 0; keys <= 8192; ++i) {
        const std::string driver = "driver-" + std::to_string(i);
        config += "[filter \"" + driver + "\"]\n\tclean = cat\n";
        keys += ("filter." + driver + ".clean").size() + 1;
    }
    std::ofstream(repo + "/.git/config", std::ios::app) << config;
    // A shortened list must not be used: a filter missing from it would stay switched on during
    // the diff.
    EXPECT_EQ(errorOf([&] { (void)AgentTaskGit::review(task); }),
              "Git filter configuration exceeds the review limit.");
}

TEST_F(AgentTaskReview, CleansEscapeSequencesOutOfFileContents) {
    TestGitSandbox::writeFile(tree + "/README", "\x1b[31mred\x1b[0m\r\n\x1b]0;title\x07");
    const AgentTaskGit::Review review = AgentTaskGit::review(task);
    // The carriage return before the line feed is gone too, or "red" would not end its line.
    EXPECT_TRUE(contains(review.diff, "+red\n"));
    EXPECT_FALSE(contains(review.diff, "\x1b"));
    EXPECT_FALSE(contains(review.diff, "\r"));
    EXPECT_FALSE(contains(review.diff, "\x07"));
}

TEST_F(AgentTaskReview, ListsOnlyWholeUntrackedNamesPastTheLimit) {
    // With the four digits from 1000 to 1299, each name has 124 bytes, or 125 with a separator,
    // which makes 37500 bytes in all.
    const std::string name(120, 'u');
    for (int i = 0; i < 300; ++i) {  // about 36 KiB of names
        std::ofstream(tree + "/" + name + std::to_string(1000 + i));
    }
    const AgentTaskGit::Review review = AgentTaskGit::review(task);
    EXPECT_TRUE(review.truncated);
    EXPECT_LT(review.untracked.size(), 300u);
    EXPECT_GT(review.untracked.size(), 250u);
    // A name cut in the middle by the limit would be shorter than 124 bytes.
    for (const std::string& entry : review.untracked) EXPECT_EQ(entry.size(), 124u) << entry;
}

TEST_F(AgentTaskReview, RefusesAWorktreeThatIsNotTheTasksOwnBeforeRunningGit) {
    const std::string metadata = *task.checkoutMetadataDirectory();
    // Without its entry Git no longer counts "agent" as checked out, so the branch can be added
    // again below at the same path.
    fs::rename(metadata, sandbox.path("old-entry"));
    fs::remove_all(tree);
    sandbox.git(repo, {"worktree", "add", "--quiet", tree, "agent"});
    // Switched on only after the worktree was added, so that this command does not create the log.
    const std::string trace = traceGit();

    EXPECT_EQ(errorOf([&] { (void)AgentTaskGit::review(task); }),
              "The original Git worktree is unavailable.");
    AgentTask invalid = task;
    invalid.baseCommit = "HEAD";
    EXPECT_EQ(errorOf([&] { (void)AgentTaskGit::review(invalid); }),
              "The original Git worktree is unavailable.");
    EXPECT_FALSE(fs::exists(trace));
}

}  // namespace
}  // namespace ombrix::app
