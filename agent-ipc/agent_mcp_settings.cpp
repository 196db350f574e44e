/*
 * Describes the MCP-connected agents (names, default files, texts), builds the installer for one
 * of them, and holds the rules for the "ombrix" entry under "mcpServers". The MCPConfig functions
 * work on JSON already in memory, so their callers load, validate, change and save, in that order.
 * standardServer decides ownership for the rest: an entry it accepts may be replaced or removed,
 * and any other entry under that name is a Conflict that stays untouched.
 */
#include "agent-ipc/agent_mcp_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/agy_mcp_settings.h"
#include "agent-ipc/grok_mcp_settings.h"
#include "agent-ipc/installer_support.h"
#include "agent-ipc/kimi_mcp_settings.h"
#include "agent-ipc/muse_mcp_settings.h"
#include "agent-ipc/settings_file.h"
#include "agent-ipc/tarnwick_mcp_settings.h"

namespace ombrix::agent_ipc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The environment is read at each call, so a changed XDG_CONFIG_HOME takes effect at once.
fs::path configHome() {
    if (std::optional<std::string> home = detail::absoluteEnvironment("XDG_CONFIG_HOME")) {
        return *home;
    }
    return detail::homeDirectory() / ".config";
}

// `fallback` must be relative: ".grok" gives ~/.grok, whereas a leading slash would make the path
// operator discard the home directory.
fs::path homeOr(const char* variable, const char* fallback) {
    if (std::optional<std::string> home = detail::absoluteEnvironment(variable)) return *home;
    return detail::homeDirectory() / fallback;
}

// Unicode general category Cf (Unicode 15). Cc is U+0000–U+001F and U+007F–U+009F.
constexpr std::pair<char32_t, char32_t> formatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Both ends of a range are included. U+200B falls in 0x200B to 0x200F and gives true; a plain
// space, U+0020, matches nothing and gives false.
bool isControlOrFormat(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    for (auto [first, last] : formatRanges) {
        if (c >= first && c <= last) return true;
    }
    return false;
}

}  // namespace

// These strings are identifiers as well as names: settingsCommand and the parser below build on
// them, so changing one changes the companion's command.
std::string_view rawValue(MCPIntegrationAgent agent) {
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick: return "tarnwick";
    case MCPIntegrationAgent::Grok: return "grok";
    case MCPIntegrationAgent::Muse: return "muse";
    case MCPIntegrationAgent::Kimi: return "kimi";
    case MCPIntegrationAgent::Agy: return "agy";
    }
    return "tarnwick";
}

// Searching through rawValue keeps the two directions in step without a second table. The
// comparison is case-sensitive, so "Grok" gives nothing, and an agent left out of
// allMCPIntegrationAgents could not be found.
std::optional<MCPIntegrationAgent> mcpIntegrationAgentFromRawValue(std::string_view raw) {
    for (MCPIntegrationAgent agent : allMCPIntegrationAgents) {
        if (rawValue(agent) == raw) return agent;
    }
    return std::nullopt;
}

std::string_view displayName(MCPIntegrationAgent agent) {
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick: return "Tarnwick";
    case MCPIntegrationAgent::Grok: return "Grok";
    case MCPIntegrationAgent::Muse: return "Muse Code";
    case MCPIntegrationAgent::Kimi: return "Kimi Code";
    case MCPIntegrationAgent::Agy: return "AGY";
    }
    return "Tarnwick";
}

// Kimi gives "kimi-mcp". configHomeWarning spells such commands out in its texts, so the two must
// change together.
std::string settingsCommand(MCPIntegrationAgent agent) {
    return std::string(rawValue(agent)) + "-mcp";
}

bool usesPlugin(MCPIntegrationAgent agent) {
    return agent == MCPIntegrationAgent::Tarnwick;
}

// Grok and Kimi each follow a variable of their own and Muse follows XDG_CONFIG_HOME, while AGY's
// file is fixed under the home directory.
fs::path defaultPath(MCPIntegrationAgent agent) {
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick: return TarnwickMCPSettings::defaultPath();
    case MCPIntegrationAgent::Grok: return homeOr("GROK_HOME", ".grok") / "config.toml";
    case MCPIntegrationAgent::Muse: return configHome() / "muse/settings.json";
    case MCPIntegrationAgent::Kimi: return homeOr("KIMI_CODE_HOME", ".kimi-code") / "mcp.json";
    case MCPIntegrationAgent::Agy:
        return detail::homeDirectory() / ".gemini/config/mcp_config.json";
    }
    return {};
}

// The literals returned here have static storage, so their views stay valid after the call.
std::string_view configHomeWarning(MCPIntegrationAgent agent) {
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick: return TarnwickMCPSettings::configHomeWarning;
    case MCPIntegrationAgent::Grok:
        return "If you set GROK_HOME in your shell, run `ombrix-agent grok-mcp install` from "
               "that shell instead: apps opened from the file manager do not see it.";
    case MCPIntegrationAgent::Muse:
        return "If you set XDG_CONFIG_HOME in your shell, run `ombrix-agent muse-mcp install` "
               "from that shell instead: apps opened from the file manager do not see it.";
    case MCPIntegrationAgent::Kimi:
        return "If you set KIMI_CODE_HOME in your shell, run `ombrix-agent kimi-mcp install` "
               "from that shell instead: apps opened from the file manager do not see it.";
    case MCPIntegrationAgent::Agy:
        return "AGY reads the MCP server and lifecycle hook from ~/.gemini/config. Restart AGY "
               "after changing them.";
    }
    return {};
}

std::string_view instructions(MCPIntegrationAgent agent) {
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick:
        return "Tarnwick asks Ombrix to run a shell command in a pane through the ombrix "
               "request_command tool; every command waits for your approval. A small plugin "
               "reports the conversation in each pane, and whether it is working, waiting for "
               "a permission or question answer, or finished, so Ombrix can mark its tab and "
               "offer tarnwick --session after a restart. Ombrix writes only tarnwick.json and "
               "that plugin, never your commented tarnwick.jsonc. Restart Tarnwick to load a "
               "change.";
    case MCPIntegrationAgent::Grok:
        return "Grok can request commands through Ombrix's MCP server. Hooks in "
               "~/.grok/hooks/ombrix.json report its sessions and turns: working, waiting at a "
               "permission prompt, finished, failed or cancelled, which mark the pane's tab. "
               "Ombrix can offer grok --resume after a restart. Grok's own permission prompts "
               "stay in Grok. Restart Grok to load a change.";
    case MCPIntegrationAgent::Muse:
        return "Muse Code can request commands through Ombrix's MCP server and reports "
               "sessions through its settings hooks. Ombrix can offer muse resume after a "
               "restart. Muse Code's own permission prompts stay in Muse Code. Restart Muse "
               "Code to load a change.";
    case MCPIntegrationAgent::Kimi:
        return "Kimi Code can request commands through Ombrix's MCP server and reports "
               "sessions and turns (working, waiting at a permission prompt, finished, failed "
               "or interrupted) through managed config.toml hooks, which mark the pane's tab. "
               "Ombrix can offer kimi --session after a restart. Kimi Code's PermissionRequest "
               "hook is observation-only, so its own prompts stay in Kimi Code. Start a new "
               "session to load a change.";
    case MCPIntegrationAgent::Agy:
        return "AGY can request commands through Ombrix's MCP server and reports SessionStart "
               "through ~/.gemini/config/hooks.json. Ombrix can offer agy --conversation after "
               "a restart. AGY documents no SessionEnd hook, and its own prompts stay in AGY. "
               "Restart AGY to load a change.";
    }
    return {};
}

std::unique_ptr<AgentMCPSettings> settings(MCPIntegrationAgent agent, std::optional<fs::path> path,
                                           std::optional<fs::path> hooksPath,
                                           const fs::path& executable) {
    // An explicit path replaces the default entirely, and the default hooks file then moves with
    // it.
    fs::path config = path ? std::move(*path) : defaultPath(agent);
    std::string companion = detail::resolvedExecutable(executable);
    // Moves the value out of `hooksPath`, so it may run only once per call of settings(); each
    // case uses it at most once. Without a hooks path, a Grok configuration at ~/.grok/config.toml
    // gives ~/.grok/hooks/ombrix.json.
    auto hooks = [&](const char* name) {
        return hooksPath ? std::move(*hooksPath) : config.parent_path() / name;
    };
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick:
        return std::make_unique<TarnwickMCPSettings>(config, companion);
    case MCPIntegrationAgent::Grok:
        // `config` must not be moved into this call: the order in which arguments are evaluated is
        // unspecified, and hooks() may still have to read its parent directory.
        return std::make_unique<GrokMCPSettings>(config, hooks("hooks/ombrix.json"), companion);
    case MCPIntegrationAgent::Muse: return std::make_unique<MuseMCPSettings>(config, companion);
    case MCPIntegrationAgent::Kimi:
        return std::make_unique<KimiMCPSettings>(config, hooks("config.toml"), companion);
    case MCPIntegrationAgent::Agy:
        return std::make_unique<AGYMCPSettings>(config, hooks("hooks.json"), companion);
    }
    return nullptr;
}

// Judges ownership, not equality: keys other than "command" and "args" are ignored, so an entry
// with additional settings is still recognised. A null pointer, meaning no entry, gives false.
bool MCPConfig::standardServer(const json* value, std::string_view executable) {
    if (value == nullptr || !value->is_object()) return false;
    auto command = value->find("command");
    auto args = value->find("args");
    if (command == value->end() || !command->is_string()) return false;
    // Comparing whole values covers type and length too: the string "mcp" or a list with a second
    // argument is not accepted.
    if (args == value->end() || *args != json::array({"mcp"})) return false;
    const std::string& text = command->get_ref<const std::string&>();
    return text == executable || detail::isCompanionPath(text);
}

std::string MCPConfig::tomlString(std::string_view text) {
    std::optional<std::u32string> scalars = detail::decodeUTF8(text);
    // The loop below dereferences `scalars`, so this call must not return.
    if (!scalars) detail::fail("A configuration path is not valid UTF-8 text.");
    for (char32_t c : *scalars) {
        if (isControlOrFormat(c)) {
            detail::fail(
                "A configuration path contains a control or invisible formatting "
                "character.");
        }
    }
    std::string quoted = "\"";
    // Escaping byte by byte is sound because every byte of a multi-byte UTF-8 character is 0x80 or
    // higher and cannot be mistaken for a quote or backslash. Control characters were rejected
    // above, so these two escapes are enough: a"b\c becomes "a\"b\\c".
    for (char c : text) {
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '"') {
            quoted += "\\\"";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

// A missing key passes, but a key that holds null fails like any other value that is not an
// object.
void MCPConfig::validateServers(const json& settings, const fs::path& path) {
    auto servers = settings.find("mcpServers");
    if (servers != settings.end() && !servers->is_object()) {
        detail::fail(path.string() + ": \"mcpServers\" is not an object; it was left unchanged.");
    }
}

// Null means that there is no entry. An entry holding JSON null still gives a pointer, so
// serverState reports it as a Conflict. The pointer refers into `settings` and must not be used
// after that is changed.
static const json* ombrixServer(const json& settings) {
    auto servers = settings.find("mcpServers");
    if (servers == settings.end() || !servers->is_object()) return nullptr;
    auto entry = servers->find("ombrix");
    return entry == servers->end() ? nullptr : &*entry;
}

// An entry that runs another copy of the companion is the system's but differs from `entry`, so it
// is Partial; one with other arguments is a Conflict.
AgentHookSettings::State MCPConfig::serverState(const json& settings, const json& entry,
                                                std::string_view executable) {
    const json* value = ombrixServer(settings);
    if (standardServer(value, executable)) {
        return jsonEqual(*value, entry) ? InstallationState::Installed : InstallationState::Partial;
    }
    return value ? InstallationState::Conflict : InstallationState::NotInstalled;
}

std::string MCPConfig::foreignServerSentence(const fs::path& path) {
    return path.string() +
           " already has an MCP server named \"ombrix\" that Ombrix did not add; it was left "
           "unchanged.";
}

void MCPConfig::installServer(json& settings, const json& entry, std::string_view executable,
                              const fs::path& path) {
    // Checked before operator[] below can insert a key, so a refused install leaves `settings` as
    // it was.
    if (serverState(settings, entry, executable) == InstallationState::Conflict) {
        detail::fail(foreignServerSentence(path));
    }
    // A missing key appears here as null and becomes an object on the next line; servers already
    // listed are kept.
    json& servers = settings["mcpServers"];
    if (!servers.is_object()) servers = json::object();
    // Replaces the whole entry, so keys added to an earlier entry of the system's are lost.
    servers["ombrix"] = entry;
}

void MCPConfig::uninstallServer(json& settings, std::string_view executable) {
    // With no entry or a foreign one, `settings` stays identical, which lets a caller compare
    // before and after to decide whether to save.
    if (!standardServer(ombrixServer(settings), executable)) return;
    // The guard above has shown that this object exists and holds "ombrix", so operator[] inserts
    // nothing.
    json& servers = settings["mcpServers"];
    servers.erase("ombrix");
    if (servers.empty()) settings.erase("mcpServers");
}

}  // namespace ombrix::agent_ipc
