// The Agents settings pane offscreen over a scratch home: stub agent executables on PATH, the
// agents' own settings files written by the real installers, a test hub and a recording
// application, the clipboard of the offscreen platform and a clearing timer the tests fire.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "agent-ipc/agent_hook_settings.h"
#include "agent-ipc/agent_mcp_settings.h"
#include "app/agent/AgentSections.h"
#include "app/agent/AgentsPane.h"
#include "app/agent/SavedAgentApprovals.h"
#include "app/bridge/OmbrixError.h"
#include "app/support/NotificationCenter.h"
#include "app/support/QtMainQueue.h"
#include "app/support/UserDefaults.h"
#include "app/support/tests/test_application.h"
#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using namespace ombrix::app::testing;
using State = AgentIntegrations::State;

/// A hub that keeps its switch, its trusted clients and the reports the test gives it.
class TestHub final : public InactiveAgentRequests {
public:
    // Shared by the throw in `enrollTrustedClient` and the test that expects this sentence in the
    // pane's message line.
    static constexpr const char* duplicate =
        "A trusted agent already uses that name. Revoke it before issuing a replacement token.";

    bool enabled() const override { return on; }
    void setEnabled(bool value) override {
        // A refusal hits turning on alone and leaves `on` as it was; turning off still works while
        // one is set.
        if (value && refusal) throw OmbrixError(*refusal);
        on = value;
    }
    std::vector<TrustedClient> trustedClients() const override { return clients; }
    std::pair<TrustedClient, std::string> enrollTrustedClient(const std::string& name) override {
        // Recorded as received, before trimming and before the duplicate check, so refused
        // attempts count in `enrolled` too.
        enrolled.push_back(name);
        // Cuts the spaces at both ends: in "  ci bot " the first other character is at 2 and the
        // last at 7, so 7 - 2 + 1 = 6 characters remain, "ci bot". The name needs at least one
        // character that is not a space, or `substr` throws.
        const std::string trimmed =
            name.substr(name.find_first_not_of(' '),
                        name.find_last_not_of(' ') - name.find_first_not_of(' ') + 1);
        for (const TrustedClient& client : clients)
            if (client.name == trimmed) throw OmbrixError(duplicate);
        TrustedClient client{UUID::random(), trimmed};
        clients.push_back(client);
        // The token is the client's id, a dot and the base64 of a 32-byte secret. The fixed fill
        // makes the secret the same for each client; the random id in front keeps the tokens
        // apart.
        return {client, client.id.uuidString() + "." + base64::encode(std::string(32, 'k'))};
    }
    void revokeTrustedClient(const UUID& id) override {
        std::erase_if(clients, [&](const TrustedClient& c) { return c.id == id; });
        revoked.push_back(id);
    }
    // The time is ignored, so a report reads the same whenever it is asked for.
    std::optional<std::string> lastReport(const std::string& agent,
                                          std::chrono::system_clock::time_point) const override {
        const auto found = reports.find(agent);
        return found == reports.end() ? std::nullopt : std::optional(found->second);
    }

    bool on = false;
    std::optional<std::string> refusal;
    std::vector<TrustedClient> clients;
    std::vector<std::string> enrolled;
    std::vector<UUID> revoked;
    std::map<std::string, std::string> reports;
};

/// The application as the pane reaches it; switching requests posts the change like the real
/// one, whether or not the hub refused.
class TestApplication final : public AgentIntegrationsApplication {
public:
    struct Opened {
        std::string path;
        std::optional<std::string> directory;
        std::optional<UUID> profile;
    };

    AgentRequests& agentRequests() override { return hub; }
    void setAgentRequests(bool on) override {
        // The exception is held until the change has been posted, so observers re-read the switch
        // even after a refusal; the caller then still gets the hub's sentence.
        std::exception_ptr failure;
        try {
            hub.setEnabled(on);
        } catch (...) {
            failure = std::current_exception();
        }
        NotificationCenter::defaultCenter().post(AgentCLI::agentRequestsChanged);
        if (failure) std::rethrow_exception(failure);
    }
    std::optional<PaneOrigin> intentPane() override { return origin; }
    void openAgentWindow(const std::string& path, std::optional<std::string> directory,
                         std::optional<UUID> profile) override {
        // Thrown before the record is made, so `opened` lists successful openings and nothing
        // else.
        if (openFailure) throw OmbrixError(*openFailure);
        opened.push_back({path, std::move(directory), profile});
    }
    void startAgentTask(const std::string& id) override { tasks.push_back(id); }

    TestHub hub;
    std::optional<PaneOrigin> origin;
    std::optional<std::string> openFailure;
    std::vector<Opened> opened;
    std::vector<std::string> tasks;
};

// Gives the catalogue's own entry instead of a copy, because QuickStartTexts compares its address
// with the one the content holds. An unknown id throws, which fails the test at once.
const AgentCLI& cli(const std::string& id) {
    for (const AgentCLI& entry : AgentCLI::all())
        if (entry.id == id) return entry;
    throw std::logic_error("no such agent " + id);
}

// Each test gets its own scratch home, defaults and recording application, and drives the pane
// through widget object names. Work the pane would hand to the outside (version probes, links, the
// clipboard timer) is stored in vectors, so the test decides when and whether it happens. The
// helpers look widgets up afresh on each call, since the pane may have rebuilt them after a
// change.
class AgentsPaneTest : public ::testing::Test {
protected:
    AgentsPaneTest() {
        (void)testApplication<QApplication>("agent-tests");
        fs::create_directories(bin);
        fs::create_directories(companion.parent_path());
        writeFile(companion, "#!/bin/sh\nexit 0\n", 0755);
        // The clipboard belongs to the process, not to the fixture, so a token or path from an
        // earlier test could still be on it.
        QGuiApplication::clipboard()->clear();
    }

    /// A stub agent executable on PATH.
    void install(const std::string& executable) {
        writeFile(bin / executable, "#!/bin/sh\necho 1.0\n", 0755);
    }

    // Passing false leaves that service unset, which is how a test plays a missing application or
    // a missing companion.
    AgentIntegrations::Services services(bool withApplication = true, bool withCompanion = true) {
        AgentIntegrations::Services s;
        if (withApplication) s.application = [this] { return &app; };
        if (withCompanion) s.companion = companion;
        // The probe is kept instead of run. A test answers by calling the stored function with a
        // version, or with no value for an executable that gave none.
        s.probe = [this](const std::string& path, auto done) {
            probes.emplace_back(path, std::move(done));
        };
        s.openURL = [this](const std::string& url) { urls.push_back(url); };
        s.clipboardSchedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            // Checks the minute the pane asks for without waiting for it; the stored work runs
            // when the test calls it.
            EXPECT_EQ(delay, std::chrono::seconds(60));
            timers.push_back(std::move(work));
        };
        return s;
    }

    AgentsPane& open(bool withApplication = true, bool withCompanion = true) {
        // The new pane is built before the assignment destroys the old one, so on a second call
        // both exist for a moment over the same defaults and application.
        pane = std::make_unique<AgentsPane>(defaults, services(withApplication, withCompanion));
        pane->show();
        return *pane;
    }

    template <typename Widget>
    Widget* find(const std::string& name) {
        // The search covers all descendants by object name. A miss is a non-fatal failure and
        // gives null, which `label`, `button`, `enabled` and `click` turn into an empty result or
        // no action so the test goes on.
        auto* widget = pane->findChild<Widget*>(QString::fromStdString(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    bool exists(const std::string& name) {
        // Records no failure, so it suits checks for absence. A widget that is hidden but not
        // deleted still counts as existing; tests use `isVisibleTo` for those.
        return pane->findChild<QWidget*>(QString::fromStdString(name)) != nullptr;
    }
    std::string label(const std::string& name) {
        if (auto* l = find<QLabel>(name)) return l->text().toStdString();
        return {};
    }
    std::string button(const std::string& name) {
        if (auto* b = find<QAbstractButton>(name)) return b->text().toStdString();
        return {};
    }
    bool enabled(const std::string& name) {
        auto* widget = find<QWidget>(name);
        return widget && widget->isEnabled();
    }
    void click(const std::string& name) {
        // Qt ignores `click()` on a disabled button, so a test can press one and then check that
        // nothing happened.
        if (auto* b = find<QAbstractButton>(name)) b->click();
    }
    /// Presses `choice` in the pane's open dialog `dialog`.
    void answer(const std::string& dialog, const std::string& choice) {
        // Answered dialogs close and are deleted later: the visible one is the open one.
        QMessageBox* open = nullptr;
        for (QMessageBox* box : pane->findChildren<QMessageBox*>(QString::fromStdString(dialog)))
            if (box->isVisible()) open = box;
        // A fatal assertion in a helper leaves the helper, not the test: the caller carries on
        // after the failure is recorded.
        ASSERT_NE(open, nullptr) << dialog;
        auto* pressed = open->findChild<QAbstractButton*>(QString::fromStdString(choice));
        ASSERT_NE(pressed, nullptr) << choice;
        pressed->click();
    }
    void type(const std::string& name, const std::string& text) {
        auto* field = find<QLineEdit>(name);
        // With everything selected, the insert replaces the old text the way typing over it does.
        field->selectAll();
        field->insert(QString::fromStdString(text));
    }
    AgentIntegrations& model() { return pane->model(); }

    IsolatedHome home;
    fs::path bin = home / "bin";
    fs::path companion = home / "app/ombrix-agent";
    // PATH holds the stub folder alone, so agents installed on the machine running the tests are
    // not found through it. The stubs name /bin/sh by its full path and use the shell's own
    // `echo`, so they need nothing else from PATH.
    ScopedEnvironment path{"PATH", bin.string()};
    UserDefaults defaults{home / "config/vantor/Ombrix.conf"};
    TestApplication app;
    std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> probes;
    std::vector<std::string> urls;
    std::vector<std::function<void()>> timers;
    // Declared last and so destroyed first: its services capture the fixture, and the pane uses
    // `defaults`, `app` and the vectors above.
    std::unique_ptr<AgentsPane> pane;
};

TEST_F(AgentsPaneTest, RowsShowWhatIsInstalledAndEachPathIsProbedOnce) {
    install("claude");
    install("tarnwick");
    open();
    const AgentIntegrations::Row claude = model().row(cli("claude-code"));
    EXPECT_EQ(claude.path, (bin / "claude").string());
    EXPECT_EQ(claude.hooks, State::NotInstalled);
    // The agents see the `home` folder inside the scratch directory as the user's home, hence the
    // two levels in this path.
    EXPECT_EQ(claude.hooksPath, (home / "home/.claude/settings.json").string());
    EXPECT_FALSE(model().row(cli("codex")).path);
    EXPECT_EQ(model().row(cli("tarnwick")).path, (bin / "tarnwick").string());
    EXPECT_EQ(label("claude-code-state"), "Not installed");
    EXPECT_EQ(label("claude-code-connection"),
              "Not connected yet. Start Claude Code in an Ombrix pane with requests on; its "
              "conversation appears here.");

    // The version is unknown until the probe answers; then it leads the path.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(label("claude-code-installed"), (bin / "claude").string());
    probes[0].second("claude 2.1");
    EXPECT_EQ(label("claude-code-installed"), "claude 2.1 \u00b7 " + (bin / "claude").string());
    // A probe that found nothing is not run again for the same path.
    probes[1].second(std::nullopt);
    model().refresh();
    model().refresh();
    EXPECT_EQ(probes.size(), 2u);
    EXPECT_EQ(model().row(cli("claude-code")).version, "claude 2.1");

    // A report updates the rows' last report only, starting no probe for a new executable.
    install("codex");
    app.hub.reports["claude-code"] = "abcdefgh in pane 3, just now";
    NotificationCenter::defaultCenter().post(AgentCLI::agentConversationReported);
    EXPECT_EQ(label("claude-code-connection"), "Connected: abcdefgh in pane 3, just now");
    EXPECT_FALSE(model().row(cli("codex")).path);
    EXPECT_EQ(probes.size(), 2u);

    // An answer that arrives after the pane has gone is dropped.
    model().refresh();
    ASSERT_EQ(probes.size(), 3u);
    // No expectation follows the late answer. The check is that the stored function can run
    // without reaching the destroyed pane.
    pane.reset();
    probes[2].second("codex 1");
}

TEST_F(AgentsPaneTest, TheCataloguesProbeRunsTheExecutable) {
    // The version arrives asynchronously here, so the main queue has to run on the Qt loop that
    // the wait below pumps.
    QtMainQueue mainQueue;
    dispatch::MainQueueBinding binding(mainQueue);
    // Written directly instead of through `install`, so the expected text cannot come from the
    // usual stub, which prints 1.0.
    writeFile(bin / "claude", "#!/bin/sh\necho 'claude 9.9 (test)'\n", 0755);
    AgentIntegrations::Services real = services();
    // With no probe supplied the pane falls back to its own, which runs the executable.
    real.probe = nullptr;
    pane = std::make_unique<AgentsPane>(defaults, std::move(real));
    pane->show();
    QElapsedTimer guard;
    guard.start();
    // After 20 seconds without a version the loop gives up, and the label check below reports the
    // failure instead of a hang.
    while (!model().row(cli("claude-code")).version && guard.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(label("claude-code-installed"),
              "claude 9.9 (test) \u00b7 " + (bin / "claude").string());
}

TEST_F(AgentsPaneTest, InstallAndRemoveWriteTheAgentsOwnSettingsFiles) {
    install("claude");
    install("tarnwick");
    open();
    const fs::path claudeSettings = home / "home/.claude/settings.json";
    const fs::path tarnwickSettings =
        agent_ipc::defaultPath(agent_ipc::MCPIntegrationAgent::Tarnwick);
    // `rfind` at position 0 tests for a prefix. This must be fatal: if the path lay outside the
    // scratch home, the clicks below would edit somebody's real settings.
    ASSERT_EQ(tarnwickSettings.string().rfind(home.path().string(), 0), 0u) << tarnwickSettings;
    pane->model().setTrustedName("left over");

    // The same round trip for both kinds of integration: claude-code through its hooks, tarnwick
    // through its MCP configuration. Each starts without a Remove button, gains it with the
    // install and loses it again with the removal.
    for (const auto& [id, file] :
         {std::pair{"claude-code", claudeSettings}, std::pair{"tarnwick", tarnwickSettings}}) {
        SCOPED_TRACE(id);
        const std::string prefix = std::string(id) + "-";
        EXPECT_FALSE(exists(prefix + "remove"));
        EXPECT_EQ(button(prefix + "install"), "Install");
        click(prefix + "install");
        EXPECT_EQ(model().row(cli(id)).hooks, State::Installed);
        EXPECT_NE(readFile(file).value_or("").find(companion.string()), std::string::npos);
        EXPECT_EQ(label(prefix + "state"), "Installed");
        EXPECT_EQ(button(prefix + "install"), "Reinstall");
        click(prefix + "remove");
        EXPECT_EQ(model().row(cli(id)).hooks, State::NotInstalled);
        // A missing file reads as empty text, so this holds whether the removal deletes the file
        // or just takes the entries out.
        EXPECT_EQ(readFile(file).value_or("").find("ombrix-agent"), std::string::npos);
        EXPECT_FALSE(exists(prefix + "remove"));
    }
    EXPECT_EQ(model().message(), "");

    // An unreadable file keeps Install available; its failure replaces the red line, a later
    // success clears it.
    writeFile(claudeSettings, "{not json");
    model().refresh();
    EXPECT_EQ(label("claude-code-state"), "Unreadable settings file");
    EXPECT_TRUE(enabled("claude-code-install"));
    EXPECT_FALSE(exists("claude-code-remove"));
    click("claude-code-install");
    // The wording of a parse failure is left open: it has to be present, and the label has to show
    // the model's text unchanged.
    EXPECT_NE(model().message(), "");
    EXPECT_EQ(label("agents-message"), model().message());
    writeFile(claudeSettings, "{}");
    click("claude-code-install");
    EXPECT_EQ(model().message(), "");
    // The label stays in the pane when there is no message and is merely hidden, so `exists` would
    // not tell the difference.
    EXPECT_FALSE(find<QLabel>("agents-message")->isVisibleTo(pane.get()));
}

TEST_F(AgentsPaneTest, WithoutTheCompanionNothingCanBeInstalled) {
    install("claude");
    open(true, false);
    // The state reads the same for claude, whose stub is on PATH, and for agents that were not
    // found: without the companion the settings are not judged at all.
    for (const AgentCLI& entry : AgentCLI::all()) {
        SCOPED_TRACE(entry.id);
        EXPECT_EQ(label(entry.id + "-state"), "Unknown (companion missing)");
        EXPECT_FALSE(enabled(entry.id + "-install"));
    }
    EXPECT_TRUE(exists("companion-missing"));
    EXPECT_FALSE(exists("companion-path"));
    EXPECT_FALSE(enabled("quick-open"));
    // Goes past the disabled button to the model, which has to refuse by itself. The second
    // argument is false for an install and true for a removal.
    model().install(cli("claude-code"), false);
    EXPECT_EQ(label("agents-message"), AgentCLI::companionMissing);
    EXPECT_FALSE(fs::exists(home / "home/.claude/settings.json"));
}

TEST_F(AgentsPaneTest, RequestsSwitchAndLaunchDefault) {
    open();
    EXPECT_EQ(label("requests-state"), "Off now.");
    click("requests-toggle");
    EXPECT_TRUE(app.hub.on);
    EXPECT_EQ(label("requests-state"), "On now.");
    EXPECT_EQ(button("requests-toggle"), "Turn Off");

    // The launch toggle only writes the default.
    find<QCheckBox>("requests-at-launch")->click();
    // Read through a second UserDefaults on the same path, so the check does not lean on the
    // object the pane writes to.
    EXPECT_EQ(UserDefaults(defaults.path()).boolean(AgentIntegrations::launchKey), true);
    EXPECT_EQ(label("requests-state"), "On now.");
    find<QCheckBox>("requests-at-launch")->click();
    EXPECT_EQ(UserDefaults(defaults.path()).boolean(AgentIntegrations::launchKey), false);

    click("requests-toggle");
    EXPECT_FALSE(app.hub.on);
    // Set while requests are off, because the hub consults the refusal when turning on. The switch
    // then stays off, and the sentence reaches the pane through the rethrown exception.
    app.hub.refusal = "The agent socket could not start.";
    click("requests-toggle");
    EXPECT_EQ(label("agents-message"), "The agent socket could not start.");
    EXPECT_EQ(label("requests-state"), "Off now.");

    // A new pane reads the stored default.
    defaults.setBool(AgentIntegrations::launchKey, true);
    open();
    EXPECT_TRUE(find<QCheckBox>("requests-at-launch")->isChecked());
}

TEST_F(AgentsPaneTest, TrustCopiesTheTokenOnceAndClearsItAMinuteLater) {
    open();
    EXPECT_EQ(label("trust-state"), "Off. No clients are trusted.");
    // A name of spaces alone counts as empty, so the hub is never asked to enrol it from this
    // button.
    type("trusted-name", "   ");
    EXPECT_FALSE(enabled("trust-client"));
    type("trusted-name", "  ci bot ");
    ASSERT_TRUE(enabled("trust-client"));
    click("trust-client");
    // Nothing is trusted before the alert's answer.
    EXPECT_TRUE(app.hub.enrolled.empty());
    answer("confirm-trust", "trust-and-copy");
    // The pane hands the name over untrimmed; trimming is the hub's part, as the "ci bot" in the
    // revoke button's name shows below.
    ASSERT_EQ(app.hub.enrolled, std::vector<std::string>{"  ci bot "});

    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    const std::string token = copied->text().toStdString();
    // 36 characters of id, one dot and 44 of base64: 32 bytes make 11 groups of 4 characters, the
    // last one padded, so 36 + 1 + 44 = 81.
    EXPECT_EQ(token.size(), 81u);
    EXPECT_EQ(token.substr(0, 36), app.hub.clients.at(0).id.uuidString());
    // The secret carries extra formats beside its plain text that mark it for clipboard tools; the
    // companion path, copied in another test, carries no such mark.
    EXPECT_TRUE(copied->hasFormat(SecretClipboard::concealedType));
    EXPECT_TRUE(copied->hasFormat(SecretClipboard::transientType));
    EXPECT_EQ(copied->data(SecretClipboard::passwordManagerHint), "secret");
    EXPECT_EQ(label("trust-notice"), AgentIntegrations::tokenCopied);
    EXPECT_EQ(find<QLineEdit>("trusted-name")->text(), "");
    EXPECT_EQ(label("trust-state"), "Trust expires when Ombrix quits.");
    EXPECT_EQ(find<QAbstractButton>("revoke-client")->accessibleName(), "Revoke trust for ci bot");
    // The token is nowhere in the pane.
    for (QLabel* shown : pane->findChildren<QLabel*>())
        EXPECT_EQ(shown->text().toStdString().find(token.substr(37)), std::string::npos);

    ASSERT_EQ(timers.size(), 1u);
    // Stands in for the minute passing. The clipboard still holds the token, so the work empties
    // it.
    timers[0]();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");

    // Something the person copied in the meantime stays.
    type("trusted-name", "second");
    click("trust-client");
    answer("confirm-trust", "trust-and-copy");
    // The token is overwritten before its timer fires, so the clearing has to compare the
    // clipboard with what it copied instead of emptying it blindly.
    QGuiApplication::clipboard()->setText(QStringLiteral("mine"));
    timers.at(1)();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "mine");

    // A refused enrolment shows the hub's sentence, keeps the name and copies nothing.
    type("trusted-name", "second");
    click("trust-client");
    answer("confirm-trust", "trust-and-copy");
    EXPECT_EQ(label("agents-message"), TestHub::duplicate);
    EXPECT_FALSE(find<QLabel>("trust-notice")->isVisibleTo(pane.get()));
    EXPECT_EQ(find<QLineEdit>("trusted-name")->text(), "second");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "mine");
    // Still the two timers of the successful enrolments: a refused one schedules no clearing.
    EXPECT_EQ(timers.size(), 2u);

    // Cancel enrols nothing; Revoke ends the trust and the row.
    click("trust-client");
    answer("confirm-trust", "cancel");
    // Three attempts reached the hub: "  ci bot ", "second" and the refused second "second". The
    // cancelled one adds none, and two clients are left to revoke.
    EXPECT_EQ(app.hub.enrolled.size(), 3u);
    while (exists("revoke-client")) click("revoke-client");
    EXPECT_EQ(app.hub.revoked.size(), 2u);
    EXPECT_EQ(label("trust-state"), "Off. No clients are trusted.");
}

TEST_F(AgentsPaneTest, ClearingSavedApprovalsFollowsTheNotification) {
    // Works on the same defaults as the pane. The test never calls `refresh`, so the count and the
    // button can change only because the pane hears of each save.
    SavedAgentApprovals saved(defaults);
    open();
    EXPECT_FALSE(enabled("clear-approvals"));
    // Compares the start of the label, since more text may follow the count.
    EXPECT_EQ(label("approval-count").rfind("0 of 256 saved.", 0), 0u);
    for (const char* fingerprint : {"a", "b", "c", "d", "e"}) saved.save(fingerprint);
    EXPECT_EQ(label("approval-count").rfind("5 of 256 saved.", 0), 0u);
    click("clear-approvals");
    answer("confirm-clear-approvals", "clear-saved-approvals");
    // Clearing removes the key altogether instead of storing an empty list.
    EXPECT_FALSE(defaults.contains(SavedAgentApprovals::key));
    EXPECT_EQ(label("approval-count").rfind("0 of 256 saved.", 0), 0u);
}

TEST_F(AgentsPaneTest, CompanionPathIsCopiedPlain) {
    open();
    EXPECT_EQ(label("companion-path"), companion.string());
    click("copy-companion-path");
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(copied->text().toStdString(), companion.string());
    EXPECT_FALSE(copied->hasFormat(SecretClipboard::concealedType));
    // Clearing after a minute is for tokens; an ordinary path stays on the clipboard.
    EXPECT_TRUE(timers.empty());
}

TEST_F(AgentsPaneTest, WithoutTheApplicationEverythingReadsOff) {
    install("claude");
    // The hub is on and has a report, but the pane is given no application to reach it through. If
    // either showed up below, the pane would be getting its state some other way.
    app.hub.on = true;
    app.hub.reports["claude-code"] = "x";
    open(false);
    EXPECT_EQ(label("requests-state"), "Off now.");
    EXPECT_FALSE(model().row(cli("claude-code")).lastReport);
    type("trusted-name", "bot");
    EXPECT_FALSE(enabled("trust-client"));
    // The model is called directly because the button is disabled; it must turn the request down
    // without an application as well.
    model().trustClient();
    EXPECT_TRUE(app.hub.enrolled.empty());
    EXPECT_FALSE(enabled("quick-open"));
    EXPECT_FALSE(enabled("quick-new-task"));
    click("requests-toggle");
    // Still on from the start of the test: the press had no application to pass the change to.
    EXPECT_TRUE(app.hub.on);
}

TEST_F(AgentsPaneTest, QuickStartOpenConnectsAndOpensAWindow) {
    install("claude");
    const UUID profile = UUID::random();
    // A folder that was never created inside the scratch home, together with a profile that must
    // survive when the folder is dropped.
    app.origin = AgentIntegrationsApplication::PaneOrigin{(home / "gone").string(), profile};
    open();
    EXPECT_EQ(button("quick-open"), "Enable Requests and Open Claude Code");
    click("quick-open");
    // Connected: hooks written, requests on; the folder that has gone is left out.
    EXPECT_EQ(model().row(cli("claude-code")).hooks, State::Installed);
    EXPECT_TRUE(app.hub.on);
    ASSERT_EQ(app.opened.size(), 1u);
    EXPECT_EQ(app.opened[0].path, (bin / "claude").string());
    EXPECT_EQ(app.opened[0].directory, std::nullopt);
    EXPECT_EQ(app.opened[0].profile, profile);
    EXPECT_EQ(label("quick-message"), AgentIntegrations::openedAgent);
    EXPECT_EQ(button("quick-open"), "Open Claude Code");
    EXPECT_FALSE(exists("quick-setup"));

    // An existing folder is kept; a failing window shows its sentence in the Quick Start line.
    app.origin->startingDirectory = home.path().string();
    // Hooks and requests are already in place from the first press, so this one goes straight to
    // opening the window, and the failure comes from there.
    app.openFailure = AgentIntegrations::terminalUnavailable;
    click("quick-open");
    EXPECT_EQ(label("quick-message"), AgentIntegrations::terminalUnavailable);

    // Choosing another agent clears the line; the task button preselects it.
    find<QComboBox>("quick-agent")->activated(1);
    EXPECT_EQ(model().selectedCLI(), "codex");
    EXPECT_FALSE(exists("quick-message"));
    EXPECT_EQ(button("quick-install"), "Install Codex\u2026");
    // No codex stub exists yet, so the button leads to the install page; the link is recorded
    // instead of opened.
    click("quick-install");
    EXPECT_EQ(urls, std::vector<std::string>{cli("codex").installURL});
    install("codex");
    // The stub was written after the last look at PATH, so a new check is needed before codex
    // counts as installed.
    click("quick-check-again");
    click("quick-new-task");
    EXPECT_EQ(app.tasks, std::vector<std::string>{"codex"});
}

/// The Quick Start body and the agent sections over the pane's state, without widgets.
class AgentSectionsTest : public AgentsPaneTest {
protected:
    AgentSectionsTest() {
        // These three are found on PATH from the start. Others, such as kimi, tarnwick and muse,
        // are left out so that tests can see the texts for a missing agent.
        install("claude");
        install("codex");
        install("grok");
        open();
    }
};

TEST_F(AgentSectionsTest, QuickStartTexts) {
    const std::string setUpShort = "Sets up Ombrix's hooks or MCP configuration.";
    const std::string setUpLong =
        "Sets up Ombrix's hooks or MCP configuration and enables Local Agent Requests across all "
        "Ombrix panes for this app launch. Requests need your approval by default.";
    struct Case {
        const char* agent;
        bool installed;
        bool requestsOn;
        const char* open;
        // No value means the explaining line is absent, as when nothing is left to set up.
        std::optional<std::string> setUp;
    };
    // Requests that are off decide the label whether or not the hooks are there. With requests on,
    // missing hooks give "Set Up and Open", and only both together give plain "Open". An unknown
    // id falls back to Claude Code.
    const Case cases[] = {
        {"claude-code", false, false, "Enable Requests and Open Claude Code", setUpLong},
        {"claude-code", false, true, "Set Up and Open Claude Code", setUpShort},
        {"claude-code", true, false, "Enable Requests and Open Claude Code", setUpLong},
        {"claude-code", true, true, "Open Claude Code", std::nullopt},
        {"grok", true, true, "Open Grok", std::nullopt},
        {"nonsense", false, true, "Set Up and Open Claude Code", setUpShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + (c.installed ? " installed" : "") +
                     (c.requestsOn ? " on" : ""));
        const AgentCLI& entry =
            c.agent == std::string("nonsense") ? cli("claude-code") : cli(c.agent);
        // Installs or removes according to the case, so each one sets its own state whatever the
        // case before left behind.
        model().install(entry, !c.installed);
        app.hub.on = c.requestsOn;
        model().selectCLI(c.agent);
        // The hub's switch was set directly, without a notification, so the model has to be told
        // to look again.
        model().refresh();
        const QuickStartContent content = quickStartContent(model());
        EXPECT_EQ(content.cli, &entry);
        ASSERT_TRUE(content.found);
        EXPECT_EQ(content.found->open.label, c.open);
        EXPECT_TRUE(content.found->open.enabled);
        EXPECT_EQ(content.found->setUp, c.setUp);
        EXPECT_EQ(content.found->integration, c.installed ? "Installed" : "Not installed");
        // None of the cases uses Codex, the agent whose note is checked after the loop.
        EXPECT_FALSE(content.found->codexNote);
    }
    model().selectCLI("codex");
    EXPECT_EQ(quickStartContent(model()).found->codexNote,
              "If Codex asks you to trust new hooks, run /hooks inside Codex and review them.");
    // Kimi has no stub, so the content fills `missing`, with its install and retry buttons, in
    // place of `found`.
    model().selectCLI("kimi");
    const QuickStartContent missing = quickStartContent(model());
    ASSERT_TRUE(missing.missing);
    EXPECT_EQ(missing.missing->install.label, "Install Kimi Code\u2026");
    EXPECT_EQ(missing.missing->checkAgain.label, "Check Again");
}

TEST_F(AgentSectionsTest, SectionTexts) {
    const AgentSectionContent claude = agentSectionContent(model(), cli("claude-code"));
    EXPECT_EQ(claude.kind, AgentSectionContent::Kind::Hooks);
    EXPECT_EQ(claude.stateLabel, "Hooks");
    EXPECT_EQ(claude.notesAfter,
              std::vector<std::string>{"Restart running Claude Code sessions to load a change."});
    const AgentSectionContent codex = agentSectionContent(model(), cli("codex"));
    EXPECT_EQ(codex.notesAfter.at(0),
              "After installing, run /hooks in Codex and trust the new hooks. " +
                  *agent_ipc::codexHomeWarning(agent_ipc::HookAgent::Codex));
    const AgentSectionContent tarnwick = agentSectionContent(model(), cli("tarnwick"));
    EXPECT_EQ(tarnwick.stateLabel, "MCP server and plugin");
    // Shown because this fixture writes no tarnwick stub.
    EXPECT_EQ(tarnwick.notFound, "Not found in PATH or the usual install folders.");
    EXPECT_EQ(tarnwick.notesAfter, std::vector<std::string>{*cli("tarnwick").unavailableReason});
    const AgentSectionContent muse = agentSectionContent(model(), cli("muse"));
    EXPECT_EQ(muse.stateLabel, "MCP server and session hooks");
    EXPECT_EQ(muse.notesBefore.size(), 2u);
    EXPECT_FALSE(muse.capabilities.at(2).available);

    // The state texts, Remove and the conflict rule per kind.
    struct Case {
        std::optional<State> hooks;
        bool companion;
        const char* text;
        bool remove;
    };
    const Case cases[] = {
        {State::NotInstalled, true, "Not installed", false},
        {State::Installed, true, "Installed", true},
        {State::Partial, true, "Partly installed; Reinstall repairs it", true},
        {State::Conflict, true,
         "An ombrix server, hook or plugin that Ombrix did not add is there; Ombrix leaves it "
         "alone",
         true},
        {std::nullopt, true, "Unreadable settings file", false},
        {std::nullopt, false, "Unknown (companion missing)", false},
    };
    // A state without a value has two readings, told apart by the companion: with it the settings
    // file could not be read, without it the state is unknown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(integrationStateText(c.hooks, c.companion), c.text);
    }
    // A server entry the person wrote disables Install and the Quick Start button, not Remove.
    install("muse");
    const fs::path museFile = agent_ipc::defaultPath(agent_ipc::MCPIntegrationAgent::Muse);
    // Nothing has been installed for muse in this scratch home, so the folder may not exist before
    // the file is written.
    fs::create_directories(museFile.parent_path());
    // An entry under Ombrix's own name that runs a different command, which makes it a conflict
    // instead of an install.
    writeFile(
        museFile,
        R"({"schema_version":1,"mcpServers":{"ombrix":{"command":"/usr/bin/other","args":[]}}})");
    model().refresh();
    ASSERT_EQ(model().row(cli("muse")).hooks, State::Conflict);
    const AgentSectionContent conflict = agentSectionContent(model(), cli("muse"));
    EXPECT_FALSE(conflict.install.enabled);
    EXPECT_TRUE(conflict.remove);
    model().selectCLI("muse");
    EXPECT_FALSE(quickStartContent(model()).found->open.enabled);
}

}  // namespace
}  // namespace ombrix::app
