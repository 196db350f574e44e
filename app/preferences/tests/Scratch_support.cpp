/*
 * Redirects the process environment into a temporary folder and does the file work of the tests.
 * ScratchHome stacks ScopedEnvironment objects that each save one variable and put it back when
 * destroyed. The environment belongs to the whole process, so scopes on several threads would
 * disturb each other.
 */
#include "app/preferences/tests/Scratch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrix::app::testing {

namespace fs = std::filesystem;

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
    // Copied, because setenv may invalidate getenv's pointer. Unset stays distinct from empty, so
    // the destructor knows which to restore.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScratchHome::ScratchHome() {
    // mkdtemp writes the final name over the six X's, hence a mutable buffer.
    std::string pattern = (fs::temp_directory_path() / "ombrix-preferences-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    auto set = [&](const char* name, std::optional<std::string> value) {
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, std::move(value)));
    };
    set("HOME", path_.string());
    set("XDG_CONFIG_HOME", (path_ / ".config").string());
    set("XDG_DATA_HOME", (path_ / ".local/share").string());
    set("XDG_CACHE_HOME", (path_ / ".cache").string());
    set("OMBRIX_FOLDER_HISTORY_FILE", std::nullopt);
}

ScratchHome::~ScratchHome() {
    // The variables go back before the folder does, and a failed removal is ignored because a
    // destructor must not throw.
    environment_.clear();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    // Set even on an existing folder, so the umask can't leave it writable by others.
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.good()) throw std::runtime_error("cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

}  // namespace ombrix::app::testing
