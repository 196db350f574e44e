#include "app/support/QtReadSource.h"

#include <QSocketNotifier>

namespace ombrix::app {

QtReadSource::QtReadSource(int fd, dispatch::Work handler, dispatch::Work cancelHandler)
    : notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)),
      handler_(std::move(handler)),
      cancelHandler_(std::move(cancelHandler)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { handler_(); });
}

QtReadSource::~QtReadSource() {
    cancel();
}

void QtReadSource::suspend() {
    if (!notifier_) return;
    if (suspended_++ == 0) notifier_->setEnabled(false);
}

void QtReadSource::resume() {
    if (!notifier_) return;
    dispatch::require(suspended_ > 0, "QtReadSource resumed more often than suspended");
    if (--suspended_ == 0) notifier_->setEnabled(true);
}

void QtReadSource::cancel() {
    if (!notifier_) return;
    // A disabled notifier is no longer registered with the event loop, so the owner may close
    // the descriptor from now on; the notifier itself goes later, since a handler that cancels
    // its own source returns into it.
    QSocketNotifier* notifier = notifier_.release();
    notifier->setEnabled(false);
    QObject::disconnect(notifier, nullptr, nullptr, nullptr);
    notifier->deleteLater();
    if (cancelHandler_) dispatch::main_queue().async(std::move(cancelHandler_));
}

}  // namespace ombrix::app
