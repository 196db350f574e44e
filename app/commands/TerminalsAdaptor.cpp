#include "app/commands/TerminalsAdaptor.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>

#include <type_traits>

#include "app/commands/TerminalIntents.h"

namespace ombrix::app {

QDBusArgument& operator<<(QDBusArgument& argument, const TerminalEntity& entity) {
    argument.beginStructure();
    argument << QString::fromStdString(entity.id) << QString::fromStdString(entity.name)
             << QString::fromStdString(entity.reportedStatus)
             << QString::fromStdString(entity.inputOwnership)
             << QString::fromStdString(entity.shellReadiness);
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TerminalEntity& entity) {
    QString id, name, status, ownership, readiness;
    argument.beginStructure();
    argument >> id >> name >> status >> ownership >> readiness;
    argument.endStructure();
    entity = {.id = id.toStdString(),
              .name = name.toStdString(),
              .reportedStatus = status.toStdString(),
              .inputOwnership = ownership.toStdString(),
              .shellReadiness = readiness.toStdString()};
    return argument;
}

namespace {

/// The one answer a call gets: the first one sent wins, and a caller that left gets none.
struct PendingReply {
    QDBusConnection bus;
    QDBusMessage call;
    bool done = false;

    void send(const QDBusMessage& reply) {
        if (done) return;
        done = true;
        bus.send(reply);
    }
    void fail(std::string_view sentence) {
        send(call.createErrorReply(
            QString::fromLatin1(TerminalsAdaptor::errorName),
            QString::fromUtf8(sentence.data(), static_cast<qsizetype>(sentence.size()))));
    }
    void abandon() { done = true; }
};

struct Accepted {
    std::shared_ptr<PendingReply> reply;
    /// None once the application is gone; the call has then been answered.
    std::shared_ptr<TerminalIntents> intents;
};

/// Takes over answering `message`, with the intents that serve it while they live.
Accepted accept(const QDBusConnection& bus, const QDBusMessage& message,
                const std::weak_ptr<TerminalIntents>& intents) {
    message.setDelayedReply(true);
    Accepted accepted{std::make_shared<PendingReply>(bus, message), intents.lock()};
    if (!accepted.intents) accepted.reply->fail(TerminalIntents::appMissing);
    return accepted;
}

/// Refuses a call of a method that takes no arguments when it brings some: the bus hands such
/// a method every call of its name, whatever it carries. True when it answered.
bool refusesArguments(const QDBusConnection& bus, const QDBusMessage& message) {
    if (message.arguments().isEmpty()) return false;
    message.setDelayedReply(true);
    bus.send(
        message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                 QStringLiteral("%1 takes no arguments.").arg(message.member())));
    return true;
}

QVariantList encodeEntity(const TerminalEntity& entity) {
    return {QVariant::fromValue(entity)};
}

QVariantList encodeEntities(const std::vector<TerminalEntity>& entities) {
    return {QVariant::fromValue(QList<TerminalEntity>(entities.begin(), entities.end()))};
}

/// Awaits `work` and answers with `encode` of its result, or with its failure's sentence.
/// `intents` stays alive for the wait; `finished` runs last.
template <class T, class Encode>
Task<void> answer(std::shared_ptr<TerminalIntents> intents, Task<T> work,
                  std::shared_ptr<PendingReply> reply, Encode encode,
                  std::function<void()> finished) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            reply->send(reply->call.createReply());
        } else {
            reply->send(reply->call.createReply(encode(co_await std::move(work))));
        }
    } catch (const std::exception& error) {
        reply->fail(error.what());
    } catch (...) {
        reply->fail("The action could not be completed.");
    }
    intents.reset();
    if (finished) finished();
}

}  // namespace

struct TerminalsAdaptor::Request {
    std::optional<Task<void>> task;
    std::unique_ptr<dispatch::Timer> limit;
    std::unique_ptr<QDBusServiceWatcher> caller;
};

TerminalsAdaptor::TerminalsAdaptor(QObject* object, const QDBusConnection& bus,
                                   std::weak_ptr<TerminalIntents> intents,
                                   dispatch::TimerClock& clock)
    : QDBusAbstractAdaptor(object), bus_(bus), intents_(std::move(intents)), clock_(clock) {
    qDBusRegisterMetaType<TerminalEntity>();
    qDBusRegisterMetaType<QList<TerminalEntity>>();
}

TerminalsAdaptor::~TerminalsAdaptor() = default;

template <class Method, class Encode, class... Arguments>
void TerminalsAdaptor::serve(const QDBusMessage& message, Method method, Encode encode,
                             Arguments... arguments) {
    auto [reply, intents] = accept(bus_, message, intents_);
    if (!intents) return;
    auto work = ((*intents).*method)(std::move(arguments)...);
    answer(std::move(intents), std::move(work), std::move(reply), std::move(encode), nullptr)
        .start();
}

namespace {

std::optional<std::string> optionalTerminal(const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    return id.toStdString();
}

QVariantList withDialog(QVariantList arguments, const std::string& dialog) {
    arguments.push_back(QString::fromStdString(dialog));
    return arguments;
}

}  // namespace

void TerminalsAdaptor::NewTerminal(const QDBusMessage& message) {
    if (refusesArguments(bus_, message)) return;
    serve(message, &TerminalIntents::newTerminal, encodeEntity);
}

void TerminalsAdaptor::OpenFolderInTerminal(const QString& folder, const QDBusMessage& message) {
    serve(message, &TerminalIntents::openFolderInTerminal, encodeEntity, folder.toStdString());
}

void TerminalsAdaptor::NewTerminalTab(const QString& windowOf, const QDBusMessage& message) {
    serve(message, &TerminalIntents::newTerminalTab, encodeEntity, optionalTerminal(windowOf));
}

void TerminalsAdaptor::SplitTerminalPane(const QString& pane, const QDBusMessage& message) {
    serve(message, &TerminalIntents::splitTerminalPane, encodeEntity, optionalTerminal(pane));
}

void TerminalsAdaptor::ShowQuickTerminal(const QDBusMessage& message) {
    if (refusesArguments(bus_, message)) return;
    serve(message, &TerminalIntents::showQuickTerminal, nullptr);
}

void TerminalsAdaptor::ShowAgentOverview(const QDBusMessage& message) {
    if (refusesArguments(bus_, message)) return;
    serve(message, &TerminalIntents::showAgentOverview, nullptr);
}

void TerminalsAdaptor::ListTerminals(const QDBusMessage& message) {
    if (refusesArguments(bus_, message)) return;
    serve(message, &TerminalIntents::listTerminals, [](const TerminalList& list) {
        return withDialog(encodeEntities(list.entities), list.dialog);
    });
}

void TerminalsAdaptor::GetTerminalStatus(const QString& terminal, const QDBusMessage& message) {
    serve(
        message, &TerminalIntents::getTerminalStatus,
        [](const TerminalStatus& status) {
            return withDialog(encodeEntity(status.entity), status.dialog);
        },
        terminal.toStdString());
}

void TerminalsAdaptor::FocusTerminal(const QString& terminal, const QDBusMessage& message) {
    serve(message, &TerminalIntents::focusTerminal, nullptr, terminal.toStdString());
}

void TerminalsAdaptor::Entities(const QStringList& identifiers, const QDBusMessage& message) {
    std::vector<std::string> ids;
    for (const QString& id : identifiers) ids.push_back(id.toStdString());
    serve(message, &TerminalIntents::entities, encodeEntities, std::move(ids));
}

void TerminalsAdaptor::EntitiesMatching(const QString& search, const QDBusMessage& message) {
    serve(message, &TerminalIntents::entitiesMatching, encodeEntities, search.toStdString());
}

void TerminalsAdaptor::SuggestedEntities(const QDBusMessage& message) {
    if (refusesArguments(bus_, message)) return;
    serve(message, &TerminalIntents::suggestedEntities, encodeEntities);
}

void TerminalsAdaptor::RequestCommand(const QString& terminal, const QString& command,
                                      const QDBusMessage& message) {
    auto [reply, intents] = accept(bus_, message, intents_);
    if (!intents) return;
    const std::uint64_t id = nextRequest_++;
    auto request = std::make_unique<Request>();
    // The answer comes at the limit even when the hub's wait does not end at once; the caller
    // then learns that nothing will be typed for this request.
    request->limit = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), requestLimit, std::nullopt,
        [this, id, reply] {
            reply->fail(requestTimedOut);
            if (const auto it = requests_.find(id); it != requests_.end())
                it->second->task->cancel();
        },
        clock_);
    Task<std::string> work = intents->requestCommand(terminal.toStdString(), command.toStdString());
    request->task.emplace(answer(
        std::move(intents), std::move(work), reply,
        [](const std::string& dialog) { return QVariantList{QString::fromStdString(dialog)}; },
        [self = QPointer<TerminalsAdaptor>(this), id] {
            if (self) self->forget(id);
        }));
    // Started before the caller is watched: its first step is queued ahead of any word that the
    // caller left, so the hub always has the request before its cancellation.
    request->task->start();
    Request& started = *request;
    requests_.emplace(id, std::move(request));
    // A caller that gave up must not have its command typed later.
    const auto callerLeft = [this, id, reply] {
        reply->abandon();
        if (const auto it = requests_.find(id); it != requests_.end()) it->second->task->cancel();
    };
    started.caller = std::make_unique<QDBusServiceWatcher>(
        message.service(), bus_, QDBusServiceWatcher::WatchForUnregistration);
    connect(started.caller.get(), &QDBusServiceWatcher::serviceUnregistered, this, callerLeft);
    // The watcher's match rule reaches the bus before this question does: a caller that left
    // before the rule was in place, whose going the watcher never hears of, is found here.
    auto* present = new QDBusPendingCallWatcher(
        bus_.interface()->asyncCall(QStringLiteral("NameHasOwner"), message.service()),
        started.caller.get());
    connect(present, &QDBusPendingCallWatcher::finished, this,
            [callerLeft](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<bool> answer = *call;
                if (answer.isValid() && !answer.value()) callerLeft();
            });
}

void TerminalsAdaptor::forget(std::uint64_t id) {
    requests_.erase(id);
}

}  // namespace ombrix::app
