/*
 * Maps the two agent enums to their fixed strings and turns a raw value back into its enum case.
 * The returned views point at string literals, so they stay valid for the whole run.
 */
#include "agent-ipc/hook_agent.h"

namespace ombrix::agent_ipc {

// The two-way choices in the HookAgent functions give any value but ClaudeCode the Codex string,
// so a further case would need each of them changed.
std::string_view rawValue(HookAgent agent) {
    return agent == HookAgent::ClaudeCode ? "claude-code" : "codex";
}

std::string_view displayName(HookAgent agent) {
    return agent == HookAgent::ClaudeCode ? "Claude Code" : "Codex";
}

std::string_view subcommand(HookAgent agent) {
    return agent == HookAgent::ClaudeCode ? "claude-hook" : "codex-hook";
}

std::string_view settingsCommand(HookAgent agent) {
    return agent == HookAgent::ClaudeCode ? "claude-hooks" : "codex-hooks";
}

std::optional<HookAgent> hookAgentFromRawValue(std::string_view raw) {
    for (HookAgent agent : allHookAgents) {
        // The match is exact and case-sensitive: "codex" finds Codex, "Codex" finds nothing.
        if (rawValue(agent) == raw) return agent;
    }
    return std::nullopt;
}

std::string_view rawValue(SessionHookAgent agent) {
    switch (agent) {
    case SessionHookAgent::Grok: return "grok";
    case SessionHookAgent::Muse: return "muse";
    case SessionHookAgent::Kimi: return "kimi";
    case SessionHookAgent::Agy: return "agy";
    }
    // Reached only by a value outside the four cases, such as one made by a cast. The switch has
    // no default, so a compiler can warn when a new case is left out.
    return "grok";
}

std::string_view displayName(SessionHookAgent agent) {
    switch (agent) {
    case SessionHookAgent::Grok: return "Grok";
    case SessionHookAgent::Muse: return "Muse Code";
    case SessionHookAgent::Kimi: return "Kimi Code";
    case SessionHookAgent::Agy: return "AGY";
    }
    return "Grok";
}

std::string_view subcommand(SessionHookAgent agent) {
    switch (agent) {
    case SessionHookAgent::Grok: return "grok-hook";
    case SessionHookAgent::Muse: return "muse-hook";
    case SessionHookAgent::Kimi: return "kimi-hook";
    case SessionHookAgent::Agy: return "agy-hook";
    }
    return "grok-hook";
}

std::optional<SessionHookAgent> sessionHookAgentFromRawValue(std::string_view raw) {
    for (SessionHookAgent agent : allSessionHookAgents) {
        if (rawValue(agent) == raw) return agent;
    }
    return std::nullopt;
}

}  // namespace ombrix::agent_ipc
