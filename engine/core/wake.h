// Wake pipes: a sleeper polls the read end; anyone may write one byte to ask it to look again.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace ombrix::session {

/// One non-blocking, close-on-exec pipe. Shared through `std::shared_ptr`; the last holder
/// closes the read end, then the write end. Any thread may `signal`; only the owner of the
/// reading role drains.
class Wake {
public:
    /// Error: "terminal wake pipe unavailable: " and the system's text.
    [[nodiscard]] static std::expected<std::shared_ptr<Wake>, std::string> create();

    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake();

    int read_fd() const noexcept { return read_fd_; }
    int write_fd() const noexcept { return write_fd_; }

    /// Writes one byte; a full pipe already holds a wake-up, so failures are ignored.
    void signal() const noexcept;

    /// Reads the pipe empty (64-byte reads until one comes back short, interrupted reads retried).
    static void drain(int read_fd) noexcept;
    void drain() const noexcept { drain(read_fd_); }

private:
    Wake(int read_fd, int write_fd) noexcept : read_fd_(read_fd), write_fd_(write_fd) {}
    int read_fd_;
    int write_fd_;
};

}  // namespace ombrix::session
