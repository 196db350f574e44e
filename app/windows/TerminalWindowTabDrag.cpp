// How a window moves whole tabs: a chip dragged along the title-bar row reorders live, dragged
// out it shows a preview at the pointer, and dropped it stays, enters the terminal window under
// the pointer or gets a window of its own; the chip's menu moves and closes tabs. A tab always
// moves as a unit with its running panes, marks, pane shares and focus.
#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>

#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"
#include "app/windows/FindBarView.h"
#include "app/windows/TabChip.h"
#include "app/windows/TabDrag.h"
#include "app/windows/TabDragPreview.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowCommands.h"
#include "app/windows/TerminalWindowHost.h"
#include "app/windows/TitlebarStrip.h"
#include "app/windows/WindowAtPoint.h"
#include "app/windows/WindowIcons.h"

namespace ombrix::app {

namespace {

// Gives the widget's rectangle in screen coordinates, the space the drag points are in, so chips
// and bars can be compared with the pointer directly.
QRectF globalRect(const QWidget& widget) {
    return {widget.mapToGlobal(QPointF(0, 0)), QSizeF(widget.size())};
}

/// Shows an error's sentence in an application-modal alert.
void showError(const std::exception& error) {
    // Has no parent, so it does not depend on the window whose tab move failed. While it is up,
    // tabMoveFacts reports a modal widget.
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"),
                                  QString::fromUtf8(error.what()));
    alert->setWindowModality(Qt::ApplicationModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
}

}  // namespace

// Gathered afresh for each question, since a sheet, a quit or a closing window can turn up in the
// middle of a drag. A window counts as the quick terminal when quickDismiss is set.
TabMoveFacts TerminalWindow::tabMoveFacts() const {
    return {.closing = closing_,
            .sheet = attachedSheet(const_cast<TerminalWindow*>(this)) != nullptr,
            .modal = QApplication::activeModalWidget() != nullptr,
            .terminationIdle = app_.terminationIdle(),
            .workspace = workspace_.has_value(),
            .quickTerminal = static_cast<bool>(quickDismiss)};
}

bool TerminalWindow::allowsTabReorder() const {
    return ombrix::app::allowsTabReorder(tabMoveFacts());
}

bool TerminalWindow::allowsTabTransfer() const {
    return ombrix::app::allowsTabTransfer(tabMoveFacts());
}

// Combines the window's rule with the tab's own state: it must still be in this window's row and
// have a pane.
bool TerminalWindow::canTransferTab(const QSplitter* tab) const {
    return allowsTabTransfer() && indexOf(tab) && !panes(tab).empty();
}

// Remembers what a cancelled or refused drag must put back, because dragTab reorders the row while
// the pointer moves. The selection is kept as a tab pointer, not an index, since indexes shift
// with each reorder.
void TerminalWindow::recordTabPress(QSplitter* tab) {
    draggedTab_ = tab;
    dragOriginalIndex_ = indexOf(tab).value_or(0);
    const auto selected = selectedTab();
    dragOriginalSelection_ = selected ? tabs_[*selected].split : nullptr;
}

// Used by both dragTab and dropTab, so the live feedback and the final drop agree on where
// reordering ends.
bool TerminalWindow::isInReorderBand(QPointF point) const {
    // The quick terminal's tabs sit in a strip of its own: its drags reorder from further away.
    const bool quick = static_cast<bool>(quickDismiss);
    const QWidget& band = quick ? bar_->tabStrip() : *bar_;
    return ombrix::app::isInReorderBand(point, frameGeometry(), globalRect(band), quick);
}

// Inside the band the row is reordered at once and the preview hidden; outside it the row stays as
// last ordered and the preview follows the pointer, if the tab may leave.
void TerminalWindow::dragTab(QPointF to) {
    if (!allowsTabReorder() || !draggedTab_) return;
    if (isInReorderBand(to)) {
        if (dragPreview_) dragPreview_->hide();
        std::vector<double> rights;
        // Read again on each move, since an earlier move may have reordered the chips. For a
        // QRectF the right edge is x plus width, not one less as with QRect.
        for (const TabChip* chip : tabChips_) rights.push_back(globalRect(*chip).right());
        if (const auto index = reorderIndex(rights, to.x())) moveTab(draggedTab_, *index);
        return;
    }
    if (!canTransferTab(draggedTab_)) return;
    // The label is looked up once, when the preview is first needed. Dereferencing indexOf relies
    // on canTransferTab having just found the tab.
    if (!dragPreview_)
        dragPreview_ = std::make_unique<TabDragPreview>(
            QString::fromStdString(tabs_[*indexOf(draggedTab_)].label));
    dragPreview_->follow(to.toPoint());
    dragPreview_->show();
    dragPreview_->raise();
}

void TerminalWindow::closeDragPreview() {
    if (!dragPreview_) return;
    dragPreview_->hide();
    dragPreview_.reset();
}

// Ends the drag: works out what lies under the pointer, asks planDrop for an action and a
// fallback, and runs the fallback when the action fails. The drag state is copied and cleared
// first, so that nothing run from here still sees a drag in progress.
void TerminalWindow::dropTab(QPointF at) {
    const QPointer<QSplitter> tab = draggedTab_;
    const QPointer<QSplitter> selection = dragOriginalSelection_;
    const std::size_t original = dragOriginalIndex_;
    closeDragPreview();
    draggedTab_.clear();
    dragOriginalSelection_.clear();
    if (!tab) return;
    const bool transferable = canTransferTab(tab);
    DropTarget target = DropTarget::Nothing;
    TerminalWindow* targetWindow = nullptr;
    // A tab that may not leave skips the lookup, and its target stays Nothing.
    if (transferable) {
        if (QWidget* under = frontmostAppWindow(at)) {
            targetWindow = dynamic_cast<TerminalWindow*>(under);
            // A window of another kind, or a terminal window with a different host, is Other; only
            // one that shares this host can take the tab.
            if (!targetWindow || &targetWindow->app_ != &app_) {
                target = DropTarget::Other;
            } else {
                target = targetWindow == this ? DropTarget::Source : DropTarget::TerminalWindow;
            }
        }
    }
    const DropPlan plan =
        planDrop(transferable, allowsTabReorder(), target, isInReorderBand(at), tabs_.size());
    // Returns false when the action did not happen and the fallback is due. Keep has nothing to
    // do, because dragTab has already put the tab where it was dropped.
    auto carryOut = [&](DropAction action) {
        switch (action) {
        case DropAction::NewWindow: return moveTabToNewWindow(tab, at);
        case DropAction::Transfer: {
            // No index means the point is outside the target's insertion band or the target takes
            // no tabs now; like a refused transfer, this leads to the fallback.
            const auto index = targetWindow->tabInsertionIndex(at);
            if (!index || !transferTab(tab, *targetWindow, *index)) return false;
            targetWindow->show();
            targetWindow->raise();
            targetWindow->activateWindow();
            return true;
        }
        case DropAction::Keep: return true;
        case DropAction::Restore: restoreTabDrag(tab, original, selection); return true;
        }
        return true;
    };
    // The action can show windows or an alert, so the window and the tab are checked again before
    // the fallback uses them.
    QPointer<TerminalWindow> self(this);
    if (carryOut(plan.action) || !self || !tab) return;
    carryOut(plan.fallback);
}

// Puts the row and selection back as they were at the press. Without a recorded tab it only closes
// the preview.
void TerminalWindow::cancelTabDrag() {
    closeDragPreview();
    const QPointer<QSplitter> tab = draggedTab_;
    const QPointer<QSplitter> selection = dragOriginalSelection_;
    draggedTab_.clear();
    dragOriginalSelection_.clear();
    if (tab) restoreTabDrag(tab, dragOriginalIndex_, selection);
}

// The index is fitted to the present tab count, since tabs may have closed during the drag. The
// selection is looked up after the move, when its index is final; if that tab has gone, the
// current selection stays.
void TerminalWindow::restoreTabDrag(const QSplitter* tab, std::size_t index,
                                    const QSplitter* selection) {
    if (closing_) return;
    if (indexOf(tab)) moveTab(tab, restoredIndex(index, tabs_.size()));
    if (const auto selected = selection ? indexOf(selection) : std::nullopt) select(*selected);
}

// Measures against the chips' middles, where reordering uses their right edges. transferTab
// accepts an index equal to the tab count, which appends.
std::optional<std::size_t> TerminalWindow::tabInsertionIndex(QPointF point) const {
    if (!allowsTabTransfer() || !isInInsertionBand(point, globalRect(*bar_))) return std::nullopt;
    std::vector<double> middles;
    for (const TabChip* chip : tabChips_) middles.push_back(globalRect(*chip).center().x());
    return insertionIndex(middles, point.x());
}

// The index is the tab's final position, counted after its removal. With A, B, C, D, moving A to 2
// leaves B, C, D and then gives B, C, A, D. An index equal to the count is refused.
void TerminalWindow::moveTab(const QSplitter* tab, std::size_t index) {
    const auto from = indexOf(tab);
    if (!from || *from == index || index >= tabs_.size()) return;
    // Only the row's order changes: the tab's page, and so the selection and the focus, stay.
    Tab moving = std::move(tabs_[*from]);
    tabs_.erase(tabs_.begin() + static_cast<long>(*from));
    tabs_.insert(tabs_.begin() + static_cast<long>(index), std::move(moving));
    refreshTabs();
}

// Hands a tab with its running panes to another window of the same host. Each refusal comes before
// the first change, so false means both windows are as they were. After that the order matters:
// note focus, find and shares, detach the tab, attach it to the target, then restore focus and
// shares.
bool TerminalWindow::transferTab(QSplitter* tab, TerminalWindow& target, std::size_t index) {
    const auto from = indexOf(tab);
    if (&target == this || !allowsTabTransfer() || !from || !target.allowsTabTransfer() ||
        &target.app_ != &app_ || index > target.tabs_.size())
        return false;
    const std::vector<TerminalPane*> moving = panes(tab);
    // One stopped terminal keeps the whole tab here, since its panes move together.
    if (moving.empty() ||
        std::ranges::any_of(moving, [](TerminalPane* pane) { return pane->terminal().stopped(); }))
        return false;
    // Read before the tab changes parent, while its panes still have the sizes they had in this
    // window.
    const std::vector<double> shares = fractions(moving);
    std::vector<QWidget*> terminals;
    for (TerminalPane* pane : moving) terminals.push_back(&pane->terminal());
    // Matches by address, so a find target or focus outside the moving tab gives null. The cast
    // holds because the list was filled from terminal views.
    auto movingTerminal = [&terminals](QWidget* widget) -> TerminalView* {
        return std::ranges::find(terminals, widget) != terminals.end()
                   ? static_cast<TerminalView*>(widget)
                   : nullptr;
    };

    // The terminal the target focuses: the one owning the find highlights, else the focused
    // one, else the one last focused in the tab.
    WindowFind& find = commands_->find();
    TerminalView* focus = movingTerminal(find.findTarget());
    const bool findMoves = focus != nullptr;
    if (!focus) focus = movingTerminal(focusedTerminal());
    if (!focus)
        if (TerminalPane* remembered = rememberedPane(tab)) focus = &remembered->terminal();
    // What this window focuses afterwards, when it keeps its selected tab.
    const bool wasSelected = selectedTab() == from;
    const bool editingFind = !wasSelected && find.editingFind();
    const QPointer<TerminalView> keep = wasSelected ? nullptr : focusedTerminal();
    // Done while the terminals still belong to this window: find reaches them through the window's
    // panes and could not once they have moved.
    if (findMoves) find.releaseFind(terminals, wasSelected);

    Tab moved = std::move(tabs_[*from]);
    tabs_.erase(tabs_.begin() + static_cast<long>(*from));
    // Marks and last focus are keyed by the tab, so they move with it; left behind, they would
    // refer to a tab this window no longer has.
    marks_.moveTo(tab, target.marks_);
    if (const auto last = tabFocus_.find(tab); last != tabFocus_.end()) {
        target.tabFocus_[tab] = last->second;
        tabFocus_.erase(last);
    }
    // Picks the next page before the old one goes, rather than leaving the choice to the stack.
    // With B taken from A, B, C, index 1 now names C; with C taken, index 2 is past the end, which
    // is why restoredIndex is asked.
    if (wasSelected && !tabs_.empty())
        stack_->setCurrentWidget(tabs_[restoredIndex(*from, tabs_.size())].split);
    // This takes the page out without deleting it; the target's addWidget gives it its new parent.
    stack_->removeWidget(tab);
    for (TerminalPane* pane : moving) target.bindPane(*pane, *tab);
    target.tabs_.insert(target.tabs_.begin() + static_cast<long>(index), std::move(moved));
    target.stack_->addWidget(tab);
    // Selects by row index, so both the row entry and the page must already be in the target.
    target.select(index);

    // Each window keeps its own focus widget, so the target's terminal and this window's field or
    // terminal can both be set. Here an open find edit comes first, then the terminal that had
    // focus, then the one remembered for the newly selected tab.
    if (focus) focus->setFocus();
    if (editingFind) {
        commands_->findBar().field()->setFocus();
    } else if (keep) {
        keep->setFocus();
    } else if (const auto selected = selectedTab()) {
        if (TerminalPane* pane = rememberedPane(tabs_[*selected].split))
            pane->terminal().setFocus();
    }
    refreshTabs();
    target.refreshTabs();
    if (QLayout* layout = target.layout()) layout->activate();

    // The shares are given again once the target has laid the tab out at its final size.
    if (static_cast<std::size_t>(tab->count()) == shares.size()) setShares(shares, *tab);
    // By then the tab may have been closed, moved on or gained a pane, so its presence and pane
    // count are checked again; shares for another count would not fit. With the target as context,
    // the call is dropped if that window is destroyed.
    QTimer::singleShot(
        0, &target,
        [target = QPointer<TerminalWindow>(&target), split = QPointer<QSplitter>(tab), shares] {
            if (!target || !split || !target->indexOf(split)) return;
            if (QLayout* layout = target->layout()) layout->activate();
            if (static_cast<std::size_t>(split->count()) == shares.size())
                setShares(shares, *split);
        });
    if (focus && !findMoves) focus->poll();
    if (target.isActiveWindow()) target.acknowledgeSelectedTab();
    if (tabs_.empty()) {
        // Giving away the last tab closes this window. The qualified name is needed because the
        // window's own close, which takes a terminal, hides the one from QWidget.
        QWidget::close();
    } else if (isActiveWindow()) {
        acknowledgeSelectedTab();
    }
    return true;
}

// The point is scaled to device pixels for the lookup: at a ratio of 2, (100, 40) becomes (200,
// 80). The result is null when the window found there is not one of this application's, or is
// hidden, minimised or lets the mouse through. internalWinId is used because, unlike winId, it
// does not create a native window.
QWidget* TerminalWindow::frontmostAppWindow(QPointF point) const {
    const auto client = clientWindowAt((point * devicePixelRatioF()).toPoint(), std::nullopt);
    if (!client) return nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->internalWinId() == *client && window->isVisible() && !window->isMinimized() &&
            !window->testAttribute(Qt::WA_TransparentForMouseEvents) &&
            !window->windowFlags().testFlag(Qt::WindowTransparentForInput))
            return window;
    return nullptr;
}

// A refusal gives false silently, while an exception is shown and then gives false, so dropTab can
// run its fallback in both cases.
bool TerminalWindow::moveTabToNewWindow(QSplitter* tab, std::optional<QPointF> at) {
    try {
        return app_.moveTabToNewWindow(tab, *this, at) != nullptr;
    } catch (const std::exception& error) {
        showError(error);
        return false;
    }
}

QMenu* TerminalWindow::tabMenu(QSplitter* tab) {
    auto* menu = new QMenu(this);
    const QIcon xmark =
        WindowIcons::icon(QStringLiteral("xmark"), palette().color(QPalette::WindowText), 16);
    for (const TabMenuEntry& entry :
         tabMenuEntries(indexOf(tab), tabs_.size(), canTransferTab(tab))) {
        // Indexes are turned into guarded pointers now, because tabs can move or close while the
        // menu is open.
        std::vector<QPointer<QSplitter>> items;
        for (std::size_t index : entry.tabs) items.emplace_back(tabs_[index].split);
        QAction* action = nullptr;
        if (entry.kind == TabMenuEntry::Kind::MoveToNewWindow) {
            action = menu->addAction(QString::fromStdString(entry.title));
            connect(action, &QAction::triggered, this, [this, items] {
                // Asked again when chosen, since the entry's enabled state dates from when the
                // menu was built.
                if (items.empty() || !items.front() || !canTransferTab(items.front())) return;
                moveTabToNewWindow(items.front(), std::nullopt);
            });
            menu->addSeparator();
        } else {
            action = menu->addAction(xmark, QString::fromStdString(entry.title));
            connect(action, &QAction::triggered, this,
                    [this, items, title = entry.title] { closeTabsFromMenu(items, title); });
        }
        action->setEnabled(entry.enabled);
    }
    return menu;
}

// Drops tabs that have gone since the menu was built and titles the request with the number left:
// if one of three has closed, the title is made for two. With none left, nothing happens.
void TerminalWindow::closeTabsFromMenu(const std::vector<QPointer<QSplitter>>& tabs,
                                       const std::string& title) {
    std::vector<const QSplitter*> present;
    for (const QPointer<QSplitter>& tab : tabs)
        if (tab && indexOf(tab)) present.push_back(tab);
    if (present.empty()) return;
    closeTabs(present, QString::fromStdString(closeTabsTitle(title, present.size())));
}

}  // namespace ombrix::app
