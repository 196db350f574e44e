// Test support: a scratch folder removed with everything in it, and an environment variable set or
// unset for a scope, so that tests neither leave files behind nor change the process for the next.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace ombrix::testing {

/// A fresh directory under the system's temporary directory, removed with everything in it
/// (also after a test took its own permissions away).
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::filesystem::filesystem_error(
                "cannot create a scratch directory",
                std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }

    ~ScratchDirectory() {
        // A program the test started (in a pane, say) can still be writing here as the test
        // ends: what it adds while the folder is being removed is removed on the next pass.
        for (int pass = 0; pass < 20; ++pass) {
            std::error_code ignored;
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
            std::filesystem::remove_all(path_, ignored);
            if (!std::filesystem::exists(path_, ignored)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Sets (or, given nothing, unsets) an environment variable for the scope, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) saved_ = old;
        apply(value);
    }

    ~ScopedEnvironment() { apply(saved_); }

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace ombrix::testing
