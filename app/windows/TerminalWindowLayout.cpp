// A terminal window as a saved layout: captured for the workspace or a named layout, and rebuilt
// from one with its tabs, panes, shares, selection, frame and the task roles that still hold.
#include <QLayout>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/SavedLayoutText.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

/// The text of a "recent_text" reply, or "Invalid recent text response".
std::string recentText(TerminalSession& session) {
    const Data reply = session.call("recent_text");
    try {
        const app_json::Value json = app_json::parse(reply.view());
        if (json.is_object() && json.contains("text") && json["text"].is_string())
            return json["text"].get<std::string>();
    } catch (const DecodingError&) {
    }
    throw OmbrixError("Invalid recent text response");
}

/// The saved task role of a rebuilt pane, when its checkout and folder still hold: the task's
/// Git metadata is the one it was made with, the saved folder lies in its worktree, and the pane
/// really started in that folder.
bool taskStillHolds(const AgentTaskPane& task, const std::string& savedDirectory,
                    const TerminalView& terminal) {
    return task.task.hasOriginalCheckout() && task.task.containsDirectory(savedDirectory) &&
           terminal.startingDirectory() == savedDirectory;
}

}  // namespace

WindowLayout::Window TerminalWindow::captureLayout(bool includeTasks,
                                                   const ConversationOf& conversation) const {
    WindowLayout::Window window;
    window.selectedTab = static_cast<std::int64_t>(selectedTab().value_or(0));
    for (const Tab& tab : tabs_) {
        WindowLayout::Tab saved;
        const std::vector<TerminalPane*> inTab = panes(tab.split);
        for (TerminalPane* pane : inTab) {
            TerminalView& terminal = pane->terminal();
            WindowLayout::Pane entry;
            entry.directory = reportedDirectory(terminal).value_or(terminal.startingDirectory());
            entry.profile = pane->profile();
            if (conversation) entry.agent = conversation(terminal);
            if (includeTasks) entry.task = terminal.agentTask;
            saved.panes.push_back(std::move(entry));
        }
        saved.fractions = fractions(inTab);
        window.tabs.push_back(std::move(saved));
    }
    const QRect frame = geometry();
    window.frame = {static_cast<double>(frame.x()), static_cast<double>(frame.y()),
                    static_cast<double>(frame.width()), static_cast<double>(frame.height())};
    return window;
}

WindowLayout::Window TerminalWindow::captureLayout(bool includeScrollback) const {
    WindowLayout::Window window = captureLayout(false, {});
    if (!includeScrollback) return window;
    for (std::size_t t = 0; t < tabs_.size(); ++t) {
        const std::vector<TerminalPane*> inTab = panes(tabs_[t].split);
        for (std::size_t p = 0; p < inTab.size(); ++p) {
            std::string text = SavedLayoutText::bounded(recentText(*inTab[p]->terminal().session()),
                                                        WindowLayout::maxPaneTextBytes);
            if (!text.empty()) window.tabs[t].panes[p].scrollback = std::move(text);
        }
    }
    return window;
}

TerminalWindow* TerminalWindow::restored(TerminalWindowHost& app, bool headless,
                                         const WindowLayout::Window& layout) {
    std::vector<WindowLayout::Tab> saved = layout.tabs;
    if (saved.empty()) saved.emplace_back();
    const WindowLayout::Pane* first =
        saved.front().panes.empty() ? nullptr : &saved.front().panes[0];
    auto* window = new TerminalWindow(app, headless,
                                      first ? restoringDirectory(first->directory) : std::nullopt,
                                      first ? first->profile : std::nullopt,
                                      first ? first->scrollback : std::nullopt, true, nullptr);
    try {
        auto addFurtherPanes = [window](QSplitter& split, const WindowLayout::Tab& tab) {
            for (std::size_t i = 1; i < tab.panes.size(); ++i) {
                const WindowLayout::Pane& pane = tab.panes[i];
                std::optional<std::optional<UUID>> profile;
                if (pane.profile) profile = pane.profile;
                // A full tab takes no more: `addPane` refuses a ninth pane without an error.
                (void)window->addPane(split, restoringDirectory(pane.directory), std::nullopt,
                                      profile, true, pane.scrollback, nullptr);
            }
        };
        addFurtherPanes(*window->tabs_.front().split, saved.front());
        for (std::size_t t = 1; t < saved.size(); ++t) {
            const WindowLayout::Tab& tab = saved[t];
            const WindowLayout::Pane* lead = tab.panes.empty() ? nullptr : &tab.panes[0];
            TerminalPane& pane =
                window->newTab(lead ? lead->profile : std::nullopt, false,
                               std::optional<std::optional<std::string>>(
                                   lead ? restoringDirectory(lead->directory) : std::nullopt),
                               lead ? lead->scrollback : std::nullopt);
            addFurtherPanes(*qobject_cast<QSplitter*>(pane.parentWidget()), tab);
        }
    } catch (...) {
        // Its panes were registered already: they shut down, and go once the loop turns, as a
        // closed window's do.
        window->windowWillClose();
        window->deleteLater();
        throw;
    }
    const std::size_t tabCount = std::min(window->tabs_.size(), saved.size());
    for (std::size_t t = 0; t < tabCount; ++t) {
        const std::vector<TerminalPane*> live = window->panes(window->tabs_[t].split);
        if (live.size() != saved[t].panes.size()) continue;
        for (std::size_t p = 0; p < live.size(); ++p) {
            const WindowLayout::Pane& entry = saved[t].panes[p];
            TerminalView& terminal = live[p]->terminal();
            if (entry.task && taskStillHolds(*entry.task, entry.directory, terminal))
                terminal.agentTask = entry.task;
        }
    }
    window->refreshTabLabels();
    window->selectTabAt(static_cast<std::size_t>(std::clamp<std::int64_t>(
        layout.selectedTab, 0, static_cast<std::int64_t>(window->tabs_.size()) - 1)));
    window->setGeometry(WindowLayoutGeometry::restoredFrame(layout.frame).toRect());
    // After the equal shares that each added pane queued, so that the saved ones remain.
    QTimer::singleShot(0, window, [weak = QPointer<TerminalWindow>(window), saved] {
        if (weak) weak->applyFractions(saved);
    });
    return window;
}

void TerminalWindow::applyFractions(const std::vector<WindowLayout::Tab>& tabs) {
    if (layout()) layout()->activate();
    const std::size_t count = std::min(tabs_.size(), tabs.size());
    for (std::size_t t = 0; t < count; ++t) {
        QSplitter& split = *tabs_[t].split;
        if (split.count() < 2) continue;
        // Only the selected page has been laid out; the others take the same size.
        if (split.size() != stack_->size()) split.resize(stack_->size());
        const auto subviews = static_cast<std::size_t>(split.count());
        setShares(tabs[t].fractions.size() == subviews ? tabs[t].fractions
                                                       : std::vector<double>(subviews, 1.0),
                  split);
    }
}

}  // namespace ombrix::app
