// Real Git repositories in a private temporary folder, for tests of anything that runs Git on a
// task's checkout (the runner, worktrees, reviews, task windows, saved layouts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::app {

/// Makes a fresh 0700 folder under $TMPDIR (default /tmp) with its own HOME and XDG folders and
/// a global Git configuration (identity, branch "main", no signing), so that no user's settings
/// reach Git. Tests make repositories, commits, branches and linked worktrees in it with the
/// system's git. The destructor restores every environment variable changed through it and
/// removes the folder with all it holds, worktrees included, also after a failed assertion.
/// Not thread-safe; one per test.
class TestGitSandbox {
public:
    /// Throws `ombrix::Error` when the folder cannot be made.
    TestGitSandbox();
    ~TestGitSandbox();
    TestGitSandbox(const TestGitSandbox&) = delete;
    TestGitSandbox& operator=(const TestGitSandbox&) = delete;

    /// The resolved path of the private folder.
    const std::string& directory() const { return directory_; }
    /// `directory()` joined with `relative`.
    [[nodiscard]] std::string path(std::string_view relative) const;

    /// Sets (or, with nothing, removes) an environment variable until the sandbox ends.
    void setEnvironment(const std::string& name, const std::optional<std::string>& value);

    /// Writes `contents` to `file`, making missing parent folders.
    static void writeFile(const std::string& file, std::string_view contents);

    /// Runs git with `arguments` in `directory` and returns its standard output; throws the
    /// runner's error on failure.
    std::string git(const std::string& directory, const std::vector<std::string>& arguments);

    /// A new repository `<directory()>/<name>` holding one commit of "README"; its path.
    std::string makeRepository(std::string_view name);
    /// Writes the files and commits everything in `repository`; the new commit's object id.
    std::string commit(const std::string& repository,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       std::string_view message = "Change");
    /// Adds a linked worktree of `repository` at `path` on a new branch `branch` (detached at
    /// HEAD when `branch` is empty); the worktree's resolved path.
    std::string addWorktree(const std::string& repository, const std::string& path,
                            std::string_view branch);
    /// The object id `revision` names in `repository`.
    std::string revision(const std::string& repository, std::string_view revision);

private:
    std::string directory_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

}  // namespace ombrix::app
