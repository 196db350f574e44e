// A private home for each preferences test: its own HOME and XDG folders, restored afterwards,
// and small file helpers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::app::testing {

/// Sets (or, given nothing, unsets) an environment variable for the scope, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

/// A fresh folder (mode 0700) used as HOME, with XDG_CONFIG_HOME, XDG_DATA_HOME and
/// XDG_CACHE_HOME inside it and OMBRIX_FOLDER_HISTORY_FILE unset; all removed and restored at
/// the end of the scope.
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

/// Writes `bytes` to `path` (creating folders; its own folder gets mode 0700) and sets its mode.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);
/// The bytes at `path`, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
/// The permission bits of whatever is at `path` (links not followed).
mode_t modeOf(const std::filesystem::path& path);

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
