// Helpers of the preferences tests: a private home on the support tests' scratch folders and
// environment overrides (its own HOME and XDG folders, restored afterwards), file helpers, and
// engine requests as the app sends them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support/tests/support_test_support.h"

namespace ombrix::app::testing {

/// A fresh folder (mode 0700) used as HOME, with XDG_CONFIG_HOME, XDG_DATA_HOME and
/// XDG_CACHE_HOME inside it and OMBRIX_FOLDER_HISTORY_FILE unset, for the scope.
class ScratchHome {
public:
    ScratchHome();

    const std::filesystem::path& path() const { return directory_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }

private:
    ScratchDirectory directory_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

/// Writes `bytes` to `path` (creating folders; its own folder gets mode 0700) and sets its mode.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);
/// The bytes at `path`, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

/// The "data" of one engine request sent through the app's bridge (throws its error sentence).
nlohmann::json engineData(const nlohmann::json& request);

/// A real zsh that holds the folder-history lock `lock` as the shell integration takes it (a
/// write record lock over the whole file), until released.
class ZshLockHolder {
public:
    explicit ZshLockHolder(const std::filesystem::path& lock);
    ~ZshLockHolder() { release(); }
    ZshLockHolder(const ZshLockHolder&) = delete;
    ZshLockHolder& operator=(const ZshLockHolder&) = delete;

    /// Waits (generously) for the shell to report that it holds the lock.
    [[nodiscard]] bool holding();

    /// Ends the shell, which drops the lock.
    void release();

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
};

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

}  // namespace ombrix::app::testing
