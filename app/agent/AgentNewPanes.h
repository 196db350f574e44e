// An agent's request for a fresh terminal: one at a time and never beside another approval, the
// person's answer in a sheet on the approval window, the new window with the default shell, and
// the wait of up to 5 s for its prompt. Nothing is typed into the new pane.
#pragma once

#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "agent-ipc/local_request_server.h"
#include "app/agent/AgentRequestRecord.h"
#include "app/base/app_json.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app {

class AgentApprovalSheets;
class AgentEventStore;
class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentNewPanes {
public:
    /// What it needs of the hub.
    struct Context {
        /// Uptime seconds on the hub's clock.
        std::function<double()> now;
        /// The service runs: not stopped and enabled.
        std::function<bool()> serving;
        /// The event log could not record an event.
        std::function<bool()> failed;
        /// Whether the queues leave room for one more approval and no other pane is opening.
        std::function<bool()> room;
        /// Request `id` is opening a pane; it no longer is (nothing when another one is).
        std::function<void(const std::string& id)> opening;
        std::function<void(const std::string& id)> stopOpening;
        /// A request starts or ends.
        std::function<void()> began;
        std::function<void()> ended;
        /// Whether the app can show the sheet and open a window (both hooks below are set).
        std::function<bool()> available;
        /// The window that shows the sheet, and the opening of a window with the default shell.
        std::function<QWidget*()> approvalWindow;
        std::function<TerminalView&()> openDefaultPane;
        /// Whether the hub lists `pane` now, and its pane identifier.
        std::function<bool(const TerminalView& pane)> listed;
        std::function<std::string(const TerminalView& pane)> paneID;
        /// Sets the hub's failure latch.
        std::function<void(const std::string& message)> fail;
    };

    /// Shows its sheet beside `sheets` and records in `store`, which must outlive it; waits run
    /// on `clock`.
    AgentNewPanes(Context context, AgentApprovalSheets& sheets, AgentEventStore& store,
                  dispatch::TimerClock& clock)
        : context_(std::move(context)), sheets_(sheets), store_(store), clock_(clock) {}

    /// Opens a new terminal window for `peer` once the person allows it; the reply data with the
    /// pane identifier and whether its shell is ready. Every failure is an `AgentRequestFailure`
    /// but the first two refusals.
    Task<app_json::Value> request(agent_ipc::LocalPeer peer);

private:
    /// A request between its acceptance and its end.
    struct Opening {
        std::string id;
        double deadline = 0;
        /// "peer_uid", "peer_pid" and "request_id" of every event.
        app_json::Value fields;
        /// `openDefaultPane` returned.
        bool opened = false;
    };

    /// The service runs and `peer` is still connected.
    [[nodiscard]] bool callerLive(const agent_ipc::LocalPeer& peer) const;
    Task<app_json::Value> open(agent_ipc::LocalPeer peer, Opening& opening);
    /// Records the end of a request and the failure its caller receives.
    AgentRequestFailure failureOf(std::exception_ptr failure, const Opening& opening);

    Context context_;
    AgentApprovalSheets& sheets_;
    AgentEventStore& store_;
    dispatch::TimerClock& clock_;
};

}  // namespace ombrix::app
