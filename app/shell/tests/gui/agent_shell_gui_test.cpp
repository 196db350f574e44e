// The application's agent glue and its panel presence on a real X server with live shells: every
// pane reaches the hub and gets its entity identifier, the menu's agent items, resuming a
// conversation, an agent CLI typed into an integrated pane, the tray menu as a panel reads it
// over D-Bus, the launcher badge's signals and where the tray's "New Tab" goes.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QTableWidget>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "agent-ipc/local_socket.h"
#include "app/agent/AgentCLI.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/shell/AgentShell.h"
#include "app/shell/DockTile.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TerminalWindow.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {

/// The panel side of the tray protocol, as a desktop's panel registers it: it accepts every item
/// and says a host is there. It runs on a thread of its own, so that the app's blocking question
/// whether a host exists is answered while the test's loop waits.
class StatusNotifierWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    [[nodiscard]] bool hostRegistered() const { return true; }
    [[nodiscard]] int protocolVersion() const { return 0; }
    [[nodiscard]] QStringList items() const {
        QMutexLocker lock(&mutex_);
        return items_;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        QMutexLocker lock(&mutex_);
        // An item may name only its object path; it is then on the caller's connection.
        items_ << (service.startsWith(QLatin1Char('/')) ? message().service() : service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable QMutex mutex_;
    QStringList items_;
};

/// Records the launcher badge's `Update` signals.
class LauncherWatch final : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString entry;
        qint64 count;
        bool visible;
    };
    std::vector<Update> updates;

public slots:
    void update(const QString& entry, const QVariantMap& properties) {
        updates.push_back({entry, properties.value(QStringLiteral("count")).toLongLong(),
                           properties.value(QStringLiteral("count-visible")).toBool()});
    }
};

namespace {

using testing::Desktop;

/// A hub that records what the application asks of it and reports what a test sets.
class RecordingAgentRequests final : public InactiveAgentRequests {
public:
    std::vector<TerminalView*> registered;
    int pending = 0;
    bool on = false;
    int shown = 0;

    [[nodiscard]] bool enabled() const override { return on; }
    void setEnabled(bool value) override { on = value; }
    void registerTerminal(TerminalView& pane) override { registered.push_back(&pane); }
    [[nodiscard]] int humanApprovalCount() const override { return pending; }
    bool showPendingApproval(std::optional<std::uint64_t>) override {
        ++shown;
        return false;
    }
    std::vector<std::string> timelineCalls;
    void showTimeline() override { timelineCalls.push_back("timeline"); }
    void exportEvents() override { timelineCalls.push_back("export"); }
};

/// The application on the test's desktop, its panes running `shell` from defaults of its own.
struct ShellApp {
    explicit ShellApp(const std::string& shell = "/bin/bash") : options(testing::paneOptions()) {
        TerminalPreferences preferences;
        preferences.shell = shell;
        preferences.save(defaults);
        options.defaults = &defaults;
    }

    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home / "Ombrix.conf"};
    TerminalView::Options options;
};

class AgentShellGui : public ::testing::Test {
protected:
    explicit AgentShellGui(const std::string& shell = "/bin/bash")
        : desktop(Desktop::get()),
          shellApp(shell),
          app(QDBusConnection::sessionBus(), shellApp.options) {}

    ~AgentShellGui() override {
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(widget)) widget->close();
    }

    /// Makes the hub a recording one; before anything asks for it.
    void record() {
        app.agentShell().setHubFactory([this](std::function<std::vector<TerminalView*>()> source) {
            panes = std::move(source);
            auto made = std::make_unique<RecordingAgentRequests>();
            hub = made.get();
            return made;
        });
    }

    TerminalWindow& open() {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    static std::string screen(const TerminalView& view) { return Desktop::screen(view); }
    bool waitForScreen(const TerminalView& view, const std::string& text) {
        return desktop.waitForScreen(view, text);
    }

    /// The application-modal alert on screen, once there is one.
    QMessageBox* alert() { return desktop.visibleMessageBox(); }

    Desktop& desktop;
    ShellApp shellApp;
    OmbrixApplication app;
    RecordingAgentRequests* hub = nullptr;
    std::function<std::vector<TerminalView*>()> panes;
};

TEST_F(AgentShellGui, EveryPaneReachesTheHubAndOrdinaryPanesGetTheirEntityIdentifier) {
    record();
    TerminalWindow& first = open();
    // Each test runs in a process of its own, so engine session ids start at 1 here.
    while (first.panes().back()->terminal().session()->id() < 7) first.splitPane();
    TerminalView& seventh = first.panes().back()->terminal();
    ASSERT_EQ(seventh.session()->id(), 7u);
    EXPECT_EQ(seventh.appEntityIdentifier(), app.intentInstance() + "/7");
    EXPECT_EQ(app.intentInstance().size(), 36u);

    TerminalWindow& second = open();
    second.newTab(std::nullopt, false);
    ASSERT_NE(hub, nullptr);
    std::vector<TerminalView*> all;
    for (TerminalWindow* window : {&first, &second})
        for (TerminalPane* pane : window->panes()) all.push_back(&pane->terminal());
    EXPECT_EQ(hub->registered, all);
    EXPECT_EQ(panes(), all) << "the hub lists panes in window, tab and pane order";
    for (TerminalView* view : all)
        EXPECT_EQ(view->appEntityIdentifier(),
                  AgentShell::entityIdentifier(app.intentInstance(), view->session()->id()));
}

TEST_F(AgentShellGui, TheRequestsItemFollowsTheHubAndAnnouncesEachChange) {
    record();
    QAction* item = app.mainMenu().action("enable-local-agent-requests");
    ASSERT_TRUE(item->isEnabled());
    int changes = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        AgentCLI::agentRequestsChanged, [&] { ++changes; });
    item->trigger();
    EXPECT_TRUE(hub->on);
    EXPECT_TRUE(item->isChecked());
    EXPECT_EQ(changes, 1);
    item->trigger();
    EXPECT_FALSE(hub->on);
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(changes, 2);
}

TEST_F(AgentShellGui, TheBuildsHubServesTheAgentSocket) {
    QAction* item = app.mainMenu().action("enable-local-agent-requests");
    item->trigger();
    EXPECT_TRUE(item->isChecked());
    EXPECT_TRUE(app.agentRequests().enabled());
    EXPECT_TRUE(std::filesystem::exists(agent_ipc::LocalSocket::defaultPath()));
    item->trigger();
    EXPECT_FALSE(item->isChecked());
    EXPECT_FALSE(std::filesystem::exists(agent_ipc::LocalSocket::defaultPath()));
}

TEST_F(AgentShellGui, AHubThatCannotServeLeavesTheItemOffAndSaysWhy) {
    // A build without the service: its hub never serves the socket.
    app.agentShell().setHubFactory([](std::function<std::vector<TerminalView*>()>) {
        return std::make_unique<InactiveAgentRequests>();
    });
    QAction* item = app.mainMenu().action("enable-local-agent-requests");
    int changes = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        AgentCLI::agentRequestsChanged, [&] { ++changes; });
    item->trigger();
    QMessageBox* box = alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), InactiveAgentRequests::unavailable);
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(changes, 1) << "the change is announced although enabling failed";
    try {
        app.agentShell().setAgentRequests(true);
        ADD_FAILURE() << "enabled";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), InactiveAgentRequests::unavailable);
    }
    EXPECT_EQ(changes, 2);
}

TEST_F(AgentShellGui, ResumeNeedsAFocusedPaneAndShowsTheHubsRefusal) {
    QAction* item = app.mainMenu().action("resume-agent-conversation");
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    QMessageBox* box = alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Click the terminal pane to resume first.");
    EXPECT_EQ(box->informativeText(),
              "Or select the pane in Agent Overview and choose Resume Conversation.");
    QPointer<QMessageBox> first(box);
    box->close();
    ASSERT_TRUE(desktop.runUntil([&] { return first.isNull(); }));

    TerminalWindow& window = open();
    TerminalView& pane = window.panes().front()->terminal();
    pane.setFocus();
    ASSERT_TRUE(desktop.runUntil(
        [&] { return window.isActiveWindow() && window.focusedTerminal() == &pane; }));
    item->trigger();
    box = alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "This pane has no agent conversation to resume.");
    QPointer<QMessageBox> second(box);
    box->close();
    ASSERT_TRUE(desktop.runUntil([&] { return second.isNull(); }));

    // The window's own command (the palette's) asks the hub for its focused pane too.
    window.perform(NativeCommand::ResumeAgent, nullptr);
    box = alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "This pane has no agent conversation to resume.");
    EXPECT_EQ(box->parentWidget(), &window) << "over the window it came from";
}

TEST_F(AgentShellGui, TheHubGetsNoPaneOrWindowWhileTheQuitIsAsked) {
    record();
    open();
    AgentRequests& requests = app.agentRequests();
    // The question about a new pane is asked on the Agent Overview's window.
    QWidget* overview = requests.paneApprovalWindow();
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(overview->windowTitle(), "Agent Overview");
    TerminalView& opened = requests.openDefaultPane();
    ASSERT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(&opened, &app.windows().back()->panes().front()->terminal());

    ASSERT_EQ(app.applicationShouldTerminate(), QuitSequence::Reply::TerminateLater);
    try {
        requests.openDefaultPane();
        ADD_FAILURE() << "a pane opened during the quit";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "Ombrix could not open a new terminal.");
    }
    EXPECT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(requests.paneApprovalWindow(), nullptr);
}

/// An Agent Overview that keeps the functions it was made with and counts its shows.
class FakeOverview final : public AgentOverview {
public:
    explicit FakeOverview(AgentOverviewFunctions given) : functions(std::move(given)) {}

    void showWindow() override {
        ++shows;
        widget.show();
    }
    QWidget* window() override { return &widget; }
    bool showNextNeedingAttention() override { return false; }

    AgentOverviewFunctions functions;
    QWidget widget;
    int shows = 0;
};

TEST_F(AgentShellGui, TheOverviewComesFromItsFactoryAndWhatOpensItFollows) {
    record();
    MainMenu& menu = app.mainMenu();
    // A build without the agent windows disables what would open them.
    app.agentShell().setWindowFactories({});
    EXPECT_FALSE(menu.action("agent-overview")->isEnabled());
    EXPECT_EQ(app.agentRequests().paneApprovalWindow(), nullptr);

    FakeOverview* overview = nullptr;
    AgentShell::WindowFactories factories;
    factories.overview = [&](AgentOverviewFunctions functions) {
        auto made = std::make_unique<FakeOverview>(std::move(functions));
        overview = made.get();
        return made;
    };
    app.agentShell().setWindowFactories(std::move(factories));
    EXPECT_TRUE(menu.action("agent-overview")->isEnabled());
    EXPECT_TRUE(menu.action("next-agent-needing-attention")->isEnabled());
    EXPECT_FALSE(menu.action("agent-request-history")->isEnabled()) << "no history window";

    // The hub asks for the overview's window for a new pane's approval, making it.
    QWidget* approvalWindow = app.agentRequests().paneApprovalWindow();
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(approvalWindow, &overview->widget);
    EXPECT_EQ(overview->shows, 0);

    // Nothing needs attention: the overview itself comes forward.
    menu.action("next-agent-needing-attention")->trigger();
    EXPECT_EQ(overview->shows, 1);
    // The pending approval has gone meanwhile: the tray's item opens the overview instead.
    app.dockTile().showPendingAgentApproval();
    EXPECT_EQ(hub->shown, 1);
    EXPECT_EQ(overview->shows, 2);

    // The functions read the hub and the windows.
    TerminalWindow& window = open();
    EXPECT_FALSE(overview->functions.requestsEnabled());
    hub->on = true;
    EXPECT_TRUE(overview->functions.requestsEnabled());
    EXPECT_EQ(overview->functions.source(), app.windows());
    TerminalView& pane = window.newTab(std::nullopt, false).terminal();
    window.selectTab(0);
    overview->functions.onShow(window, pane);
    EXPECT_EQ(window.selectedTab(), 1u) << "the pane's tab is selected";
    EXPECT_EQ(hub->shown, 2) << "its approval is brought forward";

    // A recording failure marks the timeline item.
    hub->onFailure("The agent event log could not be written.");
    QAction* timeline = menu.action("agent-event-timeline");
    EXPECT_EQ(timeline->text(), "Agent Event Timeline (recording warning)\u2026");
    EXPECT_EQ(timeline->toolTip(), "The agent event log could not be written.");

    // The timeline and the export are the hub's.
    timeline->trigger();
    menu.action("export-agent-events")->trigger();
    EXPECT_EQ(hub->timelineCalls, (std::vector<std::string>{"timeline", "export"}));
}

/// Writes an executable script that prints `marker`.
std::string agentCli(const ombrix::testing::ScratchDirectory& folder, const std::string& marker) {
    const std::filesystem::path path = folder / "agent-cli";
    std::ofstream(path) << "#!/bin/sh\necho " << marker << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

class ZshAgentShellGui : public AgentShellGui {
protected:
    ZshAgentShellGui() : AgentShellGui("/usr/bin/zsh") {}
};

TEST_F(ZshAgentShellGui, AnAgentCliIsTypedIntoTheIntegratedPromptOnce) {
    TerminalWindow& window = open();
    TerminalView& pane = window.panes().front()->terminal();
    ASSERT_TRUE(pane.shellIntegrated());
    ombrix::testing::ScratchDirectory bin;
    const std::string path = agentCli(bin, "agent-cli-started");
    app.agentShell().launchAgentCLI(path, pane);
    const QString key = QStringLiteral("agent-") + QString::number(pane.session()->id());
    EXPECT_TRUE(app.openRequests().isLaunching(key));
    ASSERT_TRUE(waitForScreen(pane, "|| true"));
    ASSERT_TRUE(waitForScreen(pane, "\nagent-cli-started"));
    EXPECT_TRUE(desktop.runUntil([&] { return !app.openRequests().isLaunching(key); }));
    EXPECT_NE(screen(pane).find("'" + path + "' || true"), std::string::npos) << screen(pane);
}

class FishAgentShellGui : public AgentShellGui {
protected:
    FishAgentShellGui() : AgentShellGui("/usr/bin/fish") {}
};

TEST_F(FishAgentShellGui, AnAgentCliIsNotTypedIntoAPaneWithoutIntegration) {
    TerminalWindow& window = open();
    TerminalView& pane = window.panes().front()->terminal();
    ASSERT_FALSE(pane.shellIntegrated());
    ombrix::testing::ScratchDirectory bin;
    const std::int64_t inputs = pane.inputCount();
    try {
        app.agentShell().launchAgentCLI(agentCli(bin, "agent-cli-started"), pane);
        ADD_FAILURE() << "launched";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), AgentShell::cannotLaunch);
    }
    EXPECT_FALSE(app.openRequests().isLaunching(QStringLiteral("agent-") +
                                                QString::number(pane.session()->id())));
    // No launch waits for the prompt: anything still to type would already be queued.
    desktop.runPosted();
    EXPECT_EQ(pane.inputCount(), inputs);
    EXPECT_EQ(screen(pane).find("agent-cli"), std::string::npos);
}

// --- The tray and the badge -----------------------------------------------------------------

/// One entry of a D-Bus menu layout.
struct MenuNode {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;
};

MenuNode readNode(const QDBusArgument& argument) {
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

/// How a panel shows an entry: its label, "-" for a separator, "[off]" when disabled, "[image]"
/// with an icon, "▸" for a submenu.
std::string describe(const MenuNode& node) {
    if (node.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator"))
        return "-";
    std::string text = node.properties.value(QStringLiteral("label")).toString().toStdString();
    if (node.properties.value(QStringLiteral("children-display")).toString() ==
        QLatin1String("submenu"))
        text = "\u25B8" + text;
    if (node.properties.contains(QStringLiteral("icon-data")) ||
        node.properties.contains(QStringLiteral("icon-name")))
        text += " [image]";
    if (node.properties.contains(QStringLiteral("enabled")) &&
        !node.properties.value(QStringLiteral("enabled")).toBool())
        text += " [off]";
    return text;
}

/// A panel on the test's session bus: the watcher on a thread and a connection of its own.
class Panel {
public:
    Panel() : watcher(new StatusNotifierWatcher) {
        watcher->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, watcher, &QObject::deleteLater);
        thread.start();
        QDBusConnection panel =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
        EXPECT_TRUE(panel.registerObject(
            QStringLiteral("/StatusNotifierWatcher"), watcher,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        EXPECT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }
    ~Panel() {
        thread.quit();
        thread.wait();
    }

    /// The one item registered, once there is one.
    QString item(Desktop& desktop) {
        QStringList items;
        desktop.runUntil([&] { return !(items = watcher->items()).isEmpty(); });
        EXPECT_EQ(items.size(), 1);
        return items.value(0);
    }

    /// The item's menu as the panel reads it after telling the item it will show; `call` makes
    /// a call and returns its reply. The root's "path" is the menu's object.
    static MenuNode menu(const QString& item,
                         const std::function<QDBusMessage(const QDBusMessage&)>& call) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            item, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        const QDBusMessage menuPath = call(get);
        EXPECT_EQ(menuPath.type(), QDBusMessage::ReplyMessage)
            << menuPath.errorMessage().toStdString();
        const QString path = menuPath.arguments()
                                 .value(0)
                                 .value<QDBusVariant>()
                                 .variant()
                                 .value<QDBusObjectPath>()
                                 .path();
        call(dbusmenu(item, path, QStringLiteral("AboutToShow"), {0}));
        const QDBusMessage layout =
            call(dbusmenu(item, path, QStringLiteral("GetLayout"), {0, -1, QStringList()}));
        EXPECT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
        if (layout.arguments().size() < 2) return {};
        MenuNode root = readNode(layout.arguments().at(1).value<QDBusArgument>());
        root.properties.insert(QStringLiteral("path"), path);
        return root;
    }

    static QDBusMessage dbusmenu(const QString& item, const QString& path, const QString& method,
                                 const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            item, path, QStringLiteral("com.canonical.dbusmenu"), method);
        message.setArguments(arguments);
        return message;
    }

    static std::vector<std::string> entries(const MenuNode& menu) {
        std::vector<std::string> result;
        for (const MenuNode& node : menu.children) result.push_back(describe(node));
        return result;
    }

private:
    QThread thread;
    StatusNotifierWatcher* watcher;
};

class DockGui : public ::testing::Test {
protected:
    DockGui() : desktop(Desktop::get()), app(bus(), shellApp.options) {
        app.agentShell().setHubFactory([this](std::function<std::vector<TerminalView*>()>) {
            auto made = std::make_unique<RecordingAgentRequests>();
            hub = made.get();
            return made;
        });
    }

    ~DockGui() override {
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    static QDBusConnection bus() { return QDBusConnection::sessionBus(); }

    /// A call from the test, answered while the loop runs (the item lives on this thread).
    QDBusMessage call(const QDBusMessage& message) {
        QDBusPendingCall pending = bus().asyncCall(message);
        desktop.runUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }

    /// The tray menu's entries as the panel reads them.
    std::vector<std::string> trayMenu() {
        return Panel::entries(Panel::menu(
            panel.item(desktop), [this](const QDBusMessage& message) { return call(message); }));
    }

    Desktop& desktop;
    /// Before the application, which looks for a panel when it makes its tray icon.
    Panel panel;
    ShellApp shellApp;
    OmbrixApplication app;
    RecordingAgentRequests* hub = nullptr;
};

TEST_F(DockGui, TheTrayMenuListsSixEntriesOrSevenWhileApprovalsWaitThenQuit) {
    EXPECT_EQ(trayMenu(), (std::vector<std::string>{
                              "New Window", "New Tab", "\u25B8New Window with Profile", "-",
                              "Toggle Quick Terminal", "Agent Overview", "-", "Quit Ombrix"}));
    ASSERT_NE(hub, nullptr);
    hub->pending = 2;
    hub->onPendingChange(2);
    EXPECT_EQ(trayMenu(),
              (std::vector<std::string>{"New Window", "New Tab", "\u25B8New Window with Profile",
                                        "-", "Toggle Quick Terminal", "Show Pending Approval",
                                        "Agent Overview \u2014 2 waiting for approval [image]", "-",
                                        "Quit Ombrix"}));

    // Nothing on screen to bring forward: the hub is asked once.
    app.dockTile().showPendingAgentApproval();
    EXPECT_EQ(hub->shown, 1);
}

TEST_F(DockGui, TheBadgeSignalsOnlyWhenItsLabelChanges) {
    LauncherWatch watch;
    QDBusConnection listener =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("launcher"));
    ASSERT_TRUE(listener.connect(QString(), QString::fromLatin1(DockTile::launcherPath),
                                 QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                 QStringLiteral("Update"), &watch,
                                 SLOT(update(QString, QVariantMap))));
    // The match rule is in place once a later round trip to the bus has returned.
    listener.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    for (int count : {0, 3, 3, 0}) app.agentRequests().onPendingChange(count);
    // Signals of one connection arrive in the order they were sent: once a marker sent on the
    // app's connection after the changes has come, every update they made has too.
    QDBusMessage marker = QDBusMessage::createSignal(
        QString::fromLatin1(DockTile::launcherPath),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    marker << QStringLiteral("marker") << QVariantMap{};
    QDBusConnection::sessionBus().send(marker);
    ASSERT_TRUE(desktop.runUntil(
        [&] { return !watch.updates.empty() && watch.updates.back().entry == "marker"; }));
    watch.updates.pop_back();
    ASSERT_EQ(watch.updates.size(), 2u);
    EXPECT_EQ(watch.updates[0].entry, "application://com.vantor.ombrix.desktop");
    EXPECT_EQ(watch.updates[0].count, 3);
    EXPECT_TRUE(watch.updates[0].visible);
    EXPECT_EQ(watch.updates[1].count, 0);
    EXPECT_FALSE(watch.updates[1].visible);
    EXPECT_FALSE(app.dockTile().badge().label());
}

TEST_F(DockGui, NewTabGoesToTheFrontmostWindowOrOpensOne) {
    app.dockTile().newTabFromDock();
    ASSERT_EQ(app.windows().size(), 1u) << "no window: a new one";
    TerminalWindow& first = *app.windows()[0];
    desktop.runUntil([&] { return first.isActiveWindow(); });
    TerminalWindow& second = app.createTerminalWindow(std::nullopt, false, std::nullopt);
    desktop.runUntil([&] { return second.isActiveWindow(); });

    app.dockTile().newTabFromDock();
    EXPECT_EQ(second.tabs().size(), 2u) << "the frontmost window";
    EXPECT_EQ(first.tabs().size(), 1u);

    first.raise();
    first.activateWindow();
    ASSERT_TRUE(desktop.runUntil([&] {
        const auto ordered = app.dockTile().orderedWindows();
        return first.isActiveWindow() && ordered.front() == &first;
    }));
    app.dockTile().newTabFromDock();
    EXPECT_EQ(first.tabs().size(), 2u);

    // Hidden windows: the first of them takes the tab and comes back.
    first.hide();
    second.hide();
    desktop.runUntil([&] { return !first.isVisible() && !second.isVisible(); });
    app.dockTile().newTabFromDock();
    EXPECT_EQ(first.tabs().size(), 3u);
    EXPECT_TRUE(first.isVisible());
    EXPECT_EQ(app.windows().size(), 2u);
}

// The `ombrix` program as a panel sees it: its tray item's menu, and "New Window" clicked there.
TEST(DockProcess, TheProgramsTrayMenuOpensANewWindow) {
    Desktop& desktop = Desktop::get();
    Panel panel;
    QProcess app;
    app.setProcessEnvironment(desktop.environment());
    app.start(QStringLiteral(OMBRIX_SOURCE_DIR "/scripts/run"), {});
    ASSERT_TRUE(app.waitForStarted(10'000));
    const auto windows = [&] { return desktop.visibleAppWindows(app.processId()); };
    ASSERT_TRUE(desktop.runUntil([&] { return windows() == 1; }))
        << app.readAllStandardError().toStdString();

    // Another process: a blocking call is answered by its own loop.
    auto call = [](const QDBusMessage& message) {
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 10'000);
    };
    const QString item = panel.item(desktop);
    const MenuNode menu = Panel::menu(item, call);
    EXPECT_EQ(
        Panel::entries(menu),
        (std::vector<std::string>{"New Window", "New Tab", "\u25B8New Window with Profile", "-",
                                  "Toggle Quick Terminal", "Agent Overview", "-", "Quit Ombrix"}));
    ASSERT_FALSE(menu.children.empty());
    const QDBusMessage clicked = call(Panel::dbusmenu(
        item, menu.properties.value(QStringLiteral("path")).toString(), QStringLiteral("Event"),
        {menu.children.front().id, QStringLiteral("clicked"),
         QVariant::fromValue(QDBusVariant(QString())), QVariant::fromValue(quint32(0))}));
    EXPECT_EQ(clicked.type(), QDBusMessage::ReplyMessage) << clicked.errorMessage().toStdString();
    EXPECT_TRUE(desktop.runUntil([&] { return windows() == 2; }));

    app.terminate();
    EXPECT_TRUE(app.waitForFinished(10'000));
}

TEST_F(AgentShellGui, TheAgentWindowsOpenFromTheMenuOverTheRealPanes) {
    record();
    TerminalWindow& window = open();
    TerminalView& view = window.panes().front()->terminal();
    view.agentAttention().report("waiting", false,
                                 AgentAttention::Conversation{"codex", "0123456789"});
    MainMenu& menu = app.mainMenu();
    menu.action("agent-overview")->trigger();
    AgentOverview* overview = app.agentShell().agentOverviewController();
    ASSERT_NE(overview, nullptr);
    QWidget* overviewWindow = overview->window();
    ASSERT_TRUE(desktop.runUntil([&] { return overviewWindow->isActiveWindow(); }));
    auto* table = overviewWindow->findChild<QTableWidget*>("agent-overview-table");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), "Unread \u00b7 Waiting for you");
    ASSERT_TRUE(desktop.runUntil([&] { return table->item(0, 8)->text() == "Running"; }));
    desktop.save(desktop.session().grab(*overviewWindow), "agent-overview");

    // The waiting pane comes forward and its mark is seen.
    menu.action("next-agent-needing-attention")->trigger();
    EXPECT_FALSE(view.agentAttention().unread);
    EXPECT_TRUE(desktop.runUntil([&] { return window.isActiveWindow(); }));

    menu.action("agent-request-history")->trigger();
    QWidget* history = nullptr;
    ASSERT_TRUE(desktop.runUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "agent-request-history" && widget->isActiveWindow())
                history = widget;
        return history != nullptr;
    }));
    EXPECT_EQ(history->windowTitle(), "Agent Request History");
    desktop.save(desktop.session().grab(*history), "agent-request-history");
    overviewWindow->close();
    history->close();
}

}  // namespace
}  // namespace ombrix::app

#include "agent_shell_gui_test.moc"
