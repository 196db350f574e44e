// The hub's command requests for a pane of a workspace on this computer: the daemon reviews the
// command, the person answers in the ordinary approval sheet, the approval is recorded durably
// and only then the daemon is told to type it; and the later receipt check of a request whose
// outcome became unknown.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/AgentRequestRecord.h"
#include "app/agent/AgentRequests.h"
#include "app/base/UUID.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/WorkspaceApproval.h"
#include "platform/task.h"

namespace ombrix::app {

class AgentApprovalSheets;
class AgentEventStore;
class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentWorkspaceCommands {
public:
    using Origin = AgentRequests::Origin;
    using Source = AgentRequests::Source;

    /// What it needs of the hub.
    struct Context {
        /// Uptime seconds on the hub's clock.
        std::function<double()> now;
        /// The record of request `id`; null when there is none.
        std::function<const AgentRequestRecord*(const std::string& id)> record;
        /// Whether request `id` of `origin` may still go on: the service runs without a failure,
        /// the caller is connected, and `terminal` is listed, live, still the request's and in
        /// `window`.
        std::function<bool(const std::string& id, const QPointer<TerminalView>& terminal,
                           const QPointer<QWidget>& window, const Origin& origin)>
            current;
        /// The service runs: not stopped and enabled.
        std::function<bool()> serving;
        /// The panes that may take agent requests.
        std::function<std::vector<TerminalView*>()> panes;
        /// The request's sheet is on screen.
        std::function<void(const std::string& id)> shown;
        /// The person answered request `id`.
        std::function<void(const std::string& id, bool allowed)> answered;
        /// The workspace confirmed that request `id` was dispatched.
        std::function<void(const std::string& id)> receiptObserved;
        /// Sets the hub's failure latch.
        std::function<void(const std::string& message)> fail;
    };

    /// Shows its sheets with `sheets` and records in `store`; both must outlive it.
    AgentWorkspaceCommands(Context context, AgentApprovalSheets& sheets, AgentEventStore& store)
        : context_(std::move(context)), sheets_(sheets), store_(store) {}

    /// A command request for a pane of a workspace on this computer, from review to the
    /// daemon's receipt; `window` is the one the request flow reserved and `onShown` runs once
    /// when the sheet is shown. Throws `QueueEnd`, the cancellation error, `Denied`,
    /// `ShellNotReady`, `DispatchUnknown` or the channel's and the event log's errors.
    Task<AgentDispatch> command(std::shared_ptr<WorkspaceApproval> approval, std::string command,
                                std::string id, QPointer<TerminalView> terminal,
                                QPointer<QWidget> window, Origin origin, Source from,
                                double deadline, std::string eventSession,
                                std::function<void()> onShown);
    /// Whether the workspace confirms that request `id` of `generation` was dispatched.
    Task<bool> checkReceipt(std::string id, UUID generation);
    /// At most 1024 UTF-8 bytes without control, line-break or format characters.
    [[nodiscard]] static bool isDisplayableDirectory(std::string_view directory);

private:
    /// Throws the expired or the cancelled `QueueEnd` unless the workspace request may go on.
    void requireStillCurrent(const std::string& id, const QPointer<TerminalView>& terminal,
                             const QPointer<QWidget>& window, const Origin& origin,
                             double deadline) const;
    /// The workspace path after the daemon's review; `refused` is set before a "deny" is sent.
    Task<AgentDispatch> reviewed(WorkspaceApproval& approval, WorkspaceApproval::Review review,
                                 std::string command, QPointer<TerminalView> terminal,
                                 QPointer<QWidget> window, Origin origin, Source from,
                                 double deadline, std::string eventSession,
                                 std::function<void()> onShown, bool& refused);

    Context context_;
    AgentApprovalSheets& sheets_;
    AgentEventStore& store_;
};

}  // namespace ombrix::app
