// The desktop actions on terminal panes as a caller on the session bus sees them: gdbus against
// the application object (the app's name, object and interface), with live bash panes, an xterm
// that background actions leave active, and a recording agent request hub behind the app's glue.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/commands/DesktopActions.h"
#include "app/commands/TerminalIntents.h"
#include "app/commands/TerminalsAdaptor.h"
#include "app/shell/AgentShell.h"
#include "app/shell/AgentTasks.h"
#include "app/shell/ApplicationService.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/QuickTerminalController.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/shell/tests/task_worktree.h"
#include "app/windows/TabChip.h"
#include "app/windows/TerminalWindow.h"
#include "platform/testing/scratch.h"
#include "platform/timer.h"

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;
using testing::Desktop;

/// A GVariant text string.
QString quoted(const std::string& text) {
    // Backslashes are doubled before apostrophes are escaped; the other way round, the backslash
    // put before an apostrophe would itself be doubled and the apostrophe would end the string.
    // The text it's becomes 'it\'s', which gdbus reads back as one string argument.
    QString word = QString::fromStdString(text);
    word.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + word + u'\'';
}

/// The names (second fields) of the entity tuples gdbus printed, in order.
std::vector<std::string> namesIn(const std::string& printed) {
    std::vector<std::string> names;
    // The pattern wants an opening parenthesis, a quoted first field and a quoted second field,
    // and captures the second: from ('p/1', 'b') it takes b. Neither field may contain an
    // apostrophe, so the titles used in these tests have none.
    static const QRegularExpression tuple(QStringLiteral("\\('[^']*', '([^']*)'"));
    auto it = tuple.globalMatch(QString::fromStdString(printed));
    while (it.hasNext()) names.push_back(it.next().captured(1).toStdString());
    return names;
}

/// What the test hub saw, and how it answers.
struct HubRecord {
    // Dispatch returns an empty JSON object, Deny throws an OmbrixError, and Never waits on the
    // clock below until the request is cancelled. A test may change the value between calls,
    // because the hub reads it anew for each request.
    enum class Answer { Dispatch, Deny, Never } answer = Answer::Dispatch;
    int calls = 0;
    std::string command;
    // Only compared with the expected pane's address, not dereferenced.
    TerminalView* terminal = nullptr;
    bool fromDesktopAction = false;
    /// The pane was its window's focus and its tab selected when the request came.
    bool targetInFront = false;
    // Set only on the Never path. A test that cancels twice must clear it in between, or its
    // second wait would succeed at once.
    bool cancelled = false;
    /// Never advanced: a Never request waits until it is cancelled.
    dispatch::ManualClock clock;
    // Must be set before the first request, as calling an empty std::function throws. The
    // fixture's constructor does it, since the answer needs the app's windows.
    std::function<bool(TerminalView&)> inFront;
};

/// The always-off hub, recording the command requests it is given.
class RecordingHub final : public InactiveAgentRequests {
public:
    // Keeps a reference, so the record has to outlive each hub made for it.
    explicit RecordingHub(HubRecord& record) : record_(record) {}

    // A coroutine that fills in the record before its first possible suspension. A test that polls
    // until the call count goes up can therefore read the other fields straight away.
    Task<app_json::Value> request(std::string command, TerminalView& pane, Origin origin,
                                  std::optional<std::string> requestID, Source source) override {
        ++record_.calls;
        record_.command = std::move(command);
        record_.terminal = &pane;
        // Three conditions folded into one flag: the origin is the desktop actions' own, no
        // request id came along, and the source kind is unspecified. One of them failing makes it
        // false.
        record_.fromDesktopAction =
            origin.isSiri() && !requestID && source.kind == Source::Kind::Unspecified;
        // Sampled now and not after the reply, because the test wants to know whether the pane was
        // already in front when approval would be asked for.
        record_.targetInFront = record_.inFront(pane);
        if (record_.answer == HubRecord::Answer::Deny)
            throw OmbrixError("The person denied this command request.");
        if (record_.answer == HubRecord::Answer::Never) {
            try {
                // The record's clock stands still, so the 24 hours do not pass and only
                // cancellation can end this wait.
                co_await sleep_for(24h, record_.clock);
            } catch (const CancellationError&) {
                record_.cancelled = true;
                // Rethrown so that the request ends as cancelled. Swallowing it would fall through
                // to the return below and look like a dispatched command.
                throw;
            }
        }
        co_return app_json::Value::object();
    }

private:
    HubRecord& record_;
};

/// A script's calls on the app's object through gdbus, on this test program's desktop.
class BusCaller {
protected:
    BusCaller() : desktop(Desktop::get()) {}

    /// Starts gdbus calling `method` of the terminals interface with `arguments`; it waits
    /// `seconds` for the answer.
    void start(QProcess& gdbus, const QString& method, const QStringList& arguments = {},
               const QString& interface = QStringLiteral("com.vantor.ombrix.Terminals1"),
               int seconds = 150) {
        // With --session gdbus finds the bus through its environment, so it needs the test
        // desktop's and not the one this program was started with.
        gdbus.setProcessEnvironment(desktop.environment());
        // The options come first and the method's arguments last. gdbus parses each argument as
        // GVariant text, which is why strings go through quoted() while values such as 7, true or
        // [] are passed bare.
        gdbus.start(
            QStringLiteral("gdbus"),
            QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                        QStringLiteral("--dest"), QStringLiteral("com.vantor.ombrix"),
                        QStringLiteral("--object-path"), QStringLiteral("/com/vantor/ombrix"),
                        QStringLiteral("--timeout"), QString::number(seconds),
                        QStringLiteral("--method"), interface + u'.' + method} +
                arguments);
        // A fatal assertion can only be used in a function returning void, so the process comes in
        // by reference. On failure it leaves this function alone; the caller carries on.
        ASSERT_TRUE(gdbus.waitForStarted(10'000));
    }

    // The result of one gdbus run. It is ok only after a normal exit with code 0; a D-Bus error
    // reply makes gdbus exit with another code and print the error on standard error.
    struct Outcome {
        bool ok = false;
        std::string out;
        std::string error;
    };
    Outcome finish(QProcess& gdbus) {
        // Waits by running the event loop instead of blocking in waitForFinished(). In IntentsGui
        // the called object lives in this very process and thread, so a blocking wait would keep
        // the call from being answered.
        desktop.runUntil([&] { return gdbus.state() == QProcess::NotRunning; }, 60s);
        return {gdbus.exitStatus() == QProcess::NormalExit && gdbus.exitCode() == 0,
                gdbus.readAllStandardOutput().trimmed().toStdString(),
                gdbus.readAllStandardError().trimmed().toStdString()};
    }
    // One whole call, from start to finish. Tests that must act while a call is pending use
    // start() and finish() with a QProcess of their own.
    Outcome call(const QString& method, const QStringList& arguments = {},
                 const QString& interface = QStringLiteral("com.vantor.ombrix.Terminals1")) {
        QProcess gdbus;
        start(gdbus, method, arguments, interface);
        return finish(gdbus);
    }

    Desktop& desktop;
};

// Runs the application inside the test program, so a test can make a call from outside and then
// look at windows, panes and the hub's record directly. The gdbus child is the only part in
// another process.
class IntentsGui : public ::testing::Test, protected BusCaller {
protected:
    // The BusCaller base is initialised before the members, so the test desktop has been obtained
    // before the session bus connection is asked for.
    IntentsGui()
        : bus(QDBusConnection::sessionBus()),
          app(bus, testing::paneOptions()),
          service(
              bus, [this] { app.reopen(); },
              [this](const QList<QUrl>& urls, bool fromDesktop) {
                  app.openRequests().open(urls, fromDesktop);
              }) {
        // The adaptor gets the manual clock, so its time limit passes when a test advances that
        // clock and not in real time.
        adaptor = new TerminalsAdaptor(&service, bus, app.terminalIntents(), clock);
        service.setAction(
            [this](const QString& name) { return app.performDesktopAction(name.toStdString()); });
        // A pane is in front when its window's focus widget is that pane and the selected tab
        // holds it once. focusWidget() tells the focus within the window even if another window is
        // active, so the result does not hang on the window manager's timing.
        hub.inFront = [this](TerminalView& terminal) {
            TerminalWindow* window = windowOf(terminal);
            return window && window->focusWidget() == &terminal &&
                   std::ranges::count(selectedPanes(*window), &terminal) == 1;
        };
        // Each hub the factory makes writes to the same record, so counts add up over all requests
        // of one test.
        app.agentShell().setHubFactory(
            [this](auto) { return std::make_unique<RecordingHub>(hub); });
    }

    // Stops the xterm and shuts the terminals down while the app and its windows still exist; the
    // members are destroyed only after this body has run.
    ~IntentsGui() override {
        if (xterm.state() != QProcess::NotRunning) {
            xterm.kill();
            xterm.waitForFinished(10'000);
        }
        // Loops over a copy of the window list, so the loop stays valid if a window leaves the
        // list while its terminals shut down.
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    // Claiming is done here because fatal assertions cannot be used in a constructor. If another
    // process owned the name, gdbus would talk to that one, so a failed claim ends the test before
    // its body runs.
    void SetUp() override { ASSERT_EQ(service.claim(), InstanceClaim::Owned); }

    // Finds the window by comparing addresses over all windows and panes, and gives null for a
    // view that is in none of them.
    TerminalWindow* windowOf(const TerminalView& terminal) {
        for (TerminalWindow* window : app.windows())
            for (TerminalPane* pane : window->panes())
                if (&pane->terminal() == &terminal) return window;
        return nullptr;
    }

    // The panes of the selected tab's split, or an empty list when no tab is selected. Panes in
    // the window's other tabs are left out.
    static std::vector<TerminalView*> selectedPanes(const TerminalWindow& window) {
        std::vector<TerminalView*> views;
        if (const auto tab = window.selectedTab())
            for (TerminalPane* pane : window.panes(window.tabs()[*tab].split))
                views.push_back(&pane->terminal());
        return views;
    }

    // Activation is up to the window manager and comes some time after the window is created, so
    // this waits for it. Later steps can then count on the order in which windows became active.
    TerminalWindow& open() {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    // Joins this launch's instance with the session's number, the form in which the bus interface
    // names a pane. It needs a view that has a session.
    std::string id(const TerminalView& view) const {
        return TerminalEntity::identifier(app.intentInstance(), view.session()->id());
    }

    /// Sets the pane's title the way a program does, and waits until the engine reports it.
    bool setTitle(TerminalView& view, const std::string& title) {
        // Types a printf command into the pane's bash. The doubled backslashes leave \033 and \007
        // for printf to turn into the escape sequence that sets a terminal title. The title lands
        // inside single quotes in a printf format, so it must not contain an apostrophe, a percent
        // sign or a backslash.
        view.write([title](TerminalSession& session) {
            session.input("printf '\\033]0;" + title + "\\007'\n", false);
        });
        return desktop.runUntil([&] { return view.session()->shellState().title == title; });
    }

    /// An xterm of its own, active on the desktop; its X window id.
    std::string activeXterm() {
        xterm.setProcessEnvironment(desktop.environment());
        xterm.start(QStringLiteral("xterm"), {});
        if (!xterm.waitForStarted(10'000)) return "";
        std::string window;
        // The window is mapped some time after the process starts, so the search is repeated until
        // xdotool prints an id.
        desktop.runUntil([&] {
            window = desktop.xdotool(
                {"search", "--onlyvisible", "--pid", QString::number(xterm.processId())});
            return !window.empty();
        });
        // xdotool prints one id per line, and the first is kept. With a single line find() gives
        // npos and the whole text stays.
        window = window.substr(0, window.find('\n'));
        desktop.xdotool({"windowactivate", "--sync", QString::fromStdString(window)});
        // Returns only once the xterm is reported active or the wait runs out, so that a later
        // comparison starts from a known active window.
        desktop.runUntil([&] { return desktop.xdotool({"getactivewindow"}) == window; });
        return window;
    }

    QDBusConnection bus;
    // The clock and the hub record are declared before the app and the service, and so are
    // destroyed after them. Objects that hold references to either must not outlive it.
    dispatch::ManualClock clock;
    HubRecord hub;
    OmbrixApplication app;
    ApplicationService service;
    TerminalsAdaptor* adaptor = nullptr;
    QProcess xterm;
};

TEST_F(IntentsGui, ListAndQueryFivePanesInPaneOrder) {
    // Builds five panes: three in the first tab by splitting twice, one in a second tab, and one
    // in a second window, so 3 + 1 + 1.
    TerminalWindow& first = open();
    first.splitPane(&first.panes()[0]->terminal());
    first.splitPane(&first.panes()[1]->terminal());
    first.newTab(std::nullopt, false);
    open();
    // Collected window by window and pane by pane. The expected names in the cases follow this
    // order, so they also check that the app lists panes the same way.
    std::vector<TerminalView*> views;
    for (TerminalWindow* window : app.windows())
        for (TerminalPane* pane : window->panes()) views.push_back(&pane->terminal());
    ASSERT_EQ(views.size(), 5u);
    // The fourth title has an accent for the matching case. The fifth is a lone Braille pattern
    // character, and the lists below expect that pane under the name Terminal instead.
    const std::vector<std::string> titles{"a", "b", "c", "Caf\u00E9 logs", "\u280B"};
    for (std::size_t i = 0; i < views.size(); ++i)
        ASSERT_TRUE(setTitle(*views[i], titles[i])) << titles[i];

    const std::string a = id(*views[0]), b = id(*views[1]);
    // A pane's identifier from an earlier launch: another launch prefix, the same session.
    const std::string earlier =
        "00000000-0000-4000-8000-000000000000/" + std::to_string(views[0]->session()->id());
    QTemporaryDir scratch;
    const std::string file = scratch.filePath(QStringLiteral("notes.txt")).toStdString();
    // Creates an empty file that is closed at the end of the statement. It has to exist, so that
    // its refusal comes from being a file and not from being missing, which is a case of its own.
    QFile(QString::fromStdString(file)).open(QIODevice::WriteOnly);

    // A case without names expects a refusal, and its text is then looked for in the error. The
    // Entities case asks for b, an earlier launch's id, a and b, and expects b, a, b: an unknown
    // id is dropped there, while GetTerminalStatus refuses the same id. The spoken list names
    // three panes and counts the rest, 5 - 3 = 2.
    const struct {
        const char* what;
        QString method;
        QStringList arguments;
        std::vector<std::string> names;  // when the call succeeds
        std::string said;                // a text of the reply or the error
    } cases[] = {
        {"the spoken list",
         "ListTerminals",
         {},
         {"a", "b", "c", "Caf\u00E9 logs", "Terminal"},
         "There are 5 open Ombrix terminal panes: a, b, c. There are 2 more panes."},
        {"entities in the order asked, repeats kept",
         "Entities",
         {"['" + QString::fromStdString(b) + "', '" + QString::fromStdString(earlier) + "', '" +
          QString::fromStdString(a) + "', '" + QString::fromStdString(b) + "']"},
         {"b", "a", "b"},
         ""},
        {"matching without case and accents",
         "EntitiesMatching",
         {quoted("CAFE")},
         {"Caf\u00E9 logs"},
         ""},
        {"suggestions are every pane",
         "SuggestedEntities",
         {},
         {"a", "b", "c", "Caf\u00E9 logs", "Terminal"},
         ""},
        {"an earlier launch's terminal",
         "GetTerminalStatus",
         {quoted(earlier)},
         {},
         "That terminal is no longer open. Choose a current Ombrix terminal."},
        {"a file as folder",
         "OpenFolderInTerminal",
         {quoted(file)},
         {},
         "Choose an existing folder to open in Ombrix."},
        {"a folder that is gone",
         "OpenFolderInTerminal",
         {quoted("file://" + file + "-gone")},
         {},
         "Choose an existing folder to open in Ombrix."},
        {"a relative folder",
         "OpenFolderInTerminal",
         {quoted("tmp")},
         {},
         "Choose an existing folder to open in Ombrix."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = call(c.method, c.arguments);
        if (c.names.empty()) {
            EXPECT_FALSE(outcome.ok) << outcome.out;
            // The D-Bus error name is part of the expected text, so a failure raised by the bus or
            // by gdbus itself does not pass for the app's refusal.
            EXPECT_NE(outcome.error.find("com.vantor.ombrix.Terminals1.Failed: " + c.said),
                      std::string::npos)
                << outcome.error;
            continue;
        }
        EXPECT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(namesIn(outcome.out), c.names) << outcome.out;
        EXPECT_NE(outcome.out.find(c.said), std::string::npos) << outcome.out;
    }
    // The two windows are those opened at the start of the test.
    EXPECT_EQ(app.windows().size(), 2u) << "a refused folder opens no window";
}

// The panes of an agent task used to be titled "Ombrix" everywhere, like any pane whose program
// set no title; they go by their task and role, whatever title the program sets.
TEST_F(IntentsGui, AgentTaskPanesGoByTheirTaskAndRole) {
    const ombrix::testing::ScratchDirectory scratch;
    testing::TaskWorktree worktree(scratch.path());
    worktree.task.name = "task-1";
    worktree.task.agentID = "codex";
    TerminalView& agent = app.agentTasks().openAgentTask(worktree.task, std::nullopt, false);
    TerminalWindow& window = *windowOf(agent);
    ASSERT_TRUE(desktop.runUntil([&] { return window.isActiveWindow(); }));
    // setTitle() returns once the engine has the program's title, so the labels checked below are
    // seen after it arrived and not merely before it could take effect.
    ASSERT_TRUE(setTitle(agent, "vim"));
    const auto panes = window.panes();
    ASSERT_EQ(panes.size(), 3u);
    agent.setFocus();
    // Only the tab label is polled. The window title and the chip are read right after it, so they
    // have to change no later than the label does.
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs()[0].label == "task-1 \u00b7 Codex"; }));
    EXPECT_EQ(window.windowTitle().toStdString(), "task-1 \u00b7 Codex \u2014 Ombrix");
    EXPECT_EQ(window.tabChips()[0]->label().toStdString(), "task-1 \u00b7 Codex");
    // The title follows the focused pane.
    panes[1]->terminal().setFocus();
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs()[0].label == "task-1 \u00b7 Tests"; }));
    EXPECT_EQ(window.windowTitle().toStdString(), "task-1 \u00b7 Tests \u2014 Ombrix");

    const Outcome listed = call("SuggestedEntities");
    ASSERT_TRUE(listed.ok) << listed.error;
    // The Tests pane has the focus now, yet each pane is listed under its own role, in pane order.
    EXPECT_EQ(namesIn(listed.out),
              (std::vector<std::string>{"task-1 \u00b7 Codex", "task-1 \u00b7 Tests",
                                        "task-1 \u00b7 Logs"}))
        << listed.out;
    const Outcome status = call("GetTerminalStatus", {quoted(id(agent))});
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_NE(status.out.find("task-1 \u00b7 Codex: "), std::string::npos) << status.out;
}

TEST_F(IntentsGui, StatusAfterAProgramReportAndBackgroundActionsLeaveTheXtermActive) {
    // The background pane sits in tab 0 while the new tab, number 1, is selected. A background
    // action that switched tabs or raised the window would therefore show.
    TerminalWindow& window = open();
    TerminalView& background = window.panes()[0]->terminal();
    window.newTab(std::nullopt, false);
    ASSERT_EQ(window.selectedTab(), 1u);
    const std::string xtermWindow = activeXterm();
    ASSERT_FALSE(xtermWindow.empty());

    Outcome before = call("GetTerminalStatus", {quoted(id(background))});
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_NE(before.out.find("No program status reported"), std::string::npos) << before.out;
    // The report lasts while its program runs.
    background.write([](TerminalSession& session) {
        // The escape sequence reports the state working. The sleep after it keeps the command
        // running, so the report is still in force when the status is asked for.
        session.input("printf '\\033]7501;state=working:id=build\\007'; sleep 60\n", false);
    });
    ASSERT_TRUE(desktop.runUntil([&] {
        // The status is optional and absent until a report has been read, so it is tested before
        // active() is called on it.
        const auto status = background.session()->shellState().program_status;
        return status && status->active();
    }));
    const Outcome after = call("GetTerminalStatus", {quoted(id(background))});
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_NE(after.out.find("Program reports working; result not verified"), std::string::npos)
        << after.out;
    // The dialog is the summary: four sentences.
    EXPECT_NE(after.out.find(": Program reports working; result not verified. "), std::string::npos)
        << after.out;
    ASSERT_TRUE(call("ListTerminals").ok);
    // Lets the window manager catch up first. An activation still on its way would otherwise be
    // missed, and the check would pass too early.
    desktop.syncWindowManager();
    EXPECT_EQ(desktop.xdotool({"getactivewindow"}), xtermWindow) << "a background action";
    EXPECT_EQ(window.selectedTab(), 1u);

    // The contrast to the calls above: focusing selects tab 0 by the time the reply arrives, while
    // window activation is waited for because the window manager grants it later.
    const Outcome focus = call("FocusTerminal", {quoted(id(background))});
    ASSERT_TRUE(focus.ok) << focus.error;
    EXPECT_EQ(window.selectedTab(), 0u);
    EXPECT_TRUE(desktop.runUntil([&] { return window.isActiveWindow() && background.hasFocus(); }));
    EXPECT_NE(desktop.xdotool({"getactivewindow"}), xtermWindow);
}

TEST_F(IntentsGui, FocusShowsTheHiddenQuickTerminalAndShowingTwiceKeepsItShown) {
    TerminalWindow& window = open();
    ASSERT_TRUE(call("ShowQuickTerminal").ok);
    ASSERT_NE(app.quickTerminalWindow(), nullptr);
    // The reference is used again after the hide below, so it relies on hiding leaving this window
    // alive.
    TerminalWindow& quick = *app.quickTerminalWindow();
    ASSERT_TRUE(desktop.runUntil([&] { return app.quickTerminal().isVisible(); }));
    ASSERT_TRUE(call("ShowQuickTerminal").ok);
    // Gives a late hide the chance to happen before visibility is checked; read at once, the old
    // state could pass.
    desktop.syncWindowManager();
    EXPECT_TRUE(app.quickTerminal().isVisible()) << "a second show does not hide it";

    app.quickTerminal().hide();
    ASSERT_TRUE(desktop.runUntil([&] { return !app.quickTerminal().isVisible(); }));
    TerminalView& pane = quick.panes()[0]->terminal();
    // The hidden quick terminal's pane is still listed and can be focused.
    const Outcome listed = call("SuggestedEntities");
    EXPECT_NE(listed.out.find(id(pane)), std::string::npos) << listed.out;
    // Moves activation to the ordinary window, so the later check on the quick terminal can only
    // succeed if FocusTerminal brought it back.
    window.activateWindow();
    ASSERT_TRUE(desktop.runUntil([&] { return window.isActiveWindow(); }));
    const Outcome focus = call("FocusTerminal", {quoted(id(pane))});
    ASSERT_TRUE(focus.ok) << focus.error;
    EXPECT_TRUE(app.quickTerminal().isVisible());
    EXPECT_TRUE(desktop.runUntil([&] { return quick.isActiveWindow() && pane.hasFocus(); }));
}

TEST_F(IntentsGui, ActionsMakeWindowsTabsAndPanesUpToEight) {
    Outcome made = call("NewTerminal");
    ASSERT_TRUE(made.ok) << made.error;
    ASSERT_EQ(app.windows().size(), 1u);
    TerminalWindow& window = *app.windows()[0];
    EXPECT_NE(made.out.find(id(window.panes()[0]->terminal())), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("Human-controlled input"), std::string::npos) << made.out;

    made = call("NewTerminalTab", {quoted("")});
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(window.tabs().size(), 2u);
    // The new tab starts with one pane and seven splits follow, 1 + 7 = 8. The counter equals the
    // number of panes before each split.
    for (int i = 1; i < 8; ++i) {
        made = call("SplitTerminalPane", {quoted("")});
        ASSERT_TRUE(made.ok) << i << made.error;
    }
    EXPECT_EQ(selectedPanes(window).size(), 8u);
    // Names a pane in the middle of the full tab by its id, so the limit is shown to count for the
    // tab and not only for the pane split last.
    const Outcome refused = call("SplitTerminalPane", {quoted(id(*selectedPanes(window)[3]))});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("This tab already has 8 panes."), std::string::npos)
        << refused.error;

    QTemporaryDir folder;
    made = call("OpenFolderInTerminal", {quoted(folder.path().toStdString())});
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(app.windows().size(), 2u);
    // The folder's window is the second in the list; the first is the one NewTerminal made.
    EXPECT_EQ(app.windows()[1]->directory(), folder.path().toStdString());

    // The launcher's desktop actions run the same actions; an unknown one is refused.
    ASSERT_TRUE(call("ActivateAction", {quoted("new-terminal"), "[]", "{}"},
                     QStringLiteral("org.freedesktop.Application"))
                    .ok);
    // One window from NewTerminal, one from the folder, and one from the launcher action.
    EXPECT_EQ(app.windows().size(), 3u);
    const Outcome unknown = call("ActivateAction", {quoted("launch-rockets"), "[]", "{}"},
                                 QStringLiteral("org.freedesktop.Application"));
    EXPECT_FALSE(unknown.ok);
    EXPECT_NE(unknown.error.find("Ombrix has no desktop action named launch-rockets."),
              std::string::npos)
        << unknown.error;
}

// A method that takes no arguments was carried out whatever a call brought, and a file URL with
// "%00" opened the folder before the NUL byte and showed the engine's own words.
TEST_F(IntentsGui, CallsWithOtherArgumentsAreRefusedAndAPathWithANulIsNotOpened) {
    const QString application = QStringLiteral("org.freedesktop.Application");
    const QString terminals = QStringLiteral("com.vantor.ombrix.Terminals1");
    // Methods without arguments answer with their own InvalidArgs text whatever type is passed, be
    // it a string, a number or a boolean. The last two cases expect an unknown method instead,
    // since no overload has the signature sent.
    const struct {
        QString interface;
        QString method;
        QStringList arguments;
        std::string refusal;
    } cases[] = {
        {terminals,
         "NewTerminal",
         {quoted("extra")},
         "InvalidArgs: NewTerminal takes no arguments."},
        {terminals,
         "ShowQuickTerminal",
         {"7"},
         "InvalidArgs: ShowQuickTerminal takes no arguments."},
        {terminals,
         "ShowAgentOverview",
         {"7"},
         "InvalidArgs: ShowAgentOverview takes no arguments."},
        {terminals,
         "ListTerminals",
         {quoted("x")},
         "InvalidArgs: ListTerminals takes no arguments."},
        {terminals,
         "SuggestedEntities",
         {"true"},
         "InvalidArgs: SuggestedEntities takes no arguments."},
        // Methods with arguments are matched by their whole signature.
        {terminals, "FocusTerminal", {quoted("a"), quoted("b")}, "No such method 'FocusTerminal'"},
        {application, "Open", {"['file:///tmp']", "{}", "1"}, "No such method 'Open'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method.toStdString());
        const Outcome outcome = call(c.method, c.arguments, c.interface);
        EXPECT_FALSE(outcome.ok) << outcome.out;
        EXPECT_NE(outcome.error.find(c.refusal), std::string::npos) << outcome.error;
    }
    // Checked once after the whole table, because the test opens no window of its own before this
    // point.
    EXPECT_TRUE(app.windows().empty()) << "nothing refused was carried out";

    app.applicationDidFinishLaunching(false);
    // The URL escape %00 decodes to a NUL byte, and a C string of that path would end at /tmp/.
    // The call itself succeeds: the item that could not be opened is reported in a message box,
    // not as a D-Bus error.
    ASSERT_TRUE(call("Open", {"['file:///tmp/%00x']", "{}"}, application).ok);
    QMessageBox* box = desktop.visibleMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "One item was not opened.");
    EXPECT_TRUE(app.windows().empty()) << "no terminal in /tmp";
    box->close();
}

TEST_F(IntentsGui, RequestCommandFocusesFirstAndPassesTheHubsOutcomeOn) {
    // The target is left in tab 0 behind the newly selected tab, so it can only count as in front
    // at request time if the action brought it there.
    TerminalWindow& window = open();
    TerminalView& target = window.panes()[0]->terminal();
    window.newTab(std::nullopt, false);

    const Outcome dispatched = call("RequestCommand", {quoted(id(target)), quoted("make test")});
    ASSERT_TRUE(dispatched.ok) << dispatched.error;
    // gdbus prints a reply of one string as a tuple with a trailing comma, ('text',).
    EXPECT_EQ(dispatched.out, "('" + std::string(TerminalIntents::commandDispatched) + "',)");
    EXPECT_EQ(hub.calls, 1);
    EXPECT_EQ(hub.command, "make test");
    EXPECT_EQ(hub.terminal, &target);
    EXPECT_TRUE(hub.fromDesktopAction)
        << "the desktop actions' origin, no request id, no source pane";
    EXPECT_TRUE(hub.targetInFront) << "the pane comes forward before the approval";

    hub.answer = HubRecord::Answer::Deny;
    const Outcome denied = call("RequestCommand", {quoted(id(target)), quoted("rm -rf build")});
    EXPECT_FALSE(denied.ok);
    EXPECT_NE(denied.error.find("Failed: The person denied this command request."),
              std::string::npos)
        << denied.error;

    // The added letter makes an identifier that matches no open pane. The hub's count must stay at
    // 2, from the dispatched and the denied request.
    const Outcome gone = call("RequestCommand", {quoted(id(target) + "x"), quoted("ls")});
    EXPECT_NE(gone.error.find("That terminal is no longer open."), std::string::npos);
    EXPECT_EQ(hub.calls, 2) << "no request for a pane that is not open";
    EXPECT_EQ(adaptor->pendingRequests(), 0u);
}

TEST_F(IntentsGui, RequestCommandAnswersAtItsLimitAndCancelsForACallerThatLeft) {
    TerminalWindow& window = open();
    TerminalView& target = window.panes()[0]->terminal();
    hub.answer = HubRecord::Answer::Never;

    QProcess waiting;
    // Started without waiting, because the request stays open until the clock is moved below.
    start(waiting, "RequestCommand", {quoted(id(target)), quoted("sleep 1")});
    // The clock may only move once the hub has the request. Advanced sooner, the 149 seconds could
    // pass before the request's limit has begun to run.
    ASSERT_TRUE(desktop.runUntil([&] { return hub.calls == 1; }));
    // One second short of the limit: 149 s leaves the request pending and the caller waiting, and
    // one more second makes 150 and ends it.
    clock.advance(149s);
    desktop.runPosted();
    EXPECT_EQ(adaptor->pendingRequests(), 1u) << "the hub may still answer";
    EXPECT_EQ(waiting.state(), QProcess::Running);
    clock.advance(1s);
    const Outcome late = finish(waiting);
    EXPECT_FALSE(late.ok);
    EXPECT_NE(late.error.find(std::string(TerminalsAdaptor::requestTimedOut)), std::string::npos)
        << late.error;
    EXPECT_TRUE(desktop.runUntil([&] { return hub.cancelled; }));
    EXPECT_TRUE(desktop.runUntil([&] { return adaptor->pendingRequests() == 0; }));

    // Cleared for the second half, as the first request left it true. The call count is not reset,
    // so the next request is number 2.
    hub.cancelled = false;
    QProcess leaving;
    start(leaving, "RequestCommand", {quoted(id(target)), quoted("sleep 2")});
    ASSERT_TRUE(desktop.runUntil([&] { return hub.calls == 2; }));
    // Killing gdbus drops its bus connection. The clock is not advanced after this, so the
    // cancellation cannot come from the time limit.
    leaving.kill();
    leaving.waitForFinished(10'000);
    EXPECT_TRUE(desktop.runUntil([&] { return hub.cancelled; })) << "the caller's name vanished";
    EXPECT_TRUE(desktop.runUntil([&] { return adaptor->pendingRequests() == 0; }));
}

TEST_F(IntentsGui, RequestCommandOfACallerGoneBeforeItIsServedIsCancelled) {
    // A caller that left before the app watched for its going used to keep its request, and
    // so its command, until the limit.
    TerminalWindow& window = open();
    TerminalView& target = window.panes()[0]->terminal();
    hub.answer = HubRecord::Answer::Never;
    QProcess gone;
    // gdbus gives up after one second here. The wait that follows blocks without running the event
    // loop, so the call stays queued until its caller has gone.
    start(gone, "RequestCommand", {quoted(id(target)), quoted("sleep 3")},
          QStringLiteral("com.vantor.ombrix.Terminals1"), 1);
    // Nothing serves the call while gdbus waits for its answer and gives up.
    ASSERT_TRUE(gone.waitForFinished(30'000));
    // Now the loop runs and the queued call is served. The request does reach the hub, and has to
    // be cancelled afterwards without the clock moving.
    ASSERT_TRUE(desktop.runUntil([&] { return hub.calls == 1; }));
    EXPECT_TRUE(desktop.runUntil([&] { return hub.cancelled; }));
    EXPECT_TRUE(desktop.runUntil([&] { return adaptor->pendingRequests() == 0; }));
}

/// The `ombrix` program as a person starts it.
class IntentsApp : public ::testing::Test, protected BusCaller {
protected:
    // The program keeps running after its launch action, so it is killed here unless it has
    // already ended.
    ~IntentsApp() override {
        if (app.state() == QProcess::NotRunning) return;
        app.kill();
        app.waitForFinished(10'000);
    }

    /// Runs the program with `arguments`; `process` is left running.
    void launch(QProcess& process, const QStringList& arguments) {
        // The program and the gdbus calls share the test desktop's environment, so both use the
        // same session bus.
        process.setProcessEnvironment(desktop.environment());
        process.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), arguments);
        ASSERT_TRUE(process.waitForStarted(10'000));
    }

    QProcess app;
};

TEST_F(IntentsApp, TheProgramServesTheTerminalsAndRunsDesktopActionsFromItsCommandLine) {
    launch(app, {QStringLiteral("--action"), QStringLiteral("new-terminal")});
    Outcome listed;
    // Until the program has claimed its name the calls fail, so the whole call is repeated. The
    // last outcome is kept outside the lambda for the failure message.
    ASSERT_TRUE(desktop.runUntil([&] {
        listed = call("ListTerminals");
        return listed.out.find("One Ombrix terminal pane is open: ") != std::string::npos;
    })) << listed.out
        << listed.error << app.readAllStandardError().toStdString();

    // A second launch hands its action to the running one and exits.
    QProcess second;
    launch(second, {QStringLiteral("--action"), QStringLiteral("new-tab")});
    ASSERT_TRUE(desktop.runUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // One pane from the first launch and one from the tab the second launch asked for.
    EXPECT_TRUE(desktop.runUntil([&] {
        listed = call("ListTerminals");
        return listed.out.find("There are 2 open Ombrix terminal panes: ") != std::string::npos;
    })) << listed.out;
}

TEST(DesktopEntry, ListsEveryDesktopActionWithItsTitleAndCommand) {
    QFile entry(
        QStringLiteral(OMBRIX_SOURCE_DIR "/app/shell/data/applications/com.vantor.ombrix.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const std::string text = entry.readAll().toStdString();
    std::string actions = "Actions=";
    // Made with default services, as this test only looks at the action table and the desktop
    // file. For each name in the table perform() must return a value.
    TerminalIntents intents{IntentServices{}};
    for (const auto& action : DesktopActions::all) {
        actions += std::string(action.name) + ";";
        SCOPED_TRACE(std::string(action.name));
        EXPECT_TRUE(DesktopActions::perform(intents, action.name, {}).has_value());
        // The header, Name and Exec lines must follow each other directly and match the table
        // letter for letter. For new-terminal the last line is Exec=@OMBRIX_EXEC@ --action
        // new-terminal; the placeholder is still there because the file is read from the source
        // tree.
        const std::string group =
            "[Desktop Action " + std::string(action.name) + "]\nName=" + std::string(action.title) +
            "\nExec=@OMBRIX_EXEC@ --action " + std::string(action.name) + "\n";
        EXPECT_NE(text.find(group), std::string::npos);
    }
    // The names must stand in the table's order, each closed by a semicolon. The newline after the
    // last one makes the check fail if the file lists a further action.
    EXPECT_NE(text.find(actions + "\n"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::app
