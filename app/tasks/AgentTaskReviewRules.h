// What the Agent Task Review window composes, as plain functions of the task, the review, the
// observed commands, the note and the selection: the Changes text, the commands listed in the
// Tests tab and which one is selected, and the feedback text copied for the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tasks/AgentTaskGit.h"
#include "app/tasks/ObservedTaskCommand.h"
#include "app/view/AgentTask.h"

namespace ombrix::app {

struct AgentTaskReviewRules {
    AgentTaskReviewRules() = delete;

    static constexpr const char* reading = "Reading Git changes\u2026";
    static constexpr const char* testsPaneClosed = "The task\u2019s Tests pane is closed.";
    static constexpr const char* noObservedTests =
        "Run a test in the Tests pane using shell integration, then refresh.";
    static constexpr const char* agentPaneClosed = "The task\u2019s Agent pane is closed.";
    static constexpr const char* nothingToCopy = "Select some changes or enter a review note.";
    static constexpr const char* copyFailed = "The review feedback could not be copied.";
    static constexpr const char* focusTaskPane =
        "Focus an agent task pane, or select a task in Agent Overview.";

    /// The most characters of the note and of the selection that feedback carries.
    static constexpr std::size_t noteCharacters = 2048;
    static constexpr std::size_t selectionCharacters = 4096;

    /// The window's header: the task's name, "   ·   " and its worktree.
    [[nodiscard]] static std::string header(const AgentTask& task);

    /// The Changes tab: the working tree against the first 12 characters of the base commit (or
    /// that there are no changes), then the index, the untracked files and the notes on filters
    /// and truncation when they apply, separated by blank lines.
    [[nodiscard]] static std::string changesText(const AgentTask& task,
                                                 const AgentTaskGit::Review& review);

    /// The records whose reported directory lies in the task's worktree, order kept.
    [[nodiscard]] static std::vector<ObservedTaskCommand> inWorktree(
        const AgentTask& task, std::vector<ObservedTaskCommand> records);

    /// The record to select after a refresh: the one with `previousRecord` when the pane's
    /// engine session is still `previousSession`, else the first (the newest). Precondition:
    /// `records` is not empty.
    [[nodiscard]] static std::size_t selection(std::optional<std::uint64_t> previousSession,
                                               std::optional<std::uint64_t> previousRecord,
                                               std::uint64_t session,
                                               const std::vector<ObservedTaskCommand>& records);

    /// The feedback for the agent: "Review feedback for <name>", the note (cleaned, trimmed, cut
    /// to `noteCharacters`) and the selection (cut to `selectionCharacters`), the empty ones left
    /// out, joined by blank lines. Nothing when the note and the selection are both empty.
    [[nodiscard]] static std::optional<std::string> feedback(std::string_view taskName,
                                                             std::string_view note,
                                                             std::string_view selection);
};

}  // namespace ombrix::app
