// The session and activity hooks of an MCP-connected agent CLI in a JSON hooks file of their own
// (Grok's hooks/ombrix.json), in the "hooks" format of the Claude Code installer.
#pragma once

#include <filesystem>
#include <vector>

#include "agent-ipc/agent_hook_settings.h"
#include "agent-ipc/hook_agent.h"

namespace ombrix::agent_ipc {

/// The seven session hooks every session-hook agent gets, in the order they are written.
std::vector<ManagedHook> sessionHooks();

class GrokHookSettings {
public:
    /// No default path: callers pass one. `executable` is made absolute with links resolved.
    GrokHookSettings(SessionHookAgent agent, std::filesystem::path path,
                     const std::filesystem::path& executable);

    SessionHookAgent agent() const { return agent_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& executable() const { return executable_; }
    const ManagedHookGroups& managed() const { return managed_; }

    AgentHookSettings::State state() const;
    /// Always writes the file.
    void install() const;
    /// Writes the file only when a hook of the system's was removed.
    void uninstall() const;

private:
    nlohmann::json load() const;

    SessionHookAgent agent_;
    std::filesystem::path path_;
    std::string executable_;
    ManagedHookGroups managed_;
};

}  // namespace ombrix::agent_ipc
