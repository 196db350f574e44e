// What the installers of the MCP-connected agent CLIs share: their interface, the five agents with
// their default files and texts, the recognition of the system's own MCP server entry and the
// JSON "mcpServers" rules.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/agent_hook_settings.h"

namespace ombrix::agent_ipc {

/// The installer of one agent CLI's MCP server entry and its hooks or plugin. A plain value:
/// every operation reads its files again; all run on the calling thread.
class AgentMCPSettings {
public:
    virtual ~AgentMCPSettings() = default;

    /// The agent CLI's configuration file that the installer edits.
    virtual const std::filesystem::path& path() const = 0;
    virtual AgentHookSettings::State state() const = 0;
    /// Writes the system's entries; fails before writing when something the user wrote blocks.
    virtual void install() const = 0;
    /// Removes the system's entries; a file is written only when something was removed from it.
    virtual void uninstall() const = 0;
};

enum class MCPIntegrationAgent { Tarnwick, Grok, Muse, Kimi, Agy };

inline constexpr std::array<MCPIntegrationAgent, 5> allMCPIntegrationAgents = {
    MCPIntegrationAgent::Tarnwick, MCPIntegrationAgent::Grok, MCPIntegrationAgent::Muse,
    MCPIntegrationAgent::Kimi, MCPIntegrationAgent::Agy};

/// "tarnwick", "grok", "muse", "kimi", "agy".
std::string_view rawValue(MCPIntegrationAgent agent);
/// Exactly the five raw values; anything else gives nothing.
std::optional<MCPIntegrationAgent> mcpIntegrationAgentFromRawValue(std::string_view rawValue);
/// "Tarnwick", "Grok", "Muse Code", "Kimi Code", "AGY".
std::string_view displayName(MCPIntegrationAgent agent);
/// The raw value followed by "-mcp": the companion command that manages the agent's entries.
std::string settingsCommand(MCPIntegrationAgent agent);
/// Whether the agent reports through a plugin rather than hooks (Tarnwick only).
bool usesPlugin(MCPIntegrationAgent agent);
/// The agent's configuration file, from the environment at the time of the call.
std::filesystem::path defaultPath(MCPIntegrationAgent agent);
/// The advice shown under the agent in the settings pane (and after a companion install).
std::string_view configHomeWarning(MCPIntegrationAgent agent);
/// The agent's description in the settings pane.
std::string_view instructions(MCPIntegrationAgent agent);

/// The agent's installer. `path` absent: `defaultPath(agent)`; `hooksPath` absent: the default
/// hooks file beside the configuration (ignored by Tarnwick and Muse Code). `executable` is the
/// companion's path; it is made absolute with links resolved.
std::unique_ptr<AgentMCPSettings> settings(MCPIntegrationAgent agent,
                                           std::optional<std::filesystem::path> path,
                                           std::optional<std::filesystem::path> hooksPath,
                                           const std::filesystem::path& executable);

/// The recognition of the system's MCP server entry and TOML quoting.
struct MCPConfig {
    MCPConfig() = delete;

    /// Whether `value` is an MCP server entry of some copy of the companion: an object whose
    /// "command" is `executable` (or another absolute companion path) and whose "args" is ["mcp"].
    static bool standardServer(const nlohmann::json* value, std::string_view executable);

    /// `text` as a TOML basic string. Fails for control or invisible formatting characters.
    static std::string tomlString(std::string_view text);

    /// The "mcpServers" check after loading: fails when the key holds no object.
    static void validateServers(const nlohmann::json& settings, const std::filesystem::path& path);

    /// The state of the "ombrix" entry under "mcpServers" against the installer's `entry`.
    static AgentHookSettings::State serverState(const nlohmann::json& settings,
                                                const nlohmann::json& entry,
                                                std::string_view executable);

    /// Sets "mcpServers" → "ombrix" to `entry`; fails with a sentence naming `path` when the
    /// entry there is not the system's.
    static void installServer(nlohmann::json& settings, const nlohmann::json& entry,
                              std::string_view executable, const std::filesystem::path& path);

    /// Removes "mcpServers" → "ombrix" when it is the system's (and "mcpServers" when emptied).
    static void uninstallServer(nlohmann::json& settings, std::string_view executable);

    /// The sentence for an "ombrix" server entry that the user wrote.
    static std::string foreignServerSentence(const std::filesystem::path& path);
};

}  // namespace ombrix::agent_ipc
