// The commands that agent CLIs and their plug-ins run, or that a user runs once to wire an
// agent CLI to the app: hook entry points, settings installers and the reporter commands.
// Each returns the exit status; the handlers and installers themselves are agent-ipc's.
#pragma once

#include <optional>
#include <string>

#include "companion/command_line.h"

namespace ombrix::companion {

/// Longest hook payload read: one byte over the handlers' limit, so that a longer payload is
/// refused by the handler rather than cut to a valid length.
inline constexpr std::size_t hook_input_limit = 0x100001;

/// "claude-hook", "codex-hook": one payload from standard input to the hook handler, its answer
/// and a line feed to standard output. Always 0.
int run_hook(const std::string& word, const std::optional<std::string>& socket_path);

/// "grok-hook", "muse-hook", "kimi-hook", "agy-hook": one payload to the session hook handler,
/// which only reports and never answers. Always 0.
int run_session_hook(const std::string& word, const std::optional<std::string>& socket_path);

/// "claude-hooks", "codex-hooks": install, uninstall or report the hooks in a settings file.
int run_hook_installer(const Command& command, const std::string& executable);

/// "tarnwick-mcp", "grok-mcp", "muse-mcp", "kimi-mcp", "agy-mcp": the MCP integrations.
int run_mcp_installer(const Command& command, const std::string& executable);

/// "tarnwick-reporter": begins a reporter and prints the app's reply. 0 only when the app
/// answered "ok" true.
int run_reporter(const Command& command, const std::string& socket_path);

/// "tarnwick-report": one activity report; prints the reply when there is one. Always 0.
int run_report(const Command& command, const std::optional<std::string>& socket_path);

/// The running companion's own path, absolute with every link resolved (from /proc/self/exe,
/// else from `program`): what the installers write into the agents' configurations.
std::string companion_executable(const std::string& program);

}  // namespace ombrix::companion
