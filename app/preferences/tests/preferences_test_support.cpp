#include "app/preferences/tests/preferences_test_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/bridge/CoreBridge.h"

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

nlohmann::json engineData(const nlohmann::json& request) {
    return nlohmann::json::parse(CoreBridge::call(request).view());
}

}  // namespace ombrix::app::testing
