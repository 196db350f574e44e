// The `ombrix-agent` command line: which command a run's arguments name, the request-client
// commands, and the one `run` that `main` calls. Hooks, installers and reporters are in
// integration.h; the MCP server in ombrix_mcp_server.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::companion {

/// The general usage text: two lines joined by one line feed, none after the second.
std::string_view usage_text();

/// What one run does.
struct Command {
    enum class Kind {
        Mcp,            ///< "mcp"
        Hook,           ///< "claude-hook", "codex-hook"
        SessionHook,    ///< "grok-hook", "muse-hook", "kimi-hook", "agy-hook"
        HookInstaller,  ///< "claude-hooks", "codex-hooks" and their arguments
        Reporter,       ///< "tarnwick-reporter" and a reporter id
        Report,         ///< "tarnwick-report" and its 2 or 5 arguments
        McpInstaller,   ///< "tarnwick-mcp", "grok-mcp", ... and their arguments
        Request,        ///< list, new-pane, status, request: one request on the agent socket
        Usage,          ///< anything else
    };

    Kind kind = Kind::Usage;
    /// The command word ("claude-hook", "list", ...); empty for `Usage`.
    std::string word;
    /// The arguments after the command word.
    std::vector<std::string> arguments;
    /// For `Request`: the request object (without the trust token, which is added at sending).
    nlohmann::json request;
};

/// One run's arguments, understood.
struct Invocation {
    /// The path after a leading "--socket"; nothing means the default socket.
    std::optional<std::string> socket_path;
    Command command;
};

/// Understands the arguments (without the program path). Never fails: what matches no command
/// is `Usage`.
Invocation parse(const std::vector<std::string>& arguments);

/// Reads OMBRIX_AGENT_TOKEN once and removes it from the environment; an empty value counts.
std::optional<std::string> take_trust_token();

/// Runs the program: `program` is argv[0], `arguments` the rest. Returns the exit status.
int run(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace ombrix::companion
