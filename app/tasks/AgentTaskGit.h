// The Git work of agent tasks: one bounded runner of the system's git, blind to the user's GIT_*
// variables and never prompting; the one cleaner of texts shown from Git or a shell; finding a
// repository, making a task on a new or adopted worktree, and reading its changes for review.
// Everything here blocks for as long as Git runs: call it off the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/view/AgentTask.h"
#include "platform/clock.h"

namespace ombrix::app {

struct AgentTaskGit {
    AgentTaskGit() = delete;

    /// The uptime clock that deadlines are taken on; tests pass one that jumps.
    using Clock = std::function<clock::Uptime::time_point()>;
    /// The system's uptime clock.
    [[nodiscard]] static Clock uptime();

    /// What was read from one of Git's output streams.
    struct Output {
        /// The bytes kept, never more than the limit given to `drain`.
        std::string data;
        /// Set once a read brought more than the limit left room for; never reset.
        bool truncated = false;

        /// One read of at most 8192 bytes from the non-blocking `fd`, keeping what fits under
        /// `limit`. Returns whether the read brought bytes (false at end of file, on an error and
        /// when no data is waiting).
        bool drain(int fd, std::size_t limit);

        /// The bytes as text: one final line feed left out, invalid UTF-8 as U+FFFD.
        [[nodiscard]] std::string line() const;
    };

    /// Runs /usr/bin/git with "--no-pager", "--no-optional-locks", "-c", "core.fsmonitor=false"
    /// and `arguments` in `directory`, in a process group of its own, with the app's environment
    /// less every GIT_* variable, GIT_TERMINAL_PROMPT=0 and, for `review`, GIT_NO_LAZY_FETCH=1;
    /// standard input is the null device. Keeps at most `limit` bytes of standard output and 4096
    /// of standard error while reading on to Git's end. Returns standard output on status 0, and
    /// on status 1 with nothing on standard error when `acceptsNoMatch`.
    ///
    /// Throws `OmbrixError`: Git's cleaned error text, or "Git exited with status N." when it
    /// printed none; after `timeout` seconds, with the group sent SIGTERM, then SIGKILL 100 ms
    /// later, and Git reaped, "Git did not finish in time. Check the repository before
    /// retrying."; and the system's error when Git cannot be started.
    [[nodiscard]] static Output run(const std::vector<std::string>& arguments,
                                    const std::string& directory, std::size_t limit, double timeout,
                                    bool review, bool acceptsNoMatch,
                                    const Clock& clock = uptime());

    /// The one absolute path that a Git command answers with, resolved. Throws the runner's
    /// errors, and `OmbrixError` "Git returned an unsupported path." for an answer that was cut
    /// short, is not absolute or holds a control character (a second line included).
    [[nodiscard]] static std::string path(const std::vector<std::string>& arguments,
                                          const std::string& directory,
                                          const Clock& clock = uptime());

    /// `text` fit to show: every CSI sequence (ESC "[", parameters of 0-9 ; : ?, intermediates
    /// of U+0020 to U+002F, one final of U+0040 to U+007E) removed, then every control and format
    /// character but tab and line feed. Never fails; linear in the text's length.
    [[nodiscard]] static std::string display(std::string_view text);

    /// The repository a directory belongs to, as found at one moment.
    struct Repository {
        /// Resolved top directory of the working tree holding the directory asked about.
        std::string root;
        /// Resolved common Git directory, shared by all worktrees of the repository.
        std::string commonDirectory;
        /// The identity of `commonDirectory` when it was found.
        AgentTask::CheckoutIdentity identity;

        friend bool operator==(const Repository&, const Repository&) = default;
    };

    /// The repository of `directory`. Throws the runner's errors (Git's sentence for a folder
    /// outside any repository) and "The Git repository's metadata directory is unavailable."
    [[nodiscard]] static Repository repository(const std::string& directory,
                                               const Clock& clock = uptime());

    /// Makes a task of `repository` starting at the commit `base` names: on `existing`, the root
    /// of a worktree of the same repository, when given; else on a new worktree
    /// `<storage>/<upper-case id>` and a new branch `branch`, with no hook run. Returns the task
    /// with its checkout identity recorded; throws `OmbrixError` with the sentence of the step
    /// that failed. Leaves the storage folder, and once Git added it the worktree, in place on
    /// failure.
    [[nodiscard]] static AgentTask makeTask(const Repository& repository, const std::string& branch,
                                            const std::string& base,
                                            const std::optional<std::string>& existing,
                                            const std::string& storage,
                                            const std::optional<std::string>& agentID,
                                            const Clock& clock = uptime());

    /// What an agent changed in a task's worktree since its base commit, cleaned for display.
    struct Review {
        /// The working tree against the base, as a patch.
        std::string diff;
        /// The index against the base; empty when it is the same as `diff` and neither was cut.
        std::string indexDiff;
        /// Untracked, not ignored files relative to the worktree root, in Git's order.
        std::vector<std::string> untracked;
        /// A reading was cut at its limit (512 KiB for each diff, 32 KiB for the untracked list).
        bool truncated = false;
        /// The diffs ran with configured clean, process or required filters switched off.
        bool filtersDisabled = false;

        friend bool operator==(const Review&, const Review&) = default;
    };

    /// Reads the review of `task`. Throws "The original Git worktree is unavailable." before any
    /// Git runs when the task is not valid or not on its original checkout, or when the worktree
    /// now belongs elsewhere; "Git filter configuration exceeds the review limit."; and the
    /// runner's errors.
    [[nodiscard]] static Review review(const AgentTask& task, const Clock& clock = uptime());
};

}  // namespace ombrix::app
