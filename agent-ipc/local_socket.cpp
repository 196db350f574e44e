/*
 * Exchanges length-prefixed frames with a server over a Unix-domain socket. A request opens a
 * descriptor, publishes it to the optional cancellation object, connects, checks the peer's user
 * id, writes one frame and reads one back, in that order. Frame I/O polls against a deadline fixed
 * at the start, so interrupted or partial transfers cannot stretch it. The sending and cancelling
 * threads meet in LocalSocketRequest, whose mutex guards its flags and the descriptor number.
 * Failures leave as exceptions, and scope guards restore flags and close descriptors on the way
 * out.
 */
#include "agent-ipc/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "agent-ipc/error.h"
#include "agent-ipc/paths.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace ombrix::agent_ipc {

namespace {

constexpr const char* kConnectFailed =
    "Cannot connect. Enable Local Agent Requests in the running Ombrix app.";
constexpr const char* kConnectTimedOut =
    "Local connection setup timed out. No command was sent; do not automatically retry.";
// Once writing has begun, a failure cannot show whether the server acted on the frame, so these
// sentences leave the outcome open. The two above are raised while connecting, before any byte is
// sent.
constexpr const char* kWriteDeadline =
    "Local write deadline expired. Dispatch outcome may be unknown; do not retry automatically.";
constexpr const char* kWriteFailed =
    "Local response failed. Dispatch outcome may be unknown; do not retry automatically.";
constexpr const char* kReadDeadline =
    "Local frame deadline expired. Dispatch outcome may be unknown; do not retry automatically.";
constexpr const char* kReadClosed =
    "Local connection closed or timed out. Dispatch outcome may be unknown; do not retry "
    "automatically.";

constexpr int kConnectSliceMs = 50;
constexpr double kWriteCapSeconds = 3;

[[noreturn]] void fail(const char* sentence) {
    throw AgentIPCError(sentence);
}

double now() {
    return clock::uptime_seconds();
}

/// The poll time-out for a deadline: never zero, so a wait near the deadline still polls once.
int pollMilliseconds(double remaining) {
    // Rounding up avoids waking just before the deadline: 1.2345 s becomes 1235 ms. The cap below
    // keeps the conversion to int from overflowing.
    double ms = std::ceil(remaining * 1000);
    if (ms > 1e9) return 1'000'000'000;
    return ms < 1 ? 1 : static_cast<int>(ms);
}

bool isValidTimeout(double timeout) {
    return std::isfinite(timeout) && timeout > 0 && timeout <= LocalSocket::timeoutLimit;
}

/// Puts a descriptor's status flags back when the scope ends, on every path.
class StatusFlagsGuard {
public:
    StatusFlagsGuard(int descriptor, int flags) : descriptor_(descriptor), flags_(flags) {}
    // Writes back the flags saved before O_NONBLOCK was added, so the descriptor must still be
    // open when the guard is destroyed.
    ~StatusFlagsGuard() { ::fcntl(descriptor_, F_SETFL, flags_); }
    StatusFlagsGuard(const StatusFlagsGuard&) = delete;
    StatusFlagsGuard& operator=(const StatusFlagsGuard&) = delete;

private:
    int descriptor_;
    int flags_;
};

void throwIfCancelled(LocalSocketRequest* cancellation);

/// Fills exactly `count` bytes before the deadline.
std::string readExact(std::size_t count, int descriptor, double deadline) {
    std::string buffer(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        // The remaining time is worked out afresh on each pass, so a peer that trickles single
        // bytes, or repeated signals, cannot extend the deadline.
        double remaining = deadline - now();
        if (remaining <= 0) fail(kReadDeadline);
        pollfd p{descriptor, POLLIN, 0};
        int ready = ::poll(&p, 1, pollMilliseconds(remaining));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) fail(kReadDeadline);
        // Asking for no more than the missing bytes leaves whatever follows in the socket for the
        // next read.
        ssize_t got = ::recv(descriptor, buffer.data() + have, count - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means the stream has ended, which is also how a shutdown by cancel() shows
        // up here.
        fail(kReadClosed);
    }
    return buffer;
}

}  // namespace

/// Gives the client's free functions access to the cancellation object's guarded members.
struct LocalSocketAccess {
    static void throwIfCancelled(LocalSocketRequest* request) {
        if (request == nullptr) return;
        std::lock_guard guard(request->lock_);
        if (request->cancelled_) throw CancellationError();
    }
    /// Publishes `descriptor` unless cancelled; on cancellation throws without publishing.
    static void publish(LocalSocketRequest* request, int descriptor) {
        if (request == nullptr) return;
        // The check and the store share one lock. A cancel() that comes first makes this throw,
        // and one that comes later finds the descriptor to shut down, so none slips between the
        // two.
        std::lock_guard guard(request->lock_);
        if (request->cancelled_) throw CancellationError();
        request->descriptor_ = descriptor;
    }
    static void unpublish(LocalSocketRequest* request) {
        if (request == nullptr) return;
        std::lock_guard guard(request->lock_);
        request->descriptor_ = -1;
    }
};

namespace {

void throwIfCancelled(LocalSocketRequest* cancellation) {
    LocalSocketAccess::throwIfCancelled(cancellation);
}

/// Connects within `seconds`. Linux answers a non-blocking connect to a full listen queue with
/// EAGAIN (never EINPROGRESS), so that case is retried in 50 ms slices until the deadline.
void connectSocket(int descriptor, const std::string& path, LocalSocketRequest* cancellation,
                   double seconds) {
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail("Cannot bound local connection setup.");
    }
    // Created only after the flags were changed, so a failure above has nothing to restore.
    StatusFlagsGuard restore(descriptor, flags);
    throwIfCancelled(cancellation);
    sockaddr_un address = LocalSocket::address(path);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (::connect(descriptor, raw, sizeof address) == 0) return;
    if (errno != EINPROGRESS && errno != EAGAIN) fail(kConnectFailed);
    // Remembers which wait applies: a full queue needs connect called again, while a connection in
    // progress needs a poll for writability.
    bool queueFull = errno == EAGAIN;
    double deadline = now() + seconds;
    for (;;) {
        if (now() >= deadline) fail(kConnectTimedOut);
        // Checked once per slice, so a cancellation during setup is noticed within about 50 ms
        // instead of at the deadline.
        throwIfCancelled(cancellation);
        if (queueFull) {
            ::poll(nullptr, 0, kConnectSliceMs);
            if (::connect(descriptor, raw, sizeof address) == 0) return;
            if (errno == EAGAIN || errno == EINTR) continue;
            fail(kConnectFailed);
        }
        pollfd p{descriptor, POLLOUT, 0};
        int ready = ::poll(&p, 1, kConnectSliceMs);
        if (ready < 0 && errno != EINTR) fail(kConnectFailed);
        if (ready <= 0) continue;
        // Writability only says that the attempt has finished. SO_ERROR holds its result, and 0
        // means connected.
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0) {
            return;
        }
        fail(kConnectFailed);
    }
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its dead number.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string LocalSocket::defaultPath() {
    return paths::socketPath();
}

sockaddr_un LocalSocket::address(const std::string& path) {
    // An embedded NUL would end the path early and name a different socket. The length limit
    // leaves room in sun_path for the terminating NUL, which the zero-initialised structure
    // supplies.
    if (path.size() > pathLimit || path.find('\0') != std::string::npos) {
        fail("Local socket path is too long or invalid.");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

void LocalSocket::configure(int descriptor, int timeoutSeconds) {
    int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
        fail("Cannot protect local socket descriptor.");
    }
    // Linux has no per-socket SIGPIPE switch; every send passes MSG_NOSIGNAL instead.
    timeval bound{timeoutSeconds, 0};
    // These bounds matter to calls on a blocking descriptor. Where O_NONBLOCK is set, the poll
    // deadlines do the work instead.
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
        fail("Cannot bound local socket I/O.");
    }
}

void LocalSocket::writeFrame(std::string_view payload, int descriptor, double timeout) {
    if (!isValidTimeout(timeout)) fail("Invalid local frame timeout.");
    double deadline = now() + timeout;
    if (payload.empty() || payload.size() > frameLimit) fail("Local frame exceeds 16 KiB.");
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail("Cannot bound local frame writes.");
    }
    StatusFlagsGuard restore(descriptor, flags);
    auto size = static_cast<std::uint32_t>(payload.size());
    // Header and payload share one buffer, so a single offset tracks partial sends across both.
    std::string frame;
    frame.reserve(4 + payload.size());
    // Most significant byte first: a payload of 300 bytes is announced as 0, 0, 1, 44.
    frame.push_back(static_cast<char>(size >> 24));
    frame.push_back(static_cast<char>(size >> 16));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size));
    frame.append(payload);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        double remaining = deadline - now();
        if (remaining <= 0) fail(kWriteDeadline);
        pollfd p{descriptor, POLLOUT, 0};
        int ready = ::poll(&p, 1, pollMilliseconds(remaining));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) fail(kWriteDeadline);
        ssize_t wrote = ::send(descriptor, frame.data() + sent, frame.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        // The socket can still refuse bytes after poll reported it writable. Looping back waits
        // again under the same deadline.
        if (wrote < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        fail(kWriteFailed);
    }
}

std::string LocalSocket::readFrame(int descriptor, double timeout) {
    if (!isValidTimeout(timeout)) fail("Invalid local frame timeout.");
    // One deadline covers header and payload together, so a slow header leaves less time for the
    // rest.
    double deadline = now() + timeout;
    std::string header = readExact(4, descriptor, deadline);
    std::uint32_t size = 0;
    // The cast stops bytes of 128 and above from being sign-extended into the higher bits. The
    // header 0, 0, 1, 44 gives 1 * 256 + 44 = 300.
    for (char byte : header) size = (size << 8) | static_cast<unsigned char>(byte);
    if (size == 0 || size > frameLimit) fail("Invalid local request size.");
    return readExact(size, descriptor, deadline);
}

std::string LocalSocket::request(std::string_view payload, const std::string& path,
                                 double timeout) {
    return request(payload, path, nullptr, timeout);
}

std::string LocalSocket::request(std::string_view payload, const std::string& path,
                                 LocalSocketRequest* cancellation, double timeout, double setup) {
    // The reply wait is checked before anything is sent: a time-out that only the read would
    // refuse would otherwise let the request reach the app and still report a failure.
    if (!isValidTimeout(timeout)) fail("Invalid local frame timeout.");
    FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.descriptor() < 0) fail("Cannot create local socket.");
    int fd = socket.descriptor();
    configure(fd, 3);
    // Published before connecting, so that cancel() can reach the socket from the setup stage on.
    LocalSocketAccess::publish(cancellation, fd);
    // The descriptor is withdrawn from the cancellation object before it is closed, so a late
    // cancel() never touches a reused descriptor number.
    struct Unpublish {
        LocalSocketRequest* request;
        // Locals are destroyed in reverse order, so this runs before the FileHandle declared above
        // closes the descriptor. Keep the two declarations in this order.
        ~Unpublish() { LocalSocketAccess::unpublish(request); }
    } unpublish{cancellation};
    connectSocket(fd, path, cancellation, setup);
    // The last look at the flag. A later cancel() shuts the socket down and surfaces as a failed
    // write or read, not as CancellationError.
    throwIfCancelled(cancellation);
    // The peer is checked before writing, so the payload never goes to a process of another
    // account.
    auto server = process::peer_credentials(fd);
    if (!server || server->uid != ::getuid()) fail("Local server is not owned by your OS account.");
    configure(fd, static_cast<int>(timeoutLimit));
    writeFrame(payload, fd, std::min(timeout, kWriteCapSeconds));
    // The reply gets the full time-out again, whatever connecting and writing used. With the
    // defaults of send() the call can last about 3 + 3 + 135 = 141 seconds.
    return readFrame(fd, timeout);
}

FileHandle LocalSocket::workspaceChannel(const std::string& path) {
    FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.descriptor() < 0) fail("Cannot create local socket.");
    int fd = socket.descriptor();
    configure(fd, 3);
    connectSocket(fd, path, nullptr, setupTimeout);
    // connectSocket has put the original flags back by now, so O_NONBLOCK is added again here and
    // this time stays on for the caller.
    int flags = ::fcntl(fd, F_GETFL);
    auto peer = process::peer_credentials(fd);
    if (flags < 0 || !peer || peer->uid != ::geteuid() ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail("Cannot verify or configure the local workspace socket.");
    }
    return socket;
}

std::string LocalSocketRequest::send(std::string_view payload, const std::string& path) {
    {
        // The lock is dropped before the exchange starts, because publishing the descriptor takes
        // the same non-recursive mutex and would deadlock.
        std::lock_guard guard(lock_);
        if (cancelled_) throw CancellationError();
        if (started_) throw AgentIPCError("A local request cannot be reused or retried.");
        // Set before the outcome is known, so a failed exchange uses up the object as well.
        started_ = true;
    }
    return LocalSocket::request(payload, path, this, LocalSocket::timeoutLimit);
}

void LocalSocketRequest::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    // Holding the lock here makes the sender wait in unpublish, so the descriptor cannot be closed
    // and its number reused during the shutdown. Outside an exchange it is -1 and only the flag
    // changes.
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

bool LocalSocketRequest::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

}  // namespace ombrix::agent_ipc
