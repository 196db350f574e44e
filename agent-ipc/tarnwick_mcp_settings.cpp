#include "agent-ipc/tarnwick_mcp_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view pluginPreamble =
    "\n// Reports which Tarnwick conversation runs in this Ombrix pane and whether it is working, "
    "waiting for you,\n"
    "// done or failed, so Ombrix can mark its tab and offer to resume it after a restart. Remove "
    "it in Ombrix's Settings \u2192 Agents \u2192 Tarnwick, or with `ombrix-agent tarnwick-mcp "
    "uninstall`.\n"
    "import { spawn, spawnSync } from \"node:child_process\";\n"
    "import { randomUUID } from \"node:crypto\";\n"
    "const [companion] = ";

// The module after the companion literal. Its bytes are part of the installed file's identity:
// a plugin that differs from them by one byte shows as outdated, so change it deliberately.
constexpr std::string_view pluginBody = R"js(;
const validId = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const validEpoch = /^[1-9][0-9]*$/;
const limit = 1000;
const reporter = randomUUID();
let sequence = 0;
let current = null;
let currentOwner = null;
let shown = null;
let started = null;
let registration = null;
let generation = 0;

function isValid(id) {
  return typeof id === "string" && validId.test(id);
}

function remember(collection, key, value) {
  if (collection instanceof Map) {
    collection.delete(key);
    collection.set(key, value);
  } else {
    collection.delete(key);
    collection.add(key);
  }
  while (collection.size > limit) {
    collection.delete(collection.keys().next().value);
  }
}

function register() {
  return new Promise((resolve) => {
    let output = "";
    let settled = false;
    const done = (ok) => {
      if (settled) return;
      settled = true;
      resolve(ok);
    };
    let child;
    try {
      child = spawn(companion, ["tarnwick-reporter", reporter], {
        stdio: ["ignore", "pipe", "ignore"],
        timeout: 5000,
      });
    } catch {
      done(false);
      return;
    }
    child.on("error", () => done(false));
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      if (output.length < 4096) output += chunk;
    });
    child.on("close", () => {
      let epoch = null;
      try {
        const reply = JSON.parse(output);
        const value = reply && reply.data ? reply.data.epoch : undefined;
        if (typeof value === "string" && validEpoch.test(value)) epoch = value;
      } catch {
        epoch = null;
      }
      if (epoch === null) {
        done(false);
        return;
      }
      started = epoch;
      generation += 1;
      done(true);
    });
  });
}

function ready() {
  if (started !== null) return Promise.resolve(true);
  if (registration === null) {
    registration = register().then((ok) => {
      registration = null;
      return ok;
    });
  }
  return registration;
}

function forget(reportGeneration, reportSequence) {
  if (reportGeneration !== generation || reportSequence !== sequence) return;
  started = null;
  current = null;
  currentOwner = null;
  shown = null;
}

function report(event, id) {
  if (started === null || !isValid(id)) return;
  sequence += 1;
  const reportSequence = sequence;
  const reportGeneration = generation;
  const args = ["tarnwick-report", event, id, reporter, String(reportSequence), started];
  let child;
  try {
    child = spawn(companion, args, { detached: true, stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    forget(reportGeneration, reportSequence);
    return;
  }
  let output = "";
  let failed = false;
  child.on("error", () => {
    failed = true;
    forget(reportGeneration, reportSequence);
  });
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    if (output.length < 4096) output += chunk;
  });
  child.on("close", () => {
    if (failed) return;
    let ok = false;
    try {
      const reply = JSON.parse(output);
      ok = reply !== null && typeof reply === "object" && reply.ok === true;
    } catch {
      ok = false;
    }
    if (!ok) forget(reportGeneration, reportSequence);
  });
  child.unref();
  child.stdout.unref();
}

function finish() {
  if (current === null) return;
  report("end", current);
  current = null;
  currentOwner = null;
  shown = null;
}

process.on("exit", () => {
  if (current === null || started === null) return;
  sequence += 1;
  try {
    spawnSync(companion, ["tarnwick-report", "end", current, reporter, String(sequence), started], {
      stdio: "ignore",
      timeout: 2000,
    });
  } catch {
    // Tarnwick is exiting; nothing is left to tell.
  }
  current = null;
});

export const OmbrixConversationReport = async (input) => {
  const instance = { disposed: false };
  const parents = new Map();
  const busy = new Set();
  const lifecycle = input && input.lifecycle;
  if (lifecycle && typeof lifecycle.onDispose === "function") {
    lifecycle.onDispose(() => {
      instance.disposed = true;
      if (currentOwner === instance) finish();
    });
  }

  const root = (id) => {
    let session = id;
    for (let step = 0; step < 16; step += 1) {
      const parent = parents.get(session);
      if (!isValid(parent)) break;
      session = parent;
    }
    return session;
  };

  const start = (id) => {
    if (!isValid(id)) return;
    if (id === current) {
      currentOwner = instance;
      return;
    }
    current = id;
    currentOwner = instance;
    shown = null;
    report("start", id);
  };

  const activity = (kind, id) => {
    if (!isValid(id) || id !== current || shown === kind) return;
    shown = kind;
    report(kind, id);
  };

  await ready();

  return {
    event: async (argument) => {
      if (instance.disposed) return;
      const event = argument && argument.event;
      if (!event || typeof event !== "object") return;
      const properties = event.properties && typeof event.properties === "object" ? event.properties : {};
      const info = properties.info && typeof properties.info === "object" ? properties.info : null;
      if (info && isValid(info.id) && info.parentID !== undefined && info.parentID !== null) {
        remember(parents, info.id, info.parentID);
      }
      const sessionID = properties.sessionID;
      switch (event.type) {
        case "permission.asked":
        case "question.asked":
          if (isValid(sessionID)) activity("waiting", root(sessionID));
          break;
        case "permission.replied":
        case "question.replied":
        case "question.rejected":
          if (isValid(sessionID) && shown === "waiting") activity("working", root(sessionID));
          break;
        case "session.error":
          if (isValid(sessionID)) activity("error", sessionID);
          break;
        case "session.status": {
          if (!isValid(sessionID)) break;
          const status = properties.status && typeof properties.status === "object" ? properties.status : {};
          if (status.type !== "busy") {
            busy.delete(sessionID);
            break;
          }
          remember(busy, sessionID);
          const parent = parents.get(sessionID);
          if (isValid(parent) && busy.has(parent)) break;
          if (!(await ready()) || instance.disposed) break;
          start(sessionID);
          activity("working", sessionID);
          break;
        }
        case "session.idle":
          if (!isValid(sessionID)) break;
          busy.delete(sessionID);
          if (shown === "working" || shown === "waiting") activity("done", sessionID);
          break;
        case "session.created":
          if (!info || !isValid(info.id) || (info.parentID !== undefined && info.parentID !== null)) break;
          if (!(await ready()) || instance.disposed) break;
          start(info.id);
          break;
        case "session.deleted":
          if (!info || !isValid(info.id) || info.id !== current) break;
          if (!(await ready()) || instance.disposed || info.id !== current) break;
          report("end", info.id);
          current = null;
          currentOwner = null;
          shown = null;
          break;
        default:
          break;
      }
    },
  };
};
)js";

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
        literal = json::array({executable_}).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        literal = "[]";
    }
    std::string source(pluginHeader);
    source += pluginPreamble;
    source += literal;
    source += pluginBody;
    return source;
}

json TarnwickMCPSettings::load() const {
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
    auto mcp = settings.find("mcp");
    if (mcp != settings.end() && !mcp->is_object()) {
        detail::fail(path_.string() + ": \"mcp\" is not an object; it was left unchanged.");
    }
    return settings;
}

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
    return text == executable_ || detail::isCompanionPath(text);
}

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
    if (pluginState() == InstallationState::Conflict) {
        detail::fail(pluginPath().string() +
                     " exists and Ombrix did not write it; it was left unchanged.");
    }
    json settings = load();
    const json* existing = ombrixEntry(settings);
    if (existing && !isManaged(existing)) detail::fail(MCPConfig::foreignServerSentence(path_));
    writePlugin(pluginPath(), pluginSource());
    json& mcp = settings["mcp"];
    if (!mcp.is_object()) mcp = json::object();
    mcp[std::string(serverName)] = entry();
    SettingsFile::save(settings, path_);
}

void TarnwickMCPSettings::uninstall() const {
    json settings = load();
    if (isManaged(ombrixEntry(settings))) {
        json& mcp = settings["mcp"];
        mcp.erase(std::string(serverName));
        if (mcp.empty()) settings.erase("mcp");
        SettingsFile::save(settings, path_);
    }
    InstallationState plugin = pluginState();
    if (plugin == InstallationState::Installed || plugin == InstallationState::Partial) {
        if (::unlink(pluginPath().c_str()) != 0 && errno != ENOENT) {
            detail::failErrno("Could not remove", pluginPath(), errno);
        }
    }
}

}  // namespace ombrix::agent_ipc
