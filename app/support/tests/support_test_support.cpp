/*
 * Implements the shared test helpers: reading a file's mode, and owning a Qt application whose
 * loop serves the main queue while a test waits.
 */
#include "app/support/tests/support_test_support.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ombrix::app::testing {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // A missing file gives 0, which matches neither 0600 nor 0700. The mask below drops the file
    // type, so 0100600 becomes 0600.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

QtLoop::QtLoop()
    : queue_(std::make_unique<QtMainQueue>()),
      binding_(std::make_unique<dispatch::MainQueueBinding>(*queue_)) {}

QtLoop::~QtLoop() {
    // The binding refers to the queue and must go first.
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
