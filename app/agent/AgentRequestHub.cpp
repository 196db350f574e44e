/*
 * Runs the hub's life cycle, brings socket frames to the main thread, matches callers to panes and
 * counts the approvals that are pending. A frame arrives on a connection thread, which posts it to
 * the main queue and blocks until handle() has produced the reply there. setEnabled() switches the
 * service on and off any number of times, while stop() is final. The queues and the opening pane
 * are changed through setters, so that listeners hear when the number of people's decisions due
 * changes.
 */
#include "app/agent/AgentRequestHub.h"

#include <QWidget>

#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "agent-ipc/error.h"
#include "agent-ipc/paths.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"
#include "platform/clock.h"

namespace ombrix::app {

namespace {

/// One frame handed from a connection thread to the main queue: the handle task runs there and
/// hands its reply back through the promise.
Task<void> answerFrame(AgentRequestHub& hub, std::string data, agent_ipc::LocalPeer peer,
                       std::shared_ptr<std::promise<std::string>> reply) {
    Task<std::string> answer = hub.handle(std::move(data), std::move(peer));
    // Wakes the connection thread that is blocked on the matching future.
    reply->set_value(co_await answer);
}

}  // namespace

app_json::Value AgentRequestHub::RequestRecord::approvalFields() const {
    app_json::Value fields = app_json::Value::object();
    if (client) fields["trusted_client"] = client->name;
    if (approval) fields["approval"] = *approval;
    if (approvalDecision) fields["approval_decision"] = *approvalDecision;
    return fields;
}

// The server is only constructed here; setEnabled() starts it. life_ owns a pointer to the hub and
// not the hub itself, so holding it keeps nothing alive, and its weak copies expire when the
// destructor resets it.
AgentRequestHub::AgentRequestHub(std::function<std::vector<TerminalView*>()> source,
                                 std::unique_ptr<AgentEventStore> store, std::string path,
                                 UserDefaults& approvalDefaults, dispatch::TimerClock& clock)
    : source_(std::move(source)),
      store_(store ? std::move(store)
                   : std::make_unique<AgentEventStore>(agent_ipc::paths::eventLogDirectory(),
                                                       AgentEventStore::hubSegmentLimit)),
      savedApprovals_(approvalDefaults),
      server_(std::move(path), maxConcurrentRequests),
      instance_(UUID::random().uuidString()),
      clock_(clock),
      life_(std::make_shared<AgentRequestHub*>(this)) {
    typeInput = [](TerminalView& pane, const std::string& text) {
        pane.session()->input(text, false);
    };
}

AgentRequestHub::~AgentRequestHub() {
    // Frames still waiting in the main queue find the token expired from here on and answer
    // hostStopped instead of reaching a hub that is being destroyed.
    life_.reset();
    server_.stop();
}

double AgentRequestHub::now() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// ---- the service ----

agent_ipc::LocalRequestHandler AgentRequestHub::requestHandler(
    std::weak_ptr<AgentRequestHub*> hub) {
    return [hub = std::move(hub)](const std::string& payload, const agent_ipc::LocalPeer& peer) {
        auto reply = std::make_shared<std::promise<std::string>>();
        std::future<std::string> answer = reply->get_future();
        // The token is locked on the main queue, the thread on which the hub is destroyed, so the
        // hub cannot go away between this test and the start of the task. Payload and peer are
        // copied into the block because the handler receives them as references.
        dispatch::main_queue().async([hub, payload, peer, reply] {
            const std::shared_ptr<AgentRequestHub*> alive = hub.lock();
            if (!alive) return reply->set_value(hostStopped);
            answerFrame(**alive, payload, peer, reply).start();
        });
        try {
            // Blocks the calling thread, so the handler must not be called on the main thread,
            // which has to produce the answer.
            return answer.get();
        } catch (const std::future_error&) {
            // The main queue dropped the frame (the app is ending) before the hub answered it.
            return std::string(hostStopped);
        }
    };
}

void AgentRequestHub::setEnabled(bool on) {
    if (!on) {
        enabled_ = false;
        server_.stop();
        // Ends the sheets of socket callers and leaves those of the desktop action open.
        endPresentedSheets(true);
        // Workspace panes give their input back at once; ordinary panes keep an agent's lease
        // until the person reclaims it.
        for (TerminalView* view : panes())
            if (!view->stopped() && view->session()->workspaceApproval())
                view->reclaimAgentControl(false);
        return;
    }
    if (stopped_) throw OmbrixError(serviceStopped);
    // Recording starts before the socket opens, so the listed panes are registered when the first
    // request arrives. If the server then fails to start, recording stays on while enabled_
    // remains false.
    startRecording();
    try {
        server_.start(requestHandler(life_));
    } catch (const std::filesystem::filesystem_error& error) {
        throw OmbrixError("The agent socket's folder could not be created (os error " +
                          std::to_string(error.code().value()) + ").");
    } catch (const agent_ipc::AgentIPCError& error) {
        throw OmbrixError(error.what());
    }
    enabled_ = true;
}

// The flag is set first so that the service cannot be enabled again. All sheets are ended here
// because setEnabled(false) covers just those of local processes. The recording timer goes last,
// after the final pass over the live panes.
void AgentRequestHub::stop() {
    stopped_ = true;
    endPresentedSheets(false);
    setEnabled(false);
    recordLivePanes();
    timer_.reset();
}

// After fail("A") and fail("B") the latch still holds A, but onFailure has been told both.
void AgentRequestHub::fail(const std::string& message) {
    if (!failure_) failure_ = message;
    if (onFailure) onFailure(message);
}

// ---- panes ----

std::vector<TerminalView*> AgentRequestHub::panes() const {
    std::vector<TerminalView*> listed;
    if (!source_) return listed;
    // A view can be null or have no session yet; both are tested before the session is asked.
    for (TerminalView* view : source_())
        if (view && view->session() && view->session()->acceptsLocalAgentRequests())
            listed.push_back(view);
    return listed;
}

// The launch part is a new UUID for each hub, so an identifier kept from an earlier launch matches
// no pane.
std::string AgentRequestHub::paneID(const TerminalView& view) const {
    return instance_ + "/" + std::to_string(view.session()->id());
}

// Reads the shell state of each running pane anew on every call, so the match reflects the
// terminals as they are now.
TerminalView* AgentRequestHub::pane(const agent_ipc::LocalPeer& peer) {
    const std::optional<std::uint64_t> terminal = peer.controllingTerminal();
    if (!terminal) return nullptr;
    std::vector<std::pair<TerminalView*, std::optional<ShellState>>> observed;
    for (TerminalView* view : panes())
        if (!view->stopped()) observed.emplace_back(view, observation(*view));
    return soleMatch(observed, *terminal);
}

TerminalView* AgentRequestHub::soleMatch(
    const std::vector<std::pair<TerminalView*, std::optional<ShellState>>>& observed,
    std::uint64_t terminal) {
    TerminalView* found = nullptr;
    for (const auto& [view, state] : observed) {
        // A shell that does not say whether it has exited counts as running. With terminals 5 and
        // 7 observed, asking for 7 gives the second pane; with 5, 7 and 7 it gives none.
        if (!state || state->exited.value_or(false) || state->tty_device != terminal) continue;
        // A terminal that two panes claim belongs to neither.
        if (found) return nullptr;
        found = view;
    }
    return found;
}

AgentRequests::Source AgentRequestHub::source(const agent_ipc::LocalPeer& peer) {
    if (TerminalView* view = pane(peer)) return {Source::Kind::Pane, view->session()->id()};
    return {Source::Kind::OutsidePanes, 0};
}

bool AgentRequestHub::currentAttachment(const std::string& id, const TerminalView& view) const {
    const std::shared_ptr<TerminalSession>& session = view.session();
    if (!session->workspace()) return true;
    const std::shared_ptr<WorkspaceApproval>& approval = session->workspaceApproval();
    if (!approval) return false;
    const auto found = records_.find(id);
    if (found == records_.end() || !found->second.workspaceScope) return false;
    const WorkspaceApproval::Scope& scope = *found->second.workspaceScope;
    // A different generation means that the scope this request was admitted under has been
    // replaced, so the request may not act under the new one.
    if (approval->generation() != scope.generation) return false;
    if (approval->reclaiming() || session->workspaceDisconnected()) return false;
    // The scope's deadline is in nanoseconds on the steady clock, unlike the record's own
    // deadline, which is in seconds on the hub's clock. Reaching the exact deadline already counts
    // as past.
    const auto monotonic = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    if (static_cast<std::uint64_t>(monotonic.count()) >= scope.deadline) return false;
    return !(view.snapshot() && view.snapshot()->exited);
}

// Not simply the opposite of currentAttachment(). For a request of generation 4, a channel still
// at 4 that is being reclaimed makes it neither current nor stale, so a waiting request is not
// ended yet; a channel at 5 makes it stale.
bool AgentRequestHub::staleAttachment(const std::string& id, const TerminalView& view) const {
    if (currentAttachment(id, view)) return false;
    const std::shared_ptr<WorkspaceApproval>& approval = view.session()->workspaceApproval();
    const auto found = records_.find(id);
    const bool reclaimingOwnScope =
        approval && found != records_.end() && found->second.workspaceScope &&
        approval->generation() == found->second.workspaceScope->generation &&
        approval->reclaiming();
    return !reclaimingOwnScope;
}

std::string AgentRequestHub::boundedField(std::string_view text, std::size_t escapedLimit) {
    return text::boundedField(text, escapedLimit);
}

QWidget* AgentRequestHub::windowOf(TerminalView& view) {
    QWidget* window = view.window();
    // Qt returns the widget itself when it has no parent window, which here means that the pane is
    // not placed in a window.
    return window == &view ? nullptr : window;
}

// ---- pending counts ----

int AgentRequestHub::humanApprovalCount(const Queues& queues) const {
    // With two requests for a person in one pane, one trusted request in another and a new pane
    // opening, this gives 3, while pendingCount() gives 4.
    int count = openingPaneID_ ? 1 : 0;
    for (const auto& [session, ids] : queues)
        for (const std::string& id : ids)
            if (waitsForPerson(id)) ++count;
    return count;
}

int AgentRequestHub::pendingCount() const {
    int count = openingPaneID_ ? 1 : 0;
    for (const auto& [session, ids] : queues_) count += static_cast<int>(ids.size());
    return count;
}

void AgentRequestHub::setQueues(Queues queues) {
    // Counted before the old table is replaced. The callback runs after the replacement, so a
    // listener that reads the hub sees the new queues.
    const int before = humanApprovalCount(queues_);
    queues_ = std::move(queues);
    const int after = humanApprovalCount(queues_);
    if (before != after && onPendingChange) onPendingChange(after);
}

void AgentRequestHub::setOpeningPaneID(std::optional<std::string> id) {
    // Replacing one id with another leaves the count as it was, so just a change between present
    // and absent is announced.
    const bool changed = openingPaneID_.has_value() != id.has_value();
    openingPaneID_ = std::move(id);
    if (changed && onPendingChange) onPendingChange(humanApprovalCount(queues_));
}

// The pointer refers to a map node, so it stays valid while other records are added or removed,
// and until this one is erased.
AgentRequestHub::RequestRecord* AgentRequestHub::record(const std::string& id) {
    const auto found = records_.find(id);
    return found == records_.end() ? nullptr : &found->second;
}

}  // namespace ombrix::app
