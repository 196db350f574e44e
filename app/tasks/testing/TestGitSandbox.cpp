/*
 * Gives a test a temporary folder with its own home and Git settings, and helpers that build real
 * repositories there. The constructor redirects the process environment, which the shared Git
 * runner passes on, so it has to finish before any helper runs Git. Each environment change is
 * recorded first, and the destructor replays the records backwards before it deletes the folder.
 * Repository, commit and worktree helpers all go through one `git` call, which throws when Git
 * fails.
 */
#include "app/tasks/testing/TestGitSandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ranges>

#include "app/tasks/AgentTaskGit.h"
#include "platform/error.h"

namespace ombrix::app {

namespace {

constexpr std::size_t outputLimit = 64 * 1024 * 1024;
constexpr double gitTimeout = 60;

/// Makes every folder below `root` writable and searchable, so that a test that took rights
/// away does not keep its files from being removed.
void grantAccess(const std::filesystem::path& root) {
    // The root gets its rights back first, because the iterator opens it on construction.
    std::error_code error;
    ::chmod(root.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Links are skipped since chmod follows them and would change a folder outside the
        // sandbox. A folder is unlocked before the next increment, which is when the iterator
        // descends into it.
        if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
    }
}

}  // namespace

TestGitSandbox::TestGitSandbox() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp. mkdtemp overwrites the six X
    // characters in place, so the pattern must be a writable string.
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/ombrix-git-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        throw Error("The test folder could not be made: " + std::string(std::strerror(errno)) +
                    ".");
    }
    // The temporary folder may lie behind a symbolic link, as /tmp does on macOS. Resolving it
    // here lets test paths compare equal to the resolved paths that the Git code returns. `path`
    // builds on this member, so it is set before the folders are made.
    directory_ = std::filesystem::canonical(pattern).string();
    for (const char* folder : {"home", "config", "data", "cache", "state"}) {
        std::filesystem::create_directory(path(folder));
    }
    setEnvironment("HOME", path("home"));
    setEnvironment("XDG_CONFIG_HOME", path("config"));
    setEnvironment("XDG_DATA_HOME", path("data"));
    setEnvironment("XDG_CACHE_HOME", path("cache"));
    setEnvironment("XDG_STATE_HOME", path("state"));
    // Git finds this file through the HOME set above. It supplies the identity that commits need,
    // and fixes the first branch as main.
    writeFile(path("home/.gitconfig"),
              "[user]\n"
              "\tname = Ombrix Test\n"
              "\temail = test@example.invalid\n"
              "[init]\n"
              "\tdefaultBranch = main\n"
              "[commit]\n"
              "\tgpgSign = false\n"
              "[advice]\n"
              "\tdetachedHead = false\n");
}

TestGitSandbox::~TestGitSandbox() {
    // Reverse order matters when a name was set twice. If HOME was /a, then set to /b and to /c,
    // the records hold /a and /b; undoing /b first leaves /a at the end. A record without a value
    // means the variable did not exist, so it is unset.
    for (const auto& [name, value] : savedEnvironment_ | std::views::reverse) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code error;
    // The error_code overload keeps the destructor from throwing. Rights are widened only after a
    // first removal fails, and then removal is tried once more.
    std::filesystem::remove_all(directory_, error);
    if (error) {
        grantAccess(directory_);
        std::filesystem::remove_all(directory_, error);
    }
}

std::string TestGitSandbox::path(std::string_view relative) const {
    return directory_ + "/" + std::string(relative);
}

void TestGitSandbox::setEnvironment(const std::string& name,
                                    const std::optional<std::string>& value) {
    // The old value is copied into the record before the change, since setenv may invalidate the
    // pointer from getenv.
    const char* old = std::getenv(name.c_str());
    savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void TestGitSandbox::writeFile(const std::string& file, std::string_view contents) {
    const std::filesystem::path target(file);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw Error("The test file " + file + " could not be written.");
}

std::string TestGitSandbox::git(const std::string& directory,
                                const std::vector<std::string>& arguments) {
    // With both flags false, this is not a review run and status 1 is never accepted as "no
    // match", so every nonzero status throws.
    return AgentTaskGit::run(arguments, directory, outputLimit, gitTimeout, false, false).data;
}

std::string TestGitSandbox::makeRepository(std::string_view name) {
    const std::string repository = path(name);
    std::filesystem::create_directories(repository);
    git(repository, {"init", "--quiet"});
    // The first commit gives HEAD something to name, which `revision` and new worktrees rely on.
    commit(repository, {{"README", "A repository for tests.\n"}}, "Start");
    return repository;
}

std::string TestGitSandbox::commit(const std::string& repository,
                                   const std::vector<std::pair<std::string, std::string>>& files,
                                   std::string_view message) {
    for (const auto& [file, contents] : files) writeFile(repository + "/" + file, contents);
    // Staging everything means the commit also takes in edits and deletions the test made itself,
    // not just `files`. With `files` empty and nothing changed, --allow-empty still yields a new
    // commit.
    git(repository, {"add", "--all"});
    git(repository, {"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
    return revision(repository, "HEAD");
}

std::string TestGitSandbox::addWorktree(const std::string& repository, const std::string& path,
                                        std::string_view branch) {
    // Without --detach, Git would create a branch named after the last part of the path.
    if (branch.empty()) {
        git(repository, {"worktree", "add", "--quiet", "--detach", path});
    } else {
        git(repository, {"worktree", "add", "--quiet", "-b", std::string(branch), path});
    }
    // Resolving waits until Git has made the folder, because canonical fails on a path that does
    // not exist.
    return std::filesystem::canonical(path).string();
}

std::string TestGitSandbox::revision(const std::string& repository, std::string_view revision) {
    std::string id = git(repository, {"rev-parse", "--verify", std::string(revision)});
    // Git ends its answer with a line feed, which would spoil comparisons and later use of the id
    // as an argument.
    if (id.ends_with('\n')) id.pop_back();
    return id;
}

}  // namespace ombrix::app
