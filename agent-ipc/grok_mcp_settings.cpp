/*
 * Treats two files as one installation: a marked block in a TOML config and the session hooks that
 * GrokHookSettings keeps in JSON. The block's text is derived from executable_ whenever it is
 * needed, so a block written for another path shows up as a difference. The GrokHookSettings
 * objects are temporary; the two parts share only the resolved executable path.
 */
#include "agent-ipc/grok_mcp_settings.h"

#include <utility>

#include "agent-ipc/grok_hook_settings.h"
#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

GrokMCPSettings::GrokMCPSettings(std::filesystem::path path, std::filesystem::path hooksPath,
                                 const std::filesystem::path& executable)
    : path_(std::move(path)),
      hooksPath_(std::move(hooksPath)),
      executable_(detail::resolvedExecutable(executable)) {}

std::string GrokMCPSettings::body() const {
    return "[mcp_servers.ombrix]\ncommand = " + MCPConfig::tomlString(executable_) +
           "\nargs = [\"mcp\"]\ntool_timeout_sec = 150";
}

std::string GrokMCPSettings::content() const {
    return block_.block(body());
}

AgentHookSettings::State GrokMCPSettings::state() const {
    std::string text = TextSettingsFile::load(path_);
    if (block_.conflictsWithGrokServer(text)) return InstallationState::Conflict;
    InstallationState server = InstallationState::NotInstalled;
    if (std::optional<std::string> found = block_.body(text)) {
        // The found block includes its markers, so it is compared with content(), not body(). Any
        // difference, such as an older executable path, counts as Partial.
        server = *found == content() ? InstallationState::Installed : InstallationState::Partial;
    }
    GrokHookSettings hooks(SessionHookAgent::Grok, hooksPath_, executable_);
    return combinedState(server, hooks.state());
}

void GrokMCPSettings::install() const {
    std::string text = TextSettingsFile::load(path_);
    if (block_.conflictsWithGrokServer(text)) {
        detail::fail(path_.string() +
                     " defines an MCP table that conflicts with Ombrix's server; it was left "
                     "unchanged.");
    }
    // Built before either file is written, so a path that TOML cannot hold fails with both
    // untouched. The hooks are saved next; if that throws, the config keeps its old text.
    std::string updated = block_.installing(body(), text);
    GrokHookSettings(SessionHookAgent::Grok, hooksPath_, executable_).install();
    TextSettingsFile::save(updated, path_);
}

void GrokMCPSettings::uninstall() const {
    std::string text = TextSettingsFile::load(path_);
    std::string updated = block_.removing(text);
    if (updated != text) TextSettingsFile::save(updated, path_);
    GrokHookSettings(SessionHookAgent::Grok, hooksPath_, executable_).uninstall();
}

}  // namespace ombrix::agent_ipc
