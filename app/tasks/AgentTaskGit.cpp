/*
 * Runs Git as a child process to create, adopt and review the worktrees of agent tasks. The public
 * operations build argument lists and pass them to `run`, which spawns Git in its own process
 * group, drains both pipes under a deadline and returns the captured output or throws.
 * `repository` identifies a checkout, `makeTask` turns it into an AgentTask, and `review` later
 * confirms that the same checkout is still there before collecting its diffs. Git's text passes
 * through `display` before it appears in an error or a review.
 */
#include "app/tasks/AgentTaskGit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "app/base/UUID.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "engine/common/utf8.h"
#include "platform/pty.h"

extern char** environ;

namespace ombrix::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* gitExecutable = "/usr/bin/git";
constexpr std::size_t readChunk = 8192;
// The limits bound what is kept in memory, not what is read: Output::drain goes on reading past
// them, so Git does not block on a full pipe.
constexpr std::size_t errorLimit = 4096;
constexpr std::size_t pathOutputLimit = 8192;
constexpr double commandTimeout = 12;
// Adding a worktree writes out a whole tree of files, so it gets more seconds than the other
// commands.
constexpr double worktreeAddTimeout = 60;
constexpr std::size_t baseLimit = 1024;
constexpr std::size_t branchLimit = 255;
constexpr std::size_t filterListLimit = 8192;
constexpr std::size_t diffLimit = 512 * 1024;
constexpr std::size_t untrackedLimit = 32 * 1024;

constexpr std::string_view timeoutSentence =
    "Git did not finish in time. Check the repository before retrying.";
constexpr std::string_view repositoryChanged =
    "The source Git repository changed. Start a new task from the current checkout.";
constexpr std::string_view worktreeUnavailable = "The original Git worktree is unavailable.";

[[noreturn]] void fail(std::string_view sentence) {
    throw OmbrixError(std::string(sentence));
}

/// "what: description (os error N)." for a failure of the system.
[[noreturn]] void failSystem(std::string_view what, int error) {
    fail(std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) +
         ").");
}

/// The app's environment without GIT_* (case-sensitive), then Git's own settings for our runs.
std::vector<std::string> gitEnvironment(bool review) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        // Inherited variables such as GIT_DIR or GIT_INDEX_FILE would point Git at another
        // repository or index than the one in the chosen directory.
        if (!std::string_view(*entry).starts_with("GIT_")) environment.emplace_back(*entry);
    }
    // Git fails instead of waiting for credentials on a terminal.
    environment.emplace_back("GIT_TERMINAL_PROMPT=0");
    // In a partial clone a review then reports a missing object rather than fetching it from the
    // remote.
    if (review) environment.emplace_back("GIT_NO_LAZY_FETCH=1");
    return environment;
}

// The result points into `strings`, which must outlive it and stay unchanged. posix_spawn finds
// the end of the list by the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

/// A started Git, ended for certain when this goes out of scope: a run left by an exception is
/// killed with its group and reaped, so that no process outlives the call.
class GitProcess {
public:
    explicit GitProcess(pid_t pid) : pid_(pid) {}
    GitProcess(const GitProcess&) = delete;
    GitProcess& operator=(const GitProcess&) = delete;
    ~GitProcess() {
        if (!reaped_) stop();
    }

    /// The wait status once Git has ended (reaping it), nothing while it runs.
    std::optional<int> poll() {
        // `run` may poll again after draining the last output, when waitpid no longer knows the
        // pid, so the first status is kept.
        if (reaped_) return status_;
        int status = 0;
        // With WNOHANG a result of 0 means that Git still runs. An interrupted call is treated the
        // same, and the caller's next round asks again.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            // Someone else reaped Git (SIGCHLD ignored): its outcome is unknown, never success.
            reaped_ = true;
            // `reaped_` is set before the throw, so the destructor sends no signal to a pid that
            // is no longer ours.
            failSystem("Git's exit status could not be read", errno);
        }
        return std::nullopt;
    }

    /// Asks the whole group to end, kills it 100 ms later, then reaps Git. Git is not reaped
    /// before the kill, so its pid, and with it the group's id, cannot have been reused; the kill
    /// also reaches a filter or alias child that outlived or ignored the request.
    void stop() {
        // A negative pid addresses a process group. The group's id equals Git's pid because
        // spawnGit starts Git as the leader of a new group.
        if (reaped_) return;
        ::kill(-pid_, SIGTERM);
        std::this_thread::sleep_for(100ms);
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

/// Starts Git with its output on `out` and `err` (write ends) in `directory`.
pid_t spawnGit(const std::vector<std::string>& arguments, const std::string& directory, bool review,
               int out, int err) {
    // These options stand before the subcommand, as Git requires. They keep it from starting a
    // pager, from taking locks just to refresh the index, and from asking a file system monitor.
    std::vector<std::string> argv{"git", "--no-pager", "--no-optional-locks", "-c",
                                  "core.fsmonitor=false"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = gitEnvironment(review);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> environmentPointers = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Reading standard input gives end of file at once, so neither Git nor a child that inherits
    // it can wait for input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copy, so the child keeps these two ends while the O_CLOEXEC
    // originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // A group of its own, so that a time-out reaches the filters and aliases Git starts; signals
    // as a fresh program expects them, whatever the app blocks or ignores.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // Group 0 means a new group whose id is the child's own pid, which GitProcess::stop relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, gitExecutable, &actions, &attributes, argvPointers.data(),
                                    environmentPointers.data());
    // Released before the error check, because failSystem throws. posix_spawn returns its error
    // number directly, so `errno` is not consulted.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) failSystem("Git could not be started", error);
    return pid;
}

// Folds both ways of ending into one number: exit code 128 gives 128, and a Git ended by signal 9
// gives 9.
int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return waitStatus;
}

// These three classes describe a terminal control sequence after its ESC and "[": any parameters,
// any intermediates, then one final byte. In "1;31m" the parameters are "1;31" and the final byte
// is "m".
bool isParameter(char c) {
    return (c >= '0' && c <= '9') || c == ';' || c == ':' || c == '?';
}
bool isIntermediate(char c) {
    return c >= 0x20 && c <= 0x2F;
}
bool isFinal(char c) {
    return c >= 0x40 && c <= 0x7E;
}

/// The first path component of `text` that is not empty, from the end.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/work/app/" has been cut to "/work/app" and gives "app". Text without a slash is returned
    // whole, and "/" alone gives an empty string.
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

/// The pieces of `text` between `separator`s, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    // The pieces are views into `text`, so its buffer must outlive them. "a,,b" split at a comma
    // gives "a" and "b".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        const std::string_view piece = text.substr(0, end);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

AgentTaskGit::Clock AgentTaskGit::uptime() {
    return [] { return clock::Uptime::now(); };
}

// Makes one read of at most 8192 bytes. False covers end of file, an empty non-blocking pipe and a
// read error alike, so the caller must learn from the process whether more can come.
bool AgentTaskGit::Output::drain(int fd, std::size_t limit) {
    char buffer[readChunk];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    const std::size_t count = static_cast<std::size_t>(n);
    // The comparison keeps the unsigned subtraction from wrapping. With a limit of 4096 and 4000
    // bytes held, a read of 200 keeps 96 and sets `truncated`.
    const std::size_t room = limit > data.size() ? limit - data.size() : 0;
    data.append(buffer, std::min(room, count));
    if (room < count) truncated = true;
    return true;
}

std::string AgentTaskGit::Output::line() const {
    std::string_view bytes = data;
    // Drops just the one newline Git ends its line with; further ones stay in the text.
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    return utf8::replacing_invalid(bytes);
}

AgentTaskGit::Output AgentTaskGit::run(const std::vector<std::string>& arguments,
                                       const std::string& directory, std::size_t limit,
                                       double timeout, bool review, bool acceptsNoMatch,
                                       const Clock& clock) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) failSystem("Git could not be started", errno);
    pty::UniqueFd outRead(outPipe[0]);
    pty::UniqueFd outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) failSystem("Git could not be started", errno);
    pty::UniqueFd errRead(errPipe[0]);
    pty::UniqueFd errWrite(errPipe[1]);

    // Declared after the pipe ends, so when an exception unwinds, Git is stopped before the read
    // ends close.
    GitProcess git(spawnGit(arguments, directory, review, outWrite.get(), errWrite.get()));
    // The child has its own copies. `release` gives up ownership first, so that the descriptor
    // number is not closed a second time later.
    for (pty::UniqueFd* write : {&outWrite, &errWrite}) {
        if (::close(write->release()) != 0) failSystem("Git's output could not be read", errno);
    }
    // One thread serves both pipes and the deadline, so a read must return at once when nothing
    // waits. Git's write ends are separate and stay blocking.
    for (const pty::UniqueFd* read : {&outRead, &errRead}) {
        ::fcntl(read->get(), F_SETFL, ::fcntl(read->get(), F_GETFL) | O_NONBLOCK);
    }

    Output out;
    Output err;
    // A negative timeout counts as 0, which ends the run at the first check.
    const auto deadline = clock() + std::chrono::duration_cast<clock::Uptime::duration>(
                                        std::chrono::duration<double>(std::max(timeout, 0.0)));
    for (;;) {
        // Checked in each round, also while output flows, so a Git that writes without pause is
        // stopped too.
        if (clock() >= deadline) {
            git.stop();
            fail(timeoutSentence);
        }
        const bool readOut = out.drain(outRead.get(), limit);
        const bool readErr = err.drain(errRead.get(), errorLimit);
        // As long as either pipe gave something the loop reads on without sleeping; the 10 ms
        // pause is for a silent Git that still runs.
        if (readOut || readErr) continue;
        const std::optional<int> ended = git.poll();
        if (!ended) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Git has ended: what it wrote last may still wait in the pipes.
        if (out.drain(outRead.get(), limit) || err.drain(errRead.get(), errorLimit)) continue;
        const int status = exitStatus(*ended);
        // `git config --get-regexp` exits with 1 when nothing matches. An empty error stream tells
        // that apart from a real failure with the same status.
        if (status == 0 || (status == 1 && acceptsNoMatch && err.data.empty())) return out;
        // Git's own words become the message, at most `errorLimit` bytes of them; the status
        // number is named when it wrote nothing.
        std::string message = display(err.line());
        if (message.empty()) message = "Git exited with status " + std::to_string(status) + ".";
        throw OmbrixError(message);
    }
}

std::string AgentTaskGit::path(const std::vector<std::string>& arguments,
                               const std::string& directory, const Clock& clock) {
    const Output output =
        run(arguments, directory, pathOutputLimit, commandTimeout, false, false, clock);
    const std::string line = output.line();
    // A cut path could name a different, existing folder, so truncated output is refused and not
    // shortened.
    if (output.truncated || !line.starts_with('/') || !AgentTask::safe(line)) {
        fail("Git returned an unsupported path.");
    }
    return AgentTask::resolvedPath(line);
}

std::string AgentTaskGit::display(std::string_view text) {
    std::string stripped;
    stripped.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // In "\x1b[31mred" the escape is at 0, the parameters end at 4 and "m" is the final byte,
        // so `i` moves to 5 and "red" is kept. In "\x1b[" at the end of the text no final byte
        // follows, so the bytes stay and the control filter decides.
        const std::size_t escape = text.find("\x1b[", i);
        if (escape == std::string_view::npos) break;
        std::size_t end = escape + 2;
        while (end < text.size() && isParameter(text[end])) ++end;
        while (end < text.size() && isIntermediate(text[end])) ++end;
        if (end < text.size() && isFinal(text[end])) {
            stripped.append(text.substr(i, escape - i));
            i = end + 1;
            continue;
        }
        // Not a sequence: its escape is left to the control filter, and the search goes on
        // after it, so no byte is scanned more than twice.
        stripped.append(text.substr(i, escape + 1 - i));
        i = escape + 1;
    }
    // Appends what follows the last escape, or the whole text when there was none.
    stripped.append(text.substr(i));
    return text::removingControls(stripped, text::lineFeedAndTab);
}

AgentTaskGit::Repository AgentTaskGit::repository(const std::string& directory,
                                                  const Clock& clock) {
    Repository found;
    // Without the absolute format Git may answer with a relative path such as ".git", which `path`
    // refuses.
    found.root = path({"rev-parse", "--path-format=absolute", "--show-toplevel"}, directory, clock);
    // Linked worktrees of one repository share this directory while their roots differ, so it is
    // what tells whether two checkouts belong together.
    found.commonDirectory =
        path({"rev-parse", "--path-format=absolute", "--git-common-dir"}, directory, clock);
    const std::optional<AgentTask::CheckoutIdentity> identity =
        AgentTask::CheckoutIdentity::of(found.commonDirectory);
    if (!identity) fail("The Git repository's metadata directory is unavailable.");
    found.identity = *identity;
    return found;
}

// Validates the base, then either adopts the `existing` worktree or adds a new one on a new branch
// under `storage`. Adopting changes nothing in Git. The new worktree starts from the resolved
// commit, and its hooks path is /dev/null, so repository hooks such as post-checkout do not run.
AgentTask AgentTaskGit::makeTask(const Repository& repository, const std::string& branch,
                                 const std::string& base,
                                 const std::optional<std::string>& existing,
                                 const std::string& storage,
                                 const std::optional<std::string>& agentID, const Clock& clock) {
    if (base.empty() || !AgentTask::safe(base) || base.size() > baseLimit) {
        fail("Enter a valid Git base ref.");
    }
    // The caller obtained `repository` earlier, so Git is asked again and all its fields must
    // still match.
    if (AgentTaskGit::repository(repository.root, clock) != repository) fail(repositoryChanged);

    // The base is resolved once, to an object id, so that a ref moving later changes nothing.
    const std::string commit =
        run({"rev-parse", "--verify", "--end-of-options", base + "^{commit}"}, repository.root,
            pathOutputLimit, commandTimeout, false, false, clock)
            .line();
    if (!AgentTask::isObjectID(commit)) fail("Git did not return a commit for that base.");

    AgentTask task;
    task.id = UUID::random();
    task.repository = repository.commonDirectory;
    task.baseCommit = commit;
    task.agentID = agentID;

    if (existing) {
        const Repository adopted = AgentTaskGit::repository(*existing, clock);
        // The folder must share the metadata directory and be a root itself: for /work/app/src Git
        // reports the root /work/app, so that choice is refused.
        if (adopted.commonDirectory != repository.commonDirectory ||
            adopted.identity != repository.identity ||
            AgentTask::resolvedPath(*existing) != adopted.root) {
            fail("Choose the root folder of a worktree in this Git repository.");
        }
        const std::string head = run({"rev-parse", "--abbrev-ref", "HEAD"}, adopted.root,
                                     pathOutputLimit, commandTimeout, false, false, clock)
                                     .line();
        // Git prints the word HEAD when no branch is checked out; the folder's name then serves as
        // the task's name.
        task.name = head == "HEAD" ? lastPathComponent(adopted.root) : head;
        task.worktree = adopted.root;
        task.repository = adopted.commonDirectory;
        if (!task.isValid()) fail("The worktree has an unsupported name or path.");
        return task.recordingCheckoutIdentity();
    }

    // A leading "-" could be taken for an option by the commands below. The finer naming rules are
    // left to check-ref-format, whose failure makes `run` throw.
    if (branch.empty() || branch.starts_with('-') || branch.size() > branchLimit ||
        !AgentTask::safe(branch)) {
        fail("Enter a valid name for the new branch.");
    }
    (void)run({"check-ref-format", "refs/heads/" + branch}, repository.root, pathOutputLimit,
              commandTimeout, false, false, clock);

    std::error_code error;
    std::filesystem::create_directories(storage, error);
    if (error) failSystem("The folder for task worktrees could not be created", error.value());

    task.name = branch;
    // The random id keeps worktree folders apart whatever the branches are called. The path is
    // resolved like the ones `path` returns, because `review` compares it with Git's answer for
    // exact equality.
    task.worktree = AgentTask::resolvedPath(storage + "/" + task.id.uuidString());
    if (!task.isValid()) fail("The worktree path is unsupported.");
    // Several Git runs have passed since the first check, so the identity is read once more right
    // before the repository is changed.
    const std::optional<AgentTask::CheckoutIdentity> identity =
        AgentTask::CheckoutIdentity::of(repository.commonDirectory);
    if (!identity || *identity != repository.identity) fail(repositoryChanged);

    (void)run({"-c", "core.hooksPath=/dev/null", "worktree", "add", "--quiet", "-b", branch, "--",
               task.worktree, commit},
              repository.root, pathOutputLimit, worktreeAddTimeout, false, false, clock);
    // Recorded after the add, since the checkout does not exist before it.
    return task.recordingCheckoutIdentity();
}

AgentTaskGit::Review AgentTaskGit::review(const AgentTask& task, const Clock& clock) {
    // The recorded checkout is tested before Git runs in the folder; the next check then asks Git
    // whether the root and repository are still the task's.
    if (!task.isValid() || !task.hasOriginalCheckout()) fail(worktreeUnavailable);
    const Repository found = repository(task.worktree, clock);
    if (found.root != task.worktree || found.commonDirectory != task.repository) {
        fail(worktreeUnavailable);
    }

    // Comparing worktree files can start the filter programs named in the configuration, so their
    // keys are listed first in order to switch them off. Finding none is normal, hence
    // `acceptsNoMatch`.
    const Output filters = run({"config", "--null", "--name-only", "--get-regexp",
                                "^filter\\..*\\.(clean|process|required)$"},
                               task.worktree, filterListLimit, commandTimeout, true, true, clock);
    // A key lost to the limit would leave its filter active, so the review stops here.
    if (filters.truncated) fail("Git filter configuration exceeds the review limit.");
    // The same key can be set in several configuration files; the set keeps it once.
    std::set<std::string> keys;
    for (const std::string_view key : pieces(filters.data, '\0')) {
        keys.insert(utf8::replacing_invalid(key));
    }
    std::vector<std::string> overrides;
    for (const std::string& key : keys) {
        overrides.push_back("-c");
        // An empty command disables a filter, and "required" must become false as well, or Git
        // would fail for want of that filter. So filter.x.clean becomes "filter.x.clean=" and
        // filter.x.required becomes "filter.x.required=false".
        overrides.push_back(key + (key.ends_with(".required") ? "=false" : "="));
    }

    // The overrides come before "diff" because -c belongs to Git itself. External diff and
    // textconv programs are switched off too. Both calls compare with the task's base commit, so
    // commits made since then show up as well.
    const auto diff = [&](bool cached) {
        std::vector<std::string> arguments = overrides;
        arguments.insert(arguments.end(), {"diff", "--no-color", "--no-ext-diff", "--no-textconv",
                                           "--ignore-submodules=dirty", "--submodule=short"});
        if (cached) arguments.push_back("--cached");
        arguments.insert(arguments.end(), {task.baseCommit, "--"});
        return run(arguments, task.worktree, diffLimit, commandTimeout, true, false, clock);
    };
    const Output worktreeDiff = diff(false);
    const Output indexDiff = diff(true);
    // With quotePath off, names with non-ASCII letters arrive as plain bytes and not as octal
    // escapes.
    const Output untracked =
        run({"-c", "core.quotePath=false", "ls-files", "--others", "--exclude-standard", "--"},
            task.worktree, untrackedLimit, commandTimeout, true, false, clock);

    Review review;
    std::vector<std::string_view> names = pieces(untracked.data, '\n');
    // A list cut inside a name ends in part of a path: leave it out.
    if (untracked.truncated && !untracked.data.ends_with('\n') && !names.empty()) names.pop_back();
    for (const std::string_view name : names) {
        review.untracked.push_back(display(utf8::replacing_invalid(name)));
    }
    review.diff = display(utf8::replacing_invalid(worktreeDiff.data));
    // The raw bytes are compared, before cleaning can make different texts look alike. After a
    // cut, equal beginnings do not prove equal diffs, so the index diff is then kept too.
    if (indexDiff.data != worktreeDiff.data || indexDiff.truncated || worktreeDiff.truncated) {
        review.indexDiff = display(utf8::replacing_invalid(indexDiff.data));
    }
    review.truncated = worktreeDiff.truncated || indexDiff.truncated || untracked.truncated;
    // Tells the reader that the diff was made without the configured filters, so filtered files
    // can show differences that a normal Git diff would not.
    review.filtersDisabled = !overrides.empty();
    return review;
}

}  // namespace ombrix::app
