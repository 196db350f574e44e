/*
 * Labels one pane of a task and converts it to and from JSON. Role texts come from rawValue alone:
 * json writes them and roleFromRawValue searches `allRoles` for them, so a new role must be added
 * to the enum, the switch and `allRoles` together or it will not be read back.
 */
#include "app/view/AgentTaskPane.h"

#include "app/view/AgentNames.h"

namespace ombrix::app {

std::string_view AgentTaskPane::rawValue(Role role) noexcept {
    switch (role) {
    case Role::Agent: return "Agent";
    case Role::Tests: return "Tests";
    case Role::Logs: return "Logs";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Agent";
}

std::optional<AgentTaskPane::Role> AgentTaskPane::roleFromRawValue(std::string_view text) noexcept {
    for (const Role candidate : allRoles) {
        if (rawValue(candidate) == text) return candidate;
    }
    return std::nullopt;
}

std::string AgentTaskPane::label() const {
    std::string_view roleText = rawValue(role);
    // A task "fix" with agent "codex" gives "fix · Codex" here, while its tests pane stays "fix ·
    // Tests".
    if (role == Role::Agent && task.agentID) {
        const auto& names = agentNames();
        if (const auto it = names.find(*task.agentID); it != names.end()) roleText = it->second;
    }
    return task.name + " \u00B7 " + std::string(roleText);
}

app_json::Value AgentTaskPane::json() const {
    app_json::Value value = app_json::Value::object();
    value["task"] = task.json();
    value["role"] = std::string(rawValue(role));
    return value;
}

AgentTaskPane AgentTaskPane::decode(const app_json::Value& value) {
    AgentTaskPane pane;
    pane.task = AgentTask::decode(app_json::member<app_json::Value>(value, "task"));
    const std::optional<Role> decoded =
        roleFromRawValue(app_json::member<std::string>(value, "role"));
    if (!decoded) {
        throw DecodingError("The value for the key \"role\" is not Agent, Tests or Logs.");
    }
    pane.role = *decoded;
    return pane;
}

}  // namespace ombrix::app
