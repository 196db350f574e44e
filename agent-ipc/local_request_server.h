// The app's end of the agent socket: claims the path under an ownership lock, replaces only a
// stale socket, accepts on a background thread, answers with a fixed busy reply at its cap,
// checks each caller's credentials and hands one request frame to the handler. The operations
// inside the frames belong to the request hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace ombrix::agent_ipc {

/// A caller's process start time (seconds and microseconds after boot).
using ProcessStart = process::StartTime;

/// One connected caller, made by the server for each admitted connection. Copyable; safe to use
/// from any thread while the handler runs (the descriptor is the server's: never close it).
struct LocalPeer {
    /// The caller's effective user id (always the server's real user id).
    std::uint32_t uid = 0;
    /// The caller's process id (always > 0).
    std::int32_t pid = 0;
    /// The connection's descriptor, owned by the server.
    int descriptor = -1;
    /// True while the server that accepted the connection runs under the same generation.
    std::function<bool()> enabled;
    /// The caller's start time; absent when unreadable or the process id no longer matched.
    std::optional<ProcessStart> started;

    /// Whether the caller is still there and has sent nothing more. Never blocks.
    bool connected() const;

    /// The terminal device (tty_nr) of the caller or of its nearest ancestor that has one,
    /// examining at most 16 processes; absent when unknown or when the caller is gone.
    std::optional<std::uint64_t> controllingTerminal() const;
};

/// Answers one request payload for `peer` with a reply payload of 1..16384 bytes. Runs on the
/// connection's own thread, may block as long as an approval takes, may run for several
/// connections at once, and must not throw.
using LocalRequestHandler =
    std::function<std::string(const std::string& payload, const LocalPeer& peer)>;

/// The agent socket server. Thread-safe: `start`, `stop` and the getters may be called from any
/// thread; no lock is held across I/O or while the handler runs. Destroying the server stops it.
class LocalRequestServer {
public:
    /// Refused connections waited for at once; one beyond them is closed without a reply.
    static constexpr int maxRefusals = 128;

    /// The fixed reply to a connection refused at the cap or while stopping.
    static constexpr const char* busyReply =
        R"({"version":1,"ok":false,"error":"Local server busy; request not dispatched. Retry later."})";

    /// Stores `path` (the lock file is `path` + ".lock") and max(1, maxConcurrentRequests).
    LocalRequestServer(std::string path, int maxConcurrentRequests);
    ~LocalRequestServer();
    LocalRequestServer(const LocalRequestServer&) = delete;
    LocalRequestServer& operator=(const LocalRequestServer&) = delete;

    /// Claims the path and listens. Throws `AgentIPCError` (or std::filesystem::filesystem_error
    /// when the directory cannot be created); a failed start leaves the server idle.
    void start(LocalRequestHandler handler);

    /// Ends listening and every connection; idempotent; never throws.
    void stop() noexcept;

    /// Connections admitted and not yet finished.
    std::size_t activeRequestCount() const;
    /// The cap on admitted connections.
    int maxConcurrentRequests() const { return maxConcurrentRequests_; }
    /// Incremented by every successful start; 0 before the first.
    std::uint64_t generation() const;
    /// Whether the server listens.
    bool isRunning() const;
    /// The socket path.
    const std::string& path() const { return path_; }

    struct Core;

private:
    std::string path_;
    int maxConcurrentRequests_;
    std::shared_ptr<Core> core_;
};

}  // namespace ombrix::agent_ipc
