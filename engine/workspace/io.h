// Deadline-bound I/O on non-blocking descriptors and the framing of the workspace protocol (a
// 4-byte big-endian length, then that many bytes), shared by the daemon and the relay.
//
// Threads: nothing here is shared; each call works on the descriptor it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"

namespace ombrix::workspace {

/// The clock every deadline here is taken on; tests replace it to move time.
using Now = std::function<clock::Uptime::time_point()>;
/// The real uptime clock.
[[nodiscard]] clock::Uptime::time_point uptime_now();

/// Largest request frame the daemon and the relay read (exactly this much is accepted).
inline constexpr std::uint32_t max_request_frame = 1'048'576;
/// Largest reply frame the relay reads: an image reply of 32 MiB and its marker byte.
inline constexpr std::uint32_t max_reply_frame = 33'554'433;
/// How long a peer has to send the first byte of a request.
inline constexpr std::chrono::seconds request_wait{60};
/// Seconds the rest of a frame, a reply's first byte or a whole write may take.
inline constexpr int transfer_seconds = 20;
/// `transfer_seconds` as a duration.
inline constexpr std::chrono::seconds transfer_wait{transfer_seconds};

inline constexpr std::string_view timed_out = "workspace relay timed out";
inline constexpr std::string_view invalid_frame_length = "invalid workspace frame length";

/// The processes that wrote the bytes of one frame, as the kernel stamped each read of a socket
/// that passes credentials (`process::pass_credentials`).
struct Senders {
    /// Each stamped writer once, in the order first read.
    std::vector<process::PeerCredentials> seen;
    /// Whether some read carried no stamp.
    bool unstamped = false;

    void record(const std::optional<process::PeerCredentials>& sender);
    /// The one process that wrote every byte; nothing when a read was unstamped or several
    /// processes wrote.
    [[nodiscard]] std::optional<process::PeerCredentials> only() const;
};

/// One non-blocking descriptor and the instant by which every call on it must be done.
class TimedFd {
public:
    /// With `senders`, reads take the writer's stamp too (the descriptor is then a socket) and
    /// record it there.
    TimedFd(int fd, clock::Uptime::time_point deadline, Now now = uptime_now,
            Senders* senders = nullptr)
        : fd_(fd), deadline_(deadline), now_(std::move(now)), senders_(senders) {}

    /// One read once the descriptor is readable: bytes read, 0 at end of stream.
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer);
    /// One write once the descriptor is writable: bytes written.
    [[nodiscard]] std::expected<std::size_t, std::string> write(std::string_view bytes);
    /// Fills the whole buffer; "failed to fill whole buffer" when the stream ends first.
    [[nodiscard]] std::expected<void, std::string> read_exact(std::span<char> buffer);
    /// Writes every byte; "failed to write whole buffer" when a write makes no progress.
    [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);

private:
    /// Waits until `events` or the deadline; a passed deadline is `timed_out`.
    [[nodiscard]] std::expected<bool, std::string> wait(short events);

    int fd_;
    clock::Uptime::time_point deadline_;
    Now now_;
    Senders* senders_;
    bool not_socket_ = false;
};

/// Reads one frame of at most `limit` bytes: the payload, or nothing when the peer closed before
/// the frame's first byte. The first byte must come within `first_byte_wait`, the rest within
/// `rest_wait` of it; a length of 0 or above `limit` is `invalid_frame_length` and nothing more
/// is read. With `senders` (emptied first), every read's writer is recorded there.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_frame(
    int fd, std::uint32_t limit, std::chrono::milliseconds first_byte_wait,
    const Now& now = uptime_now, Senders* senders = nullptr,
    std::chrono::milliseconds rest_wait = transfer_wait);

/// Writes one frame whose payload is `parts` one after the other, within `transfer_seconds`.
[[nodiscard]] std::expected<void, std::string> write_frame(int fd,
                                                           std::span<const std::string_view> parts,
                                                           const Now& now = uptime_now);
[[nodiscard]] inline std::expected<void, std::string> write_frame(int fd, std::string_view payload,
                                                                  const Now& now = uptime_now) {
    return write_frame(fd, std::span<const std::string_view>(&payload, 1), now);
}

/// Switches `fd` to non-blocking mode (FIONBIO); the system's error on failure.
[[nodiscard]] std::expected<void, std::string> set_nonblocking(int fd);

}  // namespace ombrix::workspace
