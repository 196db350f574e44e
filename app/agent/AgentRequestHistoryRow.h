// One row of the Agent Request History, as the hub builds it from a request's record, and the
// window's rules without widgets: its order, the status filters, the search and the summary.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/UUID.h"

namespace ombrix::app {

/// A plain value, compared memberwise.
struct AgentRequestHistoryRow {
    /// A request's identity: its id and the generation of its record.
    struct Key {
        std::string id;
        UUID generation{UUID::Bytes{}};
        bool operator==(const Key&) const = default;
    };

    /// What became of the request; `label` is the status column's text.
    enum class Phase {
        Queued,
        Review,
        Finishing,
        Dispatched,
        Allowed,
        Denied,
        Expired,
        Cancelled,
        Failed,
        Unknown,
        Receipt
    };

    /// The status filters, by the titles of the filter menu.
    enum class Filter { AllRequests, Pending, InitiallyUnknown };

    Key key;
    /// "Terminal 7", or "Workspace · build · Terminal 7".
    std::string target;
    /// "Command" or "Permission".
    std::string kind;
    /// Who decided: "Human · Allow", "Saved rule · Deny", "Trusted client" or "—".
    std::string decision;
    Phase phase = Phase::Queued;
    /// Wall-clock time of arrival.
    std::chrono::system_clock::time_point received;
    /// Uptime seconds at admission.
    double enqueued = 0;
    /// Whole seconds left; only while queued or under review.
    std::optional<long long> remaining;
    /// "Show Approval" and "Check Receipt" apply.
    bool canShow = false;
    bool canCheck = false;
    /// The sentence shown under the table for the selected row.
    std::string detail;

    bool operator==(const AgentRequestHistoryRow&) const = default;

    /// The most finished requests the hub keeps.
    static constexpr int finishedLimit = 256;
    /// The longest search text, in scalars.
    static constexpr std::size_t searchLimit = 128;

    [[nodiscard]] static std::string_view label(Phase phase);
    /// Queued, under review or finishing.
    [[nodiscard]] static bool isPending(Phase phase);

    /// Pending rows first, earlier admission first; then the others, later admission first;
    /// equal admissions by request id.
    static void sort(std::vector<AgentRequestHistoryRow>& rows);
    /// Whether the row passes `filter` and contains `search` (already cut) in its id or target,
    /// ignoring case; an empty search keeps every row.
    [[nodiscard]] bool passes(Filter filter, std::string_view search) const;
    /// "3 shown · 1 pending · 0 unknown": `shown` rows kept, of `all` those pending and unknown.
    [[nodiscard]] static std::string summary(std::size_t shown,
                                             const std::vector<AgentRequestHistoryRow>& all);
};

/// The filter menu's titles, in order.
inline constexpr const char* agentRequestHistoryFilterTitles[] = {"All Requests", "Pending",
                                                                  "Initially Unknown"};
/// The filter of a menu title; any other title keeps every row.
[[nodiscard]] AgentRequestHistoryRow::Filter agentRequestHistoryFilter(std::string_view title);

}  // namespace ombrix::app
