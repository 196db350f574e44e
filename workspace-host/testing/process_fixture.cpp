/*
 * Runs programs as child processes for tests, exchanges length-prefixed frames with them and
 * inspects processes through /proc. `Program` forks the child, keeps the parent's pipe ends and
 * remembers the exit status once the child is reaped; from then on neither `kill` nor `wait` uses
 * the pid again. The frame helpers work on plain descriptors, so they serve pipes and sockets
 * alike. Reads with a time limit compute one deadline on uptime and spend what remains of it on
 * each step.
 */
#include "workspace-host/testing/process_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::workspace::testing {

namespace {

/// Reads what is there within `seconds`: the bytes, empty at end of stream or time-out; `eof`
/// tells which.
std::string read_some(int fd, double seconds, bool& eof) {
    eof = false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    if (n <= 0) return {};
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
        // EAGAIN and EINTR count as nothing read yet; other errors, such as a reset connection,
        // count as the end of the stream.
        eof = got == 0 || (errno != EAGAIN && errno != EINTR);
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(got));
}

// `deadline` is an absolute uptime, so data arriving in small pieces cannot extend the total wait.
bool read_exact(int fd, char* out, std::size_t n, double deadline) {
    while (n > 0) {
        const double remaining = deadline - clock::uptime_seconds();
        if (remaining <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The added millisecond rounds up: with 0.4 ms left, a plain cast would give 0 and poll
        // would not wait at all.
        if (::poll(&p, 1, static_cast<int>(remaining * 1000) + 1) <= 0) return false;
        const ssize_t got = ::read(fd, out, n);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

ScratchDir::ScratchDir(mode_t mode) {
    std::string pattern = "/tmp/ombrix-ws-test-XXXXXX";
    // `mkdtemp` writes the chosen name into `pattern` and creates the directory with mode 0700;
    // the chmod then sets exactly `mode`, whatever the umask.
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), mode) != 0) std::abort();
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // A test may leave a folder it made unreadable behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    // The error code overload keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// The length goes out with its highest byte first: 258 becomes the bytes 0, 0, 1, 2.
std::string frame_header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// Builds the install layout under `tree` and returns its bin directory. The copies do not
// overwrite, so a file already in place makes them throw; use a fresh tree.
std::string copy_install(const std::string& build_dir, const std::string& tree,
                         const std::string& app) {
    const std::string bin = tree + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tree + "/share/ombrix");
    std::filesystem::copy_file(build_dir + "/bin/ombrix-workspace", bin + "/ombrix-workspace");
    std::filesystem::copy_file(app, bin + "/ombrix");
    std::filesystem::copy(build_dir + "/share/ombrix/shell-integration",
                          tree + "/share/ombrix/shell-integration",
                          std::filesystem::copy_options::recursive);
    return bin;
}

std::string frame(std::string_view payload) {
    return frame_header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished socket peer into an error return instead of SIGPIPE. Pipes
        // refuse `send` with ENOTSOCK and are written with `write`.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A full non-blocking descriptor gets up to a second to drain; the result of the poll
            // is not needed, since the next send shows whether there is room.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_frame(int fd, double seconds) {
    // One deadline covers header and payload together.
    const double deadline = clock::uptime_seconds() + seconds;
    char header[4];
    if (!read_exact(fd, header, 4, deadline)) return std::nullopt;
    std::uint32_t n = 0;
    // The cast to unsigned char prevents sign extension, which would let a byte of 0x80 or more
    // overwrite the higher bits. Bytes 0, 0, 1, 2 give 0, 0, 1, then 258.
    for (char c : header) n = (n << 8) | static_cast<unsigned char>(c);
    std::string payload(n, '\0');
    // A length of zero succeeds at once, so an empty frame yields an empty string and stays
    // distinct from the `nullopt` of a failure.
    if (!read_exact(fd, payload.data(), n, deadline)) return std::nullopt;
    return payload;
}

bool closed_within(int fd, double seconds) {
    const double deadline = clock::uptime_seconds() + seconds;
    for (;;) {
        const double remaining = deadline - clock::uptime_seconds();
        if (remaining <= 0) return false;
        bool eof = false;
        const std::string got = read_some(fd, remaining, eof);
        if (eof) return true;
        // Any data counts as not closed, even if the end would follow within the time. An empty
        // read without `eof` goes round again until the deadline.
        if (!got.empty()) return false;
    }
}

int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than the field leaves a terminating
    // NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Program::Program(std::vector<std::string> argv, Options options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    const bool pipes = options.stdio_socket < 0;
    // Close-on-exec keeps these ends out of other children; a stray copy of a write end would keep
    // its reader from ever seeing the end of the stream.
    if ((pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) ||
        ::pipe2(err, O_CLOEXEC) != 0)
        std::abort();
    // Everything the child needs is built before fork: only system calls run after it.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    gid_t gid = 0;
    // Looked up before the fork because `getpwuid` is no plain system call. A uid without a passwd
    // entry uses its own number as the group, so 1234 gives gid 1234.
    if (options.uid) {
        const passwd* pw = ::getpwuid(*options.uid);
        gid = pw ? pw->pw_gid : *options.uid;
    }
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        const int stdin_source = pipes ? in[0] : options.stdio_socket;
        const int stdout_target = pipes ? out[1] : options.stdio_socket;
        // `dup2` leaves the copies on 0 to 2 without close-on-exec, so they survive the exec;
        // everything from 3 up is closed next. Exit codes 126, 125 and 127 mark a failure here, in
        // the change of user and in the exec.
        if (::dup2(stdin_source, 0) < 0 || ::dup2(stdout_target, 1) < 0 || ::dup2(err[1], 2) < 0)
            ::_exit(126);
        ::close_range(3, ~0u, 0);
        // The user changes last, because after giving up root the process could no longer change
        // its groups.
        if (options.uid &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*options.uid) != 0))
            ::_exit(125);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // The parent must drop the child's ends, or its own copy of the write end would keep `output_`
    // from reaching end of stream. A `stdio_socket` is left open for the caller.
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ::close(err[1]);
    errors_ = err[0];
}

Program::~Program() {
    // A child not yet reaped is killed and waited for, so that it does not outlive the test or
    // remain a zombie.
    if (!status_) {
        kill(SIGKILL);
        (void)wait(10);
    }
    for (int fd : {input_, output_, errors_}) {
        if (fd >= 0) ::close(fd);
    }
}

std::optional<std::string> Program::exchange(std::string_view payload, double seconds) {
    if (!write_all(input_, frame(payload))) return std::nullopt;
    return read_frame(output_, seconds);
}

void Program::close_stdin() {
    if (input_ >= 0) ::close(input_);
    // Resetting to -1 stops the destructor from closing the number again after another descriptor
    // may have received it.
    input_ = -1;
}

void Program::kill(int signal) {
    // Once the child is reaped its pid may be reused, so a recorded status blocks the signal.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> Program::wait(double seconds) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const bool done = eventually(seconds, [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        // A death by signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives
        // 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    });
    if (!done) return std::nullopt;
    return status_;
}

std::string Program::stderr_text() {
    bool eof = false;
    while (errors_ >= 0) {
        // A wait of 0 takes only what has already arrived. The text accumulates in `stderr_`, so
        // each call returns everything read so far.
        std::string got = read_some(errors_, 0, eof);
        if (got.empty()) break;
        stderr_ += got;
    }
    return stderr_;
}

std::string Program::drain_stdout(double seconds) {
    std::string out;
    const double deadline = clock::uptime_seconds() + seconds;
    while (output_ >= 0) {
        const double remaining = deadline - clock::uptime_seconds();
        if (remaining <= 0) break;
        bool eof = false;
        out += read_some(output_, remaining, eof);
        // End of stream and time-out both return the output gathered up to then.
        if (eof) break;
    }
    return out;
}

Completed run_to_end(std::vector<std::string> argv, std::vector<std::string> env, double seconds) {
    Program program(std::move(argv), {std::move(env), std::nullopt, -1});
    program.close_stdin();
    Completed done;
    // Output is drained before the wait, since a child blocked on a full pipe could not exit. Each
    // of the two steps has its own `seconds`, so the call may take about twice that.
    done.out = program.drain_stdout(seconds);
    // -1 means the child did not end in time; the destructor of `program` then kills it.
    done.status = program.wait(seconds).value_or(-1);
    done.err = program.stderr_text();
    return done;
}

std::optional<std::string> inherited(const char* key) {
    const char* value = std::getenv(key);
    if (value == nullptr) return std::nullopt;
    // A variable set to nothing gives "KEY=", while an unset one gives `nullopt`.
    return std::string(key) + "=" + value;
}

// /proc separates the entries with NUL bytes and shows the environment the process was started
// with. A process that is gone or unreadable gives an empty list.
std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0')) out.push_back(entry);
    return out;
}

std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = dir.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        for (const std::string& variable : environment_of(pid)) {
            // The whole "KEY=value" entry must match; the break lists a pid once even if the entry
            // occurs twice.
            if (variable == entry) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// Finding processes by an inherited variable also reaches those in sessions of their own, such as
// a daemon started by a relay.
void kill_processes_with(const std::string& entry) {
    for (pid_t pid : processes_with(entry)) ::kill(pid, SIGKILL);
}

std::optional<std::size_t> unread_bytes(pid_t pid, int fd) {
    // A copy of the descriptor shares the queue of the original, so FIONREAD on it counts what
    // the process has been sent and not read.
    // Through syscall(2): glibc 2.36 declares its wrappers without C linkage.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // This fails when the process has ended, and the caller gets `nullopt` rather than a count of
    // 0.
    if (process < 0) return std::nullopt;
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    ::close(process);
    if (copy < 0) return std::nullopt;
    int queued = 0;
    const int status = ::ioctl(copy, FIONREAD, &queued);
    ::close(copy);
    if (status != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

std::size_t unread_socket_bytes(pid_t pid) {
    std::size_t total = 0;
    std::error_code ignored;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry, unreadable).string();
        // A descriptor may close between the listing and this look; it is skipped like those that
        // are not sockets.
        if (unreadable || !target.starts_with("socket:")) continue;
        const std::string name = entry.path().filename();
        // A listening socket has no queue of bytes: FIONREAD refuses it.
        total += unread_bytes(pid, std::stoi(name)).value_or(0);
    }
    return total;
}

}  // namespace ombrix::workspace::testing
