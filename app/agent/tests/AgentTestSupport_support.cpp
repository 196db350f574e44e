/*
 * Builds the scratch home, creating each folder before pointing its variable there, and provides
 * the helpers that read, write and parse files in the tests.
 */
#include "AgentTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ombrix::app::testing {

IsolatedHome::IsolatedHome() {
    const char* const folders[][2] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [name, folder] : folders) {
        const std::filesystem::path path = directory_.path() / folder;
        std::filesystem::create_directories(path);
        // The folders are open to their owner alone, as the XDG rules require of the runtime
        // directory.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, path.string()));
    }
}

// An empty file gives an empty string, not nullopt.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// For "{}\n[]\n" start goes 0, 3, 6 and stops at the size, giving two records; empty input gives
// none.
std::vector<app_json::Value> logRecords(const std::string& bytes) {
    std::vector<app_json::Value> parsed;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\n', start);
        parsed.push_back(app_json::parse(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return parsed;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
    // open applies its mode only to a new file, and the umask can reduce it, hence the removal
    // here and the fchmod below.
    std::filesystem::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fchmod(fd, mode);
    ::close(fd);
    // Thrown only after the close, so a failed write does not leak the descriptor.
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ombrix::app::testing
