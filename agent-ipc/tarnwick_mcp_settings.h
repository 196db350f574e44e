// Tarnwick's MCP server entry in tarnwick.json and the reporter plugin plugin/ombrix.js beside it,
// which follows Tarnwick's conversations and reports them through the companion.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/agent_mcp_settings.h"

namespace ombrix::agent_ipc {

class TarnwickMCPSettings final : public AgentMCPSettings {
public:
    /// The key of the entry under "mcp".
    static constexpr std::string_view serverName = "ombrix";
    /// The plugin's first line: a plugin that begins with it is the system's.
    static constexpr std::string_view pluginHeader =
        "// Added by Ombrix (ombrix-agent tarnwick-report).";
    static constexpr std::string_view configHomeWarning =
        "If you set XDG_CONFIG_HOME in your shell, run `ombrix-agent tarnwick-mcp install` from "
        "that shell instead: apps opened from the file manager do not see it.";

    /// tarnwick/tarnwick.json in $XDG_CONFIG_HOME when absolute, else in ~/.config.
    static std::filesystem::path defaultPath();

    /// `executable` is made absolute with links resolved.
    TarnwickMCPSettings(std::filesystem::path path, const std::filesystem::path& executable);

    const std::filesystem::path& path() const override { return path_; }
    const std::string& executable() const { return executable_; }

    /// plugin/ombrix.js beside the configuration file.
    std::filesystem::path pluginPath() const;
    /// {"type": "local", "command": [executable, "mcp"]}.
    nlohmann::json entry() const;
    /// The plugin's full text for this executable; the same bytes on every call.
    std::string pluginSource() const;

    /// tarnwick.json's object; refuses a file that resolves to a commented .jsonc file.
    nlohmann::json load() const;
    /// Whether `value` ("mcp" → "ombrix", or nothing) is an entry some copy of the system wrote.
    bool isManaged(const nlohmann::json* value) const;
    /// The plugin file's state; never fails (anything unreadable is a conflict).
    AgentHookSettings::State pluginState() const;

    AgentHookSettings::State state() const override;
    /// Writes the plugin (mode 0600), then tarnwick.json.
    void install() const override;
    /// Removes the entry (saving tarnwick.json only then) and a plugin of the system's.
    void uninstall() const override;

private:
    AgentHookSettings::State entryState(const nlohmann::json& settings) const;

    std::filesystem::path path_;
    std::string executable_;
};

}  // namespace ombrix::agent_ipc
