/*
 * Tracks whether IBus or Fcitx has a real input method selected, as opposed to a plain keyboard
 * layout. A worker thread makes the bus connections and posts them to the main thread, where
 * connected() stores them and asks for the current state. After that IBus reports changes by
 * signal, while Fcitx is asked again on a timer as long as some owner wants polling. Both results
 * go through setSelected(), which announces a change. refresh() retries buses that are still
 * missing and reads those that are there.
 */
#include "app/view/widgets/InputMethodWatcher.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <set>

namespace ombrix::app {

namespace {

const QString ibusService = QStringLiteral("org.freedesktop.IBus");
const QString ibusPath = QStringLiteral("/org/freedesktop/IBus");
const QString fcitxService = QStringLiteral("org.fcitx.Fcitx5");

/// Replies that take longer than this are not waited for; the answer stays as it was.
constexpr int replyMilliseconds = 5000;

// Qt keeps connections by name and hands back the existing one for a name already in use, so each
// attempt needs a new name. The counter is atomic because worker threads call this: the first two
// names could end in ibus-0 and session-1.
QString uniqueConnectionName(const char* bus) {
    static std::atomic<int> next = 0;
    return QStringLiteral("ombrix-input-%1-%2").arg(QLatin1String(bus)).arg(next++);
}

QString firstLineOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readLine()).trimmed();
}

/// IBus's address file for the display: <config>/ibus/bus/<machine id>-<host>-<display>.
QString ibusAddressFile() {
    // A file named in the environment wins over the path put together below.
    if (const QString named = qEnvironmentVariable("IBUS_ADDRESS_FILE"); !named.isEmpty()) {
        return named;
    }
    QString machine = firstLineOf(QStringLiteral("/etc/machine-id"));
    if (machine.isEmpty()) machine = firstLineOf(QStringLiteral("/var/lib/dbus/machine-id"));
    const QString display = qEnvironmentVariable("DISPLAY");
    // The last colon splits host from display, and the screen number is dropped: ":1.0" gives host
    // "unix" and number "1", "localhost:10.0" gives "localhost" and "10". Without a colon there is
    // no path, and the caller finds no address.
    const qsizetype colon = display.lastIndexOf(u':');
    if (machine.isEmpty() || colon < 0) return {};
    QString host = display.left(colon);
    if (host.isEmpty()) host = QStringLiteral("unix");
    const QString number = display.mid(colon + 1).section(u'.', 0, 0);
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // This covers an unset variable as well as a relative path, since an empty string is not
    // absolute.
    if (!QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/ibus/bus/") + machine + u'-' + host + u'-' + number;
}

QString ibusAddressFromFile(const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
    const QByteArray prefix = "IBUS_ADDRESS=";
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // Cut by the prefix length and not split at the equals sign, because bus addresses contain
        // equals signs themselves.
        if (line.startsWith(prefix)) return QString::fromUtf8(line.mid(prefix.size()));
    }
    return {};
}

/// The engine name of a serialized IBusEngineDesc, "(sa{sv}s…)" inside variants: the type
/// name, the attachments, then the name; nothing for any other shape.
std::optional<QString> engineName(QVariant value) {
    // The property reply wraps its value in a variant, which can hold another one, so they are
    // peeled off to any depth.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    // It must stay const: on a const QDBusArgument beginStructure and beginMap read, while their
    // non-const overloads write.
    const auto argument = value.value<QDBusArgument>();
    if (!argument.currentSignature().startsWith(QStringLiteral("(sa{sv}s"))) return std::nullopt;
    QString type;
    QString name;
    argument.beginStructure();
    argument >> type;
    argument.beginMap();
    // The attachments are not used, but they have to be read through to reach the name behind
    // them.
    while (!argument.atEnd()) {
        QString key;
        QDBusVariant attachment;
        argument.beginMapEntry();
        argument >> key >> attachment;
        argument.endMapEntry();
    }
    argument.endMap();
    argument >> name;
    return name;
}

// IBus lists plain layouts as engines too: "xkb:us::eng" gives false, "libpinyin" gives true, and
// an empty name counts as none.
bool isInputMethodEngine(const QString& engine) {
    return !engine.isEmpty() && !engine.startsWith(QStringLiteral("xkb:"));
}

// The same test for Fcitx, whose layouts start differently: "keyboard-us" gives false, "pinyin"
// gives true.
bool isInputMethod(const QString& fcitxMethod) {
    return !fcitxMethod.isEmpty() && !fcitxMethod.startsWith(QStringLiteral("keyboard-"));
}

/// The watchers alive, for the exit handler below. Main thread only.
std::set<InputMethodWatcher*>& liveWatchers() {
    static std::set<InputMethodWatcher*> watchers;
    return watchers;
}

/// A connection still being made must end before the exit handlers tear the bus library down,
/// also when the application object is never destroyed (its watchers' destructors then never
/// run). The bus library's connection manager is made first, so that its own exit handler is
/// registered before this one and so runs after it.
void finishConnectionsAtExit() {
    // The static initializer registers the handler once. The watcher set is also made before it,
    // so the set is destroyed only after the handler has walked it.
    static const bool registered = [] {
        (void)liveWatchers();
        (void)QDBusConnection(QStringLiteral("ombrix-input-none"));
        std::atexit([] {
            for (InputMethodWatcher* watcher : liveWatchers()) watcher->finishConnecting();
        });
        return true;
    }();
    (void)registered;
}

}  // namespace

InputMethodWatcher::Buses InputMethodWatcher::desktopBuses() {
    Buses buses;
    buses.ibusAddress = qEnvironmentVariable("IBUS_ADDRESS");
    // The file is read only when the environment gives no address.
    if (buses.ibusAddress.isEmpty()) buses.ibusAddress = ibusAddressFromFile(ibusAddressFile());
    return buses;
}

InputMethodWatcher& InputMethodWatcher::shared() {
    static QPointer<InputMethodWatcher> watcher;
    // The application object owns the watcher and deletes it. The pointer then turns null, and a
    // call under a later application object makes a new one.
    if (!watcher) watcher = new InputMethodWatcher(desktopBuses(), qApp);
    return *watcher;
}

InputMethodWatcher::InputMethodWatcher(Buses buses, QObject* parent)
    : QObject(parent), buses(std::move(buses)) {
    poll.setInterval(pollingMilliseconds);
    connect(&poll, &QTimer::timeout, this, &InputMethodWatcher::readFcitx);
    liveWatchers().insert(this);
    connectBuses();
}

InputMethodWatcher::~InputMethodWatcher() {
    // Taken out first, so the exit handler cannot reach a watcher that is gone.
    liveWatchers().erase(this);
    // A connection still being made would otherwise go on after the application, into the exit
    // handlers that tear the bus library down.
    finishConnecting();
    if (ibus) QDBusConnection::disconnectFromBus(ibus->name());
}

void InputMethodWatcher::finishConnecting() {
    // The worker posts its result without waiting for the main thread to take it, so the main
    // thread can block here. A thread that has finished returns at once.
    if (worker) worker->wait();
}

void InputMethodWatcher::connectBuses() {
    // Only missing buses are tried: if IBus connected and the session bus failed, the next call
    // asks for the session bus alone.
    const bool wantIBus = !ibus && !buses.ibusAddress.isEmpty();
    const bool wantSession = !session && buses.fcitx;
    // One attempt runs at a time; connected() clears the flag.
    if (connecting || (!wantIBus && !wantSession)) return;
    connecting = true;
    // The previous connection's thread has handed its result over and is at its end.
    if (worker) worker->wait();
    // Connecting says hello to the bus and waits for the answer: never on the main thread.
    worker.reset(QThread::create(
        [self = QPointer(this), address = buses.ibusAddress, wantIBus, wantSession] {
            // The thread works on captured copies and these locals, not on the watcher's members,
            // which belong to the main thread.
            std::optional<QDBusConnection> ibus;
            std::optional<QDBusConnection> session;
            if (wantIBus) {
                QDBusConnection connection =
                    QDBusConnection::connectToBus(address, uniqueConnectionName("ibus"));
                if (connection.isConnected()) {
                    ibus = connection;
                } else {
                    // A failed connection stays registered under its name until it is dropped
                    // here.
                    QDBusConnection::disconnectFromBus(connection.name());
                }
            }
            if (wantSession) {
                QDBusConnection connection = QDBusConnection::connectToBus(
                    QDBusConnection::SessionBus, uniqueConnectionName("session"));
                if (connection.isConnected()) {
                    session = connection;
                } else {
                    QDBusConnection::disconnectFromBus(connection.name());
                }
            }
            // Posted to the application because the watcher may be deleted meanwhile. Its pointer
            // is tested on the main thread, where it is also deleted, and connections nobody can
            // take are closed.
            QMetaObject::invokeMethod(qApp, [self, ibus, session] {
                if (self) {
                    self->connected(ibus, session);
                } else {
                    if (ibus) QDBusConnection::disconnectFromBus(ibus->name());
                    if (session) QDBusConnection::disconnectFromBus(session->name());
                }
            });
        }));
    worker->setObjectName(QStringLiteral("input-methods"));
    // The exit handler is in place before the thread starts, so there is no moment when a running
    // attempt would not be waited for.
    finishConnectionsAtExit();
    worker->start();
}

void InputMethodWatcher::connected(std::optional<QDBusConnection> ibusBus,
                                   std::optional<QDBusConnection> sessionBus) {
    // Cleared even when both attempts failed, or refresh() could not try again.
    connecting = false;
    if (ibusBus) {
        ibus = ibusBus;
        // The empty service name accepts the signal from any sender on this bus. Subscribing comes
        // before the read below, so a change between the two is not missed.
        ibus->connect(QString(), ibusPath, ibusService, QStringLiteral("GlobalEngineChanged"), this,
                      SLOT(globalEngineChanged(QString)));
        readGlobalEngine();
    }
    if (sessionBus) {
        session = sessionBus;
        readFcitx();
    }
}

void InputMethodWatcher::refresh() {
    connectBuses();
    // Connections started just above arrive later and are read by connected(). The check is needed
    // because readGlobalEngine() uses ibus without testing it, while readFcitx() tests session
    // itself.
    if (ibus) readGlobalEngine();
    readFcitx();
}

void InputMethodWatcher::setPolling(const void* owner, bool wanted) {
    if (wanted) {
        // Owners are only compared by address. A repeated request from one owner counts once, and
        // with two owners the timer runs on until both have withdrawn.
        pollers.insert(owner);
    } else {
        pollers.erase(owner);
    }
    if (pollers.empty()) {
        poll.stop();
    } else if (!poll.isActive() && buses.fcitx) {
        // Started only when idle, since starting a running timer again would push its next tick
        // back.
        poll.start();
    }
}

void InputMethodWatcher::globalEngineChanged(const QString& engine) {
    setSelected(ibusSelected, isInputMethodEngine(engine));
}

void InputMethodWatcher::readGlobalEngine() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        ibusService, ibusPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << ibusService << QStringLiteral("GlobalEngine");
    // Asking for the state must not launch IBus on a desktop that does not run it.
    get.setAutoStartService(false);
    auto* reply = new QDBusPendingCallWatcher(ibus->asyncCall(get, replyMilliseconds), this);
    connect(reply, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> answer = *call;
        // An error keeps the last known state, and so does a reply whose shape engineName() does
        // not recognize.
        if (answer.isError()) return;
        if (std::optional<QString> engine = engineName(answer.value().variant())) {
            setSelected(ibusSelected, isInputMethodEngine(*engine));
        }
    });
}

void InputMethodWatcher::readFcitx() {
    // A tick that comes while a reply is outstanding is dropped, so slow answers do not pile up
    // calls.
    if (!session || fcitxPending) return;
    QDBusMessage current = QDBusMessage::createMethodCall(
        fcitxService, QStringLiteral("/controller"), QStringLiteral("org.fcitx.Fcitx.Controller1"),
        QStringLiteral("CurrentInputMethod"));
    current.setAutoStartService(false);
    fcitxPending = true;
    auto* reply = new QDBusPendingCallWatcher(session->asyncCall(current, replyMilliseconds), this);
    connect(reply, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // Cleared before the answer is looked at, so a failed call does not block the next one.
        fcitxPending = false;
        const QDBusPendingReply<QString> answer = *call;
        // No Fcitx on the bus (or no answer) counts as no input method of its own.
        setSelected(fcitxSelected, !answer.isError() && isInputMethod(answer.value()));
    });
}

void InputMethodWatcher::setSelected(bool& source, bool value) {
    // The source is a reference to one of the two flags, so the old answer must be read before the
    // write. A poll that repeats the same result emits nothing.
    const bool before = inputMethodSelected();
    source = value;
    if (inputMethodSelected() != before) emit selectionChanged(inputMethodSelected());
}

}  // namespace ombrix::app
