#include "app/shell/ApplicationService.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace ombrix::app {

namespace {
/// A running instance answers at once; a hung one must not keep the second launch for long.
constexpr int activateTimeoutMs = 5000;
}  // namespace

ApplicationService::ApplicationService(const QDBusConnection& bus, std::function<void()> activate,
                                       QObject* parent)
    : QObject(parent), bus_(bus), activate_(std::move(activate)) {
    new ApplicationAdaptor(this);
}

ApplicationService::~ApplicationService() {
    if (published_) bus_.unregisterObject(QString::fromLatin1(path));
}

InstanceClaim ApplicationService::claim() {
    if (!bus_.isConnected() || !bus_.interface()) return InstanceClaim::NoBus;
    // The object is there before the name, so a launch that finds the name can call it at once.
    published_ =
        bus_.registerObject(QString::fromLatin1(path), this, QDBusConnection::ExportAdaptors);
    const auto reply = bus_.interface()->registerService(
        QString::fromLatin1(name), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) return InstanceClaim::NoBus;
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered) return InstanceClaim::Owned;
    return InstanceClaim::AnotherInstance;
}

bool ApplicationService::activateRunning(const QDBusConnection& bus) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(name), QString::fromLatin1(path),
                                       QString::fromLatin1(interface), QStringLiteral("Activate"));
    call << QVariantMap();
    // Events keep running while waiting, so an instance in this same process can answer.
    const QDBusMessage reply =
        QDBusConnection(bus).call(call, QDBus::BlockWithGui, activateTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void ApplicationAdaptor::Activate(const QVariantMap&) {
    service_->activate();
}

}  // namespace ombrix::app
