// The hub's trusted clients: enrolling and revoking them with their events, the queued requests a
// revocation cancels, and the Agent Overview's line about a pane's trusted requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/agent/AgentRequestRecord.h"
#include "app/agent/TrustedAgents.h"
#include "app/base/UUID.h"

namespace ombrix::app {

/// Main thread only, like the hub that owns it.
class AgentTrustedClients {
public:
    /// What it needs of the hub's queues and event log.
    struct Context {
        /// The queues of request ids, per pane engine session id.
        std::function<const AgentRequestQueues&()> queues;
        /// The record of request `id`; null when there is none.
        std::function<const AgentRequestRecord*(const std::string& id)> record;
        /// Ends queued request `id` as "cancelled" with the error code and sentence given.
        std::function<void(const std::string& id, const std::string& code,
                           const std::string& message)>
            cancel;
        /// Queues a host event naming only the client.
        std::function<void(const std::string& event, const std::string& name)> log;
    };

    explicit AgentTrustedClients(Context context) : context_(std::move(context)) {}

    /// The clients enrolled in this launch (admission and the request flow check them).
    [[nodiscard]] TrustedAgents& enrolled() { return agents_; }
    [[nodiscard]] const TrustedAgents& enrolled() const { return agents_; }
    /// Whether any client is enrolled.
    [[nodiscard]] bool any() const { return !agents_.clients().empty(); }

    /// Enrols `name` and logs it; the client and the one copy of its token.
    std::pair<TrustedAgents::Client, std::string> enroll(const std::string& name);
    /// Revokes the client and cancels its queued requests nobody has decided yet.
    void revoke(const UUID& id);

    /// "Trusted request queued · " and the client of the first trusted request of the pane's
    /// queue, else "Last auto-approved · " and the last client approved automatically there.
    [[nodiscard]] std::optional<std::string> executionSummary(std::uint64_t paneSession) const;
    /// The request flow approved a request of `client` in the pane automatically.
    void approvedAutomatically(std::uint64_t paneSession, std::string client);
    /// The client last approved automatically in the pane.
    [[nodiscard]] std::optional<std::string> lastApproved(std::uint64_t paneSession) const;
    /// The pane closed: its line goes with it.
    void paneClosed(std::uint64_t paneSession) { lastApproved_.erase(paneSession); }

private:
    Context context_;
    TrustedAgents agents_;
    /// Per pane engine session id, the client whose request was last approved automatically.
    std::map<std::uint64_t, std::string> lastApproved_;
};

}  // namespace ombrix::app
