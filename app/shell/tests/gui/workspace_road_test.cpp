// The Shell menu's workspace actions through the `ombrix` program on a desktop of its own, with
// the real relay, daemon and shells: the forms are driven over the accessibility bus as an
// assistive program drives them, keys and clicks come through the X server, and every form and
// the picker is kept as a screenshot.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/shell/tests/gui/gui_test_support.h"
#include "platform/testing/scratch.h"
#include "workspace-host/testing/process_fixture.h"
#include "workspace-host/testing/sshd_fixture.h"

namespace ombrix::app {
namespace {

using nlohmann::json;
using testing::AccessibilityDriver;
using testing::childrenOf;
using testing::Desktop;
using workspace::testing::AccountSshConfig;
using workspace::testing::kill_processes_with;
using workspace::testing::ScratchDir;
using workspace::testing::SshdFixture;

const QString newItem = QStringLiteral("New Workspace\u2026");
const QString attachItem = QStringLiteral("Attach Workspace\u2026");
const QString endItem = QStringLiteral("End Workspace\u2026");
const char* const localPicker = "Workspaces on This Computer";
const char* const approvalsNote =
    "Only workspaces marked \u201clocal approvals\u201d can receive requests. Select the checkbox "
    "for each new attachment. Showing an already attached window keeps its current setting.";
const char* const noInstance =
    "Create a new workspace with local approvals enabled to receive requests.";
const char* const approvalBox = "Review local agent requests while attached";
const char* const demoWindow = "demo \u2014 Ombrix";
const char* const disconnected = "Workspace disconnected. Attach again from the Shell menu.";
/// The same news from a snapshot exchange that was under way as the connection went.
const char* const exchangeDisconnected = "Workspace disconnected. Use Workspaces to attach again.";

/// Makes `process` run as `account` and its group (needs root).
void runAs(QProcess& process, const passwd& account) {
    const uid_t uid = account.pw_uid;
    const gid_t gid = account.pw_gid;
    process.setChildProcessModifier([uid, gid] {
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    });
}

/// Whether the JSON array `list` holds `text`.
bool contains(const json& list, const std::string& text) {
    return list.is_array() && std::ranges::find(list, json(text)) != list.end();
}

/// Whether `answer` is a success; its error otherwise, for the failure message.
::testing::AssertionResult succeeded(const json& answer) {
    if (answer.is_object() && !answer.contains("error")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << answer.dump();
}

class WorkspaceRoad : public ::testing::Test {
protected:
    WorkspaceRoad()
        : desktop(Desktop::get()),
          driver(std::make_unique<AccessibilityDriver>(desktop, desktop.environment())) {}
    ~WorkspaceRoad() override {
        stop(SIGKILL);
        // The daemon and its shells outlive the app by design; they are this test's own.
        kill_processes_with("OMBRIX_WORKSPACE_DIR=" + workspaces.string());
    }

    /// Starts the app as a person does, and waits for its first window: `program` with
    /// `arguments` and `environment` as `account` (this user without one).
    void launch(QProcessEnvironment environment, const passwd* account = nullptr,
                const QString& program = QStringLiteral(OMBRIX_BIN_DIR "/ombrix"),
                const QStringList& arguments = {}) {
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("OMBRIX_WORKSPACE_DIR"),
                           QString::fromStdString(workspaces.string()));
        app.setProcessEnvironment(environment);
        if (account) runAs(app, *account);
        app.start(program, arguments);
        ASSERT_TRUE(app.waitForStarted(10'000));
        ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 1; }))
            << app.readAllStandardError().toStdString();
    }
    void launch() { launch(desktop.environment()); }
    void stop(int signal) {
        if (app.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(app.processId()), signal);
        desktop.runUntil([&] { return app.state() == QProcess::NotRunning; });
    }

    json ask(json request) {
        request["pid"] = app.processId();
        return driver->ask(request);
    }
    /// Chooses `item` of a terminal window's menu bar (of the window titled `window`).
    ::testing::AssertionResult menu(const QString& item, const std::string& window = {}) {
        json request = {{"op", "menu"}, {"item", item.toStdString()}};
        if (!window.empty()) request["window"] = window;
        return succeeded(ask(request));
    }
    /// The form titled `title` as the driver sees it, once it is up.
    json form(const std::string& title) { return ask({{"op", "form"}, {"window", title}}); }
    /// The same once one of its fields has the focus, which comes when the form's window is
    /// active: a loaded desktop takes a while to make it so.
    json focusedForm(const std::string& title) {
        json seen;
        desktop.runUntil([&] {
            seen = form(title);
            return std::ranges::any_of(seen.value("fields", json::array()),
                                       [](const json& field) { return field["focused"] == true; });
        });
        return seen;
    }
    ::testing::AssertionResult set(const std::string& title, const std::string& field,
                                   const std::string& text) {
        return succeeded(ask({{"op", "set"}, {"window", title}, {"field", field}, {"text", text}}));
    }
    ::testing::AssertionResult press(const std::string& title, const std::string& button) {
        return succeeded(ask({{"op", "press"}, {"window", title}, {"name", button}}));
    }
    ::testing::AssertionResult toggle(const std::string& title, const std::string& box) {
        return succeeded(ask({{"op", "toggle"}, {"window", title}, {"name", box}}));
    }
    ::testing::AssertionResult gone(const std::string& title) {
        return succeeded(ask({{"op", "gone"}, {"window", title}}));
    }

    /// The titles of the app's windows on screen that are not forms.
    std::vector<std::string> frames() {
        std::vector<std::string> titles;
        const json answer = ask({{"op", "windows"}});
        if (!answer.contains("windows")) return titles;
        for (const json& window : answer["windows"])
            if (window["role"] != "dialog" && window["role"] != "alert")
                titles.push_back(window["name"]);
        return titles;
    }
    /// The screen of the pane in the window titled `window`; "" without one.
    std::string screen(const std::string& window) {
        for (const json& pane : ask({{"op", "terminals"}}).value("terminals", json::array()))
            if (pane["window"] == window) return pane["text"];
        return "";
    }
    /// Waits until the pane of `window` shows `text`.
    bool paneShows(const std::string& window, const std::string& text) {
        return desktop.runUntil([&] { return screen(window).find(text) != std::string::npos; });
    }
    /// How many labels on screen read `text` (with a spoken prefix or not).
    int labelsReading(const std::string& text) {
        int count = 0;
        for (const json& label : ask({{"op", "labels"}}).value("labels", json::array()))
            count += label.get<std::string>().ends_with(text);
        return count;
    }

    /// How many labels on screen tell that the workspace connection is lost: the pane's own
    /// notice, or the failed exchange's when a snapshot was being fetched as the relay died.
    int disconnectNotices() {
        return labelsReading(disconnected) + labelsReading(exchangeDisconnected);
    }

    /// The app's X window titled `title`; "" without one.
    std::string xWindow(const std::string& title) {
        const QString ids = QString::fromStdString(
            desktop.xdotool({"search", "--all", "--onlyvisible", "--pid",
                             QString::number(app.processId()), "--name", "."}));
        for (const QString& id : ids.split('\n', Qt::SkipEmptyParts))
            if (desktop.xdotool({"getwindowname", id}) == title) return id.toStdString();
        return "";
    }
    /// Keeps a screenshot of the form titled `title` as `name`, read back from the X server.
    void screenshot(const std::string& title, const std::string& name) {
        const json box = form(title).value("extents", json::array());
        ASSERT_EQ(box.size(), 4u) << title;
        // Once it has painted: the picture no longer changes.
        desktop.save(desktop.session().settled([&] {
            return QGuiApplication::primaryScreen()
                ->grabWindow(0, box[0], box[1], box[2], box[3])
                .toImage();
        }),
                     name);
    }
    /// Whether the window titled `title` becomes the active one.
    bool activeIs(const std::string& title) {
        return desktop.runUntil([&] {
            return desktop.xdotool({"getactivewindow", "getwindowname"}) == title;
        });
    }
    /// Types `line` and Return through the X server into the pane of the window titled
    /// `window`, once that pane has the keyboard focus: the window turns active a moment before,
    /// and keys in between reach no pane.
    ::testing::AssertionResult typeLine(const std::string& window, const std::string& line) {
        const auto focused = [&] {
            for (const json& pane : ask({{"op", "terminals"}}).value("terminals", json::array()))
                if (pane["window"] == window && pane["focused"] == true) return true;
            return false;
        };
        if (!desktop.runUntil(focused))
            return ::testing::AssertionFailure() << "no pane of " << window << " has the focus";
        desktop.xdotool({"type", "--delay", "15", QString::fromStdString(line)});
        desktop.xdotool({"key", "Return"});
        return ::testing::AssertionSuccess();
    }

    /// The app's relays (each a connection to the daemon), by process id.
    std::set<pid_t> relays() {
        return childrenOf(static_cast<pid_t>(app.processId()), "ombrix-workspac");
    }

    /// How many panes the window titled `window` holds.
    int panes(const std::string& window) {
        int count = 0;
        for (const json& pane : ask({{"op", "terminals"}}).value("terminals", json::array()))
            count += pane["window"] == window;
        return count;
    }
    /// Clicks the middle of the control `name` of the window `window` through the X server.
    ::testing::AssertionResult click(const std::string& window, const std::string& name) {
        const json answer = ask({{"op", "extents"}, {"window", window}, {"name", name}});
        if (!answer.contains("extents")) return succeeded(answer);
        const json& box = answer["extents"];
        desktop.xdotool({"mousemove", QString::number(box[0].get<int>() + box[2].get<int>() / 2),
                         QString::number(box[1].get<int>() + box[3].get<int>() / 2), "click", "1"});
        return ::testing::AssertionSuccess();
    }
    /// The daemon's connections that end in this app's own sockets (not a relay's): the
    /// approval channel's.
    int directConnections() {
        std::set<std::string> mine;
        const std::string fds = "/proc/" + std::to_string(app.processId()) + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fds)) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(fd, error).string();
            if (target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
        }
        QProcess ss;
        ss.start(QStringLiteral("ss"), {QStringLiteral("-xn")});
        desktop.runUntil([&] { return ss.state() == QProcess::NotRunning; });
        const std::string socket = (workspaces / "session.sock").string();
        int count = 0;
        for (const QString& line : QString::fromUtf8(ss.readAllStandardOutput()).split('\n')) {
            const QStringList f = line.simplified().split(' ');
            count +=
                f.size() >= 8 && f[4].toStdString() == socket && mine.contains(f[7].toStdString());
        }
        return count;
    }
    /// New Workspace… filled in and created.
    ::testing::AssertionResult create(const std::string& host, const std::string& name,
                                      bool approvals) {
        if (auto done = menu(newItem); !done) return done;
        if (auto done = set("New Workspace", "SSH host (blank for this computer)", host); !done)
            return done;
        if (auto done = set("New Workspace", "Workspace name", name); !done) return done;
        if (approvals) {
            if (auto done = toggle("New Workspace", approvalBox); !done) return done;
        }
        return press("New Workspace", "Create");
    }
    /// The alert titled `message` that ends an action, dismissed: `message` when it says so,
    /// else what the driver found.
    std::string alert(const std::string& message) {
        const json shown = form(message);
        if (!contains(shown["labels"], message)) return shown.dump();
        if (!press(message, "OK")) return "no OK";
        return message;
    }

    /// Attach Workspace… on this computer, up to the picker.
    ::testing::AssertionResult listWorkspaces() {
        if (auto done = menu(attachItem); !done) return done;
        if (auto done = press("Attach Workspace", "List Workspaces"); !done) return done;
        return succeeded(form(localPicker));
    }

    Desktop& desktop;
    std::unique_ptr<AccessibilityDriver> driver;
    ombrix::testing::ScratchDirectory scratch;
    std::filesystem::path workspaces = scratch / "ws";
    QProcess app;
};

TEST_F(WorkspaceRoad, NewDemoOutlivesTheAppAndIsAttachedAgainAsItWas) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(menu(newItem));
    const json newForm = focusedForm("New Workspace");
    screenshot("New Workspace", "workspace-new-form");
    ASSERT_EQ(newForm["fields"].size(), 3u) << newForm.dump();
    EXPECT_EQ(newForm["fields"][1]["name"], "Workspace name");
    EXPECT_EQ(newForm["fields"][1]["focused"], true) << "the name takes the first focus";
    ASSERT_TRUE(set("New Workspace", "Workspace name", "demo"));
    ASSERT_TRUE(press("New Workspace", "Create"));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 2; }));
    ASSERT_TRUE(activeIs(demoWindow));
    ASSERT_TRUE(typeLine(demoWindow, "echo road-$((6*7))"));
    ASSERT_TRUE(paneShows(demoWindow, "road-42"));

    // Quit from the menu, and another time kill the app: the workspace keeps running without
    // it, and attaching again shows the screen as it was.
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "killed");
        if (quit) {
            ASSERT_TRUE(menu(QStringLiteral("Quit Ombrix\tCtrl+Shift+Q")));
            const json confirmation = form("Quit Ombrix?");
            EXPECT_TRUE(contains(confirmation["labels"],
                                 "Ordinary terminals will stop. Workspaces will keep running."))
                << confirmation.dump();
            ASSERT_TRUE(press("Quit Ombrix?", "Quit"));
            ASSERT_TRUE(desktop.runUntil([&] { return app.state() == QProcess::NotRunning; }));
            EXPECT_EQ(app.exitCode(), 0);
        } else {
            stop(SIGKILL);
        }
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(menu(attachItem));
        const json attach = form("Attach Workspace");
        ASSERT_TRUE(succeeded(attach));
        if (quit) screenshot("Attach Workspace", "workspace-attach-form");
        ASSERT_TRUE(press("Attach Workspace", "List Workspaces"));
        const json picker = form(localPicker);
        ASSERT_TRUE(succeeded(picker));
        if (quit) screenshot(localPicker, "workspace-picker");
        ASSERT_EQ(picker["popups"].size(), 1u);
        EXPECT_EQ(picker["popups"][0]["items"], json::array({"demo"}));
        ASSERT_TRUE(press(localPicker, "Attach"));
        ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 2; }));
        EXPECT_TRUE(paneShows(demoWindow, "road-42")) << "the screen as it was";
    }

    // Attaching while the window lives brings it forward and connects nothing more.
    const std::set<pid_t> connected = relays();
    ASSERT_EQ(connected.size(), 1u);
    desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(xWindow("Ombrix"))});
    ASSERT_TRUE(activeIs("Ombrix"));
    ASSERT_TRUE(listWorkspaces());
    EXPECT_EQ(form(localPicker)["popups"][0]["items"], json::array({"demo (attached)"}));
    ASSERT_TRUE(press(localPicker, "Attach"));
    EXPECT_TRUE(activeIs(demoWindow));
    desktop.runUntil([&] { return relays() == connected; });
    EXPECT_EQ(relays(), connected) << "the list's relay is gone and no other came";
    EXPECT_EQ(frames().size(), 2u);

    // Its relay killed, the pane says so once; a new attach replaces the window.
    ::kill(*connected.begin(), SIGKILL);
    ASSERT_TRUE(desktop.runUntil([&] { return disconnectNotices() == 1; }));
    // The window stays key: its Shell menu, as it opens, no longer offers End.
    ASSERT_TRUE(activeIs(demoWindow));
    ASSERT_TRUE(succeeded(ask({{"op", "open-menu"}, {"item", "Shell"}, {"window", demoWindow}})));
    const auto endOffered = [&] {
        return ask({{"op", "menu-state"}, {"item", endItem.toStdString()}, {"window", demoWindow}});
    };
    desktop.runUntil([&] { return endOffered() == json({{"enabled", false}}); });
    EXPECT_EQ(endOffered(), json({{"enabled", false}}));
    desktop.xdotool({"key", "Escape"});
    // Nothing marks the pane's polls from out here: a second of them must add no notice.
    desktop.runFor(std::chrono::seconds(1));
    EXPECT_EQ(disconnectNotices(), 1);
    ASSERT_TRUE(listWorkspaces());
    ASSERT_TRUE(press(localPicker, "Attach"));
    // The stale window, the one that said so, is gone; the fresh one has a connection.
    ASSERT_TRUE(desktop.runUntil([&] {
        return frames().size() == 2 && disconnectNotices() == 0 && relays().size() == 1;
    })) << ask({{"op", "windows"}}).dump();
    EXPECT_TRUE(paneShows(demoWindow, "road-42"));

    // End: its confirmation names the workspace; afterwards the daemon lists none.
    ASSERT_TRUE(activeIs(demoWindow));
    ASSERT_TRUE(menu(endItem, demoWindow)) << "the workspace window has the menu bar too";
    const json end = form("End demo?");
    ASSERT_TRUE(succeeded(end));
    screenshot("End demo?", "workspace-end-confirmation");
    EXPECT_TRUE(
        contains(end["labels"], "The shell and its running terminal processes will be stopped."));
    ASSERT_TRUE(press("End demo?", "End Workspace"));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 1; }));
    ASSERT_TRUE(listWorkspaces());
    EXPECT_TRUE(contains(form(localPicker)["labels"], "There are no workspaces on this machine."));
}

TEST_F(WorkspaceRoad, AFormTakesTheWindowsKeysAndClicksUntilEscapeOrCancelEndsIt) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(activeIs("Ombrix"));
    const std::string terminal = xWindow("Ombrix");
    struct Case {
        QString item;
        std::string title;
    };
    for (const Case& c : {Case{newItem, "New Workspace"}, Case{attachItem, "Attach Workspace"}}) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(menu(c.item));
        ASSERT_TRUE(succeeded(form(c.title)));
        // The terminal window in front and under the pointer, as far as X goes: neither its
        // new-tab button nor its pane takes anything while the form is up.
        desktop.xdotool({"windowactivate", QString::fromStdString(terminal)});
        ASSERT_TRUE(click("Ombrix", "New terminal tab"));
        desktop.xdotool({"type", "--delay", "15", "blocked-keys"});
        // The app gets its X events in order: once a key typed into the form after them shows
        // there, the click and the keys before it have been handled.
        desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(xWindow(c.title))});
        ASSERT_TRUE(succeeded(focusedForm(c.title)));
        desktop.xdotool({"type", "#"});
        ASSERT_TRUE(desktop.runUntil([&] {
            return std::ranges::any_of(form(c.title).value("fields", json::array()),
                                       [](const json& field) {
                                           return field["focused"] == true &&
                                                  field["text"].get<std::string>().ends_with("#");
                                       });
        }));
        EXPECT_EQ(panes("Ombrix"), 1);
        EXPECT_EQ(screen("Ombrix").find("blocked-keys"), std::string::npos);
        ASSERT_TRUE(succeeded(form(c.title))) << "the form is still up";
        if (c.title == "New Workspace") {
            desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(xWindow(c.title))});
            desktop.xdotool({"key", "Escape"});
        } else {
            ASSERT_TRUE(press(c.title, "Cancel"));
        }
        ASSERT_TRUE(gone(c.title));
        // Asked after the form went, the app has handled its end: a cancelled form starts nothing.
        EXPECT_EQ(frames().size(), 1u) << "the action ended with nothing opened";
    }
    // With no form up, the same keys and click reach the window.
    desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(terminal)});
    ASSERT_TRUE(typeLine("Ombrix", "echo free-$((40+2))"));
    EXPECT_TRUE(paneShows("Ombrix", "free-42"));
    ASSERT_TRUE(click("Ombrix", "New terminal tab"));
    EXPECT_TRUE(desktop.runUntil([&] { return panes("Ombrix") == 2; }));
}

TEST_F(WorkspaceRoad, ApprovalsGoThroughTheApprovalChannelOnlyWhereOffered) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(create("build-host", "remote", true));
    screenshot(
        "Workspace approvals are available only on this computer. Clear the approval "
        "checkbox for SSH.",
        "workspace-alert");
    EXPECT_EQ(alert("Workspace approvals are available only on this computer. Clear the approval "
                    "checkbox for SSH."),
              "Workspace approvals are available only on this computer. Clear the approval "
              "checkbox for SSH.");

    // With the checkbox: a data and a control connection of the app's own to the daemon.
    ASSERT_TRUE(create("", "approved", true));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 2; }))
        << ask({{"op", "windows"}}).dump();
    EXPECT_TRUE(desktop.runUntil([&] { return directConnections() == 2; }));
    ASSERT_TRUE(create("", "plain", false));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 3; }));
    EXPECT_EQ(directConnections(), 2) << "a plain workspace goes through a relay";

    for (const bool review : {true, false}) {
        SCOPED_TRACE(review ? "checkbox on" : "checkbox off");
        stop(SIGKILL);
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(listWorkspaces());
        const json picker = form(localPicker);
        if (review) screenshot(localPicker, "workspace-picker-approvals");
        EXPECT_EQ(picker["popups"][0]["items"],
                  json::array({"approved \u00b7 local approvals", "plain"}));
        EXPECT_TRUE(contains(picker["labels"], approvalsNote)) << picker.dump();
        EXPECT_EQ(picker["checkboxes"].size(), 1u);
        if (review) {
            ASSERT_TRUE(toggle(localPicker, approvalBox));
        }
        ASSERT_TRUE(press(localPicker, "Attach"));
        ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 2; }));
        EXPECT_TRUE(desktop.runUntil([&] { return directConnections() == (review ? 2 : 1); }))
            << directConnections();
    }

    // The checkbox on a workspace without approvals.
    ASSERT_TRUE(listWorkspaces());
    desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(xWindow(localPicker))});
    desktop.xdotool({"key", "Down"});
    ASSERT_TRUE(toggle(localPicker, approvalBox));
    ASSERT_TRUE(press(localPicker, "Attach"));
    EXPECT_EQ(alert(noInstance), noInstance);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// One exchange with the daemon at `socket` on a connection of this test's own.
std::string askDaemon(const std::string& socket, std::string_view body) {
    const int fd = workspace::testing::connect_unix(socket);
    if (fd < 0) return "(no daemon)";
    std::string reply = "(no reply)";
    if (workspace::testing::write_all(fd, workspace::testing::frame(body)))
        reply = workspace::testing::read_frame(fd).value_or("(no reply)");
    ::close(fd);
    return reply;
}

TEST_F(WorkspaceRoad, AProgramThatForksAndBecomesTheAppCannotSpeakForIt) {
    // The daemon first, as a relay of an earlier launch left it.
    QProcessEnvironment environment = desktop.environment();
    environment.insert(QStringLiteral("OMBRIX_WORKSPACE_DIR"),
                       QString::fromStdString(workspaces.string()));
    QProcess daemon;
    daemon.setProcessEnvironment(environment);
    daemon.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix-workspace"), {QStringLiteral("serve")});
    const std::string socket = (workspaces / "session.sock").string();
    ASSERT_TRUE(desktop.runUntil([&] { return std::filesystem::exists(socket); }));

    // The probe's own process turns into the app, whose window then comes up; its child holds
    // the probe's connections and speaks on them.
    const std::string result = (scratch / "probe.json").string();
    const std::string marker = (scratch / "typed").string();
    ASSERT_NO_FATAL_FAILURE(
        launch(desktop.environment(), nullptr, QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(OMBRIX_SOURCE_DIR "/app/shell/tests/gui/data/fork_probe.py"),
                QString::fromStdString(socket), QStringLiteral(OMBRIX_BIN_DIR "/ombrix"),
                QString::fromStdString(result), QString::fromStdString(marker)}));
    ASSERT_TRUE(desktop.runUntil([&] { return std::filesystem::exists(result); }));
    EXPECT_EQ(json::parse(readAll(result), nullptr, false),
              json::array({R"({"error":"Local workspace approval requires the installed Ombrix )"
                           R"(app.","ok":false,"version":1})"}));
    EXPECT_EQ(askDaemon(socket, R"({"version":1,"op":"list"})"),
              R"({"data":[],"ok":true,"version":1})")
        << "no workspace was made";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing was typed";

    // The app itself, in the same process, opens its approval channel.
    ASSERT_TRUE(create("", "approved", true));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 2; }))
        << ask({{"op", "windows"}}).dump();
    EXPECT_TRUE(desktop.runUntil([&] { return directConnections() == 2; }));
}

/// `folder` and everything in it given to `account`.
void chownAll(const std::filesystem::path& folder, const passwd& account) {
    ::chown(folder.c_str(), account.pw_uid, account.pw_gid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ::chown(entry.path().c_str(), account.pw_uid, account.pw_gid);
}

TEST_F(WorkspaceRoad, NewAndAttachOverSshAsTheTestAccount) {
    if (!SshdFixture::available()) GTEST_SKIP() << "the ssh fixture needs root";
    auto started = SshdFixture::start(OMBRIX_BIN_DIR);
    ASSERT_TRUE(started) << started.error();
    const SshdFixture& sshd = **started;
    // ssh reads the account's own ~/.ssh/config, whatever HOME says: "fixture" is this server.
    const AccountSshConfig config(sshd, readAll(sshd.known_hosts()));
    const passwd* account = ::getpwuid(sshd.uid());
    ASSERT_NE(account, nullptr);

    // The app as the account: a copy of the build it can read, a home of its own, its own
    // session bus; Xvfb takes local clients of any user.
    const ScratchDir tree(0755);
    const std::string bin =
        workspace::testing::copy_install(OMBRIX_BUILD_DIR, tree.path(), OMBRIX_BIN_DIR "/ombrix");
    const std::filesystem::path home = tree.path() + "/home";
    for (const char* folder : {".config", ".local/share", ".cache", ".local/state", "runtime"})
        std::filesystem::create_directories(home / folder);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    chownAll(home, *account);
    workspaces = home / "ws";
    QProcessEnvironment environment;
    const QString h = QString::fromStdString(home.string());
    for (const auto& [name, value] : {std::pair{"HOME", h},
                                      {"XDG_CONFIG_HOME", h + "/.config"},
                                      {"XDG_DATA_HOME", h + "/.local/share"},
                                      {"XDG_CACHE_HOME", h + "/.cache"},
                                      {"XDG_STATE_HOME", h + "/.local/state"},
                                      {"XDG_RUNTIME_DIR", h + "/runtime"},
                                      {"PATH", QStringLiteral("/usr/bin:/bin")},
                                      {"SHELL", QStringLiteral("/bin/bash")},
                                      {"LANG", QStringLiteral("C.UTF-8")},
                                      {"QT_SCALE_FACTOR", QStringLiteral("1")}})
        environment.insert(QString::fromLatin1(name), value);
    // The tests' font setup, with a cache of the account's own: the build tree's may sit
    // below a folder only this user can enter.
    const std::filesystem::path fonts = home / "fonts.conf";
    std::ofstream(fonts) << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>/usr/share/fonts</dir>\n"
                         << "  <cachedir>" << (home / ".cache/fontconfig").string()
                         << "</cachedir>\n"
                         << "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
                         << "</fontconfig>\n";
    chownAll(home, *account);
    environment.insert(QStringLiteral("FONTCONFIG_FILE"), QString::fromStdString(fonts.string()));
    QProcess bus;
    bus.setProcessEnvironment(environment);
    runAs(bus, *account);
    // Its socket in the account's runtime folder, which goes with the tree: a bus killed at the
    // end leaves nothing below /tmp.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
               QStringLiteral("--address=unix:dir=") + h + QStringLiteral("/runtime")});
    ASSERT_TRUE(desktop.runUntil([&] { return bus.canReadLine(); }))
        << bus.readAllStandardError().toStdString();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QString::fromUtf8(bus.readLine()).trimmed());
    // The driver finds the account's accessibility bus through its session bus, not through
    // the display (where another user's may be announced).
    // The account reads nothing of the clone, which may sit below a folder only this user
    // can enter.
    const std::filesystem::path driven = home / "drive_app.py";
    std::filesystem::copy_file(AccessibilityDriver::script, driven);
    chownAll(home, *account);
    driver = std::make_unique<AccessibilityDriver>(
        desktop, environment, [account](QProcess& process) { runAs(process, *account); },
        driven.string());
    environment.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
    ASSERT_NO_FATAL_FAILURE(launch(environment, account, QString::fromStdString(bin + "/ombrix")));
    struct stat owner {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(app.processId())).c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, sshd.uid()) << "the app runs as the account";

    // New over ssh: the shell runs on the server's side.
    ASSERT_TRUE(create("fixture", "far", false));
    std::string remote;
    ASSERT_TRUE(desktop.runUntil([&] {
        for (const std::string& title : frames())
            if (title != "Ombrix") remote = title;
        return !remote.empty();
    })) << ask({{"op", "windows"}}).dump();
    ASSERT_TRUE(activeIs(remote));
    ASSERT_TRUE(typeLine(remote, "echo at-$OMBRIX_WORKSPACE_DIR"));
    EXPECT_TRUE(paneShows(remote, "at-" + sshd.workspace_dir()));

    // Attach: the form remembers the host; the host's picker has no checkbox.
    ASSERT_TRUE(menu(attachItem));
    const json attach = focusedForm("Attach Workspace");
    ASSERT_EQ(attach["fields"].size(), 1u) << attach.dump();
    EXPECT_EQ(attach["fields"][0]["text"], "fixture");
    EXPECT_EQ(attach["fields"][0]["focused"], true);
    ASSERT_TRUE(press("Attach Workspace", "List Workspaces"));
    const json picker = form("Workspaces on fixture");
    ASSERT_TRUE(succeeded(picker));
    screenshot("Workspaces on fixture", "workspace-picker-remote");
    EXPECT_EQ(picker["popups"][0]["items"], json::array({"far (attached)"}));
    EXPECT_EQ(picker["checkboxes"], json::array());
    EXPECT_FALSE(contains(picker["labels"], approvalsNote));
    ASSERT_TRUE(press("Workspaces on fixture", "Cancel"));

    // End names the host, and the server's shell goes with it.
    const auto serverShells = [&] {
        int shells = 0;
        for (const pid_t pid :
             workspace::testing::processes_with("OMBRIX_WORKSPACE_DIR=" + sshd.workspace_dir()))
            shells += readAll("/proc/" + std::to_string(pid) + "/comm") == "bash\n";
        return shells;
    };
    // The picker's listing ran over ssh too: its session may take a moment to end.
    EXPECT_TRUE(desktop.runUntil([&] { return serverShells() == 1; })) << serverShells();
    desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(xWindow(remote))});
    ASSERT_TRUE(activeIs(remote));
    ASSERT_TRUE(menu(endItem, remote));
    ASSERT_TRUE(press("End far @ fixture?", "End Workspace"));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 1; }));
    EXPECT_TRUE(desktop.runUntil([&] { return serverShells() == 0; }));

    // A workspace on this computer clears the remembered host. With approvals: the daemon,
    // as the account, reads the app's process without privileges.
    ASSERT_TRUE(create("", "near", true));
    ASSERT_TRUE(desktop.runUntil([&] { return frames().size() == 2; }))
        << ask({{"op", "windows"}}).dump();
    EXPECT_TRUE(desktop.runUntil([&] { return directConnections() == 2; }));
    ASSERT_TRUE(menu(attachItem));
    EXPECT_EQ(form("Attach Workspace")["fields"][0]["text"], "");
    ASSERT_TRUE(press("Attach Workspace", "Cancel"));
    stop(SIGKILL);
    bus.kill();
    bus.waitForFinished(5'000);
}

}  // namespace
}  // namespace ombrix::app
