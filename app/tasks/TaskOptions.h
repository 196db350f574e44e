// The answers of the New Agent Task dialog and the rules that turn its controls into them. The
// dialog checks nothing: worktree creation refuses what it cannot use, with its own sentence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/UUID.h"

namespace ombrix::app {

/// An agent CLI whose executable was found when the dialog was built.
struct AvailableAgent {
    /// The catalogue's id ("claude-code").
    std::string id;
    /// The display name offered in the Agent pop-up.
    std::string name;
    /// Absolute path of the executable found on the search path.
    std::string path;

    friend bool operator==(const AvailableAgent&, const AvailableAgent&) = default;
};

struct TaskOptions {
    /// The Branch field as typed; may be empty.
    std::string branch;
    /// The Review base field as typed.
    std::string base;
    /// The worktree chosen with "Choose Existing…"; nothing for a new worktree.
    std::optional<std::string> existing;
    /// The chosen agent's id and found path, both or neither (nothing for "Shell only").
    std::optional<std::string> agentID;
    std::optional<std::string> agentPath;
    /// The chosen profile; nothing for "Default Settings".
    std::optional<UUID> profile;
    /// The Integration check box; independent of the agent ("Shell only" sets nothing up).
    bool connect = false;

    /// The dialog's informative text: the root, two line feeds and the checkout-filter sentence.
    [[nodiscard]] static std::string informativeText(std::string_view root);

    /// The Agent item to select first: the item (position + 1) of the first available agent
    /// whose id is `preselect`; 0 ("Shell only") when there is none.
    [[nodiscard]] static std::size_t preselectedItem(const std::vector<AvailableAgent>& agents,
                                                     const std::optional<std::string>& preselect);

    /// The answer read from the controls: the agent of item `agentItem` and the profile of item
    /// `profileItem` when they name one (item 0 and anything out of range name none); the texts
    /// untrimmed.
    [[nodiscard]] static TaskOptions read(std::string branch, std::string base,
                                          std::optional<std::string> existing,
                                          const std::vector<AvailableAgent>& agents,
                                          std::size_t agentItem, const std::vector<UUID>& profiles,
                                          std::size_t profileItem, bool connect);

    friend bool operator==(const TaskOptions&, const TaskOptions&) = default;
};

}  // namespace ombrix::app
