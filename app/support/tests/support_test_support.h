// Scratch folders and environment overrides for the support tests, so that no test touches the
// user's own configuration.
#pragma once

#include <sys/types.h>

#include <QCoreApplication>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/support/QtMainQueue.h"

namespace ombrix::app::testing {

/// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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

/// The permission bits of `path`.
[[nodiscard]] mode_t modeOf(const std::filesystem::path& path);

/// A Qt application object with the main queue bound to its loop, for the life of a test.
class QtLoop {
public:
    QtLoop();
    ~QtLoop();

    [[nodiscard]] QtMainQueue& queue() { return *queue_; }

    /// Runs the loop until `done()` holds or, as a guard against a hang only, 10 s pass;
    /// returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done);

private:
    int argc_ = 1;
    char name_[16] = "support-tests";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication application_{argc_, argv_};
    std::unique_ptr<QtMainQueue> queue_;
    std::unique_ptr<dispatch::MainQueueBinding> binding_;
};

}  // namespace ombrix::app::testing
