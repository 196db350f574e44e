/*
 * Keeps a server entry and two session hooks in one JSON settings file. Reading state, installing
 * and uninstalling all start from load(), which validates the whole file and throws before
 * anything is edited. Changes are made on an in-memory object and written with a single save.
 */
#include "agent-ipc/muse_mcp_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

using nlohmann::json;

MuseMCPSettings::MuseMCPSettings(std::filesystem::path path,
                                 const std::filesystem::path& executable)
    : path_(std::move(path)), executable_(detail::resolvedExecutable(executable)) {
    // Assigned in the body because the hook command is built from executable_, which must already
    // hold the resolved path.
    managed_ = {{{"SessionStart", std::nullopt, 10}, {"SessionEnd", std::nullopt, 10}},
                detail::hookCommand(executable_, "muse-hook"),
                "muse-hook"};
}

json MuseMCPSettings::entry() const {
    // The nested pairs become object members, and json::array makes sure that the single argument
    // stays an array.
    return {{"type", "stdio"},   {"command", executable_},           {"args", json::array({"mcp"})},
            {"required", false}, {"framing", "line_delimited_json"}, {"tool_timeout_sec", 150}};
}

json MuseMCPSettings::load() const {
    json settings = SettingsFile::load(path_);
    // An empty object is accepted without a version, so a first installation can start from
    // nothing.
    if (!settings.empty()) {
        auto version = settings.find("schema_version");
        if (version == settings.end() || !version->is_number() || !jsonEqual(*version, json(1))) {
            detail::fail(path_.string() +
                         " must contain \"schema_version\": 1 for Muse Code; it was left "
                         "unchanged.");
        }
    }
    MCPConfig::validateServers(settings, path_);
    managed_.validate(settings, path_);
    return settings;
}

AgentHookSettings::State MuseMCPSettings::state() const {
    json settings = load();
    return combinedState(MCPConfig::serverState(settings, entry(), executable_),
                         managed_.state(settings));
}

void MuseMCPSettings::install() const {
    json settings = load();
    MCPConfig::installServer(settings, entry(), executable_, path_);
    // Needed when the loaded object was empty: without it, the next load() would refuse the file
    // just written.
    settings["schema_version"] = 1;
    SettingsFile::save(managed_.installing(std::move(settings)), path_);
}

void MuseMCPSettings::uninstall() const {
    json settings = load();
    // The untouched copy is compared with the result, so uninstalling what is not there leaves the
    // file unwritten.
    json result = settings;
    MCPConfig::uninstallServer(result, executable_);
    result = managed_.removingManaged(std::move(result));
    if (!jsonEqual(result, settings)) SettingsFile::save(result, path_);
}

}  // namespace ombrix::agent_ipc
