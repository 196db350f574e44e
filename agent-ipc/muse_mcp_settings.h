// Muse Code's MCP server entry, "schema_version" and session hooks, all in its one settings.json.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/agent_mcp_settings.h"

namespace ombrix::agent_ipc {

class MuseMCPSettings final : public AgentMCPSettings {
public:
    /// `executable` is made absolute with links resolved.
    MuseMCPSettings(std::filesystem::path path, const std::filesystem::path& executable);

    const std::filesystem::path& path() const override { return path_; }
    const std::string& executable() const { return executable_; }

    /// The "mcpServers" → "ombrix" entry.
    nlohmann::json entry() const;
    /// SessionStart and SessionEnd running '<executable>' muse-hook.
    const ManagedHookGroups& managed() const { return managed_; }

    /// The settings object, checked: "schema_version" 1 when not empty, "mcpServers" and the
    /// managed events well-formed.
    nlohmann::json load() const;

    AgentHookSettings::State state() const override;
    /// One save, always.
    void install() const override;
    /// One save, only when something of the system's was removed; "schema_version" stays.
    void uninstall() const override;

private:
    std::filesystem::path path_;
    std::string executable_;
    ManagedHookGroups managed_;
};

}  // namespace ombrix::agent_ipc
