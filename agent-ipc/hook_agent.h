// The agent CLIs whose hooks run the companion: two that also relay permission prompts, four
// that report only sessions and turns. The installers add what concerns their files.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ombrix::agent_ipc {

/// Agent CLIs whose hooks report activity and relay Bash permission prompts.
enum class HookAgent { ClaudeCode, Codex };

/// Agent CLIs that reach the app through MCP and report only sessions and turns through hooks.
enum class SessionHookAgent { Grok, Muse, Kimi, Agy };

/// Every case, in the order the settings show them.
inline constexpr std::array<HookAgent, 2> allHookAgents{HookAgent::ClaudeCode, HookAgent::Codex};
inline constexpr std::array<SessionHookAgent, 4> allSessionHookAgents{
    SessionHookAgent::Grok, SessionHookAgent::Muse, SessionHookAgent::Kimi, SessionHookAgent::Agy};

/// "claude-code", "codex": the agent name in requests.
std::string_view rawValue(HookAgent agent);
/// "Claude Code", "Codex".
std::string_view displayName(HookAgent agent);
/// The companion subcommand the installed hooks run: "claude-hook", "codex-hook".
std::string_view subcommand(HookAgent agent);
/// The companion command that installs the hooks: "claude-hooks", "codex-hooks".
std::string_view settingsCommand(HookAgent agent);
/// The case with exactly this raw value, or nothing.
std::optional<HookAgent> hookAgentFromRawValue(std::string_view raw);

/// "grok", "muse", "kimi", "agy".
std::string_view rawValue(SessionHookAgent agent);
/// "Grok", "Muse Code", "Kimi Code", "AGY".
std::string_view displayName(SessionHookAgent agent);
/// rawValue followed by "-hook".
std::string_view subcommand(SessionHookAgent agent);
/// The case with exactly this raw value, or nothing.
std::optional<SessionHookAgent> sessionHookAgentFromRawValue(std::string_view raw);

}  // namespace ombrix::agent_ipc
