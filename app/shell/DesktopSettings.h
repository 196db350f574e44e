// The desktop's settings the app follows, read from the XDG desktop portal and kept current by
// its SettingChanged signal: the colour scheme, animations, high contrast and what a double
// click on a title bar does.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include "app/windows/TabStripRules.h"

namespace ombrix::app {

/// Main thread only. Without a portal, or for a value of another type than the setting's, the
/// defaults stand: light, animations on, normal contrast, a double click zooms.
class DesktopSettings : public QObject {
    Q_OBJECT
public:
    /// Asks the portal on `bus` for the settings without waiting (each value read is reported as
    /// a change) and follows its changes.
    explicit DesktopSettings(const QDBusConnection& bus, QObject* parent = nullptr);

    /// The portal's "color-scheme" is 1 ("prefer dark").
    [[nodiscard]] bool dark() const { return dark_; }
    /// GNOME's "enable-animations" is false.
    [[nodiscard]] bool reduceMotion() const { return reduceMotion_; }
    /// GNOME's "high-contrast"; it also stands for reduced transparency.
    [[nodiscard]] bool increaseContrast() const { return increaseContrast_; }
    /// "minimize" and "none" of "action-double-click-titlebar"; any other value zooms.
    [[nodiscard]] TitlebarDoubleClick titlebarDoubleClick() const { return doubleClick_; }

signals:
    /// A setting took a new value (not sent for a repeat of the same value).
    void darkChanged();
    void accessibilityChanged();
    void titlebarDoubleClickChanged();

private slots:
    /// The portal's SettingChanged (namespace, key, value).
    void settingChanged(const QDBusMessage& message);

private:
    /// Applies one value and tells of a change.
    void update(const QString& group, const QString& key, const QVariant& value);
    /// Applies one setting; returns whether its value changed. Unknown keys and values of another
    /// type leave everything as it is.
    bool apply(const QString& group, const QString& key, const QVariant& value);

    bool dark_ = false;
    bool reduceMotion_ = false;
    bool increaseContrast_ = false;
    TitlebarDoubleClick doubleClick_ = TitlebarDoubleClick::Zoom;
};

}  // namespace ombrix::app
