// A real agent socket server on a private temporary path, answering frames with a callback:
// for tests of anything that talks to the app over the agent socket (hooks, the companion).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent-ipc/local_request_server.h"

namespace ombrix::agent_ipc {

/// Creates a fresh 0700 directory under $TMPDIR (default /tmp), serves
/// `<dir>/agent/requests.sock` with `answer`, records every request payload, and on destruction
/// stops, waits for handlers still running and removes the directory. Thread-safe getters.
class TestRequestServer {
public:
    /// Called with each request payload; returns the reply payload.
    using Answer = std::function<std::string(const std::string& request, const LocalPeer& peer)>;

    /// Starts at once; throws `AgentIPCError` when the server cannot start.
    explicit TestRequestServer(Answer answer, int maxConcurrentRequests = 72);
    ~TestRequestServer();
    TestRequestServer(const TestRequestServer&) = delete;
    TestRequestServer& operator=(const TestRequestServer&) = delete;

    /// The socket path to pass to clients (`--socket`).
    const std::string& path() const { return server_->path(); }
    /// The private directory holding the socket folder.
    const std::string& directory() const { return directory_; }
    /// The server itself, for tests that stop or restart it.
    LocalRequestServer& server() { return *server_; }

    /// Every request payload received so far, in arrival order.
    std::vector<std::string> requests() const;
    /// Waits up to `seconds` until at least `count` requests arrived; returns whether they did.
    bool waitForRequests(std::size_t count, double seconds) const;

private:
    struct Shared;
    std::string directory_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<LocalRequestServer> server_;
};

}  // namespace ombrix::agent_ipc
