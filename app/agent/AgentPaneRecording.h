// The hub's recording of pane observations: the 0.5 s timer, each pane's event session, its
// control audit (from the engine, or a workspace's approval channel) and its program status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRecorder.h"
#include "app/base/app_json.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/WorkspaceApproval.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app {

class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentPaneRecording {
public:
    /// What it needs of the hub.
    struct Context {
        /// The panes that may take agent requests, in the application's order.
        std::function<std::vector<TerminalView*>()> panes;
        /// Queues one record in the log; a failed write sets the hub's failure latch.
        AgentRecorder::Append append;
        /// Sets the hub's failure latch.
        std::function<void(const std::string& message)> fail;
        /// A workspace pane is closing: the sheets of its queued requests end.
        std::function<void(std::uint64_t session)> workspacePaneClosing;
        /// A closed pane's state elsewhere in the hub goes, after its "session_closed".
        std::function<void(std::uint64_t session)> forget;
    };

    /// The period of the recording timer.
    static constexpr dispatch::Uptime::duration recordingInterval = std::chrono::milliseconds(500);

    /// The timer runs on `clock`.
    AgentPaneRecording(Context context, dispatch::TimerClock& clock);
    ~AgentPaneRecording();
    AgentPaneRecording(const AgentPaneRecording&) = delete;
    AgentPaneRecording& operator=(const AgentPaneRecording&) = delete;

    /// Starts the 0.5 s recording timer once and registers every listed pane.
    void start();
    /// Records every live pane one last time and stops the timer.
    void stop();
    /// Gives a pane its event session and watches its shutdown, once recording has started;
    /// nothing for a stopped pane or one that takes no agent requests.
    void registerPane(TerminalView& pane);
    /// Copies the pane's new control-audit entries and its changed program status into the log;
    /// `drain` reads the audit in any case.
    void record(TerminalView& pane, bool drain);
    /// Registers and records every live pane, so the log is current before an error ends a
    /// request.
    void recordLivePanes();
    /// Queues `event` for the pane with engine session id `id`, not forced to disk.
    void persist(const std::string& event, std::uint64_t id, AgentEventProvenance provenance,
                 app_json::Value fields);
    /// The pane's event session, "unknown" when it has none.
    [[nodiscard]] std::string eventSession(std::uint64_t id) const;

    /// The pane's current shell state; nothing when it cannot be read.
    [[nodiscard]] static std::optional<ShellState> observation(TerminalView& pane);

private:
    void tick();
    /// The pane's shutdown: its last audit, "session_closed", and its state dropped.
    void paneClosed(TerminalView& pane);
    /// Asks a workspace pane's approval channel for the host audit after `after`, then hands the
    /// outcome over when the recording still exists.
    static Task<void> readWorkspaceAudit(std::weak_ptr<AgentPaneRecording*> life,
                                         std::shared_ptr<WorkspaceApproval> approval,
                                         std::uint64_t id, std::uint64_t after);
    /// A workspace audit read ended with `reply`, or failed without one: an unreadable reply or
    /// a failed read leaves a mark in the log and disconnects the channel.
    void workspaceAuditRead(std::uint64_t id, std::uint64_t after, const std::optional<Data>& reply,
                            WorkspaceApproval& approval);

    Context context_;
    dispatch::TimerClock& clock_;
    /// The recording timer; present once recording started.
    std::unique_ptr<dispatch::Timer> timer_;
    AgentRecorder recorder_;
    /// What the timer and the panes' shutdown hooks hold weakly; reset first when it goes.
    std::shared_ptr<AgentPaneRecording*> life_;
};

}  // namespace ombrix::app
