/*
 * Inspects and edits the "hooks" object of an agent CLI's JSON settings. AgentHookSettings loads
 * and checks the file, then passes the JSON to ManagedHookGroups, whose functions return a state
 * or a changed copy and touch no file themselves. Installing is removal followed by appending, so
 * repeating it, or running it over an outdated copy, ends with one copy of each entry. The check
 * belongs to load(), so a malformed managed event stops the operation before anything is saved.
 */
#include "agent-ipc/agent_hook_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Anything but Claude Code takes the second name, so a further HookAgent value would need its own
// case here.
std::string_view hookSubcommand(HookAgent agent) {
    return agent == HookAgent::ClaudeCode ? "claude-hook" : "codex-hook";
}

// An empty array passes; one element that is not an object rejects the whole list.
bool isListOfObjects(const json& value) {
    if (!value.is_array()) return false;
    for (const json& element : value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// The groups listed under `event`, or none when the value is absent or not a list of objects.
const json* groupsOf(const json& hooks, const std::string& event) {
    auto it = hooks.find(event);
    // The returned pointer refers into `hooks`, so it holds only while that value lives and stays
    // unmodified.
    if (it == hooks.end() || !isListOfObjects(*it)) return nullptr;
    return &*it;
}

// Absence has to agree as well: an entry without a matcher rejects a group with "matcher": "", and
// the "Bash" entry rejects a group that has no matcher.
bool qualifies(const json& group, const ManagedHook& entry) {
    auto matcher = group.find("matcher");
    if (!entry.matcher) return matcher == group.end();
    return matcher != group.end() && matcher->is_string() && *matcher == *entry.matcher;
}

// Stricter than isOwn: type, command and time-out must all agree, while further keys in the hook
// are ignored. A PermissionRequest hook with the right command but a time-out of 60 instead of 150
// is not exact, though isOwn still accepts it.
bool isExactHook(const json& hook, const ManagedHook& entry, const std::string& command) {
    auto c = hook.find("command");
    auto type = hook.find("type");
    auto timeout = hook.find("timeout");
    return c != hook.end() && c->is_string() && *c == command && type != hook.end() &&
           type->is_string() && *type == "command" && timeout != hook.end() &&
           timeout->is_number() && jsonEqual(*timeout, json(entry.timeout));
}

}  // namespace

fs::path defaultSettingsPath(HookAgent agent) {
    if (agent == HookAgent::ClaudeCode) return detail::homeDirectory() / ".claude/settings.json";
    if (std::optional<std::string> home = detail::absoluteEnvironment("CODEX_HOME")) {
        return fs::path(*home) / "hooks.json";
    }
    return detail::homeDirectory() / ".codex" / "hooks.json";
}

std::optional<std::string> codexHomeWarning(HookAgent agent) {
    if (agent != HookAgent::Codex) return std::nullopt;
    const char* value = std::getenv("CODEX_HOME");
    // An empty value also takes this branch, because its first character is the terminating null
    // and not a slash.
    if (value != nullptr && value[0] != '/') {
        return std::string("CODEX_HOME (") + value +
               ") is not an absolute path, so ~/.codex/hooks.json is used.";
    }
    return std::string(
        "If you set CODEX_HOME in your shell, run `ombrix-agent codex-hooks install` from that "
        "shell instead: apps opened from the file manager do not see it.");
}

std::vector<ManagedHook> managed(HookAgent agent) {
    bool claude = agent == HookAgent::ClaudeCode;
    // state() compares its count with the size of this list, so adding an entry turns every
    // complete installation into Partial until install() runs again.
    std::vector<ManagedHook> entries = {
        {"PermissionRequest", "Bash", 150},
        {"SessionStart", std::nullopt, 10},
        {"SessionEnd", std::nullopt, claude ? 10 : 3},
        {"UserPromptSubmit", std::nullopt, 5},
        {"Stop", std::nullopt, 5},
    };
    if (claude) entries.push_back({"Notification", std::nullopt, 5});
    return entries;
}

// A missing "hooks" key is fine. Only managed events are checked, since removingManaged copies an
// oddly shaped foreign event through as it is.
void ManagedHookGroups::validate(const json& settings, const fs::path& path) const {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end()) return;
    if (!hooks->is_object()) {
        detail::fail(path.string() + ": \"hooks\" is not an object; it was left unchanged.");
    }
    for (const ManagedHook& entry : entries) {
        auto groups = hooks->find(entry.event);
        if (groups != hooks->end() && !isListOfObjects(*groups)) {
            detail::fail(path.string() + ": hooks." + entry.event +
                         " is not a list of hook groups; it was left unchanged.");
        }
    }
}

// Looks at the command alone, so a hook with another time-out, or one that names another copy of
// the companion, still counts as the system's and can be replaced.
bool ManagedHookGroups::isOwn(const json& hook) const {
    auto c = hook.find("command");
    if (c == hook.end() || !c->is_string()) return false;
    const std::string& text = c->get_ref<const std::string&>();
    return text == command || detail::isCompanionHookCommand(text, subcommand);
}

InstallationState ManagedHookGroups::state(const json& settings) const {
    auto it = settings.find("hooks");
    // Falling back to an empty object lets the loops below run without a special case and end in
    // NotInstalled.
    const json hooks = it != settings.end() && it->is_object() ? *it : json::object();

    std::size_t found = 0;
    for (const ManagedHook& entry : entries) {
        const json* groups = groupsOf(hooks, entry.event);
        if (groups == nullptr) continue;
        // One flag per entry makes duplicates count once, so `found` cannot exceed the number of
        // entries.
        bool present = false;
        for (const json& group : *groups) {
            if (!qualifies(group, entry)) continue;
            auto list = group.find("hooks");
            if (list == group.end() || !isListOfObjects(*list)) continue;
            for (const json& hook : *list) {
                if (isExactHook(hook, entry, command)) present = true;
            }
        }
        if (present) ++found;
    }
    // For Codex, with five entries, five found means Installed and one to four mean Partial; zero
    // goes on to the wider scan.
    if (found == entries.size()) return InstallationState::Installed;
    if (found > 0) return InstallationState::Partial;

    // Nothing exact: a stray hook of the system's anywhere (another path, time-out or event)
    // still means an outdated installation.
    for (const auto& [event, groups] : hooks.items()) {
        if (!isListOfObjects(groups)) continue;
        for (const json& group : groups) {
            auto list = group.find("hooks");
            if (list == group.end() || !isListOfObjects(*list)) continue;
            for (const json& hook : *list) {
                if (isOwn(hook)) return InstallationState::Partial;
            }
        }
    }
    return InstallationState::NotInstalled;
}

json ManagedHookGroups::removingManaged(json settings) const {
    auto it = settings.find("hooks");
    if (it == settings.end() || !it->is_object()) return settings;
    json hooks = *it;
    json result = json::object();
    for (auto& [event, groups] : hooks.items()) {
        // A value that cannot be read as groups is carried over unchanged instead of being
        // dropped.
        if (!isListOfObjects(groups)) {
            result[event] = groups;
            continue;
        }
        json kept = json::array();
        for (const json& group : groups) {
            auto list = group.find("hooks");
            if (list == group.end() || !isListOfObjects(*list)) {
                kept.push_back(group);
                continue;
            }
            json remaining = json::array();
            for (const json& hook : *list) {
                if (!isOwn(hook)) remaining.push_back(hook);
            }
            // Equal sizes mean nothing was removed, so the group stays as it was, even a user's
            // group whose list is already empty (0 == 0). With two hooks of which one is the
            // system's, 1 differs from 2 and the group is rebuilt with the other hook.
            if (remaining.size() == list->size()) {
                kept.push_back(group);
            } else if (!remaining.empty()) {
                // Copying the group first keeps its matcher and its other keys.
                json changed = group;
                changed["hooks"] = std::move(remaining);
                kept.push_back(std::move(changed));
            }
        }
        // A group that lost its last hook was not added to `kept`, so an event that held only such
        // groups disappears here.
        if (!kept.empty()) result[event] = std::move(kept);
    }
    if (result.empty()) {
        settings.erase("hooks");
    } else {
        settings["hooks"] = std::move(result);
    }
    return settings;
}

// Removal has to come first, or a second install would append duplicates. Each managed hook gets a
// group of its own, even where a user's group has the same matcher, so the user's groups are not
// edited.
json ManagedHookGroups::installing(json settings) const {
    settings = removingManaged(std::move(settings));
    auto it = settings.find("hooks");
    json hooks = it != settings.end() && it->is_object() ? *it : json::object();
    for (const ManagedHook& entry : entries) {
        json group = {{"hooks", json::array({{{"type", "command"},
                                              {"command", command},
                                              {"timeout", entry.timeout}}})}};
        if (entry.matcher) group["matcher"] = *entry.matcher;
        // operator[] inserts null for a missing event, which the next line turns into a list; an
        // existing list keeps its groups and gains one at the end.
        json& list = hooks[entry.event];
        if (!list.is_array()) list = json::array();
        list.push_back(std::move(group));
    }
    settings["hooks"] = std::move(hooks);
    return settings;
}

AgentHookSettings::AgentHookSettings(HookAgent agent, std::optional<fs::path> path,
                                     const fs::path& executable)
    : agent_(agent),
      path_(path ? std::move(*path) : defaultSettingsPath(agent)),
      executable_(detail::resolvedExecutable(executable)) {
    std::string_view subcommand = hookSubcommand(agent);
    // The command line is built from the resolved executable_, so that member must be set before
    // this runs.
    managed_ = {managed(agent), detail::hookCommand(executable_, subcommand),
                std::string(subcommand)};
}

json AgentHookSettings::load() const {
    json settings = SettingsFile::load(path_);
    managed_.validate(settings, path_);
    return settings;
}

AgentHookSettings::State AgentHookSettings::state() const {
    return managed_.state(load());
}

void AgentHookSettings::install() const {
    SettingsFile::save(managed_.installing(load()), path_);
}

void AgentHookSettings::uninstall() const {
    json settings = load();
    json result = managed_.removingManaged(settings);
    // Comparing first means a file without the system's hooks is not rewritten.
    if (!jsonEqual(result, settings)) SettingsFile::save(result, path_);
}

std::string_view stateName(InstallationState state) {
    switch (state) {
    case InstallationState::NotInstalled: return "notInstalled";
    case InstallationState::Installed: return "installed";
    case InstallationState::Partial: return "partial";
    case InstallationState::Conflict: return "conflict";
    }
    // Reached only by a value outside the enumerators.
    return "notInstalled";
}

InstallationState combinedState(InstallationState a, InstallationState b) {
    // Conflict is tested before equality because it outweighs any other state. Installed with
    // NotInstalled gives Partial.
    if (a == InstallationState::Conflict || b == InstallationState::Conflict) {
        return InstallationState::Conflict;
    }
    return a == b ? a : InstallationState::Partial;
}

}  // namespace ombrix::agent_ipc
