// The approvals that wait for a person: how many, per pane, whether a pane has one on screen,
// and bringing the oldest live sheet forward (the panel menu, re-opening the app, the Agent
// Overview and the request history).
#include <QDialog>

#include <algorithm>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"

namespace ombrix::app {

bool AgentRequestHub::waitsForPerson(const std::string& id) const {
    const auto found = records_.find(id);
    return found == records_.end() || !found->second.client;
}

bool AgentRequestHub::isLive(const Presented& approval) {
    return approval.window && approval.sheet &&
           attachedSheet(approval.window) == static_cast<QDialog*>(approval.sheet.data());
}

bool AgentRequestHub::reveal(const Presented& approval) {
    if (!isLive(approval)) return false;
    if (approval.terminal && revealApprovalPane) revealApprovalPane(*approval.terminal);
    // Revealing the pane may have closed or replaced the sheet.
    if (!isLive(approval)) return false;
    raise(*approval.window);
    approval.sheet->raise();
    approval.sheet->activateWindow();
    return true;
}

bool AgentRequestHub::hasPresentedApproval(std::uint64_t session) const {
    return std::ranges::any_of(presented, [&](const auto& entry) {
        const Presented& approval = entry.second;
        return approval.terminal && approval.terminal->session()->id() == session &&
               isLive(approval);
    });
}

bool AgentRequestHub::showPendingApproval(std::optional<std::uint64_t> session) {
    std::vector<Presented> approvals;
    for (const auto& [id, approval] : presented) approvals.push_back(approval);
    std::ranges::stable_sort(approvals, {}, &Presented::shownAt);
    for (const Presented& approval : approvals) {
        if (session && (!approval.terminal || approval.terminal->session()->id() != *session))
            continue;
        // Only the first live one is tried, even when its reveal fails.
        if (isLive(approval)) return reveal(approval);
    }
    return false;
}

std::optional<AgentRequests::PendingSummary> AgentRequestHub::pendingSummary(
    std::uint64_t session) const {
    const auto queue = queues_.find(session);
    if (queue == queues_.end()) return std::nullopt;
    int count = 0;
    const std::string* oldest = nullptr;
    for (const std::string& id : queue->second) {
        if (!waitsForPerson(id)) continue;
        if (!oldest) oldest = &id;
        ++count;
    }
    if (!oldest) return std::nullopt;
    const auto found = records_.find(*oldest);
    if (found == records_.end()) return std::nullopt;
    return PendingSummary{count, std::max(0.0, now() - found->second.enqueued)};
}

std::optional<AgentRequestHub::Presented> AgentRequestHub::activeSheet(
    const RequestRecord& record, const std::vector<TerminalView*>& panes, double now) const {
    if (stopped_ || record.state != "awaiting_approval" || record.approval ||
        !(now < record.deadline))
        return std::nullopt;
    const auto found = presented.find(record.id);
    if (found == presented.end()) return std::nullopt;
    const Presented& approval = found->second;
    if (approval.local && !enabled_) return std::nullopt;
    if (!isLive(approval) || !approval.terminal) return std::nullopt;
    TerminalView& pane = *approval.terminal;
    if (windowOf(pane) != approval.window || pane.session()->id() != record.paneSession)
        return std::nullopt;
    if (std::ranges::find(panes, &pane) == panes.end()) return std::nullopt;
    if (!currentAttachment(record.id, pane)) return std::nullopt;
    return approval;
}

bool AgentRequestHub::showApproval(const std::string& id, const UUID& generation) {
    const auto found = records_.find(id);
    if (found == records_.end() || found->second.generation != generation) return false;
    std::vector<TerminalView*> live = panes();
    std::erase_if(live, [](TerminalView* view) { return view->stopped(); });
    const std::optional<Presented> approval = activeSheet(found->second, live, now());
    return approval && reveal(*approval);
}

}  // namespace ombrix::app
