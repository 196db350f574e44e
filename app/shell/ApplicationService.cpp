/*
 * Lets one process own the bus name and passes the requests of later launches to it. On the owning
 * side, calls arrive at the adaptor, which unpacks their arguments and runs the service's
 * callbacks. On the other side, the static functions send the matching call through one helper,
 * which turns the reply into either nothing or a sentence to show.
 */
#include "app/shell/ApplicationService.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace ombrix::app {

namespace {
/// A running instance answers at once; a hung one must not keep the second launch for long.
constexpr int activateTimeoutMs = 5000;
}  // namespace

ApplicationService::ApplicationService(const QDBusConnection& bus, std::function<void()> activate,
                                       Open open, QObject* parent)
    : QObject(parent), bus_(bus), activate_(std::move(activate)), open_(std::move(open)) {
    // The service is the adaptor's parent and deletes it. It has to exist before `claim` registers
    // the object, since `ExportAdaptors` exposes the adaptors attached to that object.
    new ApplicationAdaptor(this);
}

ApplicationService::~ApplicationService() {
    // Unregisters only what `claim` managed to register; a launch that lost the name has still
    // published its object.
    if (published_) bus_.unregisterObject(QString::fromLatin1(path));
}

InstanceClaim ApplicationService::claim() {
    if (!bus_.isConnected() || !bus_.interface()) return InstanceClaim::NoBus;
    // The object is there before the name, so a launch that finds the name can call it at once.
    published_ =
        bus_.registerObject(QString::fromLatin1(path), this, QDBusConnection::ExportAdaptors);
    // Without queueing, a launch that finds the name taken learns so at once rather than becoming
    // owner later. Refusing replacement keeps the name with the first instance until it lets go.
    const auto reply = bus_.interface()->registerService(
        QString::fromLatin1(name), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    // A failed request counts as having no bus, so the app still starts, alone.
    if (!reply.isValid()) return InstanceClaim::NoBus;
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered) return InstanceClaim::Owned;
    return InstanceClaim::AnotherInstance;
}

namespace {

/// An unknown desktop action's refusal, the one error whose text is ours to show.
constexpr const char* unknownActionError = "org.freedesktop.DBus.Error.InvalidArgs";

/// Calls `method` on the running instance.
ApplicationService::RunningAnswer callRunning(const QDBusConnection& bus, const QString& method,
                                              const QVariantList& arguments) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(ApplicationService::name),
                                       QString::fromLatin1(ApplicationService::path),
                                       QString::fromLatin1(ApplicationService::interface), method);
    call.setArguments(arguments);
    // Events keep running while waiting, so an instance in this same process can answer.
    const QDBusMessage reply =
        QDBusConnection(bus).call(call, QDBus::BlockWithGui, activateTimeoutMs);
    // Any normal reply means success. Errors and timeouts fall through to the general sentence,
    // except the refusal of an unknown action, whose text came from the running instance.
    if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
    if (method == QLatin1String("ActivateAction") &&
        reply.errorName() == QLatin1String(unknownActionError))
        return reply.errorMessage();
    return QStringLiteral("Another Ombrix is running but did not answer.");
}

}  // namespace

ApplicationService::RunningAnswer ApplicationService::activateRunning(const QDBusConnection& bus) {
    return callRunning(bus, QStringLiteral("Activate"), {QVariantMap()});
}

ApplicationService::RunningAnswer ApplicationService::openRunning(const QDBusConnection& bus,
                                                                  const QStringList& uris,
                                                                  bool fromDesktop) {
    // The flag travels as a real boolean because the receiving `Open` accepts no other type for
    // it.
    const QVariantMap platformData{{QString::fromLatin1(fromDesktopKey), fromDesktop}};
    return callRunning(bus, QStringLiteral("Open"), {uris, platformData});
}

ApplicationService::RunningAnswer ApplicationService::activateActionRunning(
    const QDBusConnection& bus, const QString& action) {
    // The empty list and map fill the parameter and platform data places; the call must carry all
    // three arguments to match the slot's signature.
    return callRunning(bus, QStringLiteral("ActivateAction"),
                       {action, QVariantList(), QVariantMap()});
}

void ApplicationAdaptor::Activate(const QVariantMap&) {
    service_->activate();
}

void ApplicationAdaptor::Open(const QStringList& uris, const QVariantMap& platformData) {
    QList<QUrl> urls;
    for (const QString& uri : uris) urls.push_back(QUrl(uri));
    const QVariant fromDesktop =
        platformData.value(QString::fromLatin1(ApplicationService::fromDesktopKey));
    // A missing key yields an invalid variant and reads as false, and so does the string "true",
    // since the type is checked before the value.
    service_->open(urls, fromDesktop.typeId() == QMetaType::Bool && fromDesktop.toBool());
}

// Qt fills in the trailing message itself; it is not part of the bus signature, and callers send
// three arguments.
void ApplicationAdaptor::ActivateAction(const QString& name, const QVariantList&,
                                        const QVariantMap&, const QDBusMessage& message) {
    if (service_->performAction(name)) return;
    // Marks the reply as ours to send, so Qt does not also answer with its automatic empty
    // success. This has to happen before the slot returns.
    message.setDelayedReply(true);
    service_->bus().send(message.createErrorReply(
        QString::fromLatin1(unknownActionError),
        QStringLiteral("Ombrix has no desktop action named %1.").arg(name)));
}

}  // namespace ombrix::app
