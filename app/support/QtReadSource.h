// A read source on the Qt loop: a handler that runs on the GUI thread whenever a descriptor is
// readable (data, end of file or an error), for the main queue's own descriptors (wake pipes).
#pragma once

#include <memory>

#include "platform/dispatch.h"

class QSocketNotifier;

namespace ombrix::app {

/// Watches `fd` for reading with a `QSocketNotifier` on the thread that creates it (the GUI
/// thread, which must run the main queue) and calls `handler` there while it is readable; a
/// handler that does not drain the descriptor is called again. The source never closes `fd`;
/// the cancel handler may, since it runs once the notifier is gone. Owned by the GUI thread.
class QtReadSource {
public:
    /// Starts running at once.
    QtReadSource(int fd, dispatch::Work handler, dispatch::Work cancelHandler = {});
    /// Cancels.
    ~QtReadSource();
    QtReadSource(const QtReadSource&) = delete;
    QtReadSource& operator=(const QtReadSource&) = delete;

    /// Stops delivering until as many `resume` calls as `suspend` calls have been made.
    void suspend();
    void resume();

    /// Stops for good: no handler runs afterwards, and `cancelHandler` is queued on the main
    /// queue.
    void cancel();

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    dispatch::Work handler_;
    dispatch::Work cancelHandler_;
    std::size_t suspended_ = 0;
};

}  // namespace ombrix::app
