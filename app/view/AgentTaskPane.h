// One of the three panes of an agent task (the agent's, the tests', the logs'), as a terminal
// view holds it and a saved window layout stores it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/app_json.h"
#include "app/view/AgentTask.h"

namespace ombrix::app {

struct AgentTaskPane {
    enum class Role { Agent, Tests, Logs };

    /// Every role, in order.
    static constexpr std::array<Role, 3> allRoles{Role::Agent, Role::Tests, Role::Logs};

    /// "Agent", "Tests" or "Logs".
    [[nodiscard]] static std::string_view rawValue(Role role) noexcept;
    /// The role whose raw value is exactly `text` (case-sensitive); nothing for any other text.
    [[nodiscard]] static std::optional<Role> roleFromRawValue(std::string_view text) noexcept;

    AgentTask task;
    Role role = Role::Agent;

    /// The task's name, " · " and the role: for the agent pane the display name of the task's
    /// agent, or "Agent" when it has none or the agent is not in `agentNames()`.
    [[nodiscard]] std::string label() const;

    /// {"task": the task's JSON form, "role": the raw value}.
    [[nodiscard]] app_json::Value json() const;
    /// Reads the JSON form; throws `DecodingError` for a bad task, a missing key or an unknown
    /// role.
    [[nodiscard]] static AgentTaskPane decode(const app_json::Value& value);

    friend bool operator==(const AgentTaskPane&, const AgentTaskPane&) = default;
};

}  // namespace ombrix::app
