// Scratch directories, environment overrides and file helpers for the installer tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/scratch.h"

namespace ombrix::agent_ipc::installer_testing {

using ombrix::testing::ScopedEnvironment;
using ombrix::testing::ScratchDirectory;

/// Points $HOME at a scratch directory and clears the variables that move agent files.
class ScratchHome {
public:
    ScratchHome();
    const std::filesystem::path& path() const { return directory_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return directory_ / name; }

private:
    ScratchDirectory directory_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

/// Writes `bytes` to `path` (creating directories) and sets its mode.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);
/// The bytes at `path`; fails the test when unreadable.
std::string readFile(const std::filesystem::path& path);
/// The permission bits of `path` (links followed).
mode_t modeOf(const std::filesystem::path& path);
/// Whether anything, even a dangling link, is at `path`.
bool existsAt(const std::filesystem::path& path);
/// Writes `object` as the installers do (so a later byte comparison is meaningful).
void writeJSON(const std::filesystem::path& path, const nlohmann::json& object, mode_t mode = 0600);
nlohmann::json readJSON(const std::filesystem::path& path);

/// A companion path that need not exist (links resolved: it stays as it is).
inline const std::string companion = "/opt/ombrix/bin/ombrix-agent";

/// Runs `body` and returns the message of the exception it throws, or "" when none.
template <typename Body>
std::string failureOf(Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace ombrix::agent_ipc::installer_testing
