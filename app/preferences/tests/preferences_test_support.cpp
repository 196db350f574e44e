/*
 * Gives the preferences tests a private environment, files with exact contents and modes, engine
 * replies as JSON, and a second process that holds a lock. ZshLockHolder starts its shell in the
 * constructor; a test calls holding() before relying on the lock, then release(), which the
 * destructor also runs.
 */
#include "app/preferences/tests/preferences_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/bridge/CoreBridge.h"

extern char** environ;

namespace ombrix::app::testing {

namespace fs = std::filesystem;

ScratchHome::ScratchHome() {
    auto set = [&](const char* name, std::optional<std::string> value) {
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, std::move(value)));
    };
    set("HOME", path().string());
    set("XDG_CONFIG_HOME", (path() / ".config").string());
    set("XDG_DATA_HOME", (path() / ".local/share").string());
    set("XDG_CACHE_HOME", (path() / ".cache").string());
    set("OMBRIX_FOLDER_HISTORY_FILE", std::nullopt);
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    // Replaces the mode even when the folder already existed.
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    {
        // The inner scope closes the stream, so the bytes are written out before the mode changes.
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

nlohmann::json engineData(const nlohmann::json& request) {
    return nlohmann::json::parse(CoreBridge::call(request).view());
}

ZshLockHolder::ZshLockHolder(const fs::path& lock) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the shell. If it inherited the write end
    // of its own input, it would never see end of file and release() would hang.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the shell's pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string path = lock.string();
    // The path travels as $1, so it needs no quoting. The final read keeps the shell, and thus the
    // lock, alive until its input closes.
    const char* argv[] = {"/usr/bin/zsh",
                          "-f",
                          "-c",
                          "zmodload zsh/system && zsystem flock -f fd -- $1 && print ready "
                          "&& read -r _",
                          "zsh",
                          path.c_str(),
                          nullptr};
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // With no child, pid 0 makes holding() return false and release() skip the wait.
    if (spawned != 0) pid_ = 0;
}

bool ZshLockHolder::holding() {
    if (pid_ <= 0) return false;
    pollfd ready{stdout_, POLLIN, 0};
    // Waits up to 20 seconds. A shell that fails to lock exits without printing, so the read below
    // returns 0 and the result is false.
    if (::poll(&ready, 1, 20'000) != 1) return false;
    char line[16] = {};
    return ::read(stdout_, line, sizeof line - 1) > 0 && std::string_view(line) == "ready\n";
}

void ZshLockHolder::release() {
    // Must come before waitpid: end of file is what ends the shell's read.
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
}

}  // namespace ombrix::app::testing
