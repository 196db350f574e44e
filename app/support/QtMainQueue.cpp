/*
 * Wraps each work item in a custom event posted to this object, so that Qt delivers it on the
 * object's own thread, where event runs it.
 */
#include "app/support/QtMainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace ombrix::app {

namespace {

const QEvent::Type workEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(dispatch::Work work) : QEvent(workEventType), work(std::move(work)) {}
    dispatch::Work work;
};

}  // namespace

QtMainQueue::QtMainQueue() = default;

void QtMainQueue::async(dispatch::Work work) {
    // postEvent may be called from any thread and takes ownership of the event.
    QCoreApplication::postEvent(this, new WorkEvent(std::move(work)));
}

bool QtMainQueue::is_current() const {
    return QThread::currentThread() == thread();
}

bool QtMainQueue::event(QEvent* event) {
    if (event->type() != workEventType) return QObject::event(event);
    dispatch::run_guarded(static_cast<WorkEvent*>(event)->work, "main");
    return true;
}

}  // namespace ombrix::app
