// The hub's approval sheets: whether one may be shown, what is on screen, the wait for the
// person's answer under the request's deadline, the cool-down between two sheets of a window and
// the record of who decided.
#include <QApplication>
#include <QWidget>

#include <algorithm>

#include "app/agent/AgentRequestHub.h"
#include "app/bridge/OmbrixError.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"

namespace ombrix::app {
namespace {

/// Longest the attention request lasts; it ends at once when the app is activated.
constexpr int attentionMilliseconds = 1000;
/// A sheet's own limit when the request gives no deadline.
constexpr double sheetTimeout = 120;

AgentRequestHub::QueueEnd cancelledBeforeAnswer() {
    return AgentRequestHub::QueueEnd(AgentRequestHub::approvalCancelled, "cancelled");
}

bool onScreen(const QWidget& window) {
    return window.isVisible() && !window.isMinimized();
}

}  // namespace

AgentRequestHub::SheetAlert::~SheetAlert() {
    if (alert) alert->deleteLater();
}

bool AgentRequestHub::windowFree(QWidget* window, double now) const {
    if (!window || reservedWindows.contains(window) || attachedSheet(window)) return false;
    if (const auto ready = windowReadyTime.find(window);
        ready != windowReadyTime.end() && now < ready->second)
        return false;
    return presented.empty() || onScreen(*window);
}

Task<AgentRequestHub::Answer> AgentRequestHub::showSheet(AgentAlert& alert, std::string id,
                                                         QWidget& window, TerminalView& terminal,
                                                         Origin origin, double deadline,
                                                         std::function<void()> onShown) {
    co_await check_cancellation{};
    const QPointer<QWidget> shownIn = &window;
    const QPointer<TerminalView> pane = &terminal;
    // Whether the request may still be shown and answered; the sheet itself aside.
    const auto deserved = [this, id, origin, shownIn, pane] {
        if (stopped_ || !pane || !shownIn || pane->stopped()) return false;
        if (origin.localProcess && (!enabled_ || !origin.localProcess->connected())) return false;
        return currentAttachment(id, *pane) && windowOf(*pane) == shownIn.data();
    };
    if (!deserved() || attachedSheet(&window)) throw cancelledBeforeAnswer();
    if (deadline - now() < minimumReviewTime) throw QueueEnd(approvalExpired, "expired");

    const bool another = std::any_of(presented.begin(), presented.end(),
                                     [&](const auto& entry) { return entry.first != id; });
    if (another) {
        // The person is answering another approval: this one waits in place, unraised.
        if (!onScreen(window))
            throw OmbrixError(
                "The approval could not be shown because its window was hidden. Nothing was "
                "dispatched; do not automatically retry.");
        QApplication::alert(&window, attentionMilliseconds);
    } else {
        if (revealApprovalPane) revealApprovalPane(terminal);
        raise(window);
    }
    presented[id] = Presented{&window, &alert, &terminal, origin.localProcess.has_value(), now()};
    if (onShown) onShown();

    const std::weak_ptr<AgentRequestHub*> life = life_;
    Task<Answer> waiting = AgentApprovalWait::answer(
        alert, window, sheetTimeout, clock_, deadline, !another, true, [life, deserved, shownIn] {
            return !life.expired() && deserved() && shownIn->isVisible();
        });
    const Answer answer = co_await waiting;
    co_await check_cancellation{};
    switch (answer) {
    case Answer::Expired: throw QueueEnd(approvalExpired, "expired");
    case Answer::Unanswered: throw cancelledBeforeAnswer();
    case Answer::Deny: co_return answer;
    case Answer::Allow:
    case Answer::AlwaysAllow: break;
    }
    // An approval in the same moment as the loss of its caller, pane or window is no approval.
    if (!deserved()) throw cancelledBeforeAnswer();
    if (another && revealApprovalPane && pane) revealApprovalPane(*pane);
    co_return answer;
}

void AgentRequestHub::coolDown(const QWidget* window) {
    AgentApprovalWait::coolDown(windowReadyTime, window, now(), cooldownInterval);
}

void AgentRequestHub::markApproval(const std::string& id, const std::string& by, bool allowed) {
    RequestRecord* found = record(id);
    if (!found) return;
    found->approval = by;
    found->approvalDecision = allowed ? "allowed" : "denied";
}

void AgentRequestHub::endSheet(const std::string& id) {
    const auto found = presented.find(id);
    if (found == presented.end()) return;
    const Presented& shown = found->second;
    if (shown.window && shown.sheet && attachedSheet(shown.window) == shown.sheet.data())
        shown.sheet->done(AgentAlert::abortResponse);
}

void AgentRequestHub::endPresentedSheets(bool localOnly) {
    std::vector<std::string> ids;
    for (const auto& [id, shown] : presented)
        if (!localOnly || shown.local) ids.push_back(id);
    for (const std::string& id : ids) endSheet(id);
}

void AgentRequestHub::raise(QWidget& window) {
    if (!QApplication::activeWindow()) QApplication::alert(&window, attentionMilliseconds);
    if (window.isMinimized()) window.showNormal();
    window.raise();
    window.activateWindow();
}

}  // namespace ombrix::app
