// Grok's MCP server table as a managed block in its config.toml, with its session hooks in a JSON
// hooks file of their own.
#pragma once

#include <filesystem>
#include <string>

#include "agent-ipc/agent_mcp_settings.h"
#include "agent-ipc/managed_text_block.h"

namespace ombrix::agent_ipc {

class GrokMCPSettings final : public AgentMCPSettings {
public:
    /// `executable` is made absolute with links resolved.
    GrokMCPSettings(std::filesystem::path path, std::filesystem::path hooksPath,
                    const std::filesystem::path& executable);

    const std::filesystem::path& path() const override { return path_; }
    const std::filesystem::path& hooksPath() const { return hooksPath_; }
    const std::string& executable() const { return executable_; }

    /// The four lines of the server table. Fails for a companion path TOML cannot hold.
    std::string body() const;
    /// The block of `body()` with Grok's markers.
    std::string content() const;

    AgentHookSettings::State state() const override;
    /// Writes the hooks file, then config.toml; both always.
    void install() const override;
    /// Removes the block from config.toml (only that), then the hooks.
    void uninstall() const override;

private:
    std::filesystem::path path_;
    std::filesystem::path hooksPath_;
    std::string executable_;
    ManagedTextBlock block_{"grok"};
};

}  // namespace ombrix::agent_ipc
