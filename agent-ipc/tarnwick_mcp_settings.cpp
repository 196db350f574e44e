/*
 * Manages one entry in a JSON settings file together with a generated plugin file beside it. Each
 * operation reads the disk afresh; the object itself holds just the settings path and the resolved
 * executable. Both halves are sorted into installed, outdated, foreign or absent, and state()
 * combines the two results. Installing refuses foreign content in either half before it writes
 * anything, while uninstalling removes what it recognises as its own and leaves the rest.
 */
#include "agent-ipc/tarnwick_mcp_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"
#include "agent-ipc/tarnwick_plugin.js.h"

namespace ombrix::agent_ipc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Where the installed plugin names the companion: a JSON array literal replaces the marker.
constexpr std::string_view companionMarker = "[/* companion */]";
// pluginState() knows its own file by this header. Without it at the start, a freshly written
// plugin would count as a conflict and could be neither updated nor removed.
static_assert(tarnwick_plugin.starts_with(TarnwickMCPSettings::pluginHeader));
// Exactly one marker must exist: pluginSource() uses the position without a check and replaces a
// single occurrence.
static_assert(tarnwick_plugin.find(companionMarker) != std::string_view::npos &&
              tarnwick_plugin.find(companionMarker) == tarnwick_plugin.rfind(companionMarker));

}  // namespace

fs::path TarnwickMCPSettings::defaultPath() {
    fs::path home;
    if (std::optional<std::string> config = detail::absoluteEnvironment("XDG_CONFIG_HOME")) {
        home = *config;
    } else {
        home = detail::homeDirectory() / ".config";
    }
    return home / "tarnwick/tarnwick.json";
}

// The executable is resolved once, so the entry, the plugin text and the ownership test all
// compare the same string.
TarnwickMCPSettings::TarnwickMCPSettings(fs::path path, const fs::path& executable)
    : path_(std::move(path)), executable_(detail::resolvedExecutable(executable)) {}

fs::path TarnwickMCPSettings::pluginPath() const {
    return path_.parent_path() / "plugin/ombrix.js";
}

json TarnwickMCPSettings::entry() const {
    return {{"type", "local"}, {"command", json::array({executable_, "mcp"})}};
}

std::string TarnwickMCPSettings::pluginSource() const {
    std::string literal;
    try {
        // Dumping as JSON escapes quotes and backslashes, so the path stays one string in the
        // script: /opt/a"b becomes ["/opt/a\"b"].
        literal = json::array({executable_}).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        // A path that is not UTF-8 makes the strict dump throw. The empty list keeps this method
        // from failing, which pluginState() relies on because it calls it outside its try block.
        literal = "[]";
    }
    // The file's bytes are part of the installed plugin's identity: a plugin that differs from
    // them by one byte shows as outdated, so change tarnwick_plugin.js deliberately.
    const std::size_t at = tarnwick_plugin.find(companionMarker);
    std::string source(tarnwick_plugin.substr(0, at));
    source += literal;
    source += tarnwick_plugin.substr(at + companionMarker.size());
    return source;
}

json TarnwickMCPSettings::load() const {
    // The extension is taken from the resolved location, so a tarnwick.json that links to a .jsonc
    // file is caught too.
    fs::path resolved = SettingsFile::resolved(path_);
    std::string extension = resolved.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".jsonc") {
        detail::fail(path_.string() +
                     " links to a commented .jsonc file, which Ombrix does not rewrite; it was "
                     "left unchanged.");
    }
    json settings = SettingsFile::load(path_);
    // A missing "mcp" is fine, but any other type, null included, is refused so that install()
    // cannot overwrite it.
    auto mcp = settings.find("mcp");
    if (mcp != settings.end() && !mcp->is_object()) {
        detail::fail(path_.string() + ": \"mcp\" is not an object; it was left unchanged.");
    }
    return settings;
}

// Other keys are ignored here: an entry with an added "enabled" is still managed, but entryState()
// then reports it as Partial.
bool TarnwickMCPSettings::isManaged(const json* value) const {
    if (value == nullptr || !value->is_object()) return false;
    auto type = value->find("type");
    auto command = value->find("command");
    if (type == value->end() || *type != "local") return false;
    if (command == value->end() || !command->is_array() || command->size() != 2) return false;
    const json& program = (*command)[0];
    const json& argument = (*command)[1];
    if (!program.is_string() || !argument.is_string() || argument != "mcp") return false;
    const std::string& text = program.get_ref<const std::string&>();
    // A companion at another path also counts, so an entry left by another copy can be updated or
    // removed.
    return text == executable_ || detail::isCompanionPath(text);
}

// The result points into `settings`, so it must not be used once that object is changed or gone.
static const json* ombrixEntry(const json& settings) {
    auto mcp = settings.find("mcp");
    if (mcp == settings.end() || !mcp->is_object()) return nullptr;
    auto entry = mcp->find(std::string(TarnwickMCPSettings::serverName));
    return entry == mcp->end() ? nullptr : &*entry;
}

AgentHookSettings::State TarnwickMCPSettings::entryState(const json& settings) const {
    const json* value = ombrixEntry(settings);
    if (isManaged(value)) {
        return jsonEqual(*value, entry()) ? InstallationState::Installed
                                          : InstallationState::Partial;
    }
    return value ? InstallationState::Conflict : InstallationState::NotInstalled;
}

AgentHookSettings::State TarnwickMCPSettings::pluginState() const {
    fs::path plugin = pluginPath();
    struct stat status {};
    // lstat looks at the link itself. Errors other than absence, such as a denied directory, count
    // as a conflict because nothing is known about what is there.
    if (::lstat(plugin.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? InstallationState::NotInstalled
                                                   : InstallationState::Conflict;
    }
    if (S_ISLNK(status.st_mode)) return InstallationState::Conflict;
    std::string text;
    try {
        text = TextSettingsFile::load(plugin);
    } catch (const std::exception&) {
        return InstallationState::Conflict;
    }
    // An empty file fails this test as well and is therefore a conflict.
    if (!text.starts_with(pluginHeader)) return InstallationState::Conflict;
    return text == pluginSource() ? InstallationState::Installed : InstallationState::Partial;
}

AgentHookSettings::State TarnwickMCPSettings::state() const {
    return combinedState(entryState(load()), pluginState());
}

// The plugin gets no backup and is always the system's own text, so it is written directly (but
// atomically, and never more open than 0600).
static void writePlugin(const fs::path& plugin, std::string_view source) {
    std::error_code error;
    fs::create_directories(plugin.parent_path(), error);
    if (error) {
        detail::failErrno("Could not create the directory", plugin.parent_path(), error.value());
    }
    detail::replaceFileAtomically(plugin, source, 0600);
}

void TarnwickMCPSettings::install() const {
    // Both ownership checks come before the first write, so a refusal leaves the plugin and the
    // settings as they were.
    if (pluginState() == InstallationState::Conflict) {
        detail::fail(pluginPath().string() +
                     " exists and Ombrix did not write it; it was left unchanged.");
    }
    json settings = load();
    const json* existing = ombrixEntry(settings);
    if (existing && !isManaged(existing)) detail::fail(MCPConfig::foreignServerSentence(path_));
    writePlugin(pluginPath(), pluginSource());
    json& mcp = settings["mcp"];
    // load() has ruled out other types, so this is the null that operator[] has just created for a
    // missing key.
    if (!mcp.is_object()) mcp = json::object();
    mcp[std::string(serverName)] = entry();
    SettingsFile::save(settings, path_);
}

void TarnwickMCPSettings::uninstall() const {
    json settings = load();
    if (isManaged(ombrixEntry(settings))) {
        json& mcp = settings["mcp"];
        mcp.erase(std::string(serverName));
        // An "mcp" object that held nothing else goes too; one with other servers stays.
        if (mcp.empty()) settings.erase("mcp");
        SettingsFile::save(settings, path_);
    }
    InstallationState plugin = pluginState();
    if (plugin == InstallationState::Installed || plugin == InstallationState::Partial) {
        // A plugin that vanished after the state check is already the wanted result.
        if (::unlink(pluginPath().c_str()) != 0 && errno != ENOENT) {
            detail::failErrno("Could not remove", pluginPath(), errno);
        }
    }
}

}  // namespace ombrix::agent_ipc
