/*
 * Checks the rules that turn a task's review into text, choose which recorded commands belong to
 * it, keep a selection, compose feedback, and read the controls for a new task. They work on plain
 * values, so no Git runs and the tasks are filled in by hand. Only the test of command folders
 * touches the disk, because links have to be resolved there.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/tasks/AgentTaskReviewRules.h"
#include "app/tasks/TaskOptions.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using Rules = AgentTaskReviewRules;

// The base commit has all 40 digits, of which the texts show the first 12, "0123456789ab".
AgentTask taskAt(const std::string& worktree) {
    AgentTask task;
    task.name = "fix-login";
    task.worktree = worktree;
    task.repository = "/repo/.git";
    task.baseCommit = "0123456789abcdef0123456789abcdef01234567";
    return task;
}

// `cwd` is optional because a command may be recorded without a known folder.
ObservedTaskCommand record(std::uint64_t id, std::optional<std::string> cwd) {
    ObservedTaskCommand command;
    command.id = id;
    command.command = "make test";
    command.cwd = std::move(cwd);
    return command;
}

// The working tree part is always there, as a diff or as a sentence saying there is none. Index,
// untracked files and notes follow only when they have content, each after a blank line.
TEST(AgentTaskReviewRules, ChangesTextJoinsTheSectionsThatApply) {
    const AgentTask task = taskAt("/w");
    struct Case {
        const char* name;
        AgentTaskGit::Review review;
        std::string text;
    };
    const Case cases[] = {
        {"nothing", {}, "No working tree changes against 0123456789ab."},
        {"diff only", {"D", "", {}, false, false}, "Working tree against 0123456789ab\n\nD"},
        {"no diff yet an index and untracked files",
         {"", "I", {"a.txt", "b/c.txt"}, false, false},
         "No working tree changes against 0123456789ab.\n\n"
         "Git index against 0123456789ab (includes staged changes)\n\nI\n\n"
         "Untracked files\na.txt\nb/c.txt"},
        {"notes",
         {"D", "", {}, true, true},
         "Working tree against 0123456789ab\n\nD\n\n"
         "[External Git filters are disabled in this preview.]\n\n[Preview was truncated.]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::changesText(task, c.review), c.text);
    }
    // The separator is a middle dot with three spaces on each side.
    EXPECT_EQ(Rules::header(task), "fix-login   \u00b7   /w");
}

TEST(AgentTaskReviewRules, ListsOnlyCommandsThatRanInsideTheWorktree) {
    ombrix::testing::ScratchDirectory scratch;
    // The scratch path may itself lead through a link; resolving it first keeps the expected
    // folders comparable with resolved ones.
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / "task" / "src");
    // Shares its first characters with the worktree "task", so comparing paths as plain strings
    // would wrongly take it for a folder inside.
    fs::create_directories(root / "task-other");
    // Lies outside the worktree by name but leads into it, so record 4 counts only if its folder
    // is resolved.
    fs::create_directory_symlink(root / "task" / "src", root / "link");
    const AgentTask task = taskAt((root / "task").string());

    // Record 3 has a relative folder and record 2 has none: neither can be placed in the worktree,
    // so both are dropped.
    const std::vector<ObservedTaskCommand> kept = Rules::inWorktree(
        task, {record(6, (root / "task").string()), record(5, (root / "task-other").string()),
               record(4, (root / "link").string()), record(3, "task/src"), record(2, std::nullopt),
               record(1, (root / "task" / "src").string())});
    std::vector<std::uint64_t> ids;
    for (const ObservedTaskCommand& command : kept) ids.push_back(command.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 4, 1}))
        << "the worktree itself, a link resolving inside it and a folder below it, newest first";
}

TEST(AgentTaskReviewRules, KeepsTheSelectionOnlyForTheSameSessionAndRecord) {
    const std::vector<ObservedTaskCommand> records = {record(9, "/w"), record(7, "/w"),
                                                      record(4, "/w")};
    // The remembered session 3 is the current one and record 7 is still listed, so its index, 1,
    // is returned. Whenever either condition fails the answer is 0, the first entry, and never an
    // error.
    EXPECT_EQ(Rules::selection(3, 7, 3, records), 1u);
    EXPECT_EQ(Rules::selection(2, 7, 3, records), 0u) << "another engine session";
    EXPECT_EQ(Rules::selection(3, 8, 3, records), 0u) << "the record is gone";
    EXPECT_EQ(Rules::selection(std::nullopt, std::nullopt, 3, records), 0u);
}

TEST(AgentTaskReviewRules, FeedbackCarriesTheNoteAndTheSelectionThatAreThere) {
    // With nothing to send there is no text at all, not a header standing alone.
    EXPECT_EQ(Rules::feedback("fix-login", "  \n\t ", ""), std::nullopt)
        << "a blank note and no selection";
    EXPECT_EQ(Rules::feedback("fix-login", " keep it \n", ""),
              "Review feedback for fix-login\n\nkeep it");
    EXPECT_EQ(Rules::feedback("fix-login", "", "+line"), "Review feedback for fix-login\n\n+line");
    EXPECT_EQ(Rules::feedback("fix-login", "why\x1b[31m?\x07", "+line"),
              "Review feedback for fix-login\n\nwhy?\n\n+line")
        << "the note is cleaned";

    // Characters, not bytes: "é" as e and a combining accent is one character of three bytes.
    std::string note;
    // 3000 characters of 3 bytes make 9000 bytes in 6000 code points, so counting either of those
    // instead of characters would cut at another place.
    for (int i = 0; i < 3000; ++i) note += "e\u0301";
    const std::string header = "Review feedback for t\n\n";
    const std::optional<std::string> cut = Rules::feedback("t", note, "");
    ASSERT_TRUE(cut);
    // 2048 characters stay, which is 6144 bytes after the header; no accent is split from its
    // letter.
    EXPECT_EQ(cut->size(), header.size() + 2048 * 3);
    const std::optional<std::string> selection = Rules::feedback("t", "", std::string(5000, 'x'));
    ASSERT_TRUE(selection);
    // The selection has its own limit of 4096, and nothing marks the cut.
    EXPECT_EQ(*selection, header + std::string(4096, 'x'));
}

TEST(TaskOptions, ReadsTheControlsAsTheyStand) {
    const std::vector<AvailableAgent> agents = {{"claude-code", "Claude Code", "/bin/claude"},
                                                {"codex", "Codex", "/bin/codex"}};
    const UUID first = UUID::random(), second = UUID::random();
    // Item 0 is "Shell only", so the agents start at item 1 and "codex", the second, is item 2.
    EXPECT_EQ(TaskOptions::preselectedItem(agents, "codex"), 2u);
    EXPECT_EQ(TaskOptions::preselectedItem(agents, "grok"), 0u) << "not installed";
    EXPECT_EQ(TaskOptions::preselectedItem(agents, std::nullopt), 0u);

    // Both items count from 1 after their default entry: agent item 2 is agents[1] and the last
    // list's item 2 is `second`. The branch " b " keeps its blanks, as reading does not tidy the
    // text.
    const TaskOptions chosen =
        TaskOptions::read(" b ", "HEAD", "/w", agents, 2, {first, second}, 2, false);
    EXPECT_EQ(chosen, (TaskOptions{" b ", "HEAD", "/w", "codex", "/bin/codex", second, false}));
    const TaskOptions shellOnly =
        TaskOptions::read("", "HEAD", std::nullopt, agents, 0, {first}, 0, true);
    EXPECT_EQ(shellOnly, (TaskOptions{"", "HEAD", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, true}))
        << "Shell only and Default Settings name nothing; connect stays as checked";
    // Item 3 lies past the two agents and must name none instead of reading beyond the list.
    EXPECT_EQ(TaskOptions::read("", "", std::nullopt, agents, 3, {first}, 2, false).agentID,
              std::nullopt);

    EXPECT_EQ(TaskOptions::informativeText("/src/repo"),
              "/src/repo\n\nNew worktrees use the repository\u2019s configured Git checkout "
              "filters.");
}

}  // namespace
}  // namespace ombrix::app
