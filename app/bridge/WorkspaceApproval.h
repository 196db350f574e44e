// The approval channel of one workspace attachment on this computer, as the pane sessions and
// the agent request hub use it; the workspace client implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "app/base/UUID.h"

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

    /// "reclaim": gives the workspace pane's input back to the person; `completion` runs on the
    /// main queue with the failure, if any.
    virtual void reclaim(std::function<void(std::exception_ptr)> completion) = 0;

protected:
    WorkspaceApproval() = default;
};

}  // namespace ombrix::app
