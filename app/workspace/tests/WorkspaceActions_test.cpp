// The workspace menu actions offscreen, driven through the forms' object names: the forms and
// their checks, the real relay and daemon for New, Attach (a live window reused, a detached one
// replaced) and End, the picker's rows and choice, and results that arrive too late.
#include "app/workspace/WorkspaceActions.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/bridge/CoreBridge.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/bridge/WorkspaceConnection.h"
#include "app/support/QtMainQueue.h"
#include "app/support/UserDefaults.h"
#include "app/workspace/WorkspaceApplication.h"
#include "app/workspace/WorkspaceClientConnection.h"
#include "app/workspace/WorkspaceForm.h"
#include "app/workspace/WorkspaceTargetRules.h"
#include "platform/testing/scratch.h"
#include "workspace-host/testing/process_fixture.h"

namespace {

using namespace ombrix::app;
using ombrix::testing::ScopedEnvironment;
using ombrix::testing::ScratchDirectory;
using ombrix::workspace::testing::kill_processes_with;

const std::string workspaceProgram = OMBRIX_BIN_DIR "/ombrix-workspace";
// 64 hexadecimal digits, the form an approval instance has in a listing.
const std::string instance(64, 'b');

// Qt allows one application object per process, so every fixture shares this one, made on first
// use. `argc` and `argv` are static as well because QApplication refers to them for as long as it
// lives.
QApplication& application() {
    static int argc = 1;
    static char name[] = "workspace-tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

/// The application's side: windows as plain widgets that hold their pane's session.
class FakeApplication final : public WorkspaceApplication {
public:
    ~FakeApplication() override {
        for (Window& window : windows) delete window.window.data();
    }

    std::vector<Window> terminalWindows() override { return windows; }
    std::optional<Window> keyTerminalWindow() override {
        // `key` may be left pointing past the end once windows close; the bounds check turns that
        // into no key window.
        if (key >= windows.size()) return std::nullopt;
        return windows[key];
    }
    bool terminating() const override { return quitting; }
    void showWorkspaceTerminal(std::shared_ptr<TerminalSession> session) override {
        // Throws before a widget exists, so a refused window leaves `windows` and `shown` as they
        // were.
        if (refuse) throw OmbrixError("No window today.");
        auto* widget = new QWidget;
        // A braced list is evaluated left to right, so `workspace()` is read before the session is
        // moved away. The order of the fields matters here.
        windows.push_back({widget, session->workspace(), std::move(session)});
        ++shown;
    }
    void bringToFront(QWidget* window) override { raised.push_back(window); }
    void closeWindow(QWidget* window) override {
        // The entry goes first, while its pointer can still be compared with `window`; deleting
        // the widget before that would leave nothing valid to match.
        std::erase_if(windows, [&](const Window& w) { return w.window == window; });
        delete window;
        ++closed;
    }

    /// An ordinary window in front.
    void addOrdinaryWindow() {
        // No workspace and no session is what sets an ordinary window apart from a workspace
        // window.
        windows.push_back({new QWidget, std::nullopt, nullptr});
        key = windows.size() - 1;
    }

    std::vector<Window> windows;
    // Beyond every index, so no window is key until a test chooses one.
    std::size_t key = SIZE_MAX;
    bool quitting = false;
    bool refuse = false;
    int shown = 0;
    int closed = 0;
    std::vector<QWidget*> raised;
};

/// One test's world: the application, its main queue, its defaults and a workspace directory
/// of its own whose daemon ends with the test.
class WorkspaceActionsTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, not in the order written here. The comma
    // expression makes sure the QApplication exists before the queue is bound, and `actions` comes
    // last because it takes the application, the defaults and the environment set up before it.
    WorkspaceActionsTest()
        : workspaces("OMBRIX_WORKSPACE_DIR", (scratch / "ws").string()),
          shell("SHELL", "/bin/bash"),
          binding((application(), queue)),
          defaults(scratch / "Ombrix.conf"),
          actions(app, defaults, workspaceProgram) {}
    ~WorkspaceActionsTest() override {
        // This body runs before the members are destroyed, so forms still open are deleted while
        // `actions`, `app` and the queue are alive.
        for (QWidget* widget : QApplication::topLevelWidgets()) delete widget;
        // The scratch path is part of the match, which ties it to this test's own workspace
        // directory.
        kill_processes_with("OMBRIX_WORKSPACE_DIR=" + (scratch / "ws").string());
    }

    /// Runs the loop until `done()` holds; 30 s only guard against a hang.
    static bool runUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            // A timeout only returns false, so a caller that needs the condition has to assert on
            // the result or on what it was waiting for.
            if (std::chrono::steady_clock::now() > until) return false;
            // Handles events for at most 20 ms and then asks `done()` again, so work posted to the
            // main thread gets its turn between two checks.
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    /// The visible top-level form named `name`, or nothing.
    static WorkspaceForm* form(const QString& name) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<WorkspaceForm*>(widget);
            // Visibility counts because a form that has ended can stay among the top-level widgets
            // until it is deleted, under the same object name as its successor.
            if (form && form->objectName() == name && form->isVisible()) return form;
        }
        return nullptr;
    }
    static WorkspaceForm* waitFor(const QString& name) {
        WorkspaceForm* found = nullptr;
        // The lambda stores each lookup in `found`, so after a timeout it holds the null of the
        // last try.
        runUntil([&] { return (found = form(name)) != nullptr; });
        return found;
    }
    static QString message(WorkspaceForm* form) {
        return form->findChild<QLabel*>("workspace-message")->text();
    }
    static QString informative(WorkspaceForm* form) {
        auto* label = form->findChild<QLabel*>("workspace-informative");
        // A form without an informative line has no such label; reading that as an empty string
        // lets tests compare without a null check.
        return label ? label->text() : QString();
    }
    /// The alert's message, which is then dismissed; "" when no alert came.
    static std::string alertText() {
        // Waits, since an alert may come from background work; when none comes this takes the full
        // 30 seconds.
        WorkspaceForm* alert = waitFor("workspace-alert");
        if (!alert) return "";
        // Copied before the click, because "OK" ends the alert and an ended form deletes itself.
        const std::string text = message(alert).toStdString();
        alert->button("OK")->click();
        return text;
    }
    static void fill(WorkspaceForm* form, const char* field, const std::string& text) {
        form->findChild<QLineEdit*>(field)->setText(QString::fromStdString(text));
    }

    /// New Workspace with the form filled as given, "Create" pressed.
    void create(const NewWorkspaceEntry& entry) {
        actions.newPersistentWorkspace();
        // Looked up without waiting, so the action must have shown its form by the time it
        // returns. The local variable hides the function of the same name, hence `this->`.
        WorkspaceForm* form = this->form("workspace-new-form");
        // A failed ASSERT returns from this helper only; the calling test goes on and fails at its
        // own next check.
        ASSERT_TRUE(form);
        fill(form, "workspace-host", entry.host);
        fill(form, "workspace-name", entry.name);
        fill(form, "workspace-folder", entry.directory);
        form->findChild<QCheckBox*>("workspace-local-approval")->setChecked(entry.approvals);
        form->button("Create")->click();
    }

    /// Attach Workspace on `host`: the picker, once the list arrived.
    WorkspaceForm* listWorkspaces(const std::string& host = "") {
        actions.attachPersistentWorkspace();
        WorkspaceForm* attach = form("workspace-attach-form");
        if (!attach) return nullptr;
        // Replaces whatever host the field started with, so the default "" lists this computer
        // even when a last host is stored.
        fill(attach, "workspace-host", host);
        attach->button("List Workspaces")->click();
        // The form for an empty list has this name too, with a note and an "OK" button instead of
        // rows, so a caller that expects rows must check which one it got.
        return waitFor("workspace-picker-form");
    }
    /// The daemon's row of `name`, asked from a thread of its own as the app would.
    static std::optional<WorkspaceListing> listed(const std::string& name) {
        std::optional<WorkspaceListing> row;
        // `row` needs no lock: only the asker touches it until `join`, and this thread reads it
        // afterwards.
        std::thread asker([&] {
            try {
                WorkspaceClientConnection connection(std::nullopt, workspaceProgram, std::nullopt);
                // Kept in a named value because the view given to `decodeList` reads from it.
                const Data data = CoreBridge::payload(
                    connection.exchange({{"op", "list"}}, WorkspaceActions::replyLimit, 1));
                for (const WorkspaceListing& listing : WorkspaceListing::decodeList(data.view())) {
                    if (listing.name == name) row = listing;
                }
            } catch (const std::exception&) {
                // An exception leaving a thread function would end the process. Here a failed
                // exchange looks the same as a missing row, and callers polling through `runUntil`
                // simply ask again.
                row.reset();
            }
        });
        asker.join();
        return row;
    }
    static QStringList rows(WorkspaceForm* picker) {
        QStringList items;
        auto* box = picker->findChild<QComboBox*>("workspace-picker");
        for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
        return items;
    }

    // The order of these members is part of the setup: the scratch directory comes first because
    // the environment and the defaults take paths from it. Destruction runs in reverse, so
    // `actions` goes before the application and defaults it was given, and the directory goes
    // last.
    ScratchDirectory scratch;
    ScopedEnvironment workspaces;
    ScopedEnvironment shell;
    QtMainQueue queue;
    ombrix::dispatch::MainQueueBinding binding;
    UserDefaults defaults;
    FakeApplication app;
    WorkspaceActions actions;
};

TEST_F(WorkspaceActionsTest, NewFormIsApplicationModalAndItsControlsAreNamed) {
    actions.newPersistentWorkspace();
    WorkspaceForm* form = this->form("workspace-new-form");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->parentWidget(), nullptr);
    EXPECT_EQ(form->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(message(form), "New Workspace");
    EXPECT_TRUE(informative(form).startsWith("A workspace keeps running after its window closes."));
    struct Field {
        const char* name;
        const char* text;
    };
    for (const Field& f : {Field{"workspace-host", "SSH host (blank for this computer)"},
                           Field{"workspace-name", "Workspace name"},
                           Field{"workspace-folder", "Starting directory (optional)"}}) {
        auto* field = form->findChild<QLineEdit*>(f.name);
        ASSERT_TRUE(field) << f.name;
        EXPECT_EQ(field->placeholderText(), f.text);
        EXPECT_EQ(field->accessibleName(), f.text);
        EXPECT_EQ(field->width(), 320);
    }
    auto* box = form->findChild<QCheckBox*>("workspace-local-approval");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Review local agent requests while attached");
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->toolTip().startsWith("This computer only. Requires Local Agent Requests"));
    EXPECT_EQ(box->accessibleDescription(), box->toolTip());
    EXPECT_TRUE(form->button("Create")->isDefault());

    // Escape ends the action: nothing is checked, nothing opens.
    form->reject();
    // Gives anything the rejected form may have posted a chance to run, so the absence checks
    // below do not pass merely because an alert was still pending.
    QApplication::processEvents();
    EXPECT_EQ(this->form("workspace-new-form"), nullptr);
    EXPECT_EQ(this->form("workspace-alert"), nullptr);
    EXPECT_EQ(app.shown, 0);
}

TEST_F(WorkspaceActionsTest, NewFormChecksEndInOneAlert) {
    struct Case {
        NewWorkspaceEntry entry;
        std::string message;
    };
    // The first three rows pin the order of the checks. Row one breaks all three rules and must
    // report the name; row two mends the name and must report the directory; row three mends the
    // directory too, leaving approvals with a host.
    const std::vector<Case> cases = {
        {{"build", "", "relative", true}, WorkspaceMenuRules::invalidName},
        {{"build", "demo", "relative", true}, WorkspaceMenuRules::relativeDirectory},
        {{"build", "demo", "/srv", true}, WorkspaceMenuRules::remoteApprovals},
        // The host passes the form and fails in the background, before any ssh starts.
        {{"-oProxyCommand=touch /tmp/x", "demo", "", false},
         WorkspaceTargetRules::invalidHostMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        create(c.entry);
        EXPECT_EQ(alertText(), c.message);
        EXPECT_EQ(form("workspace-new-form"), nullptr) << "the form is not shown again";
    }
    EXPECT_EQ(app.shown, 0);
}

TEST_F(WorkspaceActionsTest, NewAttachReuseReplaceAndEndOnTheRealDaemon) {
    // A remote host is stored first so that its removal by a local creation can be seen below.
    defaults.setString(WorkspaceActions::lastWorkspaceHost, "me@build");
    create({"", "demo", "/", false});
    // An alert ends the wait as well, so a failed creation is reported at once with its text and
    // not after the 30 second limit.
    ASSERT_TRUE(runUntil([&] { return app.shown == 1 || form("workspace-alert"); }));
    // The streamed `alertText()` is evaluated only when the assertion fails, so the passing path
    // neither waits for an alert nor dismisses one.
    ASSERT_EQ(app.shown, 1) << alertText();
    // A copy, not a reference: it shares ownership of the session, which therefore outlives the
    // window's removal from `app.windows` later in the test.
    const auto first = app.windows.back();
    EXPECT_EQ(first.workspace, (WorkspaceTarget{std::nullopt, "demo"}));
    EXPECT_FALSE(first.session->workspaceDisconnected());
    EXPECT_EQ(first.session->workspaceApproval(), nullptr);
    EXPECT_FALSE(defaults.contains(WorkspaceActions::lastWorkspaceHost))
        << "a workspace on this computer clears the last host";

    // The daemon's refusal of a second "demo" is an alert, and no window.
    create({"", "demo", "", false});
    EXPECT_FALSE(alertText().empty());
    EXPECT_EQ(app.shown, 1);

    // Attach while the window lives: the same window comes forward, nothing is sent.
    actions.attachPersistentWorkspace();
    WorkspaceForm* attach = form("workspace-attach-form");
    ASSERT_TRUE(attach);
    // Empty because the creation above removed the stored host.
    EXPECT_EQ(attach->findChild<QLineEdit*>("workspace-host")->text(), "");
    attach->button("List Workspaces")->click();
    WorkspaceForm* picker = waitFor("workspace-picker-form");
    ASSERT_TRUE(picker) << alertText();
    EXPECT_EQ(message(picker), "Workspaces on This Computer");
    EXPECT_EQ(rows(picker), QStringList{"demo (attached)"});
    EXPECT_EQ(informative(picker), "") << "no workspace takes approvals: no note";
    EXPECT_EQ(picker->findChild<QCheckBox*>("workspace-local-approval"), nullptr);
    picker->button("Attach")->click();
    // One pass of events is enough, as reusing a live window involves no exchange with the daemon.
    QApplication::processEvents();
    EXPECT_EQ(app.raised, std::vector<QWidget*>{first.window.data()});
    EXPECT_EQ(app.shown, 1);

    // Its connection gone, a new attach opens a fresh window and closes the old one.
    {
        // `closeSocketLocked` is called with the connection's `state` mutex held. The session
        // object and its window stay, so the next attach meets a window that is there but
        // disconnected.
        const std::lock_guard lock(first.session->connection()->state);
        first.session->connection()->closeSocketLocked();
    }
    // The daemon learns of the closed socket in its own time. Without this wait the picker could
    // still show "demo (attached)" and the row check below would depend on timing.
    ASSERT_TRUE(runUntil([] {
        const auto row = listed("demo");
        return row && !row->attached;
    }));
    picker = listWorkspaces();
    ASSERT_TRUE(picker) << alertText();
    EXPECT_EQ(rows(picker), QStringList{"demo"}) << "the daemon saw the client go";
    picker->button("Attach")->click();
    ASSERT_TRUE(runUntil([&] { return app.shown == 2 || form("workspace-alert"); }));
    ASSERT_EQ(app.shown, 2) << alertText();
    // The old window went and the new one came, so two shown and one closed leave exactly one
    // window.
    EXPECT_EQ(app.closed, 1);
    ASSERT_EQ(app.windows.size(), 1u);
    EXPECT_FALSE(app.windows[0].session->workspaceDisconnected());

    // End: the confirmation names the workspace; the window closes and the list is empty.
    app.key = 0;
    actions.endPersistentWorkspace();
    WorkspaceForm* end = form("workspace-end-confirmation");
    ASSERT_TRUE(end);
    EXPECT_EQ(message(end), "End demo?");
    EXPECT_EQ(informative(end), "The shell and its running terminal processes will be stopped.");
    end->button("End Workspace")->click();
    // The count includes the window closed by the replacement above, so 2 means that End closed
    // one more.
    ASSERT_TRUE(runUntil([&] { return app.closed == 2 || form("workspace-alert"); }));
    EXPECT_TRUE(app.windows.empty()) << alertText();
    picker = listWorkspaces();
    ASSERT_TRUE(picker) << alertText();
    EXPECT_EQ(informative(picker), "There are no workspaces on this machine.");
    EXPECT_TRUE(picker->button("OK"));
}

TEST_F(WorkspaceActionsTest, EndOutsideAWorkspaceWindowDoesNothing) {
    // Two ways to have nothing to end: first no key window at all, then a key window that belongs
    // to no workspace.
    actions.endPersistentWorkspace();
    app.addOrdinaryWindow();
    actions.endPersistentWorkspace();
    QApplication::processEvents();
    EXPECT_EQ(form("workspace-end-confirmation"), nullptr);
}

TEST_F(WorkspaceActionsTest, PickerRowsNoteAndCheckbox) {
    // The rows differ in every respect the picker shows: one exited without an instance, one
    // attached with an instance. They are passed in directly, so no daemon takes part.
    const std::vector<WorkspaceListing> listings = {{"plain", false, true, std::nullopt},
                                                    {"reviewed", true, false, instance}};
    actions.chooseWorkspace(listings, "me@build");
    WorkspaceForm* remote = form("workspace-picker-form");
    ASSERT_TRUE(remote);
    EXPECT_EQ(message(remote), "Workspaces on me@build");
    EXPECT_EQ(rows(remote), (QStringList{"plain (exited)", "reviewed (attached)"}));
    // Searched without a name, so a checkbox of any kind would fail this.
    EXPECT_EQ(remote->findChild<QCheckBox*>(), nullptr) << "a remote host has no checkbox";
    auto* popup = remote->findChild<QComboBox*>("workspace-picker");
    EXPECT_EQ(popup->accessibleName(), "Workspace");
    EXPECT_EQ(popup->size(), QSize(320, 28));
    // Both pickers have the same object name; this one has to be gone before `form` can be relied
    // on to find the next.
    remote->reject();

    // On this computer: the note, the checkbox, and its message for a plain workspace.
    actions.chooseWorkspace(listings, std::nullopt);
    WorkspaceForm* local = form("workspace-picker-form");
    ASSERT_TRUE(local);
    EXPECT_EQ(rows(local),
              (QStringList{"plain (exited)", "reviewed (attached) · local approvals"}));
    EXPECT_EQ(informative(local), WorkspaceMenuRules::approvalsNote);
    // A combo box selects its first row by default, so "Attach" picks "plain", which has no
    // instance, and `pick` throws.
    local->findChild<QCheckBox*>("workspace-local-approval")->setChecked(true);
    local->button("Attach")->click();
    EXPECT_EQ(alertText(), WorkspaceMenuRules::noApprovalInstance);
    EXPECT_EQ(app.shown, 0);
}

TEST_F(WorkspaceActionsTest, ApprovalsNeedAHelperThatOffersThem) {
    // A stub helper whose every reply is a hello without local approvals.
    const ScopedEnvironment reply("STUB_REPLY", R"({"version":1,"ok":true,"data":{"protocol":1}})");
    FakeApplication stubbed;
    // Has an application of its own, so the count of shown windows below belongs to the stub
    // alone. Declared after `stubbed`, it is destroyed before it.
    WorkspaceActions viaStub(stubbed, defaults, OMBRIX_PROBE);
    viaStub.chooseWorkspace({{"reviewed", false, false, instance}}, std::nullopt);
    WorkspaceForm* picker = form("workspace-picker-form");
    ASSERT_TRUE(picker);
    picker->button("Attach")->click();  // checkbox off: the instance alone asks for the channel
    EXPECT_EQ(alertText(), WorkspaceMenuRules::helperWithoutApprovals);
    EXPECT_EQ(stubbed.shown, 0);
}

TEST_F(WorkspaceActionsTest, ResultsAfterQuitBeganOpenNothingAndAWindowErrorIsAnAlert) {
    create({"", "late", "", false});
    // Set before the test runs the event loop again, so a result delivered through that loop finds
    // the application already quitting.
    app.quitting = true;
    // The daemon made "late", and the dropped result let its attachment go.
    ASSERT_TRUE(runUntil([] {
        const auto row = listed("late");
        return row && !row->attached;
    }));
    // A last chance for a late result to show a window or an alert before their absence is
    // checked.
    QApplication::processEvents();
    EXPECT_EQ(app.shown, 0);
    EXPECT_EQ(form("workspace-alert"), nullptr);

    app.quitting = false;
    app.refuse = true;
    // A local opening that succeeds clears this value, as the daemon test shows, so finding it
    // unchanged at the end proves that a refused window does not touch the last host.
    defaults.setString(WorkspaceActions::lastWorkspaceHost, "me@build");
    create({"", "refused", "", false});
    EXPECT_EQ(alertText(), "No window today.");
    EXPECT_EQ(defaults.string(WorkspaceActions::lastWorkspaceHost), "me@build");
}

}  // namespace
