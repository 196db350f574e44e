// Kimi Code's MCP server entry in its mcp.json and its hooks as [[hooks]] tables in a managed
// block of its config.toml.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/agent_mcp_settings.h"
#include "agent-ipc/managed_text_block.h"

namespace ombrix::agent_ipc {

class KimiMCPSettings final : public AgentMCPSettings {
public:
    /// `executable` is made absolute with links resolved.
    KimiMCPSettings(std::filesystem::path path, std::filesystem::path hooksPath,
                    const std::filesystem::path& executable);

    const std::filesystem::path& path() const override { return path_; }
    const std::filesystem::path& hooksPath() const { return hooksPath_; }
    const std::string& executable() const { return executable_; }

    /// The "mcpServers" → "ombrix" entry of mcp.json.
    nlohmann::json entry() const;
    /// The seven [[hooks]] tables, separated by an empty line. Fails for a companion path TOML
    /// cannot hold.
    std::string body() const;
    /// The block of `body()` with Kimi Code's markers.
    std::string content() const;

    AgentHookSettings::State state() const override;
    /// Writes mcp.json, then config.toml; both always.
    void install() const override;
    void uninstall() const override;

private:
    nlohmann::json load() const;

    std::filesystem::path path_;
    std::filesystem::path hooksPath_;
    std::string executable_;
    ManagedTextBlock block_{"kimi"};
};

}  // namespace ombrix::agent_ipc
