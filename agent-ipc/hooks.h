// Hook handlers: turn one hook document of an agent CLI into at most one request on the agent
// socket (a session or activity report, or a decision on a Bash permission prompt) and into the
// hook's answer. Nothing fails outwards: every problem ends in no answer, so the agent carries on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/hook_agent.h"

namespace ombrix::agent_ipc {

/// Sends one request payload to the socket at `path` with a time-out in seconds and returns the
/// reply payload; may throw. `LocalSocket::request` in the companion, a fake in tests.
using HookSend =
    std::function<std::string(const std::string& request, const std::string& path, double timeout)>;

/// The companion's `send`: one `LocalSocket::request` exchange.
HookSend localSocketSend();

/// The mapping of turn events to activities, shared by both hook families.
struct AgentActivityHook {
    /// Activity report time-out, seconds.
    static constexpr double reportTimeout = 0.5;

    /// "working", "done", "error", "idle" or "waiting" for a main agent's turn event; nothing for
    /// a sub-agent's document or any other event.
    static std::optional<std::string> activity(const nlohmann::json& document);

    /// "session_id" or "sessionId" (both only when equal); nothing otherwise.
    static std::optional<std::string> sessionID(const nlohmann::json& document);

    /// Sends at most one activity report for `document` under `agent`; never fails.
    static void report(const nlohmann::json& document, std::string_view agent,
                       const std::string& path, const HookSend& send);
};

/// Claude Code and Codex hooks.
struct AgentHook {
    /// Larger documents are ignored.
    static constexpr std::size_t inputLimit = 1048576;
    /// Session report and decision time-outs, seconds.
    static constexpr double sessionTimeout = 1.5;
    static constexpr double decisionTimeout = 135;

    /// The bytes to print (without the newline) for an answered permission prompt, else nothing.
    /// Never throws.
    static std::optional<std::string> respond(std::string_view document, HookAgent agent,
                                              const std::string& path,
                                              const HookSend& send) noexcept;

    /// Whether the app may be asked about this tool input (Codex leaves network access and
    /// extended inputs to its own prompt).
    static bool isDescribable(const nlohmann::json& toolInput, HookAgent agent);

    /// A Grok document arriving through the Claude Code hook.
    static bool isGrokPayload(const nlohmann::json& document);
};

/// Grok, Muse Code, Kimi Code and AGY hooks: reports only, never an answer.
struct SessionHook {
    static constexpr std::size_t inputLimit = 1048576;
    static constexpr double sessionTimeout = 1.5;

    /// Sends at most one report for `document`; never throws.
    static void respond(std::string_view document, SessionHookAgent agent, const std::string& path,
                        const HookSend& send) noexcept;
};

}  // namespace ombrix::agent_ipc
