#include "app/support/tests/support_test_support.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ombrix::app::testing {

ScratchDirectory::ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ombrix-support-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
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

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

QtLoop::QtLoop()
    : queue_(std::make_unique<QtMainQueue>()),
      binding_(std::make_unique<dispatch::MainQueueBinding>(*queue_)) {}

QtLoop::~QtLoop() {
    binding_.reset();
    queue_.reset();
}

bool QtLoop::runUntil(const std::function<bool()>& done) {
    // The ticker only keeps the waiting loop from sleeping past the guard.
    QTimer ticker;
    ticker.start(20);
    const QDeadlineTimer guard(10'000);
    while (!done()) {
        if (guard.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace ombrix::app::testing
