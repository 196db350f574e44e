// The four MCP tools of the companion: each call is checked strictly, becomes one request on the
// app's agent socket and comes back as a tool result. The app decides; this only carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrix::agent_ipc {
class LocalSocketRequest;
}

namespace ombrix::companion {

/// The parameters of one tool call.
struct CallParams {
    std::string name;
    /// A JSON object; null when the call had no arguments.
    nlohmann::json arguments;
};

/// One tool result: a single text item, the same value as structured content, and the flag.
struct ToolResult {
    std::string text;
    nlohmann::json structured;
    bool is_error = false;

    /// The MCP "tools/call" result object.
    nlohmann::json to_json() const;
};

/// Shared by all calls of one server. `call` and `stop` are safe from any thread.
class TerminalTools {
public:
    /// The most calls that may wait for the app at once, all tools together.
    static constexpr std::size_t concurrent_request_limit = 8;

    TerminalTools(std::string path, std::optional<std::string> trust_token);
    ~TerminalTools();

    TerminalTools(const TerminalTools&) = delete;
    TerminalTools& operator=(const TerminalTools&) = delete;

    /// Runs one call. Throws `mcp::Error` (invalid params) for bad arguments or an unknown tool
    /// and `mcp::Cancelled` when `cancel` is stopped or the tools are stopped; every other
    /// failure is an error result. Waits up to the socket client's reply time-out.
    ToolResult call(const CallParams& params, std::stop_token cancel = {});

    /// Marks the tools stopped and cancels every waiting socket request. Idempotent.
    void stop();

    /// Checks a call and returns the bytes of its socket request. Throws invalid params.
    static std::string payload(const CallParams& params,
                               const std::optional<std::string>& trust_token);

    /// 1 to 64 bytes of ASCII letters, digits, '.', '_', ':' or '-'.
    static bool is_request_id(std::string_view text);

    /// A nonempty single line of at most 4096 UTF-8 bytes without control or format characters.
    static bool is_valid_command(std::string_view command);

    /// The key of the one-request-per-pane rule: surrounding white space removed and every
    /// "\/" read as "/", so spellings of one pane count as one.
    static std::string pane_key(std::string_view pane);

    /// The tool definitions of "tools/list", in order: list_panes, request_command,
    /// request_status, new_pane.
    static const nlohmann::json& tools();

    /// The instructions of the initialisation reply.
    static const std::string& instructions();

private:
    struct Pending {
        std::shared_ptr<agent_ipc::LocalSocketRequest> request;
        std::optional<std::string> pane;
    };

    /// Admits a call into `pending_` and returns its key. Throws `mcp::Cancelled` once
    /// stopped, `AgentIPCError` when the pane or the limit is busy.
    std::uint64_t register_call(std::shared_ptr<agent_ipc::LocalSocketRequest> request,
                                std::optional<std::string> pane);
    void unregister_call(std::uint64_t id);
    ToolResult exchange(const CallParams& params, const std::string& bytes,
                        agent_ipc::LocalSocketRequest& request, const std::stop_token& cancel);

    const std::string path_;
    std::mutex lock_;  // guards pending_, stopped_ and next_id_
    std::map<std::uint64_t, Pending> pending_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 0;
    const std::optional<std::string> trust_token_;
};

/// Compact JSON as the app's peers write it: every "/" escaped as "\/".
std::string encode_compact(const nlohmann::json& value);

}  // namespace ombrix::companion
