/*
 * Builds the texts and choices of a task review from values passed in, keeping no state between
 * calls. The Changes text and the feedback both grow section by section through one joining
 * helper, so an absent section leaves no gap. The command rules take records that were already
 * read: one narrows them to the task's worktree, the other finds the position to select in a list.
 */
#include "app/tasks/AgentTaskReviewRules.h"

#include "app/base/text.h"

namespace ombrix::app {

namespace {

constexpr std::size_t baseCharacters = 12;

// The separator is written only when something precedes it, so the first section never starts with
// blank lines.
void append(std::string& text, std::string_view section) {
    if (!text.empty()) text += "\n\n";
    text += section;
}

}  // namespace

std::string AgentTaskReviewRules::header(const AgentTask& task) {
    return task.name + "   \u00b7   " + task.worktree;
}

std::string AgentTaskReviewRules::changesText(const AgentTask& task,
                                              const AgentTaskGit::Review& review) {
    // A base shorter than 12 characters is shown whole, and an empty one yields an empty string,
    // since substr at position 0 does not throw.
    const std::string base = task.baseCommit.substr(0, baseCharacters);
    std::string text;
    if (review.diff.empty())
        text = "No working tree changes against " + base + ".";
    else
        text = "Working tree against " + base + "\n\n" + review.diff;
    if (!review.indexDiff.empty())
        append(text,
               "Git index against " + base + " (includes staged changes)\n\n" + review.indexDiff);
    if (!review.untracked.empty()) {
        std::string files = "Untracked files";
        for (const std::string& path : review.untracked) files += "\n" + path;
        append(text, files);
    }
    if (review.filtersDisabled)
        append(text, "[External Git filters are disabled in this preview.]");
    if (review.truncated) append(text, "[Preview was truncated.]");
    return text;
}

std::vector<ObservedTaskCommand> AgentTaskReviewRules::inWorktree(
    const AgentTask& task, std::vector<ObservedTaskCommand> records) {
    // A record without a reported directory is dropped, because nothing ties it to this worktree.
    // The list was taken by value, so the caller's own copy keeps its entries.
    std::erase_if(records, [&](const ObservedTaskCommand& record) {
        return !record.cwd || !task.containsDirectory(*record.cwd);
    });
    return records;
}

std::size_t AgentTaskReviewRules::selection(std::optional<std::uint64_t> previousSession,
                                            std::optional<std::uint64_t> previousRecord,
                                            std::uint64_t session,
                                            const std::vector<ObservedTaskCommand>& records) {
    // Ids count within one session, so an equal id proves nothing once the session differs: record
    // 3 of session 7 is not record 3 of session 8.
    if (!previousSession || !previousRecord || *previousSession != session) return 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].id == *previousRecord) return i;
    return 0;
}

std::optional<std::string> AgentTaskReviewRules::feedback(std::string_view taskName,
                                                          std::string_view note,
                                                          std::string_view selection) {
    // Cleaning runs before trimming, so a note made only of control characters counts as empty.
    // `trimmed` is a view, so `cleaned` must live until the feedback is built.
    const std::string cleaned = AgentTaskGit::display(note);
    const std::string_view trimmed = text::trimmingWhiteSpaceAndLineBreaks(cleaned);
    if (trimmed.empty() && selection.empty()) return std::nullopt;
    std::string text = "Review feedback for " + std::string(taskName);
    // The cut follows the trimming, so leading blanks use up none of the note's 2048 characters.
    if (!trimmed.empty()) append(text, text::prefixCharacters(trimmed, noteCharacters));
    if (!selection.empty()) append(text, text::prefixCharacters(selection, selectionCharacters));
    return text;
}

}  // namespace ombrix::app
