// The approvals that wait for a person: how many per pane, and the sheet of one request that may
// still be brought forward (the request history's Show Approval).
#include <algorithm>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

// An id without a record counts as waiting; only a record with client set does not.
bool AgentRequestHub::waitsForPerson(const std::string& id) const {
    const auto found = records_.find(id);
    return found == records_.end() || !found->second.client;
}

// The first waiting id in queue order is taken as the oldest. With a client request first, then
// two waiting ones enqueued at 10 and 18, at time 25 the summary is a count of 2 and an age of 15
// seconds.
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
    // Clamped so that an enqueue time later than now gives 0, not a negative age.
    return PendingSummary{count, std::max(0.0, now() - found->second.enqueued)};
}

// Each test can fail on its own, because the sheet, its pane and the request change independently.
// The liveness and null tests must precede the dereference of the terminal.
std::optional<AgentApprovalSheets::Presented> AgentRequestHub::activeSheet(
    const RequestRecord& record, const std::vector<TerminalView*>& panes, double now) const {
    // A deadline equal to now already counts as passed.
    if (stopped_ || record.state != "awaiting_approval" || record.approval ||
        !(now < record.deadline))
        return std::nullopt;
    const auto found = sheets_.presented().find(record.id);
    if (found == sheets_.presented().end()) return std::nullopt;
    const Presented& approval = found->second;
    if (approval.local && !enabled_) return std::nullopt;
    if (!AgentApprovalSheets::isLive(approval) || !approval.terminal) return std::nullopt;
    TerminalView& pane = *approval.terminal;
    // Refuses a pane that has moved to another window or now runs another session than the request
    // was made for.
    if (AgentApprovalSheets::windowOf(pane) != approval.window ||
        pane.session()->id() != record.paneSession)
        return std::nullopt;
    if (std::ranges::find(panes, &pane) == panes.end()) return std::nullopt;
    if (!currentAttachment(record.id, pane)) return std::nullopt;
    return approval;
}

// The generation must match too, so an id that now belongs to a different record brings nothing
// forward.
bool AgentRequestHub::showApproval(const std::string& id, const UUID& generation) {
    const auto found = records_.find(id);
    if (found == records_.end() || found->second.generation != generation) return false;
    std::vector<TerminalView*> live = panes();
    // Stopped panes leave the list, which makes activeSheet refuse a sheet that belongs to one.
    std::erase_if(live, [](TerminalView* view) { return view->stopped(); });
    const std::optional<Presented> approval = activeSheet(found->second, live, now());
    return approval && sheets_.reveal(*approval);
}

}  // namespace ombrix::app
