// What the event log learns of each registered pane: its event session, the engine's control audit
// copied entry by entry behind a cursor, and its program-status counts when they change. Widget
// free: the hub reads the panes and the audit and hands the replies here; records leave through
// one queued-append function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/agent/AgentEventFiles.h"
#include "app/base/app_json.h"
#include "app/bridge/ProgramStatus.h"
#include "app/bridge/Snapshot.h"

namespace ombrix::app {

/// Main thread only (the hub's). Tables are keyed by the pane's engine session id.
class AgentRecorder {
public:
    /// Queues one record (the hub's `appendLater` with its failure latch).
    using Append = std::function<void(std::string event, std::string session,
                                      AgentEventProvenance provenance, app_json::Value fields)>;

    explicit AgentRecorder(Append append);

    /// The pane's event session, or "unknown" when it has none.
    [[nodiscard]] std::string session(std::uint64_t pane) const;
    /// Gives the pane a new random event session; a workspace pane starts its cursor at the
    /// host's audit position when it was bound, so older host entries are not copied.
    void open(std::uint64_t pane, std::optional<std::uint64_t> initialCursor);

    /// Queues one event for the pane under its event session, with "pane_session_id" merged
    /// under the given fields (a given field of that name wins).
    void persist(std::string event, std::uint64_t pane, AgentEventProvenance provenance,
                 app_json::Value fields = app_json::Value::object());

    /// Whether the pane's audit must be read now: no snapshot yet, draining, no control summary,
    /// new audit entries past the cursor, or an agent holding the lease.
    [[nodiscard]] bool needsAudit(std::uint64_t pane, const std::optional<Snapshot>& snapshot,
                                  bool drain) const;
    /// The last audit sequence copied for the pane, 0 before any.
    [[nodiscard]] std::uint64_t cursor(std::uint64_t pane) const;
    /// Copies one audit reply (asked for entries after `after`) into the log: a "source_gap"
    /// when entries were lost before they were read, then each well-formed entry under its own
    /// name, moving the cursor. Throws `DecodingError` when `data` is not JSON.
    void recordAudit(std::string_view data, std::uint64_t pane, std::uint64_t after);
    /// Queues "program_status_observed" when the counts of the records' states changed.
    void recordStatus(std::uint64_t pane, const ProgramStatus& status);

    /// Drops the pane's event session, cursor and counts (a read in flight ends on its own).
    void forget(std::uint64_t pane);

    std::map<std::uint64_t, std::string> sessions;
    std::map<std::uint64_t, std::uint64_t> cursors;
    /// Panes whose workspace audit read is under way; at most one each.
    std::set<std::uint64_t> workspaceAuditReads;
    std::map<std::uint64_t, std::map<std::string, std::int64_t>> reports;

private:
    Append append_;
};

}  // namespace ombrix::app
