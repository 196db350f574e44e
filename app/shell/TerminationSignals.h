// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the main thread, through a self-pipe the
// handlers write to, so that the app quits through its normal sequence without asking.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace ombrix::app {

/// One per process, made on the main thread; restores the default dispositions when destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

signals:
    /// One of the three signals arrived (once per delivery), with its number.
    void received(int signal);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace ombrix::app
