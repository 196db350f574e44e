/*
 * Starts a private D-Bus or IBus daemon as a child process and waits, with the event loop running,
 * until its socket takes connections. Both start methods put the socket in the daemon's own
 * scratch directory and pass its path to one shared start routine, which also sets the address
 * that tests connect to. A daemon that doesn't come up is recorded as a test failure and not
 * returned, so callers check `running()`. Engine selection works from outside, through the `ibus`
 * command aimed at such an address.
 */
#include "app/view/widgets/tests/InputMethodBus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>

#include <cstring>
#include <thread>

#include "app/view/widgets/tests/widgets_test_support.h"

namespace ombrix::app::testing {

namespace {

/// Whether a daemon listens on the socket at `path`: its file appears before it listens.
bool accepts(const QString& path) {
    const QByteArray name = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its final zero byte, which the zeroed struct supplies. A longer
    // path counts as not listening, so the start times out.
    if (name.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // Connecting succeeds once the daemon listens, even before it accepts; a socket file without a
    // listener refuses.
    const bool listening =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return listening;
}

}  // namespace

void ensureApplication() {
    GuiSession::get();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // `done` is asked before the clock is read, so it runs at least once even with no patience at
    // all.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // `processEvents` returns at once when nothing is pending; the sleep keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Asks the daemon to end, and kills it after five seconds. The waits also reap the child. This
// body runs before the members are destroyed, so the daemon is gone before `folder_` is.
Daemon::~Daemon() {
    if (!process_) return;
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool Daemon::running() const {
    return process_ && process_->state() == QProcess::Running;
}

void Daemon::startAndWait(const QString& program, const QStringList& arguments,
                          const QString& socket) {
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without these two variables the daemon can't pick up the session's bus or display from the
    // test program.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    process_->setProcessEnvironment(environment);
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->start(program, arguments);
    // The result isn't needed: a program that can't start leaves `running()` false, which ends the
    // wait below at once.
    process_->waitForStarted(10000);
    address_ = QStringLiteral("unix:path=") + socket;
    // Stops at the first of two events, so a daemon that dies early fails the test without using
    // up the 20 seconds.
    const bool up = runUntil([&] { return accepts(socket) || !running(); });
    if (!up || !running()) ADD_FAILURE() << program.toStdString() << " did not start";
}

void Daemon::startBus() {
    const QString dir = QString::fromStdString(folder_.path().string());
    const QString config = dir + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return ADD_FAILURE() << "cannot write bus.conf";
    // The open policy lets a test's connection own any name, such as the one IBus itself uses.
    file.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1/bus</listen>"
                              "<auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                              "</busconfig>")
                   .arg(dir)
                   .toUtf8());
    // Closing flushes the file; the daemon reads it as soon as it starts.
    file.close();
    // With `--nofork` the child process is the daemon itself, so `pid()`, `running()` and the
    // destructor act on the right process.
    startAndWait(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config},
                 dir + QStringLiteral("/bus"));
}

void Daemon::startIBus() {
    const QString dir = QString::fromStdString(folder_.path().string());
    // The settings live in memory (no dconf, no session bus); without a panel nothing draws.
    startAndWait(
        QStringLiteral("ibus-daemon"),
        {QStringLiteral("--panel=disable"), QStringLiteral("--emoji-extension=disable"),
         QStringLiteral("--cache=none"), QStringLiteral("--config=/usr/libexec/ibus-memconf"),
         QStringLiteral("--address=unix:path=") + dir + QStringLiteral("/ibus")},
        dir + QStringLiteral("/ibus"));
}

bool selectIBusEngine(const QString& address, const QString& engine) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("IBUS_ADDRESS"), address);
    environment.remove(QStringLiteral("DISPLAY"));
    // Blocks without running the event loop, so a watcher in the test sees the engine change only
    // in a later `runUntil`. The output is trimmed because the command ends it with a newline.
    auto run = [&](const QStringList& arguments) {
        QProcess ibus;
        ibus.setProcessEnvironment(environment);
        ibus.start(QStringLiteral("ibus"), arguments);
        ibus.waitForFinished(30000);
        return QString::fromUtf8(ibus.readAllStandardOutput()).trimmed();
    };
    // The command's exit status reports a keyboard-layout step that needs a display; the engine
    // read back is what counts. A daemon whose socket is up may not have loaded its engines yet,
    // and refuses the engine meanwhile: ask again until it takes it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        run({QStringLiteral("engine"), engine});
        if (run({QStringLiteral("engine")}) == engine) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace ombrix::app::testing
