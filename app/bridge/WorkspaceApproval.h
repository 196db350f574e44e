// The approval channel of one workspace attachment on this computer, as the pane sessions and
// the agent request hub use it; the workspace client implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "agent-ipc/local_request_server.h"
#include "app/base/UUID.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/Data.h"
#include "platform/task.h"

namespace ombrix::app {

/// Operations run on the channel's own serial queue ("com.vantor.ombrix.workspace-control") and
/// resume the caller with the result; a heartbeat sends "check" every 15 seconds and disconnects
/// the channel on any failure. When the channel is not connected an operation fails with
/// "Workspace detached. Attach again."; a failure other than the daemon's refusal disconnects it.
class WorkspaceApproval {
public:
    /// The generation and monotonic deadline a review and its dispatch are bound to.
    struct Scope {
        UUID generation;
        /// Nanoseconds on the monotonic clock.
        std::uint64_t deadline = 0;
    };

    /// The daemon's answer to "review".
    struct Review {
        std::string request_id;
        /// 64 hexadecimal digits.
        std::string ticket;
        std::string cwd;
        std::string directory;
    };

    virtual ~WorkspaceApproval() = default;
    WorkspaceApproval(const WorkspaceApproval&) = delete;
    WorkspaceApproval& operator=(const WorkspaceApproval&) = delete;

    /// The workspace's approval instance (64 hexadecimal characters), the same for every
    /// attachment of it.
    [[nodiscard]] virtual const std::string& instance() const = 0;
    /// This attachment (64 hexadecimal characters).
    [[nodiscard]] virtual const std::string& attachment() const = 0;
    /// The device number of the workspace shell's terminal.
    [[nodiscard]] virtual std::uint64_t device() const = 0;
    /// The host's audit sequence when the pane was bound.
    [[nodiscard]] virtual std::uint64_t initialAuditSequence() const = 0;
    /// Read under the channel's state lock.
    [[nodiscard]] virtual UUID generation() const = 0;
    /// Read under the channel's state lock.
    [[nodiscard]] virtual bool reclaiming() const = 0;

    /// True while both connections, data and control, still have a connected socket.
    [[nodiscard]] virtual bool connected() const = 0;
    /// Stops the heartbeat and closes both connections.
    virtual void disconnect() = 0;

    /// The current generation and a deadline of now plus `timeout`, clamped to 0 to 120 seconds.
    [[nodiscard]] virtual Scope scope(std::chrono::nanoseconds timeout) const = 0;

    /// "review" of `command` for request `id` on behalf of `peer`. Fails with the cancellation
    /// error, sending nothing, when the scope is stale or past, the channel reclaiming or not
    /// connected, or the peer gone; a "shell_not_ready" refusal is `ShellNotReady`; a reply
    /// without the same request id and a 64-digit ticket: "Invalid workspace approval ticket.".
    [[nodiscard]] virtual Task<Review> begin(std::string id, std::string command,
                                             const agent_ipc::LocalPeer& peer, Scope scope) = 0;
    /// "decide" with "allow" for `review`; under the preconditions of `begin`. A receipt that is
    /// not dispatched, accepted and untrusted, or any failure but a refusal, disconnects the
    /// channel and fails as `DispatchUnknown`.
    [[nodiscard]] virtual Task<AgentDispatch> dispatch(Review review,
                                                       const agent_ipc::LocalPeer& peer,
                                                       Scope scope) = 0;
    /// "decide" with "deny" when `denied`, else "cancel"; the reply is not read.
    [[nodiscard]] virtual Task<void> cancel(Review review, bool denied) = 0;
    /// The daemon's state of request `id` ("receipt"); "Invalid workspace receipt." for another
    /// request's reply.
    [[nodiscard]] virtual Task<std::string> receipt(std::string id) = 0;
    /// "check"; fails with "Workspace shell has exited." when the daemon reports so.
    [[nodiscard]] virtual Task<void> check() = 0;
    /// "audit" after sequence `after`: the raw payload with "events" and "oldest_seq".
    [[nodiscard]] virtual Task<Data> audit(std::uint64_t after) = 0;
    /// "reclaim": gives the workspace pane's input back to the person; `completion` runs on the
    /// main queue with the failure, if any.
    virtual void reclaim(std::function<void(std::exception_ptr)> completion) = 0;

protected:
    WorkspaceApproval() = default;
};

}  // namespace ombrix::app
