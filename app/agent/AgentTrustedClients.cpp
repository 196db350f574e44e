// The token is never logged: events name only the client.
#include "app/agent/AgentTrustedClients.h"

#include <vector>

namespace ombrix::app {

std::pair<TrustedAgents::Client, std::string> AgentTrustedClients::enroll(const std::string& name) {
    TrustedAgents::Enrolled enrolled = agents_.enroll(name);
    // The name is read before the client is moved out on the next line; swapping the two would log
    // a moved-from string.
    context_.log("trusted_client_enrolled", enrolled.client.name);
    return {std::move(enrolled.client), std::move(enrolled.token)};
}

void AgentTrustedClients::revoke(const UUID& id) {
    const std::optional<TrustedAgents::Client> revoked = agents_.revoke(id);
    // An id that matches no enrolled client cancels nothing and logs nothing.
    if (!revoked) return;
    // Collected first: cancelling changes the queues being walked.
    std::vector<std::string> queued;
    for (const auto& [pane, ids] : context_.queues())
        queued.insert(queued.end(), ids.begin(), ids.end());
    for (const std::string& request : queued) {
        // Looked up afresh for each id, since an earlier cancel may have changed the records. Both
        // sides of the client comparison are optionals, so a request without a client never equals
        // the revoked one and is left alone, as is one that already has an approval.
        const AgentRequestRecord* found = context_.record(request);
        if (!found || found->client != revoked || found->approval) continue;
        context_.cancel(request, "trust_revoked",
                        "Trust for this client was revoked. Nothing was dispatched.");
    }
    context_.log("trusted_client_revoked", revoked->name);
}

std::optional<std::string> AgentTrustedClients::executionSummary(std::uint64_t paneSession) const {
    const AgentRequestQueues& queues = context_.queues();
    if (const auto queue = queues.find(paneSession); queue != queues.end()) {
        for (const std::string& id : queue->second) {
            const AgentRequestRecord* found = context_.record(id);
            // Requests without a client are passed over, so a trusted one further back in the
            // queue still names the pane's line.
            if (found && found->client) return "Trusted request queued · " + found->client->name;
        }
    }
    if (const auto last = lastApproved(paneSession)) return "Last auto-approved · " + *last;
    return std::nullopt;
}

void AgentTrustedClients::approvedAutomatically(std::uint64_t paneSession, std::string client) {
    // Replaces the earlier name; only the latest client per pane is kept.
    lastApproved_[paneSession] = std::move(client);
}

std::optional<std::string> AgentTrustedClients::lastApproved(std::uint64_t paneSession) const {
    const auto last = lastApproved_.find(paneSession);
    if (last == lastApproved_.end()) return std::nullopt;
    return last->second;
}

}  // namespace ombrix::app
