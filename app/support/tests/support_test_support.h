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
#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

using ombrix::testing::ScopedEnvironment;
using ombrix::testing::ScratchDirectory;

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
