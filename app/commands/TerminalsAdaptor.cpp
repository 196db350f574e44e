#include "app/commands/TerminalsAdaptor.h"

#include <QDBusMetaType>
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

template <class Action, class Encode>
void TerminalsAdaptor::serve(const QDBusMessage& message, Action action, Encode encode) {
    message.setDelayedReply(true);
    auto reply = std::make_shared<PendingReply>(bus_, message);
    std::shared_ptr<TerminalIntents> intents = intents_.lock();
    if (!intents) {
        reply->fail(TerminalIntents::appMissing);
        return;
    }
    auto work = action(*intents);
    answer(std::move(intents), std::move(work), std::move(reply), std::move(encode), nullptr)
        .start();
}

void TerminalsAdaptor::NewTerminal(const QDBusMessage& message) {
    serve(
        message, [](TerminalIntents& intents) { return intents.newTerminal(); }, encodeEntity);
}

void TerminalsAdaptor::OpenFolderInTerminal(const QString& folder, const QDBusMessage& message) {
    serve(
        message,
        [folder = folder.toStdString()](TerminalIntents& intents) {
            return intents.openFolderInTerminal(folder);
        },
        encodeEntity);
}

namespace {

std::optional<std::string> optionalTerminal(const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    return id.toStdString();
}

}  // namespace

void TerminalsAdaptor::NewTerminalTab(const QString& windowOf, const QDBusMessage& message) {
    serve(
        message,
        [terminal = optionalTerminal(windowOf)](TerminalIntents& intents) {
            return intents.newTerminalTab(terminal);
        },
        encodeEntity);
}

void TerminalsAdaptor::SplitTerminalPane(const QString& pane, const QDBusMessage& message) {
    serve(
        message,
        [terminal = optionalTerminal(pane)](TerminalIntents& intents) {
            return intents.splitTerminalPane(terminal);
        },
        encodeEntity);
}

void TerminalsAdaptor::ShowQuickTerminal(const QDBusMessage& message) {
    serve(
        message, [](TerminalIntents& intents) { return intents.showQuickTerminal(); }, nullptr);
}

void TerminalsAdaptor::ShowAgentOverview(const QDBusMessage& message) {
    serve(
        message, [](TerminalIntents& intents) { return intents.showAgentOverview(); }, nullptr);
}

void TerminalsAdaptor::ListTerminals(const QDBusMessage& message) {
    serve(
        message, [](TerminalIntents& intents) { return intents.listTerminals(); },
        [](const TerminalList& list) {
            QVariantList arguments = encodeEntities(list.entities);
            arguments.push_back(QString::fromStdString(list.dialog));
            return arguments;
        });
}

void TerminalsAdaptor::GetTerminalStatus(const QString& terminal, const QDBusMessage& message) {
    serve(
        message,
        [terminal = terminal.toStdString()](TerminalIntents& intents) {
            return intents.getTerminalStatus(terminal);
        },
        [](const TerminalStatus& status) {
            QVariantList arguments = encodeEntity(status.entity);
            arguments.push_back(QString::fromStdString(status.dialog));
            return arguments;
        });
}

void TerminalsAdaptor::FocusTerminal(const QString& terminal, const QDBusMessage& message) {
    serve(
        message,
        [terminal = terminal.toStdString()](TerminalIntents& intents) {
            return intents.focusTerminal(terminal);
        },
        nullptr);
}

void TerminalsAdaptor::Entities(const QStringList& identifiers, const QDBusMessage& message) {
    std::vector<std::string> ids;
    for (const QString& id : identifiers) ids.push_back(id.toStdString());
    serve(
        message, [ids = std::move(ids)](TerminalIntents& intents) { return intents.entities(ids); },
        encodeEntities);
}

void TerminalsAdaptor::EntitiesMatching(const QString& search, const QDBusMessage& message) {
    serve(
        message,
        [search = search.toStdString()](TerminalIntents& intents) {
            return intents.entitiesMatching(search);
        },
        encodeEntities);
}

void TerminalsAdaptor::SuggestedEntities(const QDBusMessage& message) {
    serve(
        message, [](TerminalIntents& intents) { return intents.suggestedEntities(); },
        encodeEntities);
}

void TerminalsAdaptor::RequestCommand(const QString& terminal, const QString& command,
                                      const QDBusMessage& message) {
    message.setDelayedReply(true);
    auto reply = std::make_shared<PendingReply>(bus_, message);
    std::shared_ptr<TerminalIntents> intents = intents_.lock();
    if (!intents) {
        reply->fail(TerminalIntents::appMissing);
        return;
    }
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
    // A caller that gave up must not have its command typed later.
    request->caller = std::make_unique<QDBusServiceWatcher>(
        message.service(), bus_, QDBusServiceWatcher::WatchForUnregistration);
    connect(request->caller.get(), &QDBusServiceWatcher::serviceUnregistered, this,
            [this, id, reply] {
                reply->abandon();
                if (const auto it = requests_.find(id); it != requests_.end())
                    it->second->task->cancel();
            });
    Task<std::string> work = intents->requestCommand(terminal.toStdString(), command.toStdString());
    request->task.emplace(answer(
        std::move(intents), std::move(work), reply,
        [](const std::string& dialog) { return QVariantList{QString::fromStdString(dialog)}; },
        [self = QPointer<TerminalsAdaptor>(this), id] {
            if (self) self->forget(id);
        }));
    request->task->start();
    requests_.emplace(id, std::move(request));
}

void TerminalsAdaptor::forget(std::uint64_t id) {
    requests_.erase(id);
}

}  // namespace ombrix::app
