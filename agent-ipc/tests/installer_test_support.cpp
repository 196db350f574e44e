/*
 * Gives installer tests a throwaway home directory and helpers to write, read and inspect files in
 * it. A ScratchHome has to exist before the installer under test looks up its paths, because it
 * works by changing the process environment. The JSON helpers go through the byte helpers.
 */
#include "agent-ipc/tests/installer_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent-ipc/settings_file.h"

namespace ombrix::agent_ipc::installer_testing {

namespace fs = std::filesystem;

ScratchHome::ScratchHome() {
    // Members are destroyed in reverse order, so these overrides end before the directory does.
    environment_.push_back(std::make_unique<ScopedEnvironment>("HOME", directory_.path().string()));
    for (const char* name : {"CODEX_HOME", "GROK_HOME", "KIMI_CODE_HOME", "XDG_CONFIG_HOME"}) {
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, std::nullopt));
    }
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes the stream, so the bytes are flushed before chmod.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }
    // Set explicitly because the umask shapes a new file's mode and an existing file keeps its old
    // one.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

bool existsAt(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void writeJSON(const fs::path& path, const nlohmann::json& object, mode_t mode) {
    writeFile(path, SettingsFile::serialized(object), mode);
}

nlohmann::json readJSON(const fs::path& path) {
    return nlohmann::json::parse(readFile(path));
}

}  // namespace ombrix::agent_ipc::installer_testing
