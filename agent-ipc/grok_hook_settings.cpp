/*
 * Installs, checks and removes a fixed set of hooks in one JSON settings file. The constructor
 * builds the hook groups once; state(), install() and uninstall() then each reload the file
 * through load(), so they work on its present content, and managed_ does the comparing and editing
 * in memory.
 */
#include "agent-ipc/grok_hook_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

std::vector<ManagedHook> sessionHooks() {
    return {
        {"SessionStart", std::nullopt, 10},       {"SessionEnd", std::nullopt, 10},
        {"UserPromptSubmit", std::nullopt, 5},    {"Stop", std::nullopt, 5},
        {"StopFailure", std::nullopt, 5},         {"StopCancelled", std::nullopt, 5},
        {"Notification", "permission_prompt", 5},
    };
}

GrokHookSettings::GrokHookSettings(SessionHookAgent agent, std::filesystem::path path,
                                   const std::filesystem::path& executable)
    : agent_(agent), path_(std::move(path)), executable_(detail::resolvedExecutable(executable)) {
    const std::string_view command = subcommand(agent);
    // Assigned in the body because the command is built from executable_, which the initializer
    // list has just resolved.
    managed_ = {sessionHooks(), detail::hookCommand(executable_, command), std::string(command)};
}

nlohmann::json GrokHookSettings::load() const {
    nlohmann::json settings = SettingsFile::load(path_);
    // Runs before any edit, so an exception here leaves the file as it was.
    managed_.validate(settings, path_);
    return settings;
}

AgentHookSettings::State GrokHookSettings::state() const {
    return managed_.state(load());
}

void GrokHookSettings::install() const {
    SettingsFile::save(managed_.installing(load()), path_);
}

void GrokHookSettings::uninstall() const {
    nlohmann::json settings = load();
    nlohmann::json result = managed_.removingManaged(settings);
    if (!jsonEqual(result, settings)) SettingsFile::save(result, path_);
}

}  // namespace ombrix::agent_ipc
