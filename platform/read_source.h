// Read sources on poll(2): a handler that runs on a queue whenever a descriptor is readable
// (data, end of file or an error), watched by one shared poller thread.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace ombrix::dispatch {

/// Watches `fd` for reading. While the source runs, `handler` is queued on `queue` each time the
/// descriptor is readable; the descriptor is watched again only after the handler has run, so a
/// handler that does not drain the descriptor is called again. The queue should be serial (the
/// main queue). The source never closes `fd`; a cancel handler may, since it runs after the
/// poller has let go of the descriptor. Owned by one thread.
class ReadSource {
public:
    /// Starts running at once.
    ReadSource(int fd, Queue& queue, Work handler, Work cancelHandler = {});
    /// Cancels.
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    /// Stops delivering until as many `resume` calls as `suspend` calls have been made.
    void suspend();
    void resume();

    /// Stops for good: no handler starts afterwards (called on `queue`, none is running either),
    /// and `cancelHandler` is queued on `queue` once the poller no longer watches `fd`.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ombrix::dispatch
