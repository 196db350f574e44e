// The desktop settings from a stand-in portal, the one-instance service and the termination
// signals, on a private session bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>

#include <map>

#include "app/shell/ApplicationService.h"
#include "app/shell/DesktopSettings.h"
#include "app/shell/TerminationSignals.h"
#include "app/shell/tests/shell_test_support.h"

namespace ombrix::app {

/// The portal's Settings interface with values the test sets.
class StandInPortal : public QObject {
    Q_OBJECT
public:
    std::map<std::pair<QString, QString>, QVariant> values;
};

class StandInPortalAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit StandInPortalAdaptor(StandInPortal* portal)
        : QDBusAbstractAdaptor(portal), portal_(portal) {}

public slots:
    /// Like the real portal's Read, the value comes wrapped in one more variant.
    QDBusVariant Read(const QString& group, const QString& key) {
        const auto found = portal_->values.find({group, key});
        const QVariant value = found == portal_->values.end() ? QVariant() : found->second;
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }

private:
    StandInPortal* portal_;
};

namespace {

const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString scheme = QStringLiteral("color-scheme");

class DesktopBusTest : public testing::WithApplication, public ::testing::Test {
protected:
    void SetUp() override { testing::ensureApplication(); }

    void startPortal() {
        portalBus = bus.connect();
        new StandInPortalAdaptor(&portal);
        ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"),
                                             &portal, QDBusConnection::ExportAdaptors));
        ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void change(const QString& group, const QString& key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE(portalBus.send(signal));
    }

    testing::PrivateBus bus;
    QDBusConnection portalBus{QString()};
    StandInPortal portal;
};

TEST_F(DesktopBusTest, StartingValuesAndChangesOfThePortal) {
    startPortal();
    portal.values[{appearance, scheme}] = QVariant::fromValue(1u);
    portal.values[{QStringLiteral("org.gnome.desktop.interface"),
                   QStringLiteral("enable-animations")}] = false;
    portal.values[{QStringLiteral("org.gnome.desktop.wm.preferences"),
                   QStringLiteral("action-double-click-titlebar")}] = QStringLiteral("minimize");
    // A value of the wrong type keeps the default.
    portal.values[{QStringLiteral("org.gnome.desktop.a11y.interface"),
                   QStringLiteral("high-contrast")}] = QStringLiteral("yes");
    DesktopSettings settings(bus.connect());
    ASSERT_TRUE(testing::runUntil([&] {
        return settings.dark() && settings.reduceMotion() &&
               settings.titlebarDoubleClick() == TitlebarDoubleClick::Miniaturize;
    }));
    EXPECT_FALSE(settings.increaseContrast());

    QSignalSpy dark(&settings, &DesktopSettings::darkChanged);
    QSignalSpy doubleClick(&settings, &DesktopSettings::titlebarDoubleClickChanged);
    change(appearance, scheme, QVariant::fromValue(2u));
    change(appearance, scheme, QVariant::fromValue(1u));
    change(appearance, scheme, QVariant::fromValue(1u));
    change(appearance, scheme, QStringLiteral("dark"));
    change(QStringLiteral("org.gnome.desktop.wm.preferences"),
           QStringLiteral("action-double-click-titlebar"), QStringLiteral("toggle-maximize"));
    ASSERT_TRUE(testing::runUntil([&] { return doubleClick.count() == 1; }));
    EXPECT_EQ(dark.count(), 2) << "light, then dark; the repeat and the string post nothing";
    EXPECT_TRUE(settings.dark());
    EXPECT_EQ(settings.titlebarDoubleClick(), TitlebarDoubleClick::Zoom);
}

TEST_F(DesktopBusTest, NoPortalLeavesTheDefaults) {
    QDBusConnection connection = bus.connect();
    DesktopSettings settings(connection);
    QSignalSpy dark(&settings, &DesktopSettings::darkChanged);
    // A round trip on the same connection after the reads: their errors arrive before its answer.
    (void)connection.interface()->registeredServiceNames();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(settings.dark());
    EXPECT_FALSE(settings.reduceMotion());
    EXPECT_EQ(settings.titlebarDoubleClick(), TitlebarDoubleClick::Zoom);
    EXPECT_EQ(dark.count(), 0);
}

TEST_F(DesktopBusTest, TheSecondInstanceActivatesTheFirstOrOpensItsUris) {
    int activations = 0;
    std::vector<std::pair<QList<QUrl>, bool>> opens;
    ApplicationService first(
        bus.connect(), [&] { ++activations; },
        [&](const QList<QUrl>& urls, bool fromDesktop) { opens.emplace_back(urls, fromDesktop); });
    ASSERT_EQ(first.claim(), InstanceClaim::Owned);
    const QDBusConnection secondBus = bus.connect();
    ApplicationService second(secondBus, [] { FAIL() << "the second instance serves nothing"; });
    EXPECT_EQ(second.claim(), InstanceClaim::AnotherInstance);
    EXPECT_EQ(ApplicationService::activateRunning(secondBus), std::nullopt);
    EXPECT_EQ(activations, 1);

    const QStringList uris{QStringLiteral("file:///tmp/a%20b"), QStringLiteral("https://x.test/")};
    EXPECT_EQ(ApplicationService::openRunning(secondBus, uris, true), std::nullopt);
    EXPECT_EQ(ApplicationService::openRunning(secondBus, uris.mid(0, 1), false), std::nullopt);
    ASSERT_EQ(opens.size(), 2U);
    EXPECT_EQ(opens[0].first, (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/a b")),
                                           QUrl(QStringLiteral("https://x.test/"))}));
    EXPECT_TRUE(opens[0].second);
    EXPECT_FALSE(opens[1].second);
    EXPECT_EQ(activations, 1);

    // A desktop action the first instance knows runs there; another is its refusal.
    std::vector<QString> actions;
    first.setAction([&](const QString& name) {
        actions.push_back(name);
        return name == QLatin1String("new-tab");
    });
    EXPECT_EQ(ApplicationService::activateActionRunning(secondBus, QStringLiteral("new-tab")),
              std::nullopt);
    EXPECT_EQ(ApplicationService::activateActionRunning(secondBus, QStringLiteral("fly")),
              QStringLiteral("Ombrix has no desktop action named fly."));
    EXPECT_EQ(actions, (std::vector<QString>{QStringLiteral("new-tab"), QStringLiteral("fly")}));

    ApplicationService alone(QDBusConnection(QStringLiteral("no-such-connection")), [] {});
    EXPECT_EQ(alone.claim(), InstanceClaim::NoBus);
}

TEST(TerminationSignals, EachSignalArrivesOnTheLoop) {
    testing::ensureApplication();
    TerminationSignals termination;
    std::vector<int> received;
    QObject::connect(&termination, &TerminationSignals::received,
                     [&](int signal) { received.push_back(signal); });
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    ::raise(SIGINT);
    ASSERT_TRUE(testing::runUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
}

}  // namespace
}  // namespace ombrix::app

#include "desktop_bus_test.moc"
