// The desktop actions on the session bus: the interface com.vantor.ombrix.Terminals1 beside
// org.freedesktop.Application on the app's object. Each method runs one action or query and
// replies when it ends; a failure is an error reply carrying the action's sentence.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QStringList>

#include <map>
#include <memory>

#include "app/commands/TerminalEntity.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app {

class TerminalIntents;

/// An entity on the bus: the struct (id, name, reportedStatus, inputOwnership, shellReadiness).
QDBusArgument& operator<<(QDBusArgument& argument, const TerminalEntity& entity);
const QDBusArgument& operator>>(const QDBusArgument& argument, TerminalEntity& entity);

/// Main thread only. A child of the object exported at the app's path, made before it is
/// exported.
class TerminalsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantor.ombrix.Terminals1")
    // clang-format off
    Q_CLASSINFO("D-Bus Introspection",
                "<interface name=\"com.vantor.ombrix.Terminals1\">\n"
                "<method name=\"NewTerminal\"><arg name=\"terminal\" type=\"(sssss)\" direction=\"out\"/></method>\n"
                "<method name=\"OpenFolderInTerminal\"><arg name=\"folder\" type=\"s\" direction=\"in\"/><arg name=\"terminal\" type=\"(sssss)\" direction=\"out\"/></method>\n"
                "<method name=\"NewTerminalTab\"><arg name=\"windowOf\" type=\"s\" direction=\"in\"/><arg name=\"terminal\" type=\"(sssss)\" direction=\"out\"/></method>\n"
                "<method name=\"SplitTerminalPane\"><arg name=\"pane\" type=\"s\" direction=\"in\"/><arg name=\"terminal\" type=\"(sssss)\" direction=\"out\"/></method>\n"
                "<method name=\"ShowQuickTerminal\"/>\n"
                "<method name=\"ShowAgentOverview\"/>\n"
                "<method name=\"ListTerminals\"><arg name=\"terminals\" type=\"a(sssss)\" direction=\"out\"/><arg name=\"dialog\" type=\"s\" direction=\"out\"/></method>\n"
                "<method name=\"GetTerminalStatus\"><arg name=\"terminal\" type=\"s\" direction=\"in\"/><arg name=\"status\" type=\"(sssss)\" direction=\"out\"/><arg name=\"dialog\" type=\"s\" direction=\"out\"/></method>\n"
                "<method name=\"FocusTerminal\"><arg name=\"terminal\" type=\"s\" direction=\"in\"/></method>\n"
                "<method name=\"RequestCommand\">\n"
                "<annotation name=\"org.gtk.GDBus.DocString\" value=\"Waits for the person's approval in Ombrix for up to 150 seconds: call it with a timeout of 150 seconds (gdbus call --timeout 150).\"/>\n"
                "<arg name=\"terminal\" type=\"s\" direction=\"in\"/><arg name=\"command\" type=\"s\" direction=\"in\"/><arg name=\"dialog\" type=\"s\" direction=\"out\"/></method>\n"
                "<method name=\"Entities\"><arg name=\"identifiers\" type=\"as\" direction=\"in\"/><arg name=\"terminals\" type=\"a(sssss)\" direction=\"out\"/></method>\n"
                "<method name=\"EntitiesMatching\"><arg name=\"search\" type=\"s\" direction=\"in\"/><arg name=\"terminals\" type=\"a(sssss)\" direction=\"out\"/></method>\n"
                "<method name=\"SuggestedEntities\"><arg name=\"terminals\" type=\"a(sssss)\" direction=\"out\"/></method>\n"
                "</interface>\n")
    // clang-format on
public:
    /// The error name of every failed call.
    static constexpr const char* errorName = "com.vantor.ombrix.Terminals1.Failed";
    /// How long RequestCommand waits for the hub: past the hub's 120 s approval deadline, so
    /// that a request the hub forgot is still cancelled and answered.
    static constexpr std::chrono::seconds requestLimit{150};
    static constexpr std::string_view requestTimedOut =
        "The command request was cancelled because it got no answer within 150 seconds.";

    /// Serves `intents` while they live; `clock` times RequestCommand's limit.
    TerminalsAdaptor(QObject* object, const QDBusConnection& bus,
                     std::weak_ptr<TerminalIntents> intents,
                     dispatch::TimerClock& clock = dispatch::system_timer_clock());
    ~TerminalsAdaptor() override;

    /// Command requests waiting for the hub.
    [[nodiscard]] std::size_t pendingRequests() const { return requests_.size(); }

public slots:
    void NewTerminal(const QDBusMessage& message);
    void OpenFolderInTerminal(const QString& folder, const QDBusMessage& message);
    /// "" for no terminal: the intent window, else a new window.
    void NewTerminalTab(const QString& windowOf, const QDBusMessage& message);
    /// "" for no terminal: the intent window's focused pane.
    void SplitTerminalPane(const QString& pane, const QDBusMessage& message);
    void ShowQuickTerminal(const QDBusMessage& message);
    void ShowAgentOverview(const QDBusMessage& message);
    void ListTerminals(const QDBusMessage& message);
    void GetTerminalStatus(const QString& terminal, const QDBusMessage& message);
    void FocusTerminal(const QString& terminal, const QDBusMessage& message);
    /// Answers once the hub dispatched the command or failed; cancelled at `requestLimit` or
    /// when the caller leaves the bus (then nothing answers).
    void RequestCommand(const QString& terminal, const QString& command,
                        const QDBusMessage& message);
    void Entities(const QStringList& identifiers, const QDBusMessage& message);
    void EntitiesMatching(const QString& search, const QDBusMessage& message);
    void SuggestedEntities(const QDBusMessage& message);

private:
    struct Request;

    /// Runs `method` with `arguments` on the live intents and replies with `encode` of its
    /// result.
    template <class Method, class Encode, class... Arguments>
    void serve(const QDBusMessage& message, Method method, Encode encode, Arguments... arguments);
    void forget(std::uint64_t id);

    QDBusConnection bus_;
    std::weak_ptr<TerminalIntents> intents_;
    dispatch::TimerClock& clock_;
    std::map<std::uint64_t, std::unique_ptr<Request>> requests_;
    std::uint64_t nextRequest_ = 1;
};

}  // namespace ombrix::app

Q_DECLARE_METATYPE(ombrix::app::TerminalEntity)
