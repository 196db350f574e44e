// The Model Context Protocol's server side over one transport: JSON-RPC 2.0 framing, the
// initialisation exchange, method routing and error replies. What the tools do is the handlers'.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/mcp_error.h"

namespace ombrix::mcp {

class BoundedStdioTransport;

/// The protocol revisions this server speaks, newest first.
inline constexpr std::array<std::string_view, 4> protocol_versions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

/// The revision to answer an initialise request with: the client's when we speak it, else our
/// newest (the client then decides whether it can go on).
std::string negotiate_protocol_version(const nlohmann::json& requested);

/// What the server tells the client about itself in the initialisation reply.
struct ServerIdentity {
    std::string name;
    std::string version;
    std::string instructions;
};

/// The server's handlers. They throw `Error` for a JSON-RPC error reply; `call_tool` may also
/// throw `Cancelled`, which sends no reply.
struct Handlers {
    /// Runs once the initialise request has been answered.
    std::function<void()> initialized;
    /// "tools/list": takes the request's params (null when absent), returns the result object.
    std::function<nlohmann::json(const nlohmann::json& params)> list_tools;
    /// Runs for each "tools/call" in the order of arrival, before the call gets its thread, and
    /// throws `Error` to refuse it (so that a call sent before the handshake is refused even
    /// when the handshake follows at once).
    std::function<void(const nlohmann::json& params)> admit_call;
    /// "tools/call": takes the params and a token that is stopped when the client cancels the
    /// request or the server stops; returns the result object. Runs on a thread of its own.
    std::function<nlohmann::json(const nlohmann::json& params, std::stop_token)> call_tool;
};

/// One MCP session. `start` and `wait_until_completed` are called from one thread; tool calls
/// run concurrently on threads of their own (at most `max_call_threads` at once, after which
/// reading waits); `stop` cancels and joins them and disconnects the transport.
class Server {
public:
    static constexpr std::size_t max_call_threads = 64;

    Server(ServerIdentity identity, Handlers handlers);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Connects the transport. Throws the transport's error when it cannot.
    void start(BoundedStdioTransport& transport);

    /// Serves messages until the transport's stream ends (input closed, or a transport error).
    void wait_until_completed();

    /// Cancels every tool call, waits for them, then disconnects the transport. Idempotent.
    void stop();

    /// The transport failure that ended the session (an oversized message, a full queue, a read
    /// or write error), if any.
    std::optional<Error> failure() const;

private:
    struct Call {
        nlohmann::json id;
        std::stop_source stop;
        std::thread thread;
        bool done = false;
    };

    void handle(std::string_view line);
    void handle_request(const nlohmann::json& id, const std::string& method,
                        const nlohmann::json& params);
    void handle_notification(const std::string& method, const nlohmann::json& params);
    void start_call(const nlohmann::json& id, const nlohmann::json& params);
    void reap_calls(std::unique_lock<std::mutex>& lock);
    void send_result(const nlohmann::json& id, nlohmann::json result);
    void send_error(const nlohmann::json& id, int code, const std::string& message);
    void send(const nlohmann::json& message);
    void record_failure(const Error& error);

    const ServerIdentity identity_;
    const Handlers handlers_;
    BoundedStdioTransport* transport_ = nullptr;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable call_finished_;
    std::list<Call> calls_;
    bool stopping_ = false;
    std::optional<Error> failure_;
};

}  // namespace ombrix::mcp
