/*
 * Installs the companion for AGY in two JSON files: a server entry in one, and a SessionStart hook
 * under a top-level "ombrix" key in the other. Each operation reads both files anew and judges the
 * two parts separately, the server through MCPConfig and the hook through managedHook. Install and
 * uninstall load both files before their first save, so a failed load or a Conflict found by
 * install leaves both as they were.
 */
#include "agent-ipc/agy_mcp_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

using nlohmann::json;

AGYMCPSettings::AGYMCPSettings(std::filesystem::path path, std::filesystem::path hooksPath,
                               const std::filesystem::path& executable)
    : path_(std::move(path)),
      hooksPath_(std::move(hooksPath)),
      executable_(detail::resolvedExecutable(executable)) {}

// "disabled" takes part in the comparison with the file: an entry set to true is still the
// system's but reads as Partial, and install() sets it back to false.
json AGYMCPSettings::entry() const {
    return {{"command", executable_}, {"args", json::array({"mcp"})}, {"disabled", false}};
}

std::string AGYMCPSettings::command() const {
    return detail::hookCommand(executable_, "agy-hook");
}

// The shape must stay within what managedHook accepts, or the next run would take the system's own
// hook for a Conflict.
json AGYMCPSettings::hookEntry() const {
    json hook = {{"type", "command"}, {"command", command()}, {"timeout", 10}};
    json group = {{"hooks", json::array({hook})}};
    return {{"SessionStart", json::array({group})}};
}

// Requires exactly one element at each level, so a second event, group or hook, or a matcher on
// the group, makes the value the user's.
bool AGYMCPSettings::managedHook(const json* value) const {
    if (value == nullptr || !value->is_object() || value->size() != 1) return false;
    auto groups = value->find("SessionStart");
    if (groups == value->end() || !groups->is_array() || groups->size() != 1) return false;
    const json& group = groups->front();
    if (!group.is_object() || group.size() != 1) return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array() || hooks->size() != 1) return false;
    const json& hook = hooks->front();
    if (!hook.is_object()) return false;
    // An unknown key marks the hook as edited by the user. A missing "timeout" is tolerated here
    // and then shows as Partial in hookState.
    for (const auto& [key, ignored] : hook.items()) {
        if (key != "type" && key != "command" && key != "timeout") return false;
    }
    auto type = hook.find("type");
    auto c = hook.find("command");
    if (type == hook.end() || *type != "command") return false;
    if (c == hook.end() || !c->is_string()) return false;
    const std::string& text = c->get_ref<const std::string&>();
    return text == command() || detail::isCompanionHookCommand(text, "agy-hook");
}

AgentHookSettings::State AGYMCPSettings::hookState(const json& hooks) const {
    auto it = hooks.find("ombrix");
    const json* value = it == hooks.end() ? nullptr : &*it;
    if (managedHook(value)) {
        return jsonEqual(*value, hookEntry()) ? InstallationState::Installed
                                              : InstallationState::Partial;
    }
    return value ? InstallationState::Conflict : InstallationState::NotInstalled;
}

json AGYMCPSettings::loadServers() const {
    json settings = SettingsFile::load(path_);
    MCPConfig::validateServers(settings, path_);
    return settings;
}

AgentHookSettings::State AGYMCPSettings::state() const {
    InstallationState server = MCPConfig::serverState(loadServers(), entry(), executable_);
    return combinedState(server, hookState(SettingsFile::load(hooksPath_)));
}

void AGYMCPSettings::install() const {
    json servers = loadServers();
    // Changes only the copy in memory; nothing is written until the hook has been checked too.
    MCPConfig::installServer(servers, entry(), executable_, path_);
    json hooks = SettingsFile::load(hooksPath_);
    if (hookState(hooks) == InstallationState::Conflict) {
        detail::fail(hooksPath_.string() +
                     " already has an \"ombrix\" hook that Ombrix did not add; it was left "
                     "unchanged.");
    }
    hooks["ombrix"] = hookEntry();
    // If the second save fails on a first install, the hook is present without the server, which
    // state() reports as Partial and another install() completes.
    SettingsFile::save(hooks, hooksPath_);
    SettingsFile::save(servers, path_);
}

void AGYMCPSettings::uninstall() const {
    json servers = loadServers();
    // Loaded before the server entry is removed, so an unreadable hooks file stops the uninstall
    // while both files are still whole.
    json hooks = SettingsFile::load(hooksPath_);
    json remaining = servers;
    MCPConfig::uninstallServer(remaining, executable_);
    if (!jsonEqual(remaining, servers)) SettingsFile::save(remaining, path_);
    auto it = hooks.find("ombrix");
    if (managedHook(it == hooks.end() ? nullptr : &*it)) {
        hooks.erase("ombrix");
        SettingsFile::save(hooks, hooksPath_);
    }
}

}  // namespace ombrix::agent_ipc
