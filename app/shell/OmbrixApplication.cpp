/*
 * Owns the list of open terminal windows and ties the menus, the quick terminal, settings, agents,
 * the saved workspace and the desktop's requests to it. The constructor wires these parts
 * together; applicationDidFinishLaunching() then decides whether a first window is needed and
 * starts what has to wait for it. A window is listed when it is created or adopted and must leave
 * through remove() before it is destroyed, because focus handling, searches and quitting walk the
 * list. Windows opened before the launch is finished set a flag that suppresses the default
 * window. Quitting saves the workspace, runs the quit sequence over each pane and ends in
 * replyToTerminate().
 */
#include "app/shell/OmbrixApplication.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QTimer>

#include <algorithm>
#include <chrono>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/commands/DesktopActions.h"
#include "app/commands/FindBar.h"
#include "app/commands/GlobalFindController.h"
#include "app/commands/PaletteController.h"
#include "app/commands/TerminalIntents.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/preferences/TerminalTheme.h"
#include "app/shell/AddressedPane.h"
#include "app/shell/AgentShell.h"
#include "app/shell/AgentTasks.h"
#include "app/shell/AgentsPaneHost.h"
#include "app/shell/DefaultTerminalRegistration.h"
#include "app/shell/DockTile.h"
#include "app/shell/QuickTerminalController.h"
#include "app/shell/SavedLayoutCommands.h"
#include "app/shell/UpdateReminder.h"
#include "app/shell/WindowChoice.h"
#include "app/shell/WorkspaceAutosave.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

/// The desktop action's command request: the hub's "siri" origin, no request id, no
/// requesting pane; the dispatch's reply data is not needed.
Task<void> requestFromDesktopAction(AgentRequests& hub, std::string command,
                                    TerminalView& terminal) {
    (void)co_await hub.request(std::move(command), terminal, AgentRequests::Origin::siri(),
                               std::nullopt, AgentRequests::Source{});
}

}  // namespace

// The order of the steps matters: the menu has to exist before its actions are looked up by name,
// and the autosave before the saved layouts, which take a reference to it. Wherever no defaults
// are given in the options, the standard ones are used.
OmbrixApplication::OmbrixApplication(const QDBusConnection& bus, TerminalView::Options paneOptions,
                                     QObject* parent)
    : QObject(parent),
      desktop_(bus),
      paneOptions_(std::move(paneOptions)),
      intentInstance_(UUID::random().uuidString()),
      menu_(std::make_unique<MainMenu>(
          *this, paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard())),
      workspaceActions_(std::make_unique<WorkspaceActions>(
          *this, paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard())),
      updates_(std::make_unique<updates::UpdateController>(
          paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard())),
      quickTerminal_(std::make_unique<QuickTerminalController>([this]() -> TerminalWindow& {
          // The quick terminal's window joins the list like any other but is not shown here;
          // showing it is left to the controller.
          return addTerminalWindow(std::nullopt, false, std::nullopt);
      })),
      settings_(SettingsServices{.updater = updates_.get(),
                                 .quickTerminal = quickTerminal_.get(),
                                 .agentsPane = agentsPaneFactory(*this)},
                paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard()) {
    // Fonts are looked up while the window is built, not after the first screen arrives.
    TerminalView::prepareFonts(TerminalPreferences::load(paneOptions_.defaults
                                                             ? *paneOptions_.defaults
                                                             : UserDefaults::standard())
                                   .effective(std::nullopt));
    quickTerminal_->onError = [](const std::exception& error) { showAlert(error); };
    // The app outlives its last window: a reopen opens a new one.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());
    // MainMenu builds these items disabled and without a function, so they work only from here on.
    // The names must match its table, since an unknown one gives a null action.
    connect(menu_->action("new-workspace"), &QAction::triggered, this,
            [this] { workspaceActions_->newPersistentWorkspace(); });
    connect(menu_->action("attach-workspace"), &QAction::triggered, this,
            [this] { workspaceActions_->attachPersistentWorkspace(); });
    connect(menu_->action("end-workspace"), &QAction::triggered, this,
            [this] { workspaceActions_->endPersistentWorkspace(); });
    // "end-workspace" is not enabled here because its state depends on the active window;
    // validateWorkspaceItems() sets it.
    menu_->action("new-workspace")->setEnabled(true);
    menu_->action("attach-workspace")->setEnabled(true);
    // `lastActive_` changes only when one of the terminal windows is active. While a dialog or the
    // settings have the focus it keeps the previous window, which intentWindow() can then still
    // prefer.
    connect(qApp, &QApplication::focusChanged, this, [this] {
        for (TerminalWindow* window : windows_)
            if (window->isActiveWindow()) lastActive_ = window;
        validateWorkspaceItems();
    });
    // A folder given in the options wins over the installed one; with neither, the path is empty.
    const std::filesystem::path share =
        paneOptions_.resources.value_or(TerminalView::installedResources().value_or(""));
    // Parented to the application object, so Qt deletes it and no smart pointer is needed.
    defaultTerminal_ = new DefaultTerminalRegistration(
        QString::fromStdString(share.string()), QCoreApplication::applicationFilePath(), this);
    defaultTerminal_->connectAction(menu_->action("make-default-terminal"));
    connect(defaultTerminal_, &DefaultTerminalRegistration::failed, this, [](const QString& text) {
        // The title serves as both caption and main text, and what went wrong goes into the
        // informative text.
        auto* alert = new QMessageBox(
            QMessageBox::Warning, QString::fromLatin1(DefaultTerminalRegistration::failureTitle),
            QString::fromLatin1(DefaultTerminalRegistration::failureTitle));
        alert->setInformativeText(text);
        alert->setWindowModality(Qt::ApplicationModal);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->show();
    });
    opens_ = std::make_unique<OpenRequests>(static_cast<OpenRequests::Application&>(*this));
    // A minimised window is not in view: the updater's window is then no interruption.
    updates_->terminalWindowVisible = [this] {
        // One window on screen is enough; with no windows at all the answer is false.
        return std::ranges::any_of(
            windows_, [](TerminalWindow* w) { return w->isVisible() && !w->isMinimized(); });
    };
    updates_->onReminderChanged = [this](const std::optional<std::string>& version) {
        for (TerminalWindow* window : windows_) window->refreshUpdateReminder(version);
    };
    agent_ = std::make_unique<AgentShell>(*this);
    UserDefaults& defaults =
        paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard();
    workspace_ = std::make_unique<WorkspaceAutosave>(*this, defaults);
    layouts_ = std::make_unique<SavedLayoutCommands>(*this, defaults, *workspace_);
    layouts_->attach(menu_->action("window-layouts"));
    tasks_ = std::make_unique<AgentTasks>(*this);
    dock_ = std::make_unique<DockTile>(
        *this, bus, paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard());
    dock_->toggleQuickTerminal = [this] { toggleQuickTerminal(); };
    // The intents get callbacks instead of the application itself. These capture `this`, and the
    // object is shared, so the destructor detaches it before anything else goes.
    intents_ = std::make_shared<TerminalIntents>(IntentServices{
        .intentInstance = intentInstance_,
        .windows = [this] { return windows_; },
        .intentWindow = [this] { return intentWindow(); },
        .createTerminalWindow = [this](std::optional<std::string> directory) -> TerminalWindow& {
            // Errors are passed on to the intent that asked, unlike newWindow(), which shows them
            // itself.
            return createTerminalWindow(std::move(directory), false, std::nullopt);
        },
        .revealQuickTerminalIfNeeded =
            [this](TerminalWindow& window) { revealQuickTerminalIfNeeded(window); },
        .showQuickTerminal = [this] { showQuickTerminal(); },
        .showAgentOverview =
            [this] {
                // Throws where the menu's command would quietly do nothing, so that whoever ran
                // the desktop action learns why no overview appeared.
                if (!agent_->hasAgentOverview())
                    throw OmbrixError(std::string(TerminalIntents::overviewMissing));
                agent_->showAgentOverview();
            },
        .launched = [this] { return launched_; },
        .setOpenedFolderAtLaunch = [this] { openedFolderAtLaunch_ = true; },
        .requestCommand =
            [this](std::string command, TerminalView& terminal) {
                return requestFromDesktopAction(agentRequests(), std::move(command), terminal);
            },
    });
}

// Takes things down in order: first the intents, whose callbacks reach back into this object, then
// the workspace actions, then the windows.
OmbrixApplication::~OmbrixApplication() {
    intents_->detach();
    workspaceActions_.reset();
    // Windows still open at exit go without asking; their sessions were shut down by the quit.
    // Each leaves the list first, as a closed one does: the focus moves while a window is torn
    // down, and what answers it must find no half-destroyed window there.
    const std::vector<TerminalWindow*> open = windows_;
    // Works on the copy because remove() erases from `windows_`, which would upset a loop over
    // that list.
    for (TerminalWindow* window : open) remove(*window);
    for (TerminalWindow* window : open) delete window;
    // Closed windows and removed panes wait for a later turn of the loop, which no longer runs:
    // they go now, and their views' queues with them, before the process's statics do.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs once the windows asked for at the start have been opened. What it starts is ordered so that
// the first window comes before the updater, the theme and the hot key.
void OmbrixApplication::applicationDidFinishLaunching(bool defaultLaunch) {
    // Set before any window is made below: from now on a new window no longer counts as one opened
    // at launch.
    launched_ = true;
    agent_->launch(paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard());
    workspace_->startWorkspaceAutosave();
    // Asking the desktop who opens scripts starts xdg-mime, a shell script of several programs:
    // after the first window has drawn, not beside it.
    QTimer::singleShot(std::chrono::seconds(1), defaultTerminal_,
                       &DefaultTerminalRegistration::refresh);
    // A window opened earlier, or a launch that is not a default one, has already settled what to
    // show, so neither the saved workspace nor an empty window is added.
    if (!openedFolderAtLaunch() && defaultLaunch) {
        try {
            if (!workspace_->restoreWorkspaceIfEnabled(false))
                createTerminalWindow(std::nullopt, false, std::nullopt);
        } catch (const std::exception& error) {
            // The application keeps running without a window; reopen() can make one later.
            showAlert(error);
        }
    }
    // Covers windows opened before the launch as well as those made just above; the oldest in the
    // list comes to the front.
    if (!windows_.empty()) {
        windows_.front()->raise();
        windows_.front()->activateWindow();
    }
    updates_->controller().startUpdater();
    // The value is recorded before changes are observed, so a first signal that repeats it is
    // ignored by appearanceChanged().
    systemDark_ = desktop_.dark();
    TerminalTheme::setSystemPrefersDark(*systemDark_);
    observeSystemAppearance();
    configureQuickTerminal();
    opens_->finishPendingOpens();
}

// Returns true only when it opened something. Existing windows, even hidden ones, give false, and
// so does a failure, which is shown as an alert.
bool OmbrixApplication::openUntitledWindow(bool headless) {
    if (!windows_.empty()) return false;
    try {
        if (workspace_->restoreWorkspaceIfEnabled(headless)) return true;
        createTerminalWindow(std::nullopt, headless, std::nullopt);
        return true;
    } catch (const std::exception& error) {
        showAlert(error);
        return false;
    }
}

void OmbrixApplication::reopen() {
    // Qt counts a minimised window as visible, so such a window is restored below and no new one
    // is opened.
    const bool anyVisible =
        std::ranges::any_of(windows_, [](TerminalWindow* w) { return w->isVisible(); });
    if (!anyVisible) {
        newWindow();
        return;
    }
    TerminalWindow* target = intentWindow();
    // The preferred window may be missing or hidden. The loop then settles on the last visible
    // window in the list, and the check above guarantees that there is one, so `target` is not
    // null afterwards.
    if (!target || !target->isVisible()) {
        for (TerminalWindow* window : windows_)
            if (window->isVisible()) target = window;
    }
    // Brings a minimised window back, which raising it would not do.
    target->showNormal();
    target->raise();
    target->activateWindow();
}

void OmbrixApplication::observeSystemAppearance() {
    // The unique connection makes a second call harmless: each change is still handled once.
    connect(&desktop_, &DesktopSettings::darkChanged, this, &OmbrixApplication::appearanceChanged,
            Qt::UniqueConnection);
}

void OmbrixApplication::appearanceChanged() {
    const bool dark = desktop_.dark();
    // Stops repeated signals from redrawing everything. An unset value differs from both true and
    // false, so the first call passes.
    if (systemDark_ == dark) return;
    systemDark_ = dark;
    TerminalTheme::setSystemPrefersDark(dark);
    // Posted after the theme has changed, so that observers who look it up get the new appearance.
    NotificationCenter::defaultCenter().post(TerminalPreferences::terminalPreferencesChanged);
}

// Makes a window and lists it without showing it. If the constructor throws, adopt() is not
// reached and the list stays as it was.
TerminalWindow& OmbrixApplication::addTerminalWindow(std::optional<std::string> directory,
                                                     bool headless, std::optional<UUID> profile) {
    auto* window = new TerminalWindow(*this, headless, std::move(directory), profile, std::nullopt,
                                      true, nullptr);
    adopt(window);
    return *window;
}

// Lists the window and gives it the shared menus. The loop below needs the bar filled, so the
// menus have to be installed first.
void OmbrixApplication::adopt(TerminalWindow* window) {
    windows_.push_back(window);
    menu_->install(&window->menuBar());
    // A workspace can drop while its window stays key, and another program can change the
    // default terminal, so the menus check again as they open.
    QAction* makeDefault = menu_->action("make-default-terminal");
    for (QAction* item : window->menuBar().actions())
        if (QMenu* menu = item->menu()) {
            connect(menu, &QMenu::aboutToShow, this, &OmbrixApplication::validateWorkspaceItems);
            // Just the menu that holds the item triggers the check, because asking the desktop
            // starts other programs.
            if (menu->actions().contains(makeDefault))
                connect(menu, &QMenu::aboutToShow, defaultTerminal_,
                        &DefaultTerminalRegistration::refresh);
        }
}

// Takes in a window that was built elsewhere; before the launch is finished it counts as opened by
// request, like one from createTerminalWindow().
void OmbrixApplication::adoptWindow(TerminalWindow& window) {
    adopt(&window);
    if (!launched_) openedFolderAtLaunch_ = true;
}

// Ending a workspace needs an active terminal window whose addressed pane has a session with a
// connection and a workspace that has not dropped. The tests run in this order because each relies
// on the one before it.
void OmbrixApplication::validateWorkspaceItems() {
    const auto key = keyTerminalWindow();
    menu_->action("end-workspace")
        ->setEnabled(key && key->session && key->session->connection() &&
                     !key->session->workspaceDisconnected());
}

// Returns null and leaves no new window behind when the source is not listed, the tab may not
// leave it or the transfer fails. The new window takes its size, folder and profile from the
// source.
TerminalWindow* OmbrixApplication::moveTabToNewWindow(QSplitter* tab, TerminalWindow& source,
                                                      std::optional<QPointF> at) {
    if (std::ranges::find(windows_, &source) == windows_.end() || !source.canTransferTab(tab))
        return nullptr;
    auto* window = new TerminalWindow(*this, source.headless(), source.directory(),
                                      source.profile(), std::nullopt, false, nullptr);
    const std::optional<QPoint> point =
        at ? std::optional<QPoint>(at->toPoint()) : std::optional<QPoint>();
    // The screen under the drop point is tried first, then the source's, then the primary one.
    // Without any screen the available area is an empty rectangle.
    const QScreen* screen = point ? QGuiApplication::screenAt(*point) : nullptr;
    if (!screen) screen = source.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    window->resize(source.size());
    window->move(newWindowOrigin(source.frameGeometry(), point,
                                 screen ? screen->availableGeometry() : QRect()));
    // The window is listed before the tab arrives, so a failed transfer has to take it out again.
    windows_.push_back(window);
    menu_->install(&window->menuBar());
    if (!source.transferTab(tab, *window, 0)) {
        // Leaves the list before it is deleted, so that nothing that walks the list meets a
        // destroyed window.
        remove(*window);
        delete window;
        return nullptr;
    }
    // Shown only now, so that the person does not see a window without its tab.
    bringToFront(window);
    return window;
}

// Like addTerminalWindow(), but brings the window to the front. Exceptions reach the caller, who
// decides whether to show an alert.
TerminalWindow& OmbrixApplication::createTerminalWindow(std::optional<std::string> directory,
                                                        bool headless,
                                                        std::optional<UUID> profile) {
    TerminalWindow& window = addTerminalWindow(std::move(directory), headless, profile);
    // Tells applicationDidFinishLaunching() that a window was asked for, so it adds no default
    // one.
    if (!launched_) openedFolderAtLaunch_ = true;
    window.show();
    window.raise();
    window.activateWindow();
    return window;
}

// Lists the restored window but neither shows it nor marks the launch as having opened something.
TerminalWindow& OmbrixApplication::restoreWindow(const WindowLayout::Window& layout,
                                                 bool headless) {
    TerminalWindow* window = TerminalWindow::restored(*this, headless, layout);
    adopt(window);
    return *window;
}

void OmbrixApplication::saveLayoutFromMenu() {
    layouts_->saveLayoutFromMenu();
}

// Leaves out windows with a workspace and the quick terminal, and keeps the order of the list.
std::vector<TerminalWindow*> OmbrixApplication::regularWindows() const {
    std::vector<TerminalWindow*> result;
    for (TerminalWindow* window : windows_)
        if (!window->workspace() && !isQuickTerminalWindow(window)) result.push_back(window);
    return result;
}

TerminalWindow* OmbrixApplication::quickTerminalWindow() const {
    return quickTerminal_->terminalWindow();
}

bool OmbrixApplication::isQuickTerminalWindow(const QWidget* window) const {
    // The null test keeps a missing window from being equal to a quick terminal that does not
    // exist.
    return window && window == quickTerminalWindow();
}

void OmbrixApplication::showQuickTerminal() {
    quickTerminal_->show();
}

void OmbrixApplication::toggleQuickTerminal() {
    quickTerminal_->toggle();
}

// Does nothing for an ordinary window, so callers may pass any. The launch flag is set after
// show(): if that throws, the default window is still opened.
void OmbrixApplication::revealQuickTerminalIfNeeded(TerminalWindow& window) {
    if (!isQuickTerminalWindow(&window)) return;
    quickTerminal_->show();
    if (!launched_) openedFolderAtLaunch_ = true;
}

// Loads the preferences anew on each call, so it can be run again after a change.
void OmbrixApplication::configureQuickTerminal() {
    const TerminalPreferences preferences = TerminalPreferences::load(
        paneOptions_.defaults ? *paneOptions_.defaults : UserDefaults::standard());
    try {
        quickTerminal_->configure(preferences.quickTerminal, preferences.quickShortcut);
    } catch (const std::exception& error) {
        showAlert(error);
    }
    // Stands outside the try block so that a disabled quick terminal is hidden even if configuring
    // it failed.
    if (!preferences.quickTerminal) quickTerminal_->hide();
}

namespace {

// Entry i describes window i. Callers rely on this when they turn the index they get back into a
// window.
std::vector<WindowFacts> factsOf(const std::vector<TerminalWindow*>& windows, const QWidget* main,
                                 const TerminalWindow* quick) {
    std::vector<WindowFacts> facts;
    for (const TerminalWindow* window : windows)
        facts.push_back({.quick = window == quick,
                         .workspace = window->workspace().has_value(),
                         .key = window->isActiveWindow(),
                         .main = window == main,
                         .visible = window->isVisible()});
    return facts;
}

}  // namespace

std::vector<WindowFacts> OmbrixApplication::windowFacts(
    const std::vector<TerminalWindow*>& windows) const {
    return factsOf(windows, lastActive_.data(), quickTerminalWindow());
}

// The choice is made from plain facts about the windows and comes back as an index, or as nothing
// when no window suits.
TerminalWindow* OmbrixApplication::intentWindow() const {
    // The qualified name is needed because this method hides the free function of the same name.
    const auto index =
        ombrix::app::intentWindow(factsOf(windows_, lastActive_.data(), quickTerminalWindow()));
    return index ? windows_[*index] : nullptr;
}

// Any active window may carry the alert, not just a terminal; otherwise the first one in the list
// does. The result is null when there is neither.
QWidget* OmbrixApplication::alertHost() const {
    if (QWidget* key = QApplication::activeWindow()) return key;
    return windows_.empty() ? nullptr : windows_.front();
}

// Searches each tab of each window for this very view, comparing addresses. A view that is in none
// of them is ignored.
void OmbrixApplication::revealTerminal(TerminalView& terminal) {
    for (TerminalWindow* window : windows_) {
        const auto& tabs = window->tabs();
        for (std::size_t i = 0; i < tabs.size(); ++i)
            for (TerminalPane* pane : window->panes(tabs[i].split)) {
                if (&pane->terminal() != &terminal) continue;
                // The tab is selected before the window appears, so it comes up with the right
                // pane.
                window->selectTabAt(i);
                // The quick terminal is shown through its controller, which keeps track of its
                // state; showing the window directly would go past it.
                if (isQuickTerminalWindow(window)) {
                    try {
                        revealQuickTerminalIfNeeded(*window);
                    } catch (const std::exception& error) {
                        showAlert(error);
                    }
                } else {
                    window->show();
                    window->raise();
                    window->activateWindow();
                }
                // Focus is set last, after the tab and the window have been brought forward.
                terminal.setFocus();
                return;
            }
    }
}

// False means that the name gave no task. True means only that the task was started: later errors
// arrive through the alert.
bool OmbrixApplication::performDesktopAction(std::string_view name) {
    auto task = DesktopActions::perform(*intents_, name,
                                        [](const std::exception& error) { showAlert(error); });
    if (!task) return false;
    task->start();
    return true;
}

// For callers such as reopen() that have nowhere to send an exception: the error is shown instead.
void OmbrixApplication::newWindow() {
    try {
        createTerminalWindow(std::nullopt, false, std::nullopt);
    } catch (const std::exception& error) {
        showAlert(error);
    }
}

// Makes one entry per pane, so a window with two tabs of two panes each gives four.
std::vector<QuitTerminal> OmbrixApplication::quitTerminals() const {
    std::vector<QuitTerminal> terminals;
    for (TerminalWindow* window : windows_)
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            // Shutting down may come much later than this call, for example after a question, and
            // the pane may be gone by then.
            QPointer<TerminalView> weak(&view);
            // A pane without a snapshot counts as still running, since nothing says that it has
            // exited.
            terminals.push_back({view.session() && view.session()->workspace().has_value(),
                                 !view.snapshot() || !view.snapshot()->exited,
                                 [weak](std::function<void()> done) {
                                     if (!weak) {
                                         // The callback is still called for a vanished pane, so
                                         // that whoever waits for it is not left waiting.
                                         done();
                                         return;
                                     }
                                     weak->shutdown(std::move(done));
                                 }});
        }
    return terminals;
}

QuitSequence::Reply OmbrixApplication::applicationShouldTerminate() {
    // Saved first, while the windows and their sessions are still there. A quit that is then
    // called off has merely saved once more.
    workspace_->saveWorkspace();
    // No main window is passed, so the last active one gets no preference as host of the question.
    std::vector<WindowFacts> facts = factsOf(windows_, nullptr, quickTerminalWindow());
    const auto host = hostWindow(facts);
    const auto reply = quit_.requestTermination(quitTerminals(), host ? windows_[*host] : nullptr,
                                                [this](bool yes) { replyToTerminate(yes); });
    // An immediate answer is carried out here; a delayed one comes through the callback above.
    if (reply == QuitSequence::Reply::TerminateNow) replyToTerminate(true);
    return reply;
}

void OmbrixApplication::terminateWithoutAsking() {
    // The end of the desktop session keeps the workspace as a confirmed quit does.
    workspace_->saveWorkspace();
    quit_.terminateWithoutAsking(quitTerminals(), [this](bool yes) { replyToTerminate(yes); });
}

// A refusal changes nothing, and the application goes on. Otherwise the agent requests stop first
// and the owner's callback runs last, when the hot key has been released.
void OmbrixApplication::replyToTerminate(bool terminate) {
    if (!terminate) return;
    agentRequests().stop();
    // The hot key goes with the app, not with the process's last moment.
    quickTerminal_->configure(false, 0);
    if (onTerminate) onTerminate();
}

void OmbrixApplication::registerAgentTerminal(TerminalView& terminal) {
    agent_->registerAgentTerminal(terminal);
}

void OmbrixApplication::showAgentOverview() {
    agent_->showAgentOverview();
}

void OmbrixApplication::showAgentTimeline() {
    agentRequests().showTimeline();
}

void OmbrixApplication::resumeAgent(TerminalView& terminal) {
    agentRequests().resume(terminal);
}

AgentRequests& OmbrixApplication::agentRequests() {
    return agent_->agentRequests();
}

// Makes the application forget the window but does not delete it; that remains with the caller.
// The list, the quick terminal and the last active window are all updated, so none of them keeps a
// pointer to it.
void OmbrixApplication::remove(TerminalWindow& window) {
    std::erase(windows_, &window);
    quickTerminal_->windowRemoved(window);
    if (lastActive_ == &window) lastActive_ = nullptr;
}

namespace {

// The session is that of the pane the window currently addresses, and null when there is none.
WorkspaceApplication::Window describe(TerminalWindow* window) {
    TerminalView* pane = addressedPane(*window);
    return {window, window->workspace(), pane ? pane->session() : nullptr};
}

}  // namespace

std::vector<WorkspaceApplication::Window> OmbrixApplication::terminalWindows() {
    std::vector<Window> result;
    for (TerminalWindow* window : windows_) result.push_back(describe(window));
    return result;
}

// Gives nothing when the active window is not a listed terminal. The palette does not stand for
// its terminal window here, unlike in MainMenu::commandWindow().
std::optional<WorkspaceApplication::Window> OmbrixApplication::keyTerminalWindow() {
    QWidget* key = QApplication::activeWindow();
    for (TerminalWindow* window : windows_)
        if (window == key) return describe(window);
    return std::nullopt;
}

// Opens a window on a session that already exists, taking a share in it. The addressed pane is
// polled once right away, after the window has been shown.
void OmbrixApplication::showWorkspaceTerminal(std::shared_ptr<TerminalSession> session) {
    auto* window = new TerminalWindow(*this, false, std::nullopt, std::nullopt, std::nullopt, true,
                                      std::move(session));
    adopt(window);
    if (!launched_) openedFolderAtLaunch_ = true;
    bringToFront(window);
    if (TerminalView* pane = addressedPane(*window)) pane->poll();
}

void OmbrixApplication::bringToFront(QWidget* window) {
    // A hidden window cannot take the activation, so it is shown first.
    window->show();
    window->raise();
    window->activateWindow();
}

void OmbrixApplication::closeWindow(QWidget* window) {
    // Closing sends a close event, so the window can still ask or refuse; deleting it would not
    // allow that.
    window->close();
}

QWidget* OmbrixApplication::makeUpdateReminder(const std::string& version, QWidget* parent) {
    return new updates::UpdateReminder(version, *updates_, parent);
}

FindBarView* OmbrixApplication::makeFindBar(QWidget* parent) {
    return new FindBar(parent);
}

std::unique_ptr<CommandPalette> OmbrixApplication::makePalette(CommandPalette::Execute execute) {
    return std::make_unique<PaletteController>(nullptr, std::move(execute));
}

bool OmbrixApplication::performAppCommand(NativeCommand command, TerminalWindow* anchor) {
    return menu_->performAppCommand(command, anchor);
}

void OmbrixApplication::findInAllTerminals(CommandWindow* anchor) {
    // The result is null for a null anchor as well as for another kind of command window. The
    // first visible window then takes its place, and if there is none the panel is shown without
    // one.
    auto* window = dynamic_cast<TerminalWindow*>(anchor);
    if (!window) {
        const auto visible = std::find_if(windows_.begin(), windows_.end(),
                                          [](TerminalWindow* w) { return w->isVisible(); });
        if (visible != windows_.end()) window = *visible;
    }
    // The panel is made at its first use and kept. It has no menu bar, so it is given the shared
    // actions once to make their keys work there.
    if (!globalFind_) {
        globalFind_ = std::make_unique<GlobalFindController>(*this);
        menu_->addTo(globalFind_.get());
    }
    globalFind_->show(window);
}

// A tab needs a window to go into; without one the request falls through and opens a new window
// with the same profile. Failures on both paths end in one alert.
void OmbrixApplication::open(const std::optional<std::string>& profile, bool asTab) {
    std::optional<UUID> id;
    if (profile) id = UUID::parse(*profile);
    try {
        if (asTab) {
            if (TerminalWindow* window = intentWindow()) {
                window->newTab(id, true);
                window->show();
                window->raise();
                window->activateWindow();
                return;
            }
        }
        createTerminalWindow(std::nullopt, false, id);
    } catch (const std::exception& error) {
        showAlert(error);
    }
}

// Brings the preferred window forward but does not show a hidden one; without a window nothing
// happens.
void OmbrixApplication::activate() {
    if (TerminalWindow* window = intentWindow()) {
        window->raise();
        window->activateWindow();
    }
}

void OmbrixApplication::showSettings(std::optional<SettingsTab> tab) {
    settings_.showSettings(tab);
}

// Opens a window in `folder` and returns the view of its first pane, or null if it has none.
// Exceptions are left to the caller.
TerminalView* OmbrixApplication::createTerminalWindow(const std::string& folder) {
    const std::vector<TerminalPane*> panes =
        createTerminalWindow(folder, false, std::nullopt).panes();
    return panes.empty() ? nullptr : &panes.front()->terminal();
}

// Reads the preferences on each call, so a changed shell is seen at once.
std::string OmbrixApplication::configuredShell() const {
    return TerminalPreferences::load(paneOptions_.defaults ? *paneOptions_.defaults
                                                           : UserDefaults::standard())
        .shell;
}

void OmbrixApplication::showAlert(const std::exception& error) {
    showAlert(QString::fromUtf8(error.what()));
}

// Shows the box and returns without waiting for an answer, so code after the call runs while it is
// open. It has no parent and deletes itself when closed.
void OmbrixApplication::showAlert(const QString& message, const QString& informative) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"), message);
    alert->setInformativeText(informative);
    alert->setWindowModality(Qt::ApplicationModal);
    // Error texts can quote paths and other input; with automatic detection a piece such as "<b>"
    // would be drawn as formatting.
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
}

}  // namespace ombrix::app
