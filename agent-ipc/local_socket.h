// The agent socket's wire: its default path and address, the per-descriptor settings, frames of
// a 4-byte big-endian length and 1..16384 bytes of payload with deadline-bounded I/O, and the
// one-shot request client. What the payloads mean belongs to the request hub and the hooks.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ombrix::agent_ipc {

class LocalSocketRequest;

/// An owned file descriptor, closed when the handle is destroyed. Move-only.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int descriptor) : descriptor_(descriptor) {}
    FileHandle(FileHandle&& other) noexcept : descriptor_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    /// The descriptor, or -1 when the handle owns none. Valid while the handle lives.
    int descriptor() const { return descriptor_; }
    /// Gives up ownership without closing; returns the descriptor.
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_ = -1;
};

/// Constants and functions of the agent socket. Descriptors are plain file descriptors owned by
/// the caller. Every I/O function blocks the calling thread (never call it on a UI thread) and
/// reports failure as `AgentIPCError` with the transport's fixed sentences. All deadlines run on
/// the monotonic clock. Thread-safe: nothing here keeps state.
struct LocalSocket {
    /// Largest frame payload in bytes.
    static constexpr std::size_t frameLimit = 16384;
    /// Longest socket path in UTF-8 bytes (without the terminating NUL).
    static constexpr std::size_t pathLimit = 103;
    /// Longest frame time-out in seconds.
    static constexpr double timeoutLimit = 135;
    /// How long a request may take to connect, in seconds.
    static constexpr double setupTimeout = 3;
    /// Environment variable that carries a trusted client's token; this module never reads it.
    static constexpr const char* trustTokenEnvironmentKey = "OMBRIX_AGENT_TOKEN";

    /// $XDG_DATA_HOME/Ombrix/agent/requests.sock (default ~/.local/share/...), computed per call.
    static std::string defaultPath();

    /// The Unix-domain address of `path`. Throws "Local socket path is too long or invalid." for
    /// a path with a NUL byte or more than 103 bytes.
    static sockaddr_un address(const std::string& path);

    /// Marks `descriptor` close-on-exec and bounds its kernel send and receive waits to
    /// `timeoutSeconds`. Writes use MSG_NOSIGNAL, so no signal setting is needed on Linux.
    static void configure(int descriptor, int timeoutSeconds);

    /// Writes one frame holding `payload` (1..16384 bytes) within `timeout` seconds, in (0, 135].
    /// The descriptor's status flags are restored on every path.
    static void writeFrame(std::string_view payload, int descriptor, double timeout);

    /// Reads one whole frame within `timeout` seconds, in (0, 135], and returns its payload. An
    /// announced length of 0 or over 16384 fails before any payload byte is read.
    static std::string readFrame(int descriptor, double timeout);

    /// One exchange with the server at `path`: connect (3 s), check that the server runs under
    /// the caller's real user id, write `payload` within min(timeout, 3 s), read the reply within
    /// `timeout` and return it unparsed. `timeout` must lie in (0, 135]; it is checked before
    /// connecting. An error reply of the server is a returned payload, not a failure.
    static std::string request(std::string_view payload, const std::string& path, double timeout);

    /// The same exchange, abandoned through `cancellation` (may be null) from another thread;
    /// `setup` replaces the 3 s allowed to connect.
    static std::string request(std::string_view payload, const std::string& path,
                               LocalSocketRequest* cancellation, double timeout,
                               double setup = setupTimeout);

    /// A connected, non-blocking descriptor to another socket of the same (effective) user, with
    /// 3 s kernel time-outs; for the workspace client.
    static FileHandle workspaceChannel(const std::string& path);

    /// Runs a blocking `body` on its own worker thread; the future yields its value or rethrows.
    template <class Body>
    static std::future<std::invoke_result_t<Body>> blocking(Body body) {
        return std::async(std::launch::async, std::move(body));
    }
};

/// One cancellable exchange, shared between the thread that sends and any thread that cancels.
/// Send at most once; create a new object for any later attempt.
class LocalSocketRequest {
public:
    LocalSocketRequest() = default;
    LocalSocketRequest(const LocalSocketRequest&) = delete;
    LocalSocketRequest& operator=(const LocalSocketRequest&) = delete;

    /// Runs the exchange with a 135 s time-out on the calling thread and returns the reply.
    /// Throws `CancellationError` when cancelled before or while connecting, "A local request
    /// cannot be reused or retried." on a second call, or any error of `LocalSocket::request`.
    std::string send(std::string_view payload, const std::string& path);

    /// Abandons the exchange: from any thread, any number of times, before, during or after
    /// `send`. Shuts the exchange's socket down (never closes it) so a blocked read ends at once.
    void cancel();

    /// Whether `cancel()` was called.
    bool isCancelled() const;

private:
    friend struct LocalSocket;
    friend struct LocalSocketAccess;

    mutable std::mutex lock_;
    int descriptor_ = -1;
    bool cancelled_ = false;
    bool started_ = false;
};

}  // namespace ombrix::agent_ipc
