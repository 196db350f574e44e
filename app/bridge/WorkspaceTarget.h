// The address of one persistent workspace, as a pane session and the windows keep it.
#pragma once

#include <optional>
#include <string>

namespace ombrix::app {

/// A persistent workspace: on this computer when `host` is absent (or empty), else on that host.
struct WorkspaceTarget {
    std::optional<std::string> host;
    std::string name;

    /// Whether the workspace runs on this computer.
    [[nodiscard]] bool isLocal() const noexcept { return !host || host->empty(); }

    bool operator==(const WorkspaceTarget&) const = default;
};

}  // namespace ombrix::app
