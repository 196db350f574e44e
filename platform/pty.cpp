/*
 * Opens pseudo-terminals and starts programs on them, handing a failed start back as error text
 * instead of as a child that exits. spawn prepares every string before fork, exec_child sets up
 * session, terminal and descriptors in the child, and a close-on-exec pipe carries back the errno
 * of the first step that failed. The resulting Child is polled through try_wait, which reaps it
 * once and keeps its status. The environment helpers edit the kind of list that a Command hands to
 * spawn.
 */
#include "platform/pty.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.h"

extern char** environ;

namespace ombrix::pty {

namespace {

bool set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Everything below runs between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void exec_child(int slave, int report, char* const* argv, char* const* envp,
                             const char* cwd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve resets caught signals by itself but leaves ignored ones ignored, hence the loop; the
    // calls for SIGKILL and SIGSTOP fail without effect.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

    int err = 0;
    // TIOCSCTTY needs a session leader without a controlling terminal, so setsid must come first.
    // From here on err keeps the first failure and the later steps are skipped.
    if (::setsid() < 0) err = errno;
    if (!err && ::ioctl(slave, TIOCSCTTY, 0) < 0) err = errno;
    if (!err) {
        for (int fd = 0; fd < 3; ++fd) {
            if (::dup2(slave, fd) < 0) {
                err = errno;
                break;
            }
        }
    }
    if (!err && slave > 2) ::close(slave);
    if (!err && cwd[0] != '\0' && ::chdir(cwd) < 0) err = errno;
    // With report at 5, the two calls close 3 to 4 and 6 upward; 5 stays open to carry the errno
    // of a failed execve.
    if (!err) {
        // Keep only the standard descriptors and the exec report pipe (close-on-exec).
        if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
        ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
        ::execve(argv[0], argv, envp);
        err = errno;
    }
    // An int fits in one atomic pipe write, so the parent reads all of it or nothing. _exit then
    // skips the exit handlers and stdio buffers copied from the parent.
    [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// The result points into `strings`, which must outlive it unchanged; execve finds the end of the
// list by the null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<std::uint32_t> Child::pid() const noexcept {
    if (pid_ <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(pid_);
}

UniqueFd Child::exit_watch() const noexcept {
    // A reaped pid may already belong to another process, so no descriptor is opened for it.
    if (pid_ <= 0 || exited_) return UniqueFd();
    // Made close-on-exec by the system.
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

std::expected<std::optional<std::uint32_t>, std::string> Child::try_wait() {
    // Once reaped, the child is unknown to the kernel, so later calls repeat the stored status
    // instead of waiting again.
    if (exited_) return status_;
    if (pid_ <= 0) {
        last_errno_ = ECHILD;
        return std::unexpected(
            std::string("cannot wait for the child: ").append(os::error_text(ECHILD)));
    }
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        last_errno_ = errno;
        return std::unexpected(
            std::string("cannot wait for the child: ").append(os::error_text(last_errno_)));
    }
    if (got == 0) return std::optional<std::uint32_t>{};
    if (WIFEXITED(status)) {
        status_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) gives 137, as shells report it.
        status_ = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    } else {
        return std::optional<std::uint32_t>{};  // stopped or continued: still alive
    }
    exited_ = true;
    return status_;
}

std::expected<Pair, std::string> open(Size size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) {
        return std::unexpected(
            std::string("cannot open a pseudo-terminal: ").append(os::error_text(errno)));
    }
    // Ownership passes before the next check, so its error return closes both descriptors, after
    // errno has been read.
    Pair pair{UniqueFd(master), UniqueFd(slave), {}};
    if (!set_cloexec(master) || !set_cloexec(slave)) {
        return std::unexpected(
            std::string("cannot open a pseudo-terminal: ").append(os::error_text(errno)));
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) == 0) pair.slave_path = name;
    return pair;
}

std::expected<Child, std::string> spawn(const Pair& pair, const Command& command) {
    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.args.size() + 1);
    argv_strings.push_back(command.program);
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = command.env;
    std::string cwd = command.cwd;
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) {
        return std::unexpected("cannot start " + command.program + ": " + os::error_text(errno));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected("cannot start " + command.program + ": " + os::error_text(err));
    }
    if (pid == 0) {
        ::close(report[0]);
        exec_child(pair.slave.get(), report[1], argv.data(), envp.data(), cwd.c_str());
    }
    ::close(report[1]);
    // This side's write end is closed by now, otherwise the read would never reach end of file. A
    // successful execve closes the child's end and gives 0 bytes; a failed step gives a whole int.
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected("cannot start " + command.program + ": " +
                               os::error_text(child_err));
    }
    return Child(pid);
}

std::expected<void, std::string> resize(int master, Size size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    if (::ioctl(master, TIOCSWINSZ, &ws) < 0) {
        return std::unexpected(
            std::string("cannot resize the pseudo-terminal: ").append(os::error_text(errno)));
    }
    return {};
}

std::optional<std::uint64_t> device_number(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_rdev);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

void set_env(std::vector<std::string>& env, std::string_view key, std::string_view value) {
    // Removing first leaves a single entry however many there were, now at the end. `key` and
    // `value` must not point into `env`, whose strings may be moved or destroyed here.
    unset_env(env, key);
    std::string entry(key);
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
}

void unset_env(std::vector<std::string>& env, std::string_view key) {
    std::erase_if(env, [&](const std::string& e) {
        // For PATH this matches "PATH=/bin" but not "PATHEXT=x", whose character at index 4 is E;
        // the size test keeps that index inside the entry.
        return e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=';
    });
}

}  // namespace ombrix::pty
