// The last activity an agent reported for a pane: working, waiting for the person, or a failed
// turn. "done" and "idle" have no state; they clear the pane's report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::app {

/// One agent's report for a pane, compared memberwise.
struct AgentActivityReport {
    enum class State { Working, Waiting, Error };

    /// The agent identifier as reported ("claude-code", "codex" …).
    std::string agent;
    /// The agent's own conversation identifier.
    std::string sessionID;
    State state = State::Working;

    friend bool operator==(const AgentActivityReport&, const AgentActivityReport&) = default;
};

/// "working", "waiting" or "error".
[[nodiscard]] std::string_view text(AgentActivityReport::State state);

/// The state of an exact text form; nothing for any other text ("done" and "idle" included).
[[nodiscard]] std::optional<AgentActivityReport::State> activityState(std::string_view text);

}  // namespace ombrix::app
