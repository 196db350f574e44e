// Test support: a home folder of the test's own, so that no user's login files, settings or
// agent folders take part in a test. While it lives, HOME, the XDG base folders and the runtime
// folder point into a fresh temporary folder, and the variables that make a shell read other
// start-up files are unset; the destructor puts every variable back as it was and removes the
// folder.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ombrix::testing {

class IsolatedHome {
public:
    IsolatedHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ombrix-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::filesystem::filesystem_error(
                "cannot create a test home", std::error_code(errno, std::generic_category()));
        root_ = pattern;
        home_ = root_ / "home";
        const std::pair<const char*, std::filesystem::path> folders[] = {
            {"HOME", home_},
            {"XDG_CONFIG_HOME", home_ / ".config"},
            {"XDG_DATA_HOME", home_ / ".local/share"},
            {"XDG_CACHE_HOME", home_ / ".cache"},
            {"XDG_STATE_HOME", home_ / ".local/state"},
        };
        for (const auto& [name, folder] : folders) {
            std::filesystem::create_directories(folder);
            set(name, folder.string());
        }
        // Without one, programs (Qt among them) make a runtime folder of their own below /tmp.
        const std::filesystem::path runtime = root_ / "runtime";
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        set("XDG_RUNTIME_DIR", runtime.string());
        for (const char* name : {"ZDOTDIR", "BASH_ENV", "ENV", "PROMPT_COMMAND", "CODEX_HOME",
                                 "GROK_HOME", "KIMI_CODE_HOME", "OMBRIX_AGENT_TOKEN"}) {
            set(name, std::nullopt);
        }
    }

    ~IsolatedHome() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    /// The folder HOME names while this lives.
    const std::filesystem::path& path() const { return home_; }

private:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ombrix::testing
