// Admission of command requests and permission decisions under the hub's limits, the per-pane
// queues they wait in, the wait for their turn, and their end.
#include <algorithm>

#include "app/agent/AgentRequestHub.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

// The limits are compared with >=, so a pane that already holds 8 ids refuses the ninth.
constexpr std::size_t paneQueueLimit = 8;
constexpr int queueLimit = 64;
// Counts only ids chosen by callers; ids assigned here never enter that set.
constexpr std::size_t seenLimit = 4096;
constexpr std::size_t clientQueueLimit = 4;

// Shared by admit and waitForTurn, so a revocation reads the same whether it comes before queueing
// or during the wait.
constexpr const char* trustRevoked = "Trust for this client was revoked. Nothing was dispatched.";

// The caller supplies the spaces around the number: "This pane already has ", 8 and " queued
// requests." give "This pane already has 8 queued requests. Request not queued; do not
// automatically retry."
std::string notQueued(const std::string& start, std::size_t limit, const std::string& end) {
    return start + std::to_string(limit) + end + " Request not queued; do not automatically retry.";
}

}  // namespace

// Runs its refusals first and records the request afterwards, so a refused one leaves no record,
// no queue entry and no seen id. Returns the id with the deadline that waitForTurn is to be given.
// Success also raises inFlight_, which neither dequeue nor finish lowers.
std::pair<std::string, double> AgentRequestHub::admit(
    std::optional<std::string> requestID, TerminalView& terminal, const Origin& origin,
    const std::optional<TrustedAgents::Client>& client) {
    const std::shared_ptr<TerminalSession>& session = terminal.session();
    if (session->workspace()) {
        if (origin.isSiri() || !session->acceptsLocalAgentRequests())
            throw OmbrixError("Only local agent requests can ask for workspace approval.");
        if (client)
            throw RequestFailure(
                "Trusted tokens cannot authorize a workspace. Use a client without "
                "OMBRIX_AGENT_TOKEN for individual review.",
                requestID, "workspace_requires_human");
    }

    if (requestID) {
        if (!isValidRequestID(*requestID))
            throw RequestFailure(
                "Invalid request_id. Use 1 to 64 letters, digits, '.', '_', ':' or '-'.",
                std::nullopt, "rejected");
        // Two sources are needed: finish eventually erases old records, while seenRequestIDs_
        // still knows the id. The state can be reported only while the record exists.
        const RequestRecord* existing = record(*requestID);
        if (existing || seenRequestIDs_.contains(*requestID)) {
            std::string message = "Request " + *requestID + " was already received in this launch";
            if (existing) message += " (state: " + existing->state + ")";
            message += ". It was not queued or dispatched again; use status to check it.";
            throw RequestFailure(std::move(message), requestID, "duplicate_request");
        }
        // Once the set is full, only requests that bring their own id are refused; a request
        // without one skips this block.
        if (seenRequestIDs_.size() >= seenLimit)
            throw RequestFailure("This launch has recorded " + std::to_string(seenLimit) +
                                     " caller-chosen request IDs. Omit request_id to let Ombrix "
                                     "assign one.",
                                 requestID, "rejected");
    }

    // localProcess is read only after isSiri has been ruled out and the hub is known to be
    // enabled, so the order of these tests matters.
    if (stopped_ || (!origin.isSiri() && (!enabled_ || !origin.localProcess->connected())) ||
        terminal.stopped() || !listed(terminal) || !windowOf(terminal))
        throw OmbrixError("Request source or target terminal is no longer available.");
    if (failure_) throw OmbrixError(recordingFailed);

    // Limit refusals name the trusted client they count against.
    app_json::Value clientFields = app_json::Value::object();
    if (client) clientFields["client"] = client->name;
    const std::uint64_t paneSession = session->id();
    // A pane without an entry has an empty queue. The lookup uses find so that a refused request
    // does not create one.
    if (const auto queue = queues_.find(paneSession);
        queue != queues_.end() && queue->second.size() >= paneQueueLimit)
        throw RequestFailure(
            notQueued("This pane already has ", paneQueueLimit, " queued requests."), requestID,
            "busy", clientFields);
    if (pendingCount() >= queueLimit)
        throw RequestFailure(notQueued("Ombrix already has ", queueLimit, " queued requests."),
                             requestID, "busy", clientFields);

    const std::string id = requestID ? *requestID : UUID::random().uuidString();
    // One clock reading serves the rate limit, the enqueue time and both copies of the deadline,
    // so they agree exactly.
    const double enqueued = now();
    if (client) {
        if (!trustedAgents_.contains(*client))
            throw QueueEnd(trustRevoked, "cancelled", "trust_revoked");
        // The client's limit spans all panes: with two requests queued in one pane and two in
        // another, a fifth is refused wherever it is aimed.
        std::size_t queued = 0;
        for (const auto& [pane, ids] : queues_)
            for (const std::string& other : ids)
                if (const RequestRecord* found = record(other); found && found->client == client)
                    ++queued;
        if (queued >= clientQueueLimit)
            throw RequestFailure(notQueued("This trusted client already has ", clientQueueLimit,
                                           " queued requests."),
                                 requestID, "busy", clientFields);
        // Comes after the other limits, so a request they refuse does not use up part of the
        // client's rate allowance.
        if (!trustedAgents_.consumeRequest(*client, enqueued))
            throw RequestFailure(
                notQueued("This trusted client has reached its limit of ",
                          TrustedAgents::maxRequestsPerWindow, " requests per minute."),
                requestID, "rate_limited", clientFields);
    }
    // Recorded only once the request has passed every check, so a caller refused as busy or rate
    // limited can use the same id again.
    if (requestID) seenRequestIDs_.insert(*requestID);

    RequestRecord admitted;
    admitted.id = id;
    admitted.generation = UUID::random();
    admitted.received = std::chrono::system_clock::now();
    admitted.pane = paneID(terminal);
    admitted.paneSession = paneSession;
    admitted.enqueued = enqueued;
    admitted.deadline = enqueued + requestTimeout;
    if (session->workspace()) admitted.workspaceName = session->workspace()->name;
    admitted.client = client;
    // requestTimeout is converted from seconds to whole nanoseconds for the scope. Without a
    // workspace approval both fields keep their defaults.
    if (const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval()) {
        admitted.workspaceScope =
            approval->scope(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(requestTimeout)));
        admitted.workspaceInstance = approval->instance();
    }
    // Stored before the id is queued, so that looking up a queued id finds its record.
    records_.insert_or_assign(id, std::move(admitted));

    // Queues are changed on a copy and handed to setQueues as one complete new state, as in
    // dequeue. The index operator creates the pane's queue for its first request.
    Queues next = queues_;
    next[paneSession].push_back(id);
    setQueues(std::move(next));
    ++inFlight_;
    return {id, enqueued + requestTimeout};
}

// Compares addresses only; the view's own state is not consulted.
bool AgentRequestHub::listed(const TerminalView& terminal) const {
    const std::vector<TerminalView*> current = panes();
    return std::find(current.begin(), current.end(), &terminal) != current.end();
}

// A request has its turn at the head of its pane's queue, or when it is a decision that may
// overtake. Either way its attachment must still be current, so being first is not enough.
bool AgentRequestHub::hasTurn(const std::string& id, TerminalView& terminal, bool requireUnleased) {
    if (!currentAttachment(id, terminal)) return false;
    const auto queue = queues_.find(terminal.session()->id());
    if (queue == queues_.end() || queue->second.empty()) return false;
    const std::vector<std::string>& ids = queue->second;
    if (ids.front() == id) return true;
    // A permission decision may pass command requests that wait while an agent holds the input.
    const RequestRecord* own = record(id);
    // A request that needs the input unleased never overtakes, because overtaking is allowed only
    // while an agent has control.
    if (requireUnleased || !own || !own->decision) return false;
    // With two command requests in state "queued" ahead, a decision may pass both. An earlier
    // decision, or a command that has left the "queued" state, blocks it, so decisions keep their
    // order among themselves.
    for (const std::string& ahead : ids) {
        if (ahead == id) break;
        const RequestRecord* other = record(ahead);
        if (!other || other->decision || other->state != "queued") return false;
    }
    // Without an observation of the shell there is no proof of agent control, and the decision
    // waits in line.
    const std::optional<ShellState> state = observation(terminal);
    return state && state->control && state->control->agent;
}

// Polls until the request may take a window, then returns that window; every other end is an
// exception. It does not remove the request from its queue. The parameters are values because they
// must outlive each suspension, and the QPointer turns null if the view is destroyed meanwhile.
Task<QWidget*> AgentRequestHub::waitForTurn(std::string id, QPointer<TerminalView> terminal,
                                            Origin origin, double deadline, bool requireUnleased,
                                            std::optional<TrustedAgents::Client> client) {
    for (;;) {
        // Repeated on every pass, since trust can be withdrawn while the request waits.
        if (client && !trustedAgents_.contains(*client))
            throw QueueEnd(trustRevoked, "cancelled", "trust_revoked");
        co_await check_cancellation{};
        if (stopped_ || (!origin.isSiri() && (!enabled_ || !origin.localProcess->connected())))
            throw QueueEnd(
                "The caller disconnected or Local Agent Requests stopped before approval. Nothing "
                "was dispatched.",
                "cancelled");
        // hasTurn takes a reference, so the pointer is tested first. A null terminal gives false
        // here and ends the request in the next check.
        const bool turn = terminal && hasTurn(id, *terminal, requireUnleased);
        if (!terminal || terminal->stopped() || !listed(*terminal))
            throw QueueEnd(
                "Request source or target terminal is no longer available. Nothing was "
                "dispatched.",
                "cancelled");
        const double current = now();
        // A person needs time to review; a trusted client's request waits to its deadline.
        if (current >= deadline || (!client && deadline - current < minimumReviewTime))
            throw QueueEnd(
                "Approval request expired while queued. Nothing was dispatched; do not "
                "automatically retry.",
                "expired");
        // A workspace request holds the scope it took at admission; once that can never be
        // current again (a reclaim renewed the channel's generation, the channel went, the
        // shell exited) the request ends now rather than wait out its deadline unseen.
        if (staleAttachment(id, *terminal)) throw QueueEnd(approvalCancelled, "cancelled");
        // A missing or occupied window does not end the request; it sleeps and tries again until
        // the deadline.
        QWidget* window = windowOf(*terminal);
        if (turn && window && windowFree(window, current)) {
            bool unleased = true;
            if (requireUnleased) {
                // An unknown shell state counts as leased, so the request keeps waiting. Requests
                // without this requirement skip the observation altogether.
                const std::optional<ShellState> state = observation(*terminal);
                unleased = state && !(state->control && state->control->agent);
            }
            if (unleased) co_return window;
        }
        // After the sleep the loop starts from the top, so no result of an earlier pass is reused.
        co_await sleep_for(std::chrono::milliseconds(100), clock_);
    }
}

// Writes the new state before looking for the queue, so the record is updated even when its pane
// has no queue left. An unknown id is ignored.
void AgentRequestHub::dequeue(const std::string& id, const std::string& state) {
    RequestRecord* found = record(id);
    if (!found) return;
    found->state = state;
    const auto queue = queues_.find(found->paneSession);
    if (queue == queues_.end()) return;
    Queues next = queues_;
    std::vector<std::string>& ids = next[found->paneSession];
    std::erase(ids, id);
    // Removing an emptied queue keeps the map free of panes with nothing waiting.
    if (ids.empty()) next.erase(found->paneSession);
    setQueues(std::move(next));
}

// Takes the request off its queue but keeps its record for later status lookups. Beyond
// finishedLimit the record that finished first is erased; a caller-chosen id still counts as a
// duplicate after that.
void AgentRequestHub::finish(const std::string& id, const std::string& state) {
    dequeue(id, state);
    finishedOrder_.push_back(id);
    while (finishedOrder_.size() > finishedLimit) {
        records_.erase(finishedOrder_.front());
        finishedOrder_.erase(finishedOrder_.begin());
    }
}

}  // namespace ombrix::app
