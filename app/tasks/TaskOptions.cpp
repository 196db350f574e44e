/*
 * Maps the positions of the dialog's pop-up items to agents and profiles and back, where item 0
 * means no choice and item n stands for list entry n - 1.
 */
#include "app/tasks/TaskOptions.h"

namespace ombrix::app {

std::string TaskOptions::informativeText(std::string_view root) {
    return std::string(root) +
           "\n\nNew worktrees use the repository\u2019s configured Git checkout filters.";
}

std::size_t TaskOptions::preselectedItem(const std::vector<AvailableAgent>& agents,
                                         const std::optional<std::string>& preselect) {
    if (!preselect) return 0;
    // The result is one past the list index: a match at index 0 returns 1, which `read` turns back
    // into index 0.
    for (std::size_t i = 0; i < agents.size(); ++i)
        if (agents[i].id == *preselect) return i + 1;
    return 0;
}

TaskOptions TaskOptions::read(std::string branch, std::string base,
                              std::optional<std::string> existing,
                              const std::vector<AvailableAgent>& agents, std::size_t agentItem,
                              const std::vector<UUID>& profiles, std::size_t profileItem,
                              bool connect) {
    TaskOptions options;
    options.branch = std::move(branch);
    options.base = std::move(base);
    options.existing = std::move(existing);
    options.connect = connect;
    // The lower bound must hold before the subtraction, because item 0 would wrap the unsigned
    // index. With two agents, item 2 takes index 1 and item 3 leaves both agent fields unset.
    if (agentItem >= 1 && agentItem <= agents.size()) {
        options.agentID = agents[agentItem - 1].id;
        options.agentPath = agents[agentItem - 1].path;
    }
    if (profileItem >= 1 && profileItem <= profiles.size())
        options.profile = profiles[profileItem - 1];
    return options;
}

}  // namespace ombrix::app
