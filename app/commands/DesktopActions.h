// The desktop entry's actions: the desktop actions that need no parameter, offered by the app's
// launcher entry and run by name ("--action NAME", or ActivateAction on the bus).
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/task.h"

namespace ombrix::app {

class TerminalIntents;

namespace DesktopActions {

struct Action {
    /// The action's id in the desktop entry and on the command line.
    std::string_view name;
    /// Its short title, the entry's Name.
    std::string_view title;
};

/// In the order the launcher shows them.
inline constexpr std::array<Action, 5> all{{
    {"new-terminal", "New Terminal"},
    {"new-tab", "New Tab"},
    {"split-pane", "Split Pane"},
    {"show-quick-terminal", "Show Quick Terminal"},
    {"agent-overview", "Agent Overview"},
}};

/// The task that runs the action `name` (none for an unknown name); its failure goes to
/// `failed`, since no caller waits for the outcome.
[[nodiscard]] std::optional<Task<void>> perform(
    TerminalIntents& intents, std::string_view name,
    std::function<void(const std::exception& error)> failed);

}  // namespace DesktopActions

}  // namespace ombrix::app
