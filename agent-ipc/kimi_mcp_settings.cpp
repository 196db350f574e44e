/*
 * Registers the companion with Kimi Code in two files: a JSON server entry and a text block of
 * hook tables. entry() and body() build the wanted contents from the one resolved executable path,
 * and state(), install() and uninstall() apply them to what load() and TextSettingsFile read. Both
 * changing methods finish reading and computing before their first save.
 */
#include "agent-ipc/kimi_mcp_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

using nlohmann::json;

namespace {

struct KimiHook {
    const char* event;
    int timeout;
};

// body() writes the tables in this order, so reordering the rows changes the generated text.
constexpr KimiHook kimiHooks[] = {
    {"SessionStart", 10}, {"SessionEnd", 10}, {"UserPromptSubmit", 5}, {"Notification", 5},
    {"Stop", 5},          {"StopFailure", 5}, {"Interrupt", 5},
};

}  // namespace

KimiMCPSettings::KimiMCPSettings(std::filesystem::path path, std::filesystem::path hooksPath,
                                 const std::filesystem::path& executable)
    : path_(std::move(path)),
      hooksPath_(std::move(hooksPath)),
      executable_(detail::resolvedExecutable(executable)) {}

json KimiMCPSettings::entry() const {
    return {{"command", executable_}, {"args", json::array({"mcp"})}, {"toolTimeoutMs", 150000}};
}

std::string KimiMCPSettings::body() const {
    // The two quotings nest: the shell form is made first and then wrapped as a TOML string, so a
    // TOML reader gets back the exact shell command.
    std::string command = MCPConfig::tomlString(detail::hookCommand(executable_, "kimi-hook"));
    std::string text;
    for (const KimiHook& hook : kimiHooks) {
        // Tables end without a newline, so two are needed to leave one empty line between them;
        // the text has no separator at either end.
        if (!text.empty()) text += "\n\n";
        text += "[[hooks]]\nevent = \"";
        text += hook.event;
        text += "\"\ncommand = ";
        text += command;
        text += "\ntimeout = ";
        text += std::to_string(hook.timeout);
    }
    return text;
}

std::string KimiMCPSettings::content() const {
    return block_.block(body());
}

json KimiMCPSettings::load() const {
    json settings = SettingsFile::load(path_);
    MCPConfig::validateServers(settings, path_);
    return settings;
}

AgentHookSettings::State KimiMCPSettings::state() const {
    InstallationState server = MCPConfig::serverState(load(), entry(), executable_);
    InstallationState hooks = InstallationState::NotInstalled;
    if (std::optional<std::string> found = block_.body(TextSettingsFile::load(hooksPath_))) {
        hooks = *found == content() ? InstallationState::Installed : InstallationState::Partial;
    }
    return combinedState(server, hooks);
}

void KimiMCPSettings::install() const {
    json settings = load();
    MCPConfig::installServer(settings, entry(), executable_, path_);
    // Built before either save, so a failure while reading config.toml or building its block
    // leaves mcp.json unwritten too.
    std::string updated = block_.installing(body(), TextSettingsFile::load(hooksPath_));
    SettingsFile::save(settings, path_);
    TextSettingsFile::save(updated, hooksPath_);
}

void KimiMCPSettings::uninstall() const {
    json settings = load();
    std::string text = TextSettingsFile::load(hooksPath_);
    std::string updated = block_.removing(text);
    // The removal works on a copy, which lets the comparison below skip the save when nothing was
    // removed.
    json result = settings;
    MCPConfig::uninstallServer(result, executable_);
    if (!jsonEqual(result, settings)) SettingsFile::save(result, path_);
    if (updated != text) TextSettingsFile::save(updated, hooksPath_);
}

}  // namespace ombrix::agent_ipc
