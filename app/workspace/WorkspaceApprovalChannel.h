// The app's end of a workspace's approval channel on this computer: opening a workspace over the
// daemon's own socket and binding a second connection of it, the heartbeat that keeps that
// channel alive, and the review, decision, receipt, check and audit requests of one pane. The
// daemon's side and the request hub that drives these operations live elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/WorkspaceApproval.h"
#include "app/bridge/WorkspaceTarget.h"
#include "platform/dispatch.h"
#include "platform/timer.h"

namespace ombrix::app {

class TerminalSession;
class WorkspaceClientConnection;
struct TerminalPreferences;

/// The clocks an approval channel waits on; tests move them.
struct WorkspaceApprovalClocks {
    /// The heartbeat's; the system's uptime when absent.
    dispatch::TimerClock* timers = nullptr;
    /// Nanoseconds of the monotonic clock that counts sleep (scopes, deadlines); the system's
    /// when empty.
    std::function<std::uint64_t()> boot;
};

/// Made only by `open`, held by `std::shared_ptr`: the pane's session keeps it and every running
/// operation holds it; the heartbeat holds it weakly. Requests run one at a time on the serial
/// queue "com.vantor.ombrix.workspace-control", the caller resumed on the main queue. Getters,
/// `connected`, `disconnect`, `scope` and `reclaim` are safe from any thread; `state` guards
/// `generation` and `reclaiming` only and is never held across a request or with a
/// connection's lock.
class WorkspaceApprovalChannel final
    : public WorkspaceApproval,
      public std::enable_shared_from_this<WorkspaceApprovalChannel> {
public:
    using Environment = std::map<std::string, std::string>;

    using Clocks = WorkspaceApprovalClocks;

    static constexpr const char* queueLabel = "com.vantor.ombrix.workspace-control";
    /// First heartbeat after creation, and the interval after it.
    static constexpr auto heartbeatInterval = std::chrono::seconds(15);
    /// The longest a scope lasts.
    static constexpr auto maxScope = std::chrono::seconds(120);

    static constexpr const char* requiresHelper =
        "Local workspace approval requires the bundled helper on this computer.";
    static constexpr const char* requiresIntegration =
        "Enable shell integration and choose bash or zsh in Settings → Sessions to use "
        "workspace approvals.";
    static constexpr const char* invalidIdentity =
        "Invalid workspace identity. List workspaces again.";
    static constexpr const char* deviceUnavailable = "Workspace terminal device unavailable.";
    static constexpr const char* detached = "Workspace detached. Attach again.";

    /// Opens the local workspace `target` over the daemon's socket in `environment`'s workspace
    /// directory: attaches `instance`, or creates the workspace (its shell from `preferences`,
    /// then SHELL, then the login shell) in `directory`. With `allowRequests` a second
    /// connection is bound as the approval channel, which the session then holds. `helper` is
    /// the daemon's program (default: the one beside the app). Blocks; never on the main thread.
    /// Throws `OmbrixError` (or the connection's and the daemon's sentences); every connection
    /// opened so far is closed then.
    [[nodiscard]] static std::shared_ptr<TerminalSession> open(
        const WorkspaceTarget& target, const std::optional<std::string>& instance,
        bool allowRequests, const TerminalPreferences& preferences,
        const std::optional<std::string>& directory, const std::optional<std::string>& helper,
        const Environment& environment, Clocks clocks = {});

    /// Disconnects; waits for queued requests unless it runs on the channel's queue.
    ~WorkspaceApprovalChannel() override;

    [[nodiscard]] const std::string& instance() const override { return instance_; }
    [[nodiscard]] const std::string& attachment() const override { return attachment_; }
    [[nodiscard]] std::uint64_t device() const override { return device_; }
    [[nodiscard]] std::uint64_t initialAuditSequence() const override {
        return initialAuditSequence_;
    }
    [[nodiscard]] UUID generation() const override;
    [[nodiscard]] bool reclaiming() const override;

    /// Probes both sockets (data first, then control), closing one found hung up.
    [[nodiscard]] bool connected() const override;
    void disconnect() override;

    [[nodiscard]] Scope scope(std::chrono::nanoseconds timeout) const override;
    [[nodiscard]] Task<Review> begin(std::string id, std::string command,
                                     const agent_ipc::LocalPeer& peer, Scope scope) override;
    [[nodiscard]] Task<AgentDispatch> dispatch(Review review, const agent_ipc::LocalPeer& peer,
                                               Scope scope) override;
    [[nodiscard]] Task<void> cancel(Review review, bool denied) override;
    [[nodiscard]] Task<std::string> receipt(std::string id) override;
    [[nodiscard]] Task<void> check() override;
    [[nodiscard]] Task<Data> audit(std::uint64_t after) override;
    /// A reclaim already under way swallows this one: its `completion` never runs.
    void reclaim(std::function<void(std::exception_ptr)> completion) override;

    /// The identities of a "create" or "attach" reply, and the terminal and audit position of
    /// "bind".
    struct Opened {
        std::string instance;
        std::string attachment;
        std::string secret;
    };
    struct Bound {
        std::uint64_t ttyDevice = 0;
        std::uint64_t auditSequence = 0;
    };

private:
    /// Only `open` makes a channel (through `std::make_shared`, which needs a public
    /// constructor).
    struct Key {
        explicit Key() = default;
    };

public:
    WorkspaceApprovalChannel(Key, std::shared_ptr<WorkspaceClientConnection> data,
                             std::shared_ptr<WorkspaceClientConnection> control,
                             const Opened& opened, const Bound& bound, Clocks clocks);

private:
    /// The daemon refused a request; the channel stays open. `what()` is the daemon's text.
    class Rejected : public OmbrixError {
    public:
        Rejected(std::string message, std::optional<std::string> code)
            : OmbrixError(std::move(message)), code(std::move(code)) {}
        std::optional<std::string> code;
    };

    /// Starts the heartbeat; called once, right after construction.
    void startHeartbeat();
    void heartbeat();

    /// One request on `control`: the reply's "data" as JSON bytes. On the queue only. Throws
    /// `Rejected` for a refusal; any other failure disconnects the channel first.
    [[nodiscard]] Data exchange(const app_json::Value& request);
    /// Throws `CancellationError` unless `scope` is current and unexpired, the channel
    /// connected and not reclaiming, and `peer` still waiting.
    void guard(const Scope& scope, const agent_ipc::LocalPeer& peer) const;
    [[nodiscard]] std::uint64_t bootNow() const;

    /// Runs `body` on the queue and resumes the caller with its outcome; the task holds `self`.
    template <class F>
    static auto perform(std::shared_ptr<WorkspaceApprovalChannel> self, F body)
        -> Task<std::invoke_result_t<F&>>;

    std::string instance_;
    std::string attachment_;
    std::uint64_t device_;
    std::uint64_t initialAuditSequence_;
    std::shared_ptr<WorkspaceClientConnection> data_;
    std::shared_ptr<WorkspaceClientConnection> control_;
    Clocks clocks_;
    std::unique_ptr<dispatch::SerialQueue> queue_;
    mutable std::mutex state_;
    UUID generation_;
    bool reclaiming_ = false;
    std::unique_ptr<dispatch::Timer> heartbeat_;
};

}  // namespace ombrix::app
