/*
 * Holds the history window's rules as plain functions over rows: status text, order, filter,
 * search and summary. isPending is the shared notion of an unfinished request, used by the sort,
 * the Pending filter and the summary, so a change to it shifts all three together.
 */
#include "app/agent/AgentRequestHistoryRow.h"

#include <algorithm>

#include "app/base/text.h"

namespace ombrix::app {

std::string_view AgentRequestHistoryRow::label(Phase phase) {
    switch (phase) {
    case Phase::Queued: return "Queued";
    case Phase::Review: return "Awaiting approval";
    case Phase::Finishing: return "Finalizing";
    case Phase::Dispatched: return "Input queued";
    case Phase::Allowed: return "Permission allowed";
    case Phase::Denied: return "Denied";
    case Phase::Expired: return "Expired";
    case Phase::Cancelled: return "Cancelled";
    case Phase::Failed: return "Failed";
    case Phase::Unknown: return "Outcome unknown";
    case Phase::Receipt: return "Input queued (receipt)";
    }
    // Reached only for a value outside the enumerators; with no default above, the compiler can
    // warn when a new phase lacks a label.
    return "Outcome unknown";
}

bool AgentRequestHistoryRow::isPending(Phase phase) {
    return phase == Phase::Queued || phase == Phase::Review || phase == Phase::Finishing;
}

void AgentRequestHistoryRow::sort(std::vector<AgentRequestHistoryRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const AgentRequestHistoryRow& a, const AgentRequestHistoryRow& b) {
                         const bool pendingA = isPending(a.phase);
                         const bool pendingB = isPending(b.phase);
                         if (pendingA != pendingB) return pendingA;
                         // Pending rows admitted at 10 and 20 and finished ones at 5 and 30 come
                         // out as 10, 20, 30, 5: the longest waiting leads, then the latest
                         // finished.
                         if (a.enqueued != b.enqueued)
                             return pendingA ? a.enqueued < b.enqueued : a.enqueued > b.enqueued;
                         return a.key.id < b.key.id;
                     });
}

bool AgentRequestHistoryRow::passes(Filter filter, std::string_view search) const {
    if (filter == Filter::Pending && !isPending(phase)) return false;
    if (filter == Filter::InitiallyUnknown && phase != Phase::Unknown && phase != Phase::Receipt)
        return false;
    if (search.empty()) return true;
    // Both sides are lowercased, so "BUILD" finds "Workspace · build · Terminal 7".
    const std::string needle = text::lowercased(search);
    return text::lowercased(key.id).find(needle) != std::string::npos ||
           text::lowercased(target).find(needle) != std::string::npos;
}

std::string AgentRequestHistoryRow::summary(std::size_t shown,
                                            const std::vector<AgentRequestHistoryRow>& all) {
    const auto pending = std::ranges::count_if(
        all, [](const AgentRequestHistoryRow& row) { return isPending(row.phase); });
    // Receipt rows are not counted here, although the InitiallyUnknown filter keeps them, so the
    // two numbers can differ.
    const auto unknown = std::ranges::count_if(
        all, [](const AgentRequestHistoryRow& row) { return row.phase == Phase::Unknown; });
    return std::to_string(shown) + " shown \u00b7 " + std::to_string(pending) + " pending \u00b7 " +
           std::to_string(unknown) + " unknown";
}

AgentRequestHistoryRow::Filter agentRequestHistoryFilter(std::string_view title) {
    if (title == "Pending") return AgentRequestHistoryRow::Filter::Pending;
    if (title == "Initially Unknown") return AgentRequestHistoryRow::Filter::InitiallyUnknown;
    return AgentRequestHistoryRow::Filter::AllRequests;
}

}  // namespace ombrix::app
