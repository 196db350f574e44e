// The companion's hooks in an agent CLI's JSON "hooks" object: recognising, inspecting, adding and
// removing exactly the entries the system wrote, and the installer for Claude Code and Codex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent-ipc/hook_agent.h"

namespace ombrix::agent_ipc {

/// The installation state of every installer, in this order: nothing of the system's is there,
/// all of it is there exactly, some of it (or an outdated copy) is there, or something the user
/// wrote blocks it.
enum class InstallationState { NotInstalled, Installed, Partial, Conflict };

/// One hook the system manages: the event it runs at, the group's matcher (none: the group has
/// no "matcher" key) and the time-out in seconds as the agent CLI reads it.
struct ManagedHook {
    std::string event;
    std::optional<std::string> matcher;
    std::int64_t timeout = 0;

    bool operator==(const ManagedHook&) const = default;
};

/// The settings file of `agent` when no path is given: ~/.claude/settings.json, or hooks.json in
/// an absolute $CODEX_HOME, else ~/.codex/hooks.json.
std::filesystem::path defaultSettingsPath(HookAgent agent);

/// Advice for the settings pane about $CODEX_HOME; absent for Claude Code.
std::optional<std::string> codexHomeWarning(HookAgent agent);

/// The hooks the system manages for `agent`, in the order they are written.
std::vector<ManagedHook> managed(HookAgent agent);

/// The editor of a "hooks" object: one command line, its subcommand and the managed entries.
/// It never changes a hook, group or event the system did not write (apart from dropping event
/// lists left empty).
struct ManagedHookGroups {
    std::vector<ManagedHook> entries;
    /// The exact command line of the system's hooks.
    std::string command;
    /// The companion subcommand at the end of `command`.
    std::string subcommand;

    /// Fails with a sentence naming `path` when "hooks" is not an object, or a managed event's
    /// value is not a list of hook groups.
    void validate(const nlohmann::json& settings, const std::filesystem::path& path) const;

    /// How completely the managed hooks are present (never `Conflict`).
    InstallationState state(const nlohmann::json& settings) const;

    /// `settings` without any hook of some copy of the companion with `subcommand`.
    nlohmann::json removingManaged(nlohmann::json settings) const;

    /// `settings` with exactly one copy of each managed hook, after the user's groups.
    nlohmann::json installing(nlohmann::json settings) const;

    /// Whether `hook` (one element of a group's "hooks") is the system's own.
    bool isOwn(const nlohmann::json& hook) const;
};

/// The installer of one agent CLI's hooks in one file, running one companion.
class AgentHookSettings {
public:
    using State = InstallationState;

    /// The companion's file name.
    static constexpr std::string_view marker = "ombrix-agent";

    /// `path` absent: `defaultSettingsPath(agent)`. The path is kept as given (messages name
    /// it so); `executable` is made absolute with its links resolved.
    AgentHookSettings(HookAgent agent, std::optional<std::filesystem::path> path,
                      const std::filesystem::path& executable);

    HookAgent agent() const { return agent_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& executable() const { return executable_; }

    /// The command line of the system's hooks: '<executable>' <subcommand>.
    const std::string& command() const { return managed_.command; }
    const ManagedHookGroups& managedHooks() const { return managed_; }

    /// Reads the file; fails when it cannot be read or understood.
    State state() const;
    /// Makes the file hold exactly the managed hooks; always writes it.
    void install() const;
    /// Removes the system's hooks; writes the file only when one was removed.
    void uninstall() const;

private:
    nlohmann::json load() const;

    HookAgent agent_;
    std::filesystem::path path_;
    std::string executable_;
    ManagedHookGroups managed_;
};

/// The state's case name as the companion prints it: "notInstalled", "installed", "partial" or
/// "conflict".
std::string_view stateName(InstallationState state);

/// The combined state of an installer's two parts: conflict when either is, the common state
/// when equal, else partial.
InstallationState combinedState(InstallationState a, InstallationState b);

}  // namespace ombrix::agent_ipc
