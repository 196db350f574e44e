/*
 * Keeps four desktop settings current from the XDG portal. The constructor subscribes to changes
 * and then sends one asynchronous read per setting; replies and change signals both end in
 * `update`. That hands the value to `apply`, which checks its type and stores it, and emits a
 * signal only if the stored value really changed. A failed read leaves the default in place.
 */
#include "app/shell/DesktopSettings.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMetaType>

namespace ombrix::app {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString interface = QStringLiteral("org.gnome.desktop.interface");
const QString a11y = QStringLiteral("org.gnome.desktop.a11y.interface");
const QString wm = QStringLiteral("org.gnome.desktop.wm.preferences");

struct Setting {
    const QString& group;
    QString key;
};

// `apply` spells these keys out again, so a new setting needs a row here and a branch there; with
// the row alone its value would be read and then dropped.
const Setting settings[] = {
    {appearance, QStringLiteral("color-scheme")},
    {interface, QStringLiteral("enable-animations")},
    {a11y, QStringLiteral("high-contrast")},
    {wm, QStringLiteral("action-double-click-titlebar")},
};

/// The portal's Read wraps the value in one more variant than ReadOne; both forms are taken.
QVariant unwrapped(QVariant value) {
    // A loop rather than a single step, because the nesting depth differs: a variant holding a
    // variant holding the number 1 ends as plain 1, and so does a single wrapping.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

DesktopSettings::DesktopSettings(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
    if (!bus.isConnected()) return;
    // `connect` is not const, hence the copy; it refers to the same underlying bus connection.
    QDBusConnection connection = bus;
    // Subscribing comes before the reads, so a change made while they are under way is not missed.
    // The slot is looked up by its text at run time, so renaming it would not fail the build.
    connection.connect(portalService, portalPath, settingsInterface,
                       QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
    // The first values arrive like changes, so the launch never waits on the portal.
    for (const Setting& setting : settings) {
        QDBusMessage read = QDBusMessage::createMethodCall(
            portalService, portalPath, settingsInterface, QStringLiteral("Read"));
        // A missing portal is not started for us: the defaults stand then.
        read.setAutoStartService(false);
        read << setting.group << setting.key;
        // Owned by this object, which is also the receiver of `finished`, so a reply that comes
        // after its destruction calls nothing.
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(read), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, group = setting.group, key = setting.key](QDBusPendingCallWatcher* call) {
                    // Deferred, because the watcher is still emitting the signal that runs this
                    // code.
                    call->deleteLater();
                    const QDBusMessage reply = call->reply();
                    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                        return;
                    update(group, key, unwrapped(reply.arguments().first()));
                });
    }
}

void DesktopSettings::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The three arguments are indexed below, so a message of another shape is dropped first.
    if (arguments.size() != 3) return;
    update(arguments[0].toString(), arguments[1].toString(), unwrapped(arguments[2]));
}

void DesktopSettings::update(const QString& group, const QString& key, const QVariant& value) {
    // The field is stored before any signal goes out, so a receiver that calls the getter sees the
    // new value.
    if (!apply(group, key, value)) return;
    if (group == appearance) emit darkChanged();
    if (group == wm) emit titlebarDoubleClickChanged();
    if (group == interface || group == a11y) emit accessibilityChanged();
}

bool DesktopSettings::apply(const QString& group, const QString& key, const QVariant& value) {
    auto update = [](auto& field, auto next) {
        if (field == next) return false;
        field = next;
        return true;
    };
    const QMetaType type = value.metaType();
    if (group == appearance && key == QLatin1String("color-scheme")) {
        if (type != QMetaType::fromType<uint>()) return false;
        // Only 1 means dark, so a move from 0 to 2 stays light and counts as no change.
        return update(dark_, value.toUInt() == 1);
    }
    if (group == interface && key == QLatin1String("enable-animations")) {
        if (type != QMetaType::fromType<bool>()) return false;
        // The sense is inverted: animations on gives false, which equals the default, so a first
        // read of true emits nothing.
        return update(reduceMotion_, !value.toBool());
    }
    if (group == a11y && key == QLatin1String("high-contrast")) {
        if (type != QMetaType::fromType<bool>()) return false;
        return update(increaseContrast_, value.toBool());
    }
    if (group == wm && key == QLatin1String("action-double-click-titlebar")) {
        if (type != QMetaType::fromType<QString>()) return false;
        const QString action = value.toString();
        return update(doubleClick_, action == QLatin1String("minimize")
                                        ? TitlebarDoubleClick::Miniaturize
                                    : action == QLatin1String("none") ? TitlebarDoubleClick::None
                                                                      : TitlebarDoubleClick::Zoom);
    }
    // The signal also reports settings not followed here; they end at this line without effect.
    return false;
}

}  // namespace ombrix::app
