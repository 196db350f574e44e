// The app's one-instance service on the session bus: the name com.vantor.ombrix with the
// org.freedesktop.Application object at /com/vantor/ombrix. The first instance owns the name;
// a later launch hands itself over by calling Activate, Open with its paths, or ActivateAction
// with its desktop action, and exits.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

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

    /// The platform data key of an `Open` that came through the desktop entry.
    static constexpr const char* fromDesktopKey = "from-desktop";

    /// Opens URLs; `fromDesktop` when they came through the desktop entry.
    using Open = std::function<void(const QList<QUrl>& urls, bool fromDesktop)>;

    /// `activate` is the reopen path, run for each Activate call; `open` runs for each Open call.
    ApplicationService(const QDBusConnection& bus, std::function<void()> activate, Open open = {},
                       QObject* parent = nullptr);
    ~ApplicationService() override;

    /// Publishes the object and asks for the name without queueing for it.
    [[nodiscard]] InstanceClaim claim();

    /// What a call on the instance that owns the name came to: nothing when it was carried out,
    /// else the sentence for the person who started this launch.
    using RunningAnswer = std::optional<QString>;
    /// Calls Activate on the instance that owns the name.
    [[nodiscard]] static RunningAnswer activateRunning(const QDBusConnection& bus);
    /// Calls Open with `uris` on the instance that owns the name.
    [[nodiscard]] static RunningAnswer openRunning(const QDBusConnection& bus,
                                                   const QStringList& uris, bool fromDesktop);
    /// Calls ActivateAction with `action` on the instance that owns the name; a name it does not
    /// know is its refusal.
    [[nodiscard]] static RunningAnswer activateActionRunning(const QDBusConnection& bus,
                                                             const QString& action);

    /// Runs a desktop action by name; false for a name it does not know.
    using Action = std::function<bool(const QString& name)>;
    void setAction(Action action) { action_ = std::move(action); }
    [[nodiscard]] QDBusConnection bus() const { return bus_; }
    [[nodiscard]] bool performAction(const QString& name) const { return action_ && action_(name); }

    void activate() const {
        if (activate_) activate_();
    }
    void open(const QList<QUrl>& urls, bool fromDesktop) const {
        if (open_) open_(urls, fromDesktop);
    }

private:
    QDBusConnection bus_;
    std::function<void()> activate_;
    Open open_;
    Action action_;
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
    /// Opens the URIs as the command line's paths; "from-desktop" (a boolean) in the platform
    /// data when they came through the desktop entry.
    void Open(const QStringList& uris, const QVariantMap& platformData);
    /// Runs the desktop action `name` (it takes no parameter); an unknown name is an error.
    void ActivateAction(const QString& name, const QVariantList& parameter,
                        const QVariantMap& platformData, const QDBusMessage& message);

private:
    ApplicationService* service_;
};

}  // namespace ombrix::app
