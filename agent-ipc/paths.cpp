/*
 * Derives the agent's file locations from the environment, each path built on the one before it.
 * Nothing is cached or created, so every call reflects the current environment.
 */
#include "agent-ipc/paths.h"

#include "platform/process.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace ombrix::agent_ipc::paths {

namespace {

/// An environment value counts only when it is an absolute path; a relative one would make the
/// socket's place depend on the caller's working directory.
const char* absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // This also turns away an empty value, whose first character is the terminating NUL.
    if (value == nullptr || value[0] != '/') return nullptr;
    return value;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string join(const std::string& base, const std::string& leaf) {
    std::string path = withoutTrailingSlashes(base);
    // The root already ends in a slash: "/" and "x" give "/x", while "/home/u/" and "x" give
    // "/home/u/x".
    if (path != "/") path += '/';
    return path + leaf;
}

}  // namespace

std::string homeDirectory() {
    if (const char* home = absoluteEnvironment("HOME")) return home;
    // The account record is consulted only when HOME is unset or not absolute, and its directory
    // must be absolute too.
    if (auto account = process::current_account(); account && account->home.starts_with('/')) {
        return std::move(account->home);
    }
    return "/";
}

std::string dataHome() {
    // A relative XDG_DATA_HOME is ignored, and the default below the home directory applies.
    if (const char* xdg = absoluteEnvironment("XDG_DATA_HOME")) return withoutTrailingSlashes(xdg);
    return join(homeDirectory(), ".local/share");
}

std::string ombrixDataDirectory() {
    return join(dataHome(), "Ombrix");
}

std::string agentDirectory() {
    return join(ombrixDataDirectory(), "agent");
}

std::string socketPath() {
    return join(agentDirectory(), "requests.sock");
}

std::string socketLockPath() {
    return socketPath() + ".lock";
}

std::string eventLogDirectory() {
    return join(ombrixDataDirectory(), "agent-events");
}

}  // namespace ombrix::agent_ipc::paths
