/*
 * Supplies the shell tests with one lasting QApplication, a wait that keeps the event loop
 * turning, and a D-Bus daemon per PrivateBus. The constructor writes a configuration, starts the
 * daemon and reads back its address, which connect then uses; the destructor drops the named
 * connections before it kills the daemon.
 */
#include "app/shell/tests/shell_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fstream>
#include <stdexcept>

namespace ombrix::app::testing {

void ensureApplication() {
    // QApplication keeps a reference to argc and the argv pointer, so both must live as long as
    // the object, which is never deleted.
    static int argc = 1;
    static char name[] = "shell-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer guard;
    guard.start();
    // The condition is tested before the clock, so one that already holds succeeds without
    // processing events. The short sleep keeps the wait from spinning.
    while (!done()) {
        if (guard.elapsed() > limit.count()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

PrivateBus::PrivateBus() {
    const std::string config = (scratch_ / "bus.conf").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << scratch_.path().string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                             "own=\"*\"/></policy></busconfig>\n";
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + QString::fromStdString(config),
                   QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(10'000)) throw std::runtime_error("dbus-daemon did not start");
    // The address may arrive in pieces, so wait for a whole line; the timeout applies to each
    // wait, not to the loop.
    while (!daemon_.canReadLine())
        if (!daemon_.waitForReadyRead(10'000)) throw std::runtime_error("dbus-daemon is silent");
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(10'000);
}

QDBusConnection PrivateBus::connect() {
    // The counter is shared by all buses, because connectToBus returns the existing connection
    // when a name is reused.
    static int next = 0;
    const QString name = QStringLiteral("test-bus-%1").arg(++next);
    connections_.append(name);
    return QDBusConnection::connectToBus(address_, name);
}

}  // namespace ombrix::app::testing
