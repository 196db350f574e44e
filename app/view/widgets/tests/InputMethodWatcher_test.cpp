#include "app/view/widgets/InputMethodWatcher.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include "app/view/widgets/tests/InputMethodBus.h"
#include "app/view/widgets/tests/KeyInputHarness.h"

namespace ombrix::app {
namespace {

using namespace testing::keys;
using testing::KeyInputHarness;

/// An object on a bus that takes every call and answers with `answer`, or never when it is
/// empty.
class StubObject : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        ++calls;
        if (!answer.isEmpty()) connection.send(message.createReply(answer));
        return true;
    }

    int calls = 0;
    QString answer;
};

/// A connection of the test's own on `address` holding `service` with `object` at `path`, for
/// as long as it lives: the next test that holds the name gets a connection of its own, and a
/// bus that outlives the test forgets the name and the object.
class HeldName {
public:
    HeldName(const QString& address, const QString& service, const QString& path,
             StubObject& object)
        : connection(QDBusConnection::connectToBus(address, service)) {
        EXPECT_TRUE(connection.isConnected());
        EXPECT_TRUE(connection.registerVirtualObject(path, &object));
        EXPECT_TRUE(connection.registerService(service));
    }
    ~HeldName() { QDBusConnection::disconnectFromBus(connection.name()); }
    HeldName(const HeldName&) = delete;
    HeldName& operator=(const HeldName&) = delete;

    QDBusConnection connection;
};

void emitGlobalEngineChanged(const QDBusConnection& from, const QString& engine) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/IBus"),
                                                     QStringLiteral("org.freedesktop.IBus"),
                                                     QStringLiteral("GlobalEngineChanged"));
    signal << engine;
    from.send(signal);
}

class InputMethods : public ::testing::Test {
protected:
    InputMethods() { testing::ensureApplication(); }
};

TEST_F(InputMethods, KeysGoOutAtOnceWhileIBusNeverAnswersAndItsSignalsAreFollowed) {
    testing::Daemon bus;
    bus.startBus();
    StubObject ibus;  // holds IBus's name and never answers
    const HeldName held(bus.address(), QStringLiteral("org.freedesktop.IBus"),
                        QStringLiteral("/org/freedesktop/IBus"), ibus);
    const QDBusConnection& stub = held.connection;
    InputMethodWatcher watcher({.ibusAddress = bus.address(), .fcitx = false});
    KeyInputHarness keys(&watcher);
    keys.snapshot.kitty_flags = 8;
    ASSERT_TRUE(testing::runUntil([&] { return ibus.calls > 0; }));

    // The question of the global engine is still open: the key goes out encoded, at once.
    keys.press(kA);
    EXPECT_EQ(keys.taken(), KeyInputHarness::typed("\x1b[97u"));

    emitGlobalEngineChanged(stub, QStringLiteral("libpinyin"));
    ASSERT_TRUE(testing::runUntil([&] { return watcher.inputMethodSelected(); }));
    keys.press(kA);
    keys.press(kA, xCtrl);  // not plain typing: still the encoder's
    std::vector<testing::Sent> expected = KeyInputHarness::typed("a");
    expected.push_back({"\x1b[97;5u", false});
    EXPECT_EQ(keys.taken(), expected);

    emitGlobalEngineChanged(stub, QStringLiteral("xkb:us::eng"));
    ASSERT_TRUE(testing::runUntil([&] { return !watcher.inputMethodSelected(); }));
    keys.press(kA);
    EXPECT_EQ(keys.taken(), KeyInputHarness::typed("\x1b[97u"));
}

TEST_F(InputMethods, FollowsTheGlobalEngineOfARealIBus) {
    testing::Daemon ibus;
    ibus.startIBus();
    ASSERT_TRUE(ibus.running());
    ASSERT_TRUE(testing::selectIBusEngine(ibus.address(), QStringLiteral("libpinyin")));

    // Read when the watcher starts, then followed through the daemon's signal.
    InputMethodWatcher watcher({.ibusAddress = ibus.address(), .fcitx = false});
    KeyInputHarness keys(&watcher);
    keys.snapshot.kitty_flags = 8;
    ASSERT_TRUE(testing::runUntil([&] { return watcher.inputMethodSelected(); }));
    keys.press(kA);
    EXPECT_EQ(keys.taken(), KeyInputHarness::typed("a"));

    ASSERT_TRUE(testing::selectIBusEngine(ibus.address(), QStringLiteral("xkb:us::eng")));
    ASSERT_TRUE(testing::runUntil([&] { return !watcher.inputMethodSelected(); }));
    keys.press(kA);
    EXPECT_EQ(keys.taken(), KeyInputHarness::typed("\x1b[97u"));
}

// Fcitx is asked on the session bus, and the bus library takes the session bus's address once
// per process, at the first connection to it: a bus of the test's own, named in the environment
// afterwards, went unseen after any test that had let Qt reach the session bus. The stand-in
// holds Fcitx's name on the session bus the program already has.
TEST_F(InputMethods, FcitxIsAskedAtFocusAndTwiceASecondWhileAPaneWantsIt) {
    const QString session = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(session.isEmpty()) << "the GUI session starts a session bus of its own";
    StubObject fcitx;
    fcitx.answer = QStringLiteral("pinyin");
    const HeldName held(session, QStringLiteral("org.fcitx.Fcitx5"), QStringLiteral("/controller"),
                        fcitx);
    InputMethodWatcher watcher({.ibusAddress = {}, .fcitx = true});
    ASSERT_TRUE(testing::runUntil([&] { return watcher.inputMethodSelected(); }));

    // Fcitx signals no change: it is asked again when a view takes the focus ...
    fcitx.answer = QStringLiteral("keyboard-us");
    watcher.refresh();
    ASSERT_TRUE(testing::runUntil([&] { return !watcher.inputMethodSelected(); }));

    // ... and while a focused pane reports all keys.
    fcitx.answer = QStringLiteral("pinyin");
    const int owner = 0;
    watcher.setPolling(&owner, true);
    ASSERT_TRUE(testing::runUntil([&] { return watcher.inputMethodSelected(); }));
    watcher.setPolling(&owner, false);
}

}  // namespace
}  // namespace ombrix::app
