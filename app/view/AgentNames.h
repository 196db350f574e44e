// The names shown to the person for the agent CLIs that report to the app, by agent id.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace ombrix::app {

/// The fixed table from agent id to display name, made once on first use. Ids match exactly
/// (case-sensitive); callers choose what to show for an id that is not in it.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& agentNames();

}  // namespace ombrix::app
