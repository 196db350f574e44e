// Pseudo-terminals: opening a master/slave pair and starting a child program on the slave
// side as the session leader with the slave as its controlling terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::pty {

/// A window size in cells and pixels, as TIOCSWINSZ takes it.
struct Size {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;
};

/// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    /// Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

/// A spawned child process. Movable; waits for nothing on destruction (the owner decides).
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) noexcept : pid_(pid) {}

    /// The process id, when known.
    std::optional<std::uint32_t> pid() const noexcept;

    /// One non-blocking wait. An exit gives its code (the exit status, or 128 + the signal
    /// number for a child ended by a signal) and is reported once; a child still running gives
    /// an empty optional; a failed wait gives the system's error text (ECHILD included).
    [[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> try_wait();

    /// The errno of the last failed `try_wait`, for callers that treat ECHILD apart.
    int last_wait_errno() const noexcept { return last_errno_; }

    /// A descriptor that polls readable once the child has exited (a pidfd; the child is still
    /// reaped by `try_wait`), so that a waiter needs no time-out to notice the exit; invalid
    /// when the system offers none or the child was already reaped.
    [[nodiscard]] UniqueFd exit_watch() const noexcept;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::optional<std::uint32_t> status_;
    int last_errno_ = 0;
};

/// What to start on the slave side. `env` is the whole environment ("KEY=value" entries).
struct Command {
    std::string program;
    std::vector<std::string> args;  ///< argv[1..]; argv[0] is `program`
    std::vector<std::string> env;
    std::string cwd;
};

/// An open pseudo-terminal pair.
struct Pair {
    UniqueFd master;
    UniqueFd slave;
    std::string slave_path;  ///< e.g. /dev/pts/3; empty when unknown
};

/// Opens a pair of the given size. Both descriptors are close-on-exec.
[[nodiscard]] std::expected<Pair, std::string> open(Size size);

/// Starts `command` with the slave as its standard input, output, error and controlling
/// terminal, in a new session. Signal dispositions and the signal mask are reset in the child.
/// A program that cannot be executed is reported here, not as an exit of the child.
[[nodiscard]] std::expected<Child, std::string> spawn(const Pair& pair, const Command& command);

/// Sets the window size of the terminal behind `master`.
[[nodiscard]] std::expected<void, std::string> resize(int master, Size size);

/// The device number of the terminal device at `path` (st_rdev), when it can be read.
std::optional<std::uint64_t> device_number(const std::string& path);

/// The environment of this process as "KEY=value" entries.
std::vector<std::string> current_environment();

/// Sets or replaces KEY in an environment list.
void set_env(std::vector<std::string>& env, std::string_view key, std::string_view value);

/// Removes every KEY entry from an environment list.
void unset_env(std::vector<std::string>& env, std::string_view key);

}  // namespace ombrix::pty
