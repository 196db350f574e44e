// Child programs for tests: started with an exact argument list and environment, their standard
// streams on pipes, read with time-outs; workspace frames over any descriptor; private scratch
// folders. Nothing here reads the user's login files or the caller's environment unasked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace ombrix::workspace::testing {

/// A fresh folder under /tmp with `mode` (0700 by default), removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(mode_t mode = 0700);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// An install tree at `tree` made of the build at `build_dir`: bin/ombrix-workspace, bin/ombrix
/// (a copy of `app`, the app's stand-in, so that the daemon's check of its peer passes for it)
/// and share/ombrix/shell-integration. Returns the tree's bin folder.
std::string copy_install(const std::string& build_dir, const std::string& tree,
                         const std::string& app);

/// `payload` behind its 4-byte big-endian length.
[[nodiscard]] std::string frame(std::string_view payload);
/// A frame header announcing `length` bytes.
[[nodiscard]] std::string frame_header(std::uint32_t length);

/// Writes every byte (MSG_NOSIGNAL on sockets); false when the peer went away.
bool write_all(int fd, std::string_view bytes);
/// Reads one frame's payload within `seconds`; nothing on end of stream, a time-out or a cut
/// frame.
[[nodiscard]] std::optional<std::string> read_frame(int fd, double seconds = 10);
/// Whether the peer closed `fd` (end of stream, nothing more to read) within `seconds`.
[[nodiscard]] bool closed_within(int fd, double seconds);

/// A blocking connection to the Unix socket at `path`; -1 when it fails.
[[nodiscard]] int connect_unix(const std::string& path);

/// A running child program with pipes to its standard input, output and error.
class Program {
public:
    struct Options {
        std::vector<std::string> env;
        /// Run as this user and its primary group (needs root).
        std::optional<uid_t> uid;
        /// Give the child this descriptor as both standard input and output instead of pipes.
        int stdio_socket = -1;
    };
    /// Starts `argv[0]` (an absolute path); aborts the test program when fork fails.
    Program(std::vector<std::string> argv, Options options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] int stdin_fd() const { return input_; }
    [[nodiscard]] int stdout_fd() const { return output_; }

    /// Sends one request frame on standard input and reads one reply frame from standard output.
    [[nodiscard]] std::optional<std::string> exchange(std::string_view payload,
                                                      double seconds = 10);
    void close_stdin();
    void kill(int signal);
    /// Waits up to `seconds` for the exit: the exit status, 128 + the signal for a signalled
    /// child, or nothing while it still runs.
    [[nodiscard]] std::optional<int> wait(double seconds);
    /// Everything written to standard error so far (reads what is there without waiting).
    [[nodiscard]] std::string stderr_text();
    /// Everything left on standard output until it closes or `seconds` pass.
    [[nodiscard]] std::string drain_stdout(double seconds);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::optional<int> status_;
    std::string stderr_;
};

/// Runs a program to its end with no input: status, standard output and standard error.
struct Completed {
    int status = -1;
    std::string out;
    std::string err;
};
[[nodiscard]] Completed run_to_end(std::vector<std::string> argv, std::vector<std::string> env,
                                   double seconds = 30);

/// "KEY=value" of this process's environment, when KEY is set.
[[nodiscard]] std::optional<std::string> inherited(const char* key);

/// The entries of /proc/<pid>/environ; empty when unreadable.
[[nodiscard]] std::vector<std::string> environment_of(pid_t pid);

/// Processes whose environment holds exactly `entry` ("KEY=value"), by pid.
[[nodiscard]] std::vector<pid_t> processes_with(const std::string& entry);
/// Kills (SIGKILL) every process whose environment holds exactly `entry`.
void kill_processes_with(const std::string& entry);

/// Bytes sent to descriptor `fd` of process `pid` that it has not read yet (a socket's or a
/// pipe's queue); nothing when the descriptor cannot be reached (another user's process without
/// root, a descriptor that is neither). Lets a test see a stopped program's pending request.
[[nodiscard]] std::optional<std::size_t> unread_bytes(pid_t pid, int fd);
/// The sum of `unread_bytes` over every socket of `pid`.
[[nodiscard]] std::size_t unread_socket_bytes(pid_t pid);

/// Polls `condition` every 10 ms for up to `seconds`; whether it became true.
template <typename F>
bool eventually(double seconds, F condition) {
    const double deadline = clock::uptime_seconds() + seconds;
    for (;;) {
        if (condition()) return true;
        if (clock::uptime_seconds() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ombrix::workspace::testing
