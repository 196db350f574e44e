// The shell tests' application object and a private session bus of their own.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>

#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

/// Makes the process's QApplication on first use (offscreen in these tests).
void ensureApplication();

/// A base that makes the application before a fixture's widget members are built.
struct WithApplication {
    WithApplication() { ensureApplication(); }
};

/// Runs the event loop until `done()` holds or, as a guard against a hang only, `limit` passes.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

/// A dbus-daemon of the test's own, on a socket in a scratch folder; nothing is activated on it.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    [[nodiscard]] const QString& address() const { return address_; }
    /// A new connection to the bus, under a name unique in the process.
    [[nodiscard]] QDBusConnection connect();

private:
    ombrix::testing::ScratchDirectory scratch_;
    QProcess daemon_;
    QString address_;
    QStringList connections_;
};

}  // namespace ombrix::app::testing
