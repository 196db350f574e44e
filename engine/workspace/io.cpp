/*
 * Moves length-prefixed frames over descriptors that must already be non-blocking, since a
 * blocking read or write could outlast its deadline. `TimedFd` polls, makes one transfer, and
 * polls again after an interruption or a false wake-up; the loops that fill a buffer or write all
 * bytes keep to that one deadline, so a peer that trickles bytes gains no time. `read_frame` uses
 * two such objects, one for the first byte and one for the rest, and `write_frame` one for the
 * whole frame. Descriptors stay the caller's to close.
 */
#include "engine/workspace/io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace ombrix::workspace {

namespace {

using namespace std::chrono_literals;

// Readiness may be gone again by the time of the call, or a signal may cut it short; both send the
// caller back to `wait`, where the deadline is checked anew.
bool retryable(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

void Senders::record(const std::optional<process::PeerCredentials>& sender) {
    if (!sender) {
        unstamped = true;
        return;
    }
    if (std::ranges::find(seen, *sender) == seen.end()) seen.push_back(*sender);
}

std::optional<process::PeerCredentials> Senders::only() const {
    if (unstamped || seen.size() != 1) return std::nullopt;
    return seen.front();
}

clock::Uptime::time_point uptime_now() {
    return clock::Uptime::now();
}

// False means neither ready nor timed out: the caller is to ask again.
std::expected<bool, std::string> TimedFd::wait(short events) {
    const auto remaining = deadline_ - now_();
    if (remaining <= 0ns) return std::unexpected(std::string(timed_out));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    pollfd p{fd_, events, 0};
    // With 0.4 ms left the cast gives 0, raised to 1 so that the loop does not spin without
    // sleeping. The upper bound keeps the value inside an int; a longer wait just takes several
    // rounds.
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 1, 1 << 30)));
    if (n < 0) {
        if (retryable(errno)) return false;
        return std::unexpected(os::error_text(errno));
    }
    // A hang-up or error is reported by the read or write that follows.
    return n > 0;
}

std::expected<std::size_t, std::string> TimedFd::read(std::span<char> buffer) {
    for (;;) {
        auto ready = wait(POLLIN);
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (!*ready) continue;
        if (senders_ != nullptr) {
            auto received = process::receive(fd_, buffer);
            if (received) {
                // End of stream has no writer, and recording it could wrongly mark the frame as
                // unstamped.
                if (received->size > 0) senders_->record(received->sender);
                return received->size;
            }
            if (!retryable(received.error()))
                return std::unexpected(os::error_text(received.error()));
            continue;
        }
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (!retryable(errno)) return std::unexpected(os::error_text(errno));
    }
}

std::expected<std::size_t, std::string> TimedFd::write(std::string_view bytes) {
    for (;;) {
        auto ready = wait(POLLOUT);
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (!*ready) continue;
        // A socket is written with MSG_NOSIGNAL, so a peer that went away is an error here and
        // never a signal; a pipe (the relay's standard output) relies on SIGPIPE being ignored.
        ssize_t n = -1;
        if (!not_socket_) {
            n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // A pipe fails its first `send` this way; the flag then turns this write and the later
            // ones to `::write`.
            if (n < 0 && errno == ENOTSOCK) not_socket_ = true;
        }
        if (not_socket_) n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (!retryable(errno)) return std::unexpected(os::error_text(errno));
    }
}

std::expected<void, std::string> TimedFd::read_exact(std::span<char> buffer) {
    while (!buffer.empty()) {
        auto n = read(buffer);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        buffer = buffer.subspan(*n);
    }
    return {};
}

std::expected<void, std::string> TimedFd::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(*n);
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> read_frame(
    int fd, std::uint32_t limit, std::chrono::milliseconds first_byte_wait, const Now& now,
    Senders* senders, std::chrono::milliseconds rest_wait) {
    if (senders != nullptr) *senders = {};
    char length[4];
    // The first byte is read alone because waiting for an idle peer and receiving a started frame
    // have different limits. A close here is a normal end; a close later is an error.
    TimedFd first(fd, now() + first_byte_wait, now, senders);
    auto n = first.read(std::span<char>(length, 1));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::optional<std::string>();

    TimedFd rest(fd, now() + rest_wait, now, senders);
    if (auto read = rest.read_exact(std::span<char>(length + 1, 3)); !read)
        return std::unexpected(std::move(read.error()));
    std::uint32_t size = 0;
    // Bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300. The cast keeps bytes from 128 up from being
    // sign-extended.
    for (char c : length) size = (size << 8) | static_cast<unsigned char>(c);
    // Checked before the buffer is allocated, so a peer cannot ask for more memory than `limit`.
    if (size == 0 || size > limit) return std::unexpected(std::string(invalid_frame_length));

    std::string payload(size, '\0');
    if (auto read = rest.read_exact(payload); !read)
        return std::unexpected(std::move(read.error()));
    return std::optional<std::string>(std::move(payload));
}

std::expected<void, std::string> write_frame(int fd, std::span<const std::string_view> parts,
                                             const Now& now) {
    std::uint64_t size = 0;
    for (std::string_view part : parts) size += part.size();
    // The total must fit in 32 bits; 300 becomes 0, 0, 1, 44.
    const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    TimedFd out(fd, now() + std::chrono::seconds(transfer_seconds), now);
    if (auto written = out.write_all(std::string_view(length, 4)); !written) return written;
    for (std::string_view part : parts) {
        // A failure may leave part of the frame sent, after which the stream has lost its framing.
        if (auto written = out.write_all(part); !written) return written;
    }
    return {};
}

std::expected<void, std::string> set_nonblocking(int fd) {
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) < 0) return std::unexpected(os::error_text(errno));
    return {};
}

}  // namespace ombrix::workspace
