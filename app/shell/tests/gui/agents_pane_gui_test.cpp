// The Agents tab of the real application's Settings window on the test desktop: the pane the
// application installs, its requests switch going through the application's one path (the menu
// item follows), a trusted client's token on the X clipboard with its secret markers, and Quick
// Start's new window running the agent in the intent pane's folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>

#include <filesystem>
#include <fstream>

#include "app/agent/AgentRequests.h"
#include "app/agent/AgentsPane.h"
#include "app/agent/SecretClipboard.h"
#include "app/bridge/OmbrixError.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/shell/AgentShell.h"
#include "app/shell/AgentsPaneHost.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/tests/widgets_test_support.h"
#include "app/windows/TerminalWindow.h"
#include "engine/common/base64.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

/// A hub that switches and trusts without a socket.
class SwitchingHub final : public InactiveAgentRequests {
public:
    [[nodiscard]] bool enabled() const override { return on; }
    // Only stores the value, so a test can read in `on` whether the switch reached the hub.
    void setEnabled(bool value) override { on = value; }
    std::vector<TrustedClient> trustedClients() const override { return clients; }
    // Stores the client, then returns it with a token made of its id, a dot and 32 bytes in
    // base64. The secret is the same each time, which keeps the token's length fixed for the test.
    std::pair<TrustedClient, std::string> enrollTrustedClient(const std::string& name) override {
        clients.push_back({UUID::random(), name});
        return {clients.back(),
                clients.back().id.uuidString() + "." + base64::encode(std::string(32, 's'))};
    }

    bool on = false;
    std::vector<TrustedClient> clients;
};

TEST(AgentsPaneGui, TheAgentsTabActsThroughTheApplication) {
    testing::Desktop& desktop = testing::Desktop::get();
    ombrix::testing::ScratchDirectory home;
    // Declared before the application, which keeps a pointer to it through the options, and so
    // destroyed after it.
    UserDefaults defaults{home / "Ombrix.conf"};
    TerminalView::Options options = testing::paneOptions();
    options.defaults = &defaults;
    OmbrixApplication app(QDBusConnection::sessionBus(), options);
    // Does not own the hub: the factory hands ownership over and leaves only this pointer behind,
    // so it may be used only while the application keeps the hub.
    SwitchingHub* hub = nullptr;
    app.agentShell().setHubFactory([&](auto) {
        auto made = std::make_unique<SwitchingHub>();
        hub = made.get();
        return made;
    });

    app.showSettings(SettingsTab::Agents);
    AgentsPane* pane = nullptr;
    ASSERT_TRUE(desktop.runUntil([&] {
        // Searches each visible top-level window by type and object name; once found, the pane is
        // kept and the wait goes on only until it is visible.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && !pane) pane = top->findChild<AgentsPane*>("agents-pane");
        return pane && pane->isVisible();
    }));
    // Gives null for an unknown name, and qobject_cast passes null through, so a renamed child
    // shows up as a null pointer at the caller.
    auto child = [&](const char* name) {
        return pane->findChild<QWidget*>(QString::fromLatin1(name));
    };
    auto* toggle = qobject_cast<QAbstractButton*>(child("requests-toggle"));
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    // Set by the factory, so by the end of the click the application must have asked for its hub.
    ASSERT_NE(hub, nullptr);
    EXPECT_TRUE(hub->on);
    EXPECT_TRUE(app.mainMenu().action("enable-local-agent-requests")->isChecked());
    EXPECT_EQ(qobject_cast<QLabel*>(child("requests-state"))->text(), "On now.");
    // The menu switches it off again; the pane follows the change notification.
    app.mainMenu().action("enable-local-agent-requests")->trigger();
    // Read straight after the trigger with no wait, so the notification must reach the pane before
    // trigger() returns.
    EXPECT_EQ(qobject_cast<QLabel*>(child("requests-state"))->text(), "Off now.");

    auto* name = qobject_cast<QLineEdit*>(child("trusted-name"));
    name->setFocus();
    name->insert(QStringLiteral("ci"));
    qobject_cast<QAbstractButton*>(child("trust-client"))->click();
    QMessageBox* confirm = nullptr;
    // The confirmation is a child of the pane, so it is looked up there, and its button is pressed
    // only once the box is visible.
    ASSERT_TRUE(desktop.runUntil([&] {
        confirm = pane->findChild<QMessageBox*>("confirm-trust");
        return confirm && confirm->isVisible();
    }));
    EXPECT_EQ(confirm->windowModality(), Qt::WindowModal);
    confirm->findChild<QAbstractButton*>("trust-and-copy")->click();
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    // 36 characters of UUID, a dot, and 44 of base64: 32 bytes make 11 groups of up to three, each
    // written as four characters. 36 + 1 + 44 = 81.
    EXPECT_EQ(copied->text().size(), 81);
    EXPECT_EQ(copied->data(SecretClipboard::passwordManagerHint), "secret");
    // For this marker only its presence counts; the one above must also carry the value "secret".
    EXPECT_TRUE(copied->hasFormat(SecretClipboard::concealedType));
    EXPECT_EQ(hub->clients.size(), 1u);
    // The clipboard belongs to the desktop the tests share, so the token is not left there for the
    // next one.
    QGuiApplication::clipboard()->clear();
    pane->window()->close();
}

TEST(AgentsPaneGui, QuickStartOpensTheAgentBesideTheIntentPane) {
    testing::Desktop& desktop = testing::Desktop::get();
    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home / "Ombrix.conf"};
    TerminalPreferences preferences;
    preferences.shell = "/bin/bash";
    // Saved before the application is constructed, so its first window already starts this shell.
    preferences.save(defaults);
    TerminalView::Options options = testing::paneOptions();
    options.defaults = &defaults;
    OmbrixApplication app(QDBusConnection::sessionBus(), options);
    const std::filesystem::path folder = home / "project";
    std::filesystem::create_directories(folder);
    TerminalWindow& first = app.createTerminalWindow(folder.string(), false, std::nullopt);
    // The intent pane is asked for below, so the window has to be active first.
    ASSERT_TRUE(desktop.runUntil([&] { return first.isActiveWindow(); }));

    const std::shared_ptr<AgentIntegrationsApplication> pane = agentsPaneApplication(app);
    const auto origin = pane->intentPane();
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->startingDirectory, folder.string());
    const std::filesystem::path agent = home / "agent-cli";
    // The script prints its own working directory, so one line of output shows both that the agent
    // ran and where. The stream closes with this statement, before the file is run.
    std::ofstream(agent) << "#!/bin/sh\necho agent-started-in-$(pwd)\n";
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    pane->openAgentWindow(agent.string(), origin->startingDirectory, origin->profile);

    ASSERT_EQ(app.windows().size(), 2u);
    TerminalView& started = app.windows().back()->panes().front()->terminal();
    // The newline asks for the output at the start of a line, not inside a typed command.
    const std::string expected = "\nagent-started-in-" + folder.string();
    auto screen = [&] {
        std::string text;
        // There may be no snapshot yet; the text is then empty and the wait goes on.
        if (started.snapshot())
            for (const std::string& line : started.snapshot()->lines) text += line + "\n";
        return text;
    };
    EXPECT_TRUE(desktop.runUntil([&] { return screen().find(expected) != std::string::npos; }))
        << screen();
    // Ends the shells while the application still exists, over a copy of the list in case windows
    // leave it meanwhile.
    for (TerminalWindow* window : std::vector(app.windows()))
        for (TerminalPane* each : window->panes()) each->terminal().shutdown();
}

}  // namespace
}  // namespace ombrix::app
