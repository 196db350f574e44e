/*
 * Saves the regular windows as one workspace layout and rebuilds them from it at launch. The timer
 * and the agent hub's report hook both lead to saveWorkspace, which captures each window and hands
 * the result to WorkspaceStore. Restoring runs the other way: load, preparedForRestore, one
 * rebuilt window per saved one, then a resume offer for its panes. The restore flag in the user
 * defaults gates both directions and is read afresh each time, so a toggle takes effect without
 * restarting the timer.
 */
#include "app/shell/WorkspaceAutosave.h"

#include <QAction>
#include <QSplitter>

#include <cmath>

#include "app/agent/AgentRequests.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/WindowLayoutStore.h"
#include "app/support/UserDefaults.h"
#include "app/view/AgentNames.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

constexpr const char* workspaceName = "Workspace";

// A conversation needs both a resume command and a finite report time; NaN or infinity rules it
// out.
bool isResumable(const AgentConversation& conversation) {
    return conversation.resumeCommand() && std::isfinite(conversation.reported);
}

}  // namespace

std::string WorkspaceNotices::agent(const AgentConversation& conversation) {
    const auto& names = agentNames();
    const auto name = names.find(conversation.agent);
    return "Ombrix: this pane had " + (name == names.end() ? conversation.agent : name->second) +
           " conversation " + conversation.sessionID +
           ". Choose Shell \u25b8 Resume Agent Conversation to continue it.\n";
}

WindowLayout preparedForRestore(WindowLayout workspace) {
    for (WindowLayout::Window& window : workspace.windows)
        for (WindowLayout::Tab& tab : window.tabs)
            for (WindowLayout::Pane& pane : tab.panes) {
                pane.scrollback.reset();
                // This notice is provisional: the task checks below replace it when they drop the
                // conversation, so a pane never announces one it no longer carries.
                if (pane.agent) pane.scrollback = WorkspaceNotices::agent(*pane.agent);
                if (!pane.task) continue;
                const AgentTask& task = pane.task->task;
                // The checkout is tested first because without it there is no worktree to fall
                // back on. The cleared directory leaves the pane with no saved folder.
                if (!task.hasOriginalCheckout()) {
                    pane.task.reset();
                    pane.agent.reset();
                    pane.directory.clear();
                    pane.scrollback = TerminalWindow::taskUnavailableNotice;
                } else if (!TerminalWindow::restoringDirectory(pane.directory) ||
                           !task.containsDirectory(pane.directory)) {
                    // For a pane saved in a folder that has since been deleted, the task survives
                    // and the pane opens at the worktree root, but its conversation is dropped, so
                    // offerResumes skips it.
                    pane.directory = task.worktree;
                    pane.agent.reset();
                    pane.scrollback = WorkspaceNotices::folderFallback;
                }
            }
    return workspace;
}

WorkspaceAutosave::WorkspaceAutosave(OmbrixApplication& app, UserDefaults& defaults)
    : app_(app), defaults_(defaults), self_(std::make_shared<WorkspaceAutosave*>(this)) {
    // The interval is in seconds and QTimer takes milliseconds: 30 becomes 30000. The timer stays
    // idle until startWorkspaceAutosave.
    timer_.setInterval(interval * 1000);
    QObject::connect(&timer_, &QTimer::timeout, [this] { saveWorkspace(); });
}

WorkspaceAutosave::~WorkspaceAutosave() = default;

bool WorkspaceAutosave::enabled() const {
    return defaults_.boolean(restoreKey).value_or(false);
}

void WorkspaceAutosave::saveWorkspace() {
    // Saving stops once a quit has left Idle, so windows closing during it cannot replace the
    // stored workspace with a smaller one.
    if (!enabled() || app_.terminationState() != QuitSequence::State::Idle) return;
    AgentRequests& hub = app_.agentRequests();
    WindowLayout workspace{workspaceName, {}};
    for (TerminalWindow* window : app_.regularWindows())
        workspace.windows.push_back(window->captureLayout(
            true, [&hub](TerminalView& terminal) { return hub.conversation(terminal); }));
    // With no regular windows open the list is empty, and the store then keeps the previous
    // workspace.
    WorkspaceStore::save(workspace, defaults_);
}

void WorkspaceAutosave::startWorkspaceAutosave() {
    // The hook holds only a weak pointer, so a report arriving after this object is destroyed does
    // nothing. Capturing this directly would leave it dangling.
    app_.agentRequests().onAgentSessionReport = [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->saveWorkspace();
    };
    timer_.start();
}

bool WorkspaceAutosave::restoreWorkspaceIfEnabled(bool headless) {
    if (!enabled()) return false;
    const std::optional<WindowLayout> stored = WorkspaceStore::load(defaults_);
    if (!stored) return false;
    const WindowLayout workspace = preparedForRestore(*stored);
    for (const WindowLayout::Window& saved : workspace.windows) {
        TerminalWindow& window = app_.restoreWindow(saved, headless);
        // Offers are made from the prepared layout, not the stored one, so conversations dropped
        // during preparation are not offered.
        offerResumes(window, saved);
        app_.bringToFront(&window);
    }
    app_.noteWindowOpenedAtLaunch();
    return true;
}

void WorkspaceAutosave::offerResumes(TerminalWindow& window, const WindowLayout::Window& saved) {
    AgentRequests& hub = app_.agentRequests();
    // Live and saved tabs are paired by position, and the shorter list sets the bound.
    const std::size_t tabs = std::min(window.tabs().size(), saved.tabs.size());
    for (std::size_t t = 0; t < tabs; ++t) {
        const std::vector<TerminalPane*> live = window.panes(window.tabs()[t].split);
        const std::vector<WindowLayout::Pane>& panes = saved.tabs[t].panes;
        // A tab rebuilt with another number of panes cannot be paired pane by pane.
        if (live.size() != panes.size()) continue;
        for (std::size_t p = 0; p < live.size(); ++p) {
            TerminalView& terminal = live[p]->terminal();
            const WindowLayout::Pane& entry = panes[p];
            // The saved pane had a task but the rebuilt one has none, so its conversation is not
            // offered outside that task.
            if (entry.task && !terminal.agentTask) continue;
            if (entry.agent && isResumable(*entry.agent) && !terminal.stopped())
                hub.offerResume(terminal, *entry.agent);
        }
    }
}

void WorkspaceAutosave::toggleWorkspaceRestore(QAction* item) {
    const bool on = !enabled();
    // The flag is written before saveWorkspace runs, because that call reads it: switching on
    // saves at once, switching off makes the call return without storing anything.
    defaults_.setBool(restoreKey, on);
    if (!on) defaults_.remove(WorkspaceStore::key);
    if (item) {
        item->setCheckable(true);
        item->setChecked(on);
    }
    saveWorkspace();
}

void WorkspaceAutosave::clearSavedWorkspace() {
    // The feature goes off as well, otherwise the next timer save would store the workspace again.
    defaults_.setBool(restoreKey, false);
    defaults_.remove(WorkspaceStore::key);
}

}  // namespace ombrix::app
