// Test support for the input-method tests: the GUI session, a wait that runs the event loop, a
// private D-Bus daemon, and a private IBus daemon with its engines.
#pragma once

#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

/// Starts the test program's GUI session (its X server, session bus and application) once.
void ensureApplication();

/// Runs the event loop until `done` answers true or `patience` passed; answers `done()`.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds patience = std::chrono::seconds(20));

/// A program started for a test, stopped (and reaped) with it.
class Daemon {
public:
    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    /// A dbus-daemon of its own; its address is `address()`.
    void startBus();
    /// An IBus daemon of its own (no panel, in-memory settings); `address()` is its bus.
    void startIBus();
    [[nodiscard]] const QString& address() const { return address_; }
    [[nodiscard]] bool running() const;
    [[nodiscard]] qint64 pid() const { return process_ ? process_->processId() : 0; }

private:
    void startAndWait(const QString& program, const QStringList& arguments, const QString& socket);

    ombrix::testing::ScratchDirectory folder_;
    std::unique_ptr<QProcess> process_;
    QString address_;
};

/// Runs `ibus engine <engine>` on the IBus daemon at `address` until it reads that engine back
/// (a minute at most); answers whether it did.
bool selectIBusEngine(const QString& address, const QString& engine);

}  // namespace ombrix::app::testing
