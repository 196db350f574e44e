// The agent conversation a saved pane keeps, so that a restored pane can offer to resume it: its
// JSON form inside a window layout and the command that resumes it. Values only; offering and
// typing the command are the agent hub's.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/app_json.h"

namespace ombrix::app {

struct AgentConversation {
    /// The agent's identifier ("codex").
    std::string agent;
    /// The agent's own id of the conversation.
    std::string sessionID;
    /// When the agent last reported the session, in seconds since 1970-01-01 UTC.
    double reported = 0;

    /// Each agent that can resume a conversation and the command prefix that does it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> resumeCommands{{
        {"claude-code", "claude --resume"},
        {"codex", "codex resume"},
        {"tarnwick", "tarnwick --session"},
        {"grok", "grok --resume"},
        {"muse", "muse resume"},
        {"kimi", "kimi --session"},
        {"agy", "agy --conversation"},
    }};

    /// True for 1 to 128 bytes of ASCII letters, digits, "-", "_" and ".".
    [[nodiscard]] static bool isValidAgentSessionID(std::string_view id) noexcept;

    /// The prefix of the agent's row, one space and the session id; nothing when the agent has
    /// no row, the id is not valid, or it does not start with a letter or digit (so it can never
    /// be read as an option).
    [[nodiscard]] std::optional<std::string> resumeCommand() const;

    /// {"agent", "sessionID", "reported"}.
    [[nodiscard]] app_json::Value json() const;
    /// Reads the JSON form: all three keys are required, others are ignored. Throws
    /// `DecodingError`. A non-finite "reported" cannot be written in JSON, so it never reads.
    [[nodiscard]] static AgentConversation decode(const app_json::Value& value);

    friend bool operator==(const AgentConversation&, const AgentConversation&) = default;
};

}  // namespace ombrix::app
