// How a window gives up its terminals: one pane, whole tabs, or the window, asking in a sheet first
// while a program still runs; and the shut-down of a window that closes.
#include <QCloseEvent>
#include <QMessageBox>
#include <QSplitter>
#include <QStackedWidget>

#include "app/view/widgets/TerminalView.h"
#include "app/windows/TabChip.h"
#include "app/windows/TabDrag.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowHost.h"

namespace ombrix::app {

namespace {

/// Until its snapshot says the program exited, a terminal counts as running.
bool isRunning(const TerminalView& terminal) {
    return !terminal.snapshot() || !terminal.snapshot()->exited;
}

}  // namespace

void TerminalWindow::close(TerminalView& terminal) {
    const auto all = panes();
    // Terminals are matched by address, so one belonging to another window is ignored rather than
    // asked about.
    if (std::ranges::none_of(all,
                             [&](TerminalPane* pane) { return &pane->terminal() == &terminal; }))
        return;
    // A workspace window never asks about a single pane, even while its program runs.
    if (workspace_ || !isRunning(terminal)) {
        remove(terminal);
        return;
    }
    // The answer arrives later, and the pane may have gone by then; the guarded pointer is null in
    // that case and a yes does nothing.
    QPointer<TerminalView> target(&terminal);
    closeConfirmation_.present(this, QString::fromLatin1(CloseTexts::pane),
                               QString::fromLatin1(CloseTexts::paneMessage),
                               QString::fromLatin1(CloseTexts::action), [this, target](bool yes) {
                                   if (yes && target) remove(*target);
                               });
}

void TerminalWindow::remove(TerminalView& terminal) {
    TerminalPane* found = nullptr;
    for (TerminalPane* pane : panes())
        if (&pane->terminal() == &terminal) found = pane;
    if (!found) return;
    // Read before the pane is detached below, because the parent is the only link from the pane to
    // its tab.
    auto* split = qobject_cast<QSplitter*>(found->parentWidget());
    if (!split) return;
    // Must be sampled before the pane is hidden, since hiding moves the focus; a window with no
    // focus widget counts too, so the keyboard ends up somewhere.
    const bool focusLeaves = !focusWidget() || focusWidget() == &terminal;
    terminal.shutdown();
    unbindPane(*found);
    found->hide();
    // Detaching takes the pane out of the splitter at once, which makes the count below correct,
    // while the deferred delete keeps the terminal valid for a caller still inside one of its
    // callbacks.
    found->setParent(nullptr);
    found->deleteLater();
    if (split->count() > 0) {
        refreshActivity(split);
    } else if (const auto index = indexOf(split)) {
        // Erased before a successor is picked, so the size passed on counts only the survivors:
        // closing index 1 of three tabs asks for `restoredIndex(1, 2)`.
        tabs_.erase(tabs_.begin() + static_cast<long>(*index));
        tabFocus_.erase(split);
        marks_.forget(split);
        // The tab that took the closed one's place in the row takes over.
        if (stack_->currentWidget() == split && !tabs_.empty())
            stack_->setCurrentWidget(tabs_[restoredIndex(*index, tabs_.size())].split);
        // A stacked widget gives up a page without deleting it, so the split needs its own delete.
        stack_->removeWidget(split);
        split->deleteLater();
    }
    refreshTabs();
    if (tabs_.empty()) {
        // The last pane went with its program or a confirmed close: nothing left to ask about.
        closeConfirmed_ = true;
        // Qualified because the pane overload of `close` hides the inherited one.
        QWidget::close();
        return;
    }
    // At least one tab is left here, which dereferencing `selectedTab()` relies on.
    if (focusLeaves) {
        if (TerminalPane* next = rememberedPane(tabs_[*selectedTab()].split)) {
            next->terminal().setFocus();
        } else {
            setFocus();
        }
    }
}

void TerminalWindow::closeTabs(const std::vector<const QSplitter*>& splits, const QString& title) {
    // Collected up front, because removing a tab's last pane also drops its split while the list
    // is still being worked through.
    std::vector<QPointer<TerminalView>> terminals;
    for (const QSplitter* split : splits)
        for (TerminalPane* pane : panes(split)) terminals.emplace_back(&pane->terminal());
    auto removeAll = [this](const std::vector<QPointer<TerminalView>>& list) {
        for (const QPointer<TerminalView>& terminal : list)
            if (terminal) remove(*terminal);
    };
    const bool anyRunning = std::ranges::any_of(
        terminals, [](const QPointer<TerminalView>& t) { return t && isRunning(*t); });
    if (workspace_ || !anyRunning) {
        removeAll(terminals);
        return;
    }
    // Worded by tabs, not panes: one tab with three running panes still gets the single-tab
    // message.
    const char* message = splits.size() == 1 ? CloseTexts::oneTabMessage : CloseTexts::tabsMessage;
    closeConfirmation_.present(this, title, QString::fromLatin1(message),
                               QString::fromLatin1(CloseTexts::action),
                               [removeAll, terminals](bool yes) {
                                   if (yes) removeAll(terminals);
                               });
}

void TerminalWindow::closeEvent(QCloseEvent* event) {
    // The shut-down has already run, so a repeated close event must not run it again.
    if (closing_) {
        event->accept();
        return;
    }
    if (quickDismiss && !closeConfirmed_) {
        event->ignore();
        quickDismiss();
        return;
    }
    const auto all = panes();
    const bool asks =
        !closeConfirmed_ && !workspace_ &&
        std::ranges::any_of(all, [](TerminalPane* p) { return isRunning(p->terminal()); });
    if (!asks) {
        windowWillClose();
        event->accept();
        return;
    }
    // The event cannot wait for the sheet, so it is refused now; a yes sets `closeConfirmed_` and
    // closes again, and that second pass skips both the question and `quickDismiss`.
    event->ignore();
    QPointer<TerminalWindow> self(this);
    closeConfirmation_.present(this, QString::fromLatin1(CloseTexts::window),
                               QString::fromLatin1(CloseTexts::windowMessage),
                               QString::fromLatin1(CloseTexts::action), [self](bool yes) {
                                   if (!yes || !self) return;
                                   self->closeConfirmed_ = true;
                                   self->QWidget::close();
                               });
}

void TerminalWindow::windowWillClose() {
    // Set first, so a close arriving during the steps below is simply accepted.
    closing_ = true;
    // A sheet still open runs nothing: its completion hears no.
    closeConfirmation_.abort();
    for (TabChip* chip : tabChips_) chip->cancelDrag();
    for (TerminalPane* pane : panes()) pane->terminal().shutdown();
    app_.remove(*this);
}

}  // namespace ombrix::app
