// The app's one-instance service on the session bus: the name com.vantor.ombrix with the
// org.freedesktop.Application object at /com/vantor/ombrix. The first instance owns the name;
// a later launch hands itself over by calling Activate and exits.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <functional>

namespace ombrix::app {

/// The outcome of asking for the name.
enum class InstanceClaim {
    Owned,            ///< this process serves the name
    AnotherInstance,  ///< another process owns it
    NoBus,            ///< no session bus: the app runs alone
};

/// Main thread only.
class ApplicationService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* name = "com.vantor.ombrix";
    static constexpr const char* path = "/com/vantor/ombrix";
    static constexpr const char* interface = "org.freedesktop.Application";

    /// `activate` is the reopen path, run for each Activate call.
    ApplicationService(const QDBusConnection& bus, std::function<void()> activate,
                       QObject* parent = nullptr);
    ~ApplicationService() override;

    /// Publishes the object and asks for the name without queueing for it.
    [[nodiscard]] InstanceClaim claim();

    /// Calls Activate on the instance that owns the name; returns whether it answered.
    [[nodiscard]] static bool activateRunning(const QDBusConnection& bus);

    void activate() const {
        if (activate_) activate_();
    }

private:
    QDBusConnection bus_;
    std::function<void()> activate_;
    bool published_ = false;
};

/// The org.freedesktop.Application interface of the service.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationAdaptor(ApplicationService* service)
        : QDBusAbstractAdaptor(service), service_(service) {}

public slots:
    /// The reopen path; the platform data (a startup id) is not needed.
    void Activate(const QVariantMap& platformData);

private:
    ApplicationService* service_;
};

}  // namespace ombrix::app
