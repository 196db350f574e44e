/*
 * Shows approval sheets on windows and waits for their answers, with presented_ as the shared list
 * of what is on screen. A caller asks windowFree first, then awaits showSheet, which records the
 * sheet, waits, and checks the request again before accepting an approval. The caller afterwards
 * removes the entry with forget and starts the pause with coolDown. Sheets can also be ended or
 * brought forward from outside while a wait is running, so widgets are held through QPointers and
 * looked at again after each step that may close them.
 */
#include "app/agent/AgentApprovalSheets.h"

#include <QApplication>
#include <QDialog>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/agent/AgentRequestRecord.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"

namespace ombrix::app {
namespace {

/// Longest the attention request lasts; it ends at once when the app is activated.
constexpr int attentionMilliseconds = 1000;
/// A sheet's own limit when the request gives no deadline.
constexpr double sheetTimeout = 120;

AgentQueueEnd cancelledBeforeAnswer() {
    return AgentQueueEnd(AgentQueueEnd::approvalCancelled, "cancelled");
}

// Qt counts a minimized window as visible, so both tests are needed.
bool onScreen(const QWidget& window) {
    return window.isVisible() && !window.isMinimized();
}

}  // namespace

// The pointer is null if the window has already deleted the alert. Otherwise deletion is left to
// the event loop, so the alert is not destroyed beneath a handler of its own.
AgentApprovalSheets::Alert::~Alert() {
    if (alert) alert->deleteLater();
}

AgentApprovalSheets::AgentApprovalSheets(Context context, dispatch::TimerClock& clock)
    : context_(std::move(context)),
      clock_(clock),
      life_(std::make_shared<AgentApprovalSheets*>(this)) {}

AgentApprovalSheets::~AgentApprovalSheets() {
    life_.reset();
}

std::optional<double> AgentApprovalSheets::readyTime(const QWidget* window) const {
    const auto ready = readyTimes_.find(window);
    if (ready == readyTimes_.end()) return std::nullopt;
    return ready->second;
}

// The ready time itself is already free: with 103 stored, 102.9 is refused and 103.0 passes.
bool AgentApprovalSheets::windowFree(QWidget* window, double now) const {
    if (!window || reserved_.contains(window) || attachedSheet(window)) return false;
    if (const auto ready = readyTimes_.find(window);
        ready != readyTimes_.end() && now < ready->second)
        return false;
    // With no approval on screen a hidden window will do, because showSheet raises it. With
    // another one showing, showSheet would not raise it and would throw instead.
    return presented_.empty() || onScreen(*window);
}

// Applies the same test of the request before showing, during the wait and after an approval. The
// alert is passed by reference and must stay alive until the sheet is shown.
Task<AgentApprovalSheets::Answer> AgentApprovalSheets::showSheet(
    AgentAlert& alert, std::string id, QWidget& window, TerminalView& terminal,
    AgentRequests::Origin origin, double deadline, std::function<void()> onShown) {
    co_await check_cancellation{};
    // The window and the pane may be destroyed while this coroutine is suspended, so later steps
    // use these pointers and not the references.
    const QPointer<QWidget> shownIn = &window;
    const QPointer<TerminalView> pane = &terminal;
    // Whether the request may still be shown and answered; the sheet itself aside.
    const auto deserved = [this, id, origin, shownIn, pane] {
        // The pointers are tested before use. A pane that has moved to a different window also
        // fails, since the sheet would then belong to the wrong one.
        if (!pane || !shownIn || pane->stopped()) return false;
        return context_.current(id, origin, *pane) && windowOf(*pane) == shownIn.data();
    };
    if (!deserved() || attachedSheet(&window)) throw cancelledBeforeAnswer();
    // With a deadline of 120 and the clock at 111, 9 seconds remain, fewer than the 10 required,
    // so the request expires without being shown.
    if (deadline - context_.now() < minimumReviewTime)
        throw AgentQueueEnd(AgentQueueEnd::approvalExpired, "expired");

    // The request's own id is left out, so an entry it already has does not count as a competing
    // approval.
    const bool another = std::any_of(presented_.begin(), presented_.end(),
                                     [&](const auto& entry) { return entry.first != id; });
    if (another) {
        // The person is answering another approval: this one waits in place, unraised.
        if (!onScreen(window))
            throw OmbrixError(
                "The approval could not be shown because its window was hidden. Nothing was "
                "dispatched; do not automatically retry.");
        QApplication::alert(&window, attentionMilliseconds);
    } else {
        // The pane comes forward before its window is raised, so the window appears with the right
        // pane in front.
        context_.revealPane(terminal);
        raise(window);
    }
    // Recorded before the wait begins, so onShown and any other request already find this sheet
    // among those presented.
    presented_[id] =
        Presented{&window, &alert, &terminal, origin.localProcess.has_value(), context_.now()};
    if (onShown) onShown();

    const std::weak_ptr<AgentApprovalSheets*> life = life_;
    // The callback tests life first: deserved uses this object, which may be gone by the time the
    // wait asks again.
    Task<Answer> waiting = AgentApprovalWait::answer(
        alert, window, sheetTimeout, clock_, deadline, !another, true, [life, deserved, shownIn] {
            return !life.expired() && deserved() && shownIn->isVisible();
        });
    const Answer answer = co_await waiting;
    co_await check_cancellation{};
    // A denial stands even if the pane or caller has gone, so it returns at once. Both approvals
    // leave the switch to be checked once more.
    switch (answer) {
    case Answer::Expired: throw AgentQueueEnd(AgentQueueEnd::approvalExpired, "expired");
    case Answer::Unanswered: throw cancelledBeforeAnswer();
    case Answer::Deny: co_return answer;
    case Answer::Allow:
    case Answer::AlwaysAllow: break;
    }
    // An approval in the same moment as the loss of its caller, pane or window is no approval.
    if (!deserved()) throw cancelledBeforeAnswer();
    // The pane was not brought forward when the sheet was shown behind another approval, so this
    // happens after the answer.
    if (another && pane) context_.revealPane(*pane);
    co_return answer;
}

void AgentApprovalSheets::coolDown(const QWidget* window) {
    AgentApprovalWait::coolDown(readyTimes_, window, context_.now(), cooldownInterval);
}

// Ends the sheet but leaves its entry for the request's own flow to remove. A sheet that is no
// longer attached to its window is left alone, so one that has already closed is not ended twice.
void AgentApprovalSheets::endSheet(const std::string& id) {
    const auto found = presented_.find(id);
    if (found == presented_.end()) return;
    const Presented& shown = found->second;
    if (shown.window && shown.sheet && attachedSheet(shown.window) == shown.sheet.data())
        shown.sheet->done(AgentAlert::abortResponse);
}

void AgentApprovalSheets::endAll(bool localOnly) {
    // The ids are collected first because ending a sheet can lead to its entry being erased, which
    // would invalidate the loop over the map. endSheet looks each id up again and skips those
    // gone.
    std::vector<std::string> ids;
    for (const auto& [id, shown] : presented_)
        if (!localOnly || shown.local) ids.push_back(id);
    for (const std::string& id : ids) endSheet(id);
}

bool AgentApprovalSheets::isLive(const Presented& approval) {
    return approval.window && approval.sheet &&
           attachedSheet(approval.window) == static_cast<QDialog*>(approval.sheet.data());
}

bool AgentApprovalSheets::reveal(const Presented& approval) {
    if (!isLive(approval)) return false;
    if (approval.terminal) context_.revealPane(*approval.terminal);
    // Revealing the pane may have closed or replaced the sheet.
    if (!isLive(approval)) return false;
    raise(*approval.window);
    approval.sheet->raise();
    approval.sheet->activateWindow();
    return true;
}

bool AgentApprovalSheets::hasLive(std::uint64_t session) const {
    return std::ranges::any_of(presented_, [&](const auto& entry) {
        const Presented& approval = entry.second;
        return approval.terminal && approval.terminal->session()->id() == session &&
               isLive(approval);
    });
}

// Works on copies, since revealing a pane may change presented_. Their QPointers still turn null
// when a widget goes. Sheets with the same time keep the map's order by id.
bool AgentApprovalSheets::revealOldest(std::optional<std::uint64_t> session) {
    std::vector<Presented> approvals;
    for (const auto& [id, approval] : presented_) approvals.push_back(approval);
    std::ranges::stable_sort(approvals, {}, &Presented::shownAt);
    for (const Presented& approval : approvals) {
        // Without a session every sheet is a candidate, even one whose terminal is gone; with one,
        // the terminal is needed to compare.
        if (session && (!approval.terminal || approval.terminal->session()->id() != *session))
            continue;
        // Only the first live one is tried, even when its reveal fails.
        if (isLive(approval)) return reveal(approval);
    }
    return false;
}

void AgentApprovalSheets::raise(QWidget& window) {
    // No active window means the person is in another application, so attention is requested as
    // well as raising the window.
    if (!QApplication::activeWindow()) QApplication::alert(&window, attentionMilliseconds);
    if (window.isMinimized()) window.showNormal();
    window.raise();
    window.activateWindow();
}

QWidget* AgentApprovalSheets::windowOf(TerminalView& view) {
    QWidget* window = view.window();
    // Qt returns the widget itself when it has no enclosing window, which here means that the pane
    // is not placed in one.
    return window == &view ? nullptr : window;
}

}  // namespace ombrix::app
