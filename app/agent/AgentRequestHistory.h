// The request history's side of the hub: one row per record it still holds, with what the
// window's two actions (Show Approval, the receipt check) may do for it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/AgentRequestHistoryRow.h"
#include "app/agent/AgentRequestRecord.h"
#include "app/base/UUID.h"
#include "platform/task.h"

namespace ombrix::app {

class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentRequestHistory {
public:
    /// What it needs of the hub.
    struct Context {
        /// Uptime seconds on the hub's clock.
        std::function<double()> now;
        /// The records the hub still holds, by request id.
        std::function<const std::map<std::string, AgentRequestRecord>&()> records;
        /// Every pane of every window.
        std::function<std::vector<TerminalView*>()> panes;
        /// The service runs: not stopped and enabled.
        std::function<bool()> serving;
        /// Whether the record's sheet may be brought forward, among the live `panes` at `now`.
        std::function<bool(const AgentRequestRecord& record,
                           const std::vector<TerminalView*>& panes, double now)>
            canShow;
        /// Whether the workspace confirms that request `id` of `generation` was dispatched.
        std::function<Task<bool>(std::string id, UUID generation)> receipt;
    };

    explicit AgentRequestHistory(Context context) : context_(std::move(context)) {}

    /// The rows of every record held, in the history's order.
    [[nodiscard]] std::vector<AgentRequestHistoryRow> rows() const;
    /// The receipt question for a record that is still the one the key names.
    Task<bool> checkReceipt(AgentRequestHistoryRow::Key key);
    /// The row of `record` at uptime `now`, with the two actions' flags given.
    [[nodiscard]] static AgentRequestHistoryRow row(const AgentRequestRecord& record, double now,
                                                    bool canShow, bool canCheck);

private:
    Context context_;
};

}  // namespace ombrix::app
