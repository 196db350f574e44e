// AGY's MCP server entry in mcp_config.json and its "ombrix" hook set in hooks.json.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/agent_mcp_settings.h"

namespace ombrix::agent_ipc {

class AGYMCPSettings final : public AgentMCPSettings {
public:
    /// `executable` is made absolute with links resolved.
    AGYMCPSettings(std::filesystem::path path, std::filesystem::path hooksPath,
                   const std::filesystem::path& executable);

    const std::filesystem::path& path() const override { return path_; }
    const std::filesystem::path& hooksPath() const { return hooksPath_; }
    const std::string& executable() const { return executable_; }

    /// The "mcpServers" → "ombrix" entry of mcp_config.json.
    nlohmann::json entry() const;
    /// The top-level "ombrix" hook set of hooks.json.
    nlohmann::json hookEntry() const;
    /// The hook command: '<executable>' agy-hook.
    std::string command() const;

    /// Whether `value` (hooks.json's "ombrix", or nothing) is a hook set the system wrote: exactly
    /// the shape of `hookEntry()`, any time-out.
    bool managedHook(const nlohmann::json* value) const;
    AgentHookSettings::State hookState(const nlohmann::json& hooks) const;

    AgentHookSettings::State state() const override;
    /// Writes hooks.json, then mcp_config.json; both always.
    void install() const override;
    void uninstall() const override;

private:
    nlohmann::json loadServers() const;

    std::filesystem::path path_;
    std::filesystem::path hooksPath_;
    std::string executable_;
};

}  // namespace ombrix::agent_ipc
