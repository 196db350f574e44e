// The hub's side of trusted clients: enrolling and revoking them with their events, and the
// line the Agent Overview shows about a pane's trusted requests. The token is never logged.
#include "app/agent/AgentRequestHub.h"

namespace ombrix::app {

std::pair<AgentRequests::TrustedClient, std::string> AgentRequestHub::enrollTrustedClient(
    const std::string& name) {
    TrustedAgents::Enrolled enrolled = trustedAgents_.enroll(name);
    logTrustedClient("trusted_client_enrolled", enrolled.client.name);
    return {std::move(enrolled.client), std::move(enrolled.token)};
}

void AgentRequestHub::revokeTrustedClient(const UUID& id) {
    const std::optional<TrustedAgents::Client> revoked = trustedAgents_.revoke(id);
    if (!revoked) return;
    // Collected first: dequeuing changes the queues being walked.
    std::vector<std::string> queued;
    for (const auto& [pane, ids] : queues_) queued.insert(queued.end(), ids.begin(), ids.end());
    for (const std::string& request : queued) {
        RequestRecord* found = record(request);
        if (!found || found->client != revoked || found->approval) continue;
        found->errorCode = "trust_revoked";
        found->errorMessage = "Trust for this client was revoked. Nothing was dispatched.";
        dequeue(request, "cancelled");
    }
    logTrustedClient("trusted_client_revoked", revoked->name);
}

void AgentRequestHub::logTrustedClient(const std::string& event, const std::string& name) {
    store_->appendLater(event, "host", AgentEventProvenance::Host, {{"trusted_client", name}},
                        [life = std::weak_ptr(life_)](std::string message) {
                            if (const auto hub = life.lock()) (*hub)->fail(message);
                        });
}

std::optional<std::string> AgentRequestHub::trustedExecutionSummary(
    std::uint64_t paneSession) const {
    if (const auto queue = queues_.find(paneSession); queue != queues_.end()) {
        for (const std::string& id : queue->second) {
            const auto found = records_.find(id);
            if (found != records_.end() && found->second.client)
                return "Trusted request queued · " + found->second.client->name;
        }
    }
    if (const auto last = lastTrustedDispatch.find(paneSession); last != lastTrustedDispatch.end())
        return "Last auto-approved · " + last->second;
    return std::nullopt;
}

}  // namespace ombrix::app
