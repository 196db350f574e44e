// Scratch folders and an isolated home for the agent tests: every test gets its own HOME and XDG
// folders, restored when it ends, and reads and writes files only below them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::app::testing {

/// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Points HOME and the XDG folders into a scratch directory for the scope, then restores them.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    const std::filesystem::path& path() const { return directory_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return directory_ / name; }

private:
    ScratchDirectory directory_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// The bytes at `path`, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);
/// Writes `bytes` to `path` with `mode`, replacing what was there.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);

}  // namespace ombrix::app::testing
