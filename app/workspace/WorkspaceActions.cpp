/*
 * Carries out the commands that create, attach to and end persistent workspaces. Each command
 * shows a form, and its callback turns the input into a request or a background job. Connecting,
 * listing and ending run on a global queue; results and error texts come back to the main queue,
 * where windows and alerts are handled. Creating and attaching meet in openWorkspace(), which
 * brings an existing live window forward or connects and passes the session to finishOpening().
 * Callbacks hold only a weak reference to the object, so a late answer after its destruction is
 * dropped.
 */
#include "app/workspace/WorkspaceActions.h"

#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "app/bridge/CoreBridge.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/support/UserDefaults.h"
#include "app/workspace/WorkspaceApplication.h"
#include "app/workspace/WorkspaceApprovalChannel.h"
#include "app/workspace/WorkspaceClientConnection.h"
#include "app/workspace/WorkspaceForm.h"
#include "platform/dispatch.h"

extern char** environ;

namespace ombrix::app {
namespace {

constexpr const char* hostPlaceholder = "SSH host (blank for this computer)";

/// This process's environment, which the approval channel's connections inherit.
WorkspaceApprovalChannel::Environment processEnvironment() {
    // The list ends with a null pointer, and environ itself may be null, so the loop tests both.
    WorkspaceApprovalChannel::Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::size_t equals = text.find('=');
        // An entry without an equals sign has no name to store it under and is skipped. The split
        // is at the first sign, so "A=b=c" gives the name "A" and the value "b=c".
        if (equals == std::string_view::npos) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

/// A workspace pane whose connection, and approval channel if it has one, are still alive.
bool isLive(const std::shared_ptr<TerminalSession>& session) {
    // A session without a connection is neither live nor stale, so ordinary terminal windows are
    // neither reused nor closed by the code below.
    return session && session->connection() && !session->workspaceDisconnected();
}

/// A workspace pane that lost its connection or its approval channel.
bool isStale(const std::shared_ptr<TerminalSession>& session) {
    return session && session->connection() && session->workspaceDisconnected();
}

}  // namespace

// self_ is a shared pointer to this object's address, owned here. Weak copies of it expire when
// the object is destroyed, which lets callbacks test for that without keeping the object alive.
WorkspaceActions::WorkspaceActions(WorkspaceApplication& application, UserDefaults& defaults,
                                   std::optional<std::string> helper)
    : application_(application),
      defaults_(defaults),
      helper_(std::move(helper)),
      self_(std::make_shared<WorkspaceActions*>(this)) {}

WorkspaceActions::~WorkspaceActions() = default;

// Runs work on a global queue and then done on the main queue. The outcome holds an error text at
// index 0 or the result at index 1, so done must look at the index first. work must return a
// value, since a variant cannot hold void, and must not touch this object, which may be destroyed
// meanwhile. Exceptions not derived from std::exception are not caught.
template <class Work, class Done>
void WorkspaceActions::inBackground(Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    std::weak_ptr<WorkspaceActions*> weak = self_;
    dispatch::global_queue().async(
        [weak, work = std::move(work), done = std::move(done)]() mutable {
            std::variant<std::string, Result> outcome;
            try {
                // Filling the variant by index keeps success and failure apart even if the result
                // type is itself a string.
                outcome.template emplace<1>(work());
            } catch (const std::exception& error) {
                outcome.template emplace<0>(error.what());
            }
            dispatch::main_queue().async(
                [weak, done = std::move(done), outcome = std::move(outcome)]() mutable {
                    // If the object has gone, done is not called and the outcome is released with
                    // the closure.
                    if (const auto self = weak.lock()) done(**self, std::move(outcome));
                });
        });
}

// Loads the settings anew on each call, so a request gets those in force when its form is
// confirmed.
TerminalPreferences WorkspaceActions::preferences() const {
    return TerminalPreferences::load(defaults_);
}

void WorkspaceActions::newPersistentWorkspace() {
    auto* form = new WorkspaceForm(
        "workspace-new-form", "New Workspace",
        "A workspace keeps running after its window closes. Enter an SSH host to run it there. "
        "Reviewing requests requires a local bash or zsh workspace with shell integration and "
        "Local Agent Requests enabled.",
        {"Create", "Cancel"});
    QLineEdit* host = WorkspaceForm::field(hostPlaceholder, "workspace-host");
    QLineEdit* name = WorkspaceForm::field("Workspace name", "workspace-name");
    QLineEdit* folder = WorkspaceForm::field("Starting directory (optional)", "workspace-folder");
    QCheckBox* approvals = WorkspaceForm::approvalCheckbox();
    form->setAccessory({host, name, folder, approvals});
    std::weak_ptr<WorkspaceActions*> weak = self_;
    // The callback gets the button's number. Anything but the first button, or an object destroyed
    // while the form was open, ends it without effect.
    form->present(
        [weak, host, name, folder, approvals](int result) {
            const auto self = weak.lock();
            if (!self || result != WorkspaceForm::firstButton) return;
            const NewWorkspaceEntry entry{host->text().toStdString(), name->text().toStdString(),
                                          folder->text().toStdString(), approvals->isChecked()};
            WorkspaceOpenRequest request;
            // checkNew() reports input it rejects by throwing. The text is shown and the function
            // returns, so no connection is tried with a half-filled request.
            try {
                request = WorkspaceMenuRules::checkNew(entry, (*self)->preferences());
            } catch (const OmbrixError& error) {
                WorkspaceForm::alert(QString::fromUtf8(error.what()));
                return;
            }
            (*self)->openWorkspace(std::move(request));
        },
        name);
}

void WorkspaceActions::attachPersistentWorkspace() {
    auto* form = new WorkspaceForm("workspace-attach-form", "Attach Workspace",
                                   "Select the machine that is running your workspace.",
                                   {"List Workspaces", "Cancel"});
    QLineEdit* field = WorkspaceForm::field(hostPlaceholder, "workspace-host");
    // Starts with the host that finishOpening() saved last, or blank if none is stored.
    field->setText(QString::fromStdString(defaults_.string(lastWorkspaceHost).value_or("")));
    form->setAccessory({field});
    std::weak_ptr<WorkspaceActions*> weak = self_;
    form->present(
        [weak, field](int result) {
            const auto self = weak.lock();
            if (!self || result != WorkspaceForm::firstButton) return;
            const std::optional<std::string> host =
                WorkspaceMenuRules::host(field->text().toStdString());
            // Copied here on the main queue, so the background work has its own value and does not
            // reach into this object.
            const std::optional<std::string> helper = (*self)->helper_;
            (*self)->inBackground(
                [host, helper] {
                    // This connection is local to the listing job and closes with it; opening the
                    // chosen workspace makes a new one.
                    WorkspaceClientConnection connection(host, helper, std::nullopt);
                    (void)connection.hello();
                    // The reply is kept in a named variable because decodeList() reads it through
                    // a view, which needs the bytes to stay alive.
                    const Data data =
                        CoreBridge::payload(connection.exchange({{"op", "list"}}, replyLimit, 1));
                    return WorkspaceListing::decodeList(data.view());
                },
                [host](WorkspaceActions& actions,
                       std::variant<std::string, std::vector<WorkspaceListing>> outcome) {
                    // While the application is quitting, both errors and results are dropped, so
                    // no new form or alert appears.
                    if (actions.application_.terminating()) return;
                    if (outcome.index() == 0) {
                        WorkspaceForm::alert(QString::fromStdString(std::get<0>(outcome)));
                        return;
                    }
                    actions.chooseWorkspace(std::get<1>(outcome), host);
                });
        },
        field);
}

// Lets the user pick from the listings, which were read from the given host. An empty list gets a
// plain message with nothing to choose.
void WorkspaceActions::chooseWorkspace(const std::vector<WorkspaceListing>& listings,
                                       const std::optional<std::string>& host) {
    const QString title = QString::fromStdString(WorkspaceMenuRules::pickerTitle(host));
    if (listings.empty()) {
        auto* form = new WorkspaceForm("workspace-picker-form", title,
                                       "There are no workspaces on this machine.", {"OK"});
        form->present([](int) {});
        return;
    }
    const bool offersApprovals = WorkspaceMenuRules::pickerOffersApprovals(listings, host);
    auto* form = new WorkspaceForm("workspace-picker-form", title,
                                   offersApprovals ? WorkspaceMenuRules::approvalsNote : "",
                                   {"Attach", "Cancel"});
    auto* picker = new QComboBox;
    picker->setObjectName("workspace-picker");
    picker->setAccessibleName("Workspace");
    picker->setFixedSize(320, 28);
    // Items are added in the order of the listings, so the picker's current index is also the
    // index into the vector.
    for (const WorkspaceListing& listing : listings) {
        picker->addItem(QString::fromStdString(WorkspaceMenuRules::pickerItem(listing, host)));
    }
    // Stays null when approvals are not offered. The callback tests the pointer first and then
    // passes false.
    QCheckBox* approvals = nullptr;
    if (offersApprovals) {
        approvals = WorkspaceForm::approvalCheckbox();
        form->setAccessory({picker, approvals});
    } else {
        form->setAccessory({picker});
    }
    std::weak_ptr<WorkspaceActions*> weak = self_;
    // The listings are captured by value, so the callback does not depend on how long the caller's
    // vector lives.
    form->present(
        [weak, picker, approvals, listings, host](int result) {
            const auto self = weak.lock();
            // The index is -1 when nothing is selected. It is tested for being negative before the
            // cast, which would turn -1 into a huge number.
            const int index = picker->currentIndex();
            if (!self || result != WorkspaceForm::firstButton || index < 0 ||
                static_cast<std::size_t>(index) >= listings.size()) {
                return;
            }
            WorkspaceOpenRequest request;
            try {
                request = WorkspaceMenuRules::pick(listings[static_cast<std::size_t>(index)], host,
                                                   approvals && approvals->isChecked(),
                                                   (*self)->preferences());
            } catch (const OmbrixError& error) {
                WorkspaceForm::alert(QString::fromUtf8(error.what()));
                return;
            }
            (*self)->openWorkspace(std::move(request));
        },
        picker);
}

// Runs on the main queue up to the call of inBackground(). A request to attach reuses a window
// that already shows the target with a live session. A stale window does not count, so a new
// connection is made and finishOpening() replaces that window. A request to create skips the
// search.
void WorkspaceActions::openWorkspace(WorkspaceOpenRequest request) {
    if (!request.create) {
        for (const WorkspaceApplication::Window& window : application_.terminalWindows()) {
            if (window.window && window.workspace == request.target && isLive(window.session)) {
                application_.bringToFront(window.window);
                return;
            }
        }
    }
    // Copied before the request is moved into the work closure, because the completion needs the
    // target as well.
    const WorkspaceTarget target = request.target;
    inBackground(
        [request = std::move(request), helper = helper_]() -> std::shared_ptr<TerminalSession> {
            auto connection = std::make_shared<WorkspaceClientConnection>(request.target.host,
                                                                          helper, std::nullopt);
            // The greeting comes before any other exchange and tells whether the helper supports
            // approvals.
            const bool offersApprovals = connection->hello();
            if (WorkspaceMenuRules::needsApprovals(request)) {
                // Stops here when approvals are needed but not supported, instead of opening the
                // workspace without them.
                if (!offersApprovals) throw OmbrixError(WorkspaceMenuRules::helperWithoutApprovals);
                // The approval channel is opened from the target and helper, not from this
                // connection, so this one is let go first.
                connection.reset();
                return WorkspaceApprovalChannel::open(
                    request.target, request.instance, request.allowRequests, request.preferences,
                    request.directory, helper, processEnvironment());
            }
            (void)CoreBridge::payload(
                connection->exchange(WorkspaceMenuRules::openFrame(request), replyLimit, 1));
            // The session takes over the connection, which was used up to here to greet the helper
            // and open the workspace.
            return TerminalSession::attach(request.target, std::move(connection), nullptr);
        },
        [target](WorkspaceActions& actions,
                 std::variant<std::string, std::shared_ptr<TerminalSession>> outcome) {
            if (actions.application_.terminating()) return;
            if (outcome.index() == 0) {
                WorkspaceForm::alert(QString::fromStdString(std::get<0>(outcome)));
                return;
            }
            actions.finishOpening(target, std::move(std::get<1>(outcome)));
        });
}

// Shows the new session first and then closes the windows it replaces. If showing fails, the old
// windows stay and the remembered host is not changed.
void WorkspaceActions::finishOpening(const WorkspaceTarget& target,
                                     std::shared_ptr<TerminalSession> session) {
    // Guarded pointers become null when their widget is destroyed, so a window that goes away
    // while the new one is shown is skipped below.
    std::vector<QPointer<QWidget>> stale;
    for (const WorkspaceApplication::Window& window : application_.terminalWindows()) {
        // Collected before the new window exists, so the list can hold only windows that were
        // there earlier.
        if (window.workspace == target && isStale(window.session)) stale.push_back(window.window);
    }
    try {
        application_.showWorkspaceTerminal(std::move(session));
    } catch (const std::exception& error) {
        WorkspaceForm::alert(QString::fromUtf8(error.what()));
        return;
    }
    for (const QPointer<QWidget>& window : stale) {
        if (window) application_.closeWindow(window);
    }
    // The workspace is already open at this point, so a failure to save the host is reported but
    // undoes nothing.
    try {
        // Opening a local workspace forgets the stored host, so the attach form starts blank the
        // next time.
        if (target.isLocal()) {
            defaults_.remove(lastWorkspaceHost);
        } else {
            defaults_.setString(lastWorkspaceHost, *target.host);
        }
    } catch (const std::exception& error) {
        WorkspaceForm::alert(QString::fromUtf8(error.what()));
    }
}

void WorkspaceActions::endPersistentWorkspace() {
    const std::optional<WorkspaceApplication::Window> key = application_.keyTerminalWindow();
    // Does nothing unless the key window is a terminal with both a workspace and a session.
    if (!key || !key->window || !key->workspace || !key->session) return;
    auto* form =
        new WorkspaceForm("workspace-end-confirmation",
                          QString::fromStdString(WorkspaceMenuRules::endTitle(*key->workspace)),
                          "The shell and its running terminal processes will be stopped.",
                          {"End Workspace", "Cancel"});
    std::weak_ptr<WorkspaceActions*> weak = self_;
    // Window and session are fixed when the question is asked. If another window becomes key
    // before the answer, the workspace named in the title is still the one that ends.
    form->present([weak, window = key->window, session = key->session](int result) {
        const auto self = weak.lock();
        if (!self || result != WorkspaceForm::firstButton) return;
        (*self)->inBackground(
            [session] {
                session->endWorkspace();
                // A placeholder result, since inBackground() needs a value to store on success.
                return true;
            },
            [window](WorkspaceActions& actions, std::variant<std::string, bool> outcome) {
                if (outcome.index() == 0) {
                    WorkspaceForm::alert(QString::fromStdString(std::get<0>(outcome)));
                    return;
                }
                // Reached only after the workspace has ended; on an error the window stays open.
                // The window may have been closed in the meantime, hence the test.
                if (window) actions.application_.closeWindow(window);
            });
    });
}

}  // namespace ombrix::app
