// The main queue bound to the Qt event loop of the thread that creates it (the GUI thread):
// items posted from any thread run there in the order they were posted.
#pragma once

#include <QObject>

#include "platform/dispatch.h"

namespace ombrix::app {

/// Create on the GUI thread after the application object and bind it with
/// `dispatch::MainQueueBinding`; destroy it after the threads that post to it have stopped.
/// Items still queued when it is destroyed are dropped.
class QtMainQueue final : public QObject, public dispatch::Queue {
public:
    QtMainQueue();

    /// Posts `work` as an event to this object: events of one receiver run in posting order.
    void async(dispatch::Work work) override;
    /// True on the thread whose loop runs the queue.
    [[nodiscard]] bool is_current() const override;

protected:
    bool event(QEvent* event) override;
};

}  // namespace ombrix::app
