// Restarting a terminal: a new pane with a new session takes the old one's place in its tab, with
// its profile, the folder its shell was in and, while the task's checkout is the one it was made
// with, its agent task role; the old session is then shut down.
#include <QPointer>
#include <QSplitter>

#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowCommands.h"

namespace ombrix::app {

void TerminalWindow::restartFocusedPane() {
    perform(NativeCommand::RestartTerminal, nullptr);
}

void TerminalWindow::restart(TerminalView& terminal) {
    if (workspace_) return;
    const auto all = panes();
    if (std::ranges::none_of(all, [&](TerminalPane* p) { return &p->terminal() == &terminal; }))
        return;
    if (terminal.snapshot() && terminal.snapshot()->exited) {
        replace(terminal);
        return;
    }
    QPointer<TerminalView> target(&terminal);
    closeConfirmation_.present(this, QString::fromLatin1(CloseTexts::restart),
                               QString::fromLatin1(CloseTexts::paneMessage),
                               QString::fromLatin1(CloseTexts::action), [this, target](bool yes) {
                                   if (yes && target) replace(*target);
                               });
}

void TerminalWindow::replace(TerminalView& terminal) {
    TerminalPane* old = nullptr;
    for (TerminalPane* pane : panes())
        if (&pane->terminal() == &terminal) old = pane;
    if (!old) return;
    auto* split = qobject_cast<QSplitter*>(old->parentWidget());
    if (!split) return;
    const int index = split->indexOf(old);
    if (index < 0) return;

    std::optional<std::string> directory = reportedDirectory(terminal);
    if (!directory) directory = restoringDirectory(terminal.startingDirectory());
    std::optional<AgentTaskPane> kept;
    if (terminal.agentTask && terminal.agentTask->task.hasOriginalCheckout())
        kept = terminal.agentTask;
    std::optional<std::string> restoredText;
    if (kept) {
        if (!directory || !kept->task.containsDirectory(*directory))
            directory = kept->task.worktree;
    } else if (terminal.agentTask) {
        // The task's checkout has gone: a plain shell in the profile's folder says so.
        directory.reset();
        restoredText = taskUnavailableNotice;
    }

    TerminalPane* fresh = nullptr;
    try {
        fresh = addPane(*split, directory, static_cast<std::size_t>(index),
                        std::optional<std::optional<UUID>>(old->profile()), false,
                        std::move(restoredText), nullptr);
    } catch (const std::exception& error) {
        commands_->showAlert(error.what());
        return;
    }
    fresh->terminal().agentTask = std::move(kept);
    remove(terminal);
    fresh->terminal().setFocus();
    refreshTabs();
}

}  // namespace ombrix::app
