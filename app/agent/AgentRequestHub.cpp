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
    reply->set_value(co_await answer);
}

}  // namespace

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
      life_(std::make_shared<AgentRequestHub*>(this)) {}

AgentRequestHub::~AgentRequestHub() {
    life_.reset();
    server_.stop();
}

AgentPaneRecording::Context AgentRequestHub::recordingContext() {
    return {
        .panes = [this] { return panes(); },
        .append =
            [this](std::string event, std::string session, AgentEventProvenance provenance,
                   app_json::Value fields) {
                store_->appendLater(std::move(event), std::move(session), provenance,
                                    std::move(fields),
                                    [life = std::weak_ptr(life_)](std::string message) {
                                        if (const auto hub = life.lock()) (*hub)->fail(message);
                                    });
            },
        .fail = [this](const std::string& message) { fail(message); },
        .workspacePaneClosing =
            [this](std::uint64_t session) {
                // Sheets of the pane's queued requests end as aborted; each request then ends
                // itself.
                if (const auto queued = queues_.find(session); queued != queues_.end()) {
                    const std::vector<std::string> ids = queued->second;
                    for (const std::string& request : ids) sheets_.endSheet(request);
                }
            },
        .forget =
            [this](std::uint64_t session) {
                conversations_.forget(session);
                trusted_.paneClosed(session);
            },
    };
}

AgentConversations::Context AgentRequestHub::conversationsContext() {
    return {
        .panes = [this] { return panes(); },
        .everyPane = [this] { return source_(); },
        .now = [this] { return now(); },
        .persist =
            [this](std::uint64_t pane, std::string event, AgentEventProvenance provenance,
                   app_json::Value fields) {
                recording_.persist(event, pane, provenance, std::move(fields));
            },
        .sessionReported =
            [this] {
                if (onAgentSessionReport) onAgentSessionReport();
            },
    };
}

AgentPermissionDecisions::Context AgentRequestHub::decisionsContext() {
    return {
        .now = [this] { return now(); },
        .admit =
            [this](std::optional<std::string> requestID, TerminalView& terminal,
                   const Origin& origin) {
                auto admitted = admit(std::move(requestID), terminal, origin);
                mutableRecord(admitted.first)->decision = true;
                return admitted;
            },
        .eventSession =
            [this](TerminalView& terminal) {
                startRecording();
                registerTerminal(terminal);
                return recording_.eventSession(terminal.session()->id());
            },
        .waitForTurn =
            [this](std::string id, QPointer<TerminalView> terminal, Origin origin,
                   double deadline) {
                return waitForTurn(std::move(id), std::move(terminal), std::move(origin), deadline,
                                   false);
            },
        .conclude =
            [this](std::exception_ptr failure, std::string id, std::string events,
                   std::string& outcome) {
                return conclude(std::move(failure), std::move(id), std::move(events), outcome);
            },
        .finish =
            [this](const std::string& id, const std::string& state) {
                finish(id, state);
                --inFlight_;
            },
        .serving = [this](const Origin& origin) { return serving(origin); },
        .healthy = [this] { return enabled_ && !stopped_ && !failure_; },
        .currentAttachment = [this](
                                 const std::string& id,
                                 const TerminalView& view) { return currentAttachment(id, view); },
        .panes = [this] { return panes(); },
        .record = [this](const std::string& id) { return record(id); },
        .shown =
            [this](const std::string& id) {
                if (RequestRecord* found = mutableRecord(id)) found->state = "awaiting_approval";
            },
        .decided = [this](const std::string& id, const std::string& by,
                          bool allowed) { markApproval(id, by, allowed); },
        .fail = [this](const std::string& message) { fail(message); },
    };
}

AgentNewPanes::Context AgentRequestHub::newPanesContext() {
    return {
        .now = [this] { return now(); },
        .serving = [this] { return !stopped_ && enabled_; },
        .failed = [this] { return failure_.has_value(); },
        .room = [this] { return !openingPaneID_ && pendingCount() <= 63; },
        .opening = [this](const std::string& id) { setOpeningPaneID(id); },
        .stopOpening =
            [this](const std::string& id) {
                if (openingPaneID_ == id) setOpeningPaneID(std::nullopt);
            },
        .began = [this] { ++inFlight_; },
        .ended = [this] { --inFlight_; },
        .available = [this] { return paneApprovalWindow && openDefaultPane; },
        .approvalWindow = [this] { return paneApprovalWindow(); },
        .openDefaultPane = [this]() -> TerminalView& { return openDefaultPane(); },
        .listed = [this](const TerminalView& pane) { return listed(pane); },
        .paneID = [this](const TerminalView& pane) { return paneID(pane); },
        .fail = [this](const std::string& message) { fail(message); },
    };
}

AgentWorkspaceCommands::Context AgentRequestHub::workspaceContext() {
    return {
        .now = [this] { return now(); },
        .record = [this](const std::string& id) { return record(id); },
        .current =
            [this](const std::string& id, const QPointer<TerminalView>& terminal,
                   const QPointer<QWidget>& window, const Origin& origin) {
                return !stopped_ && enabled_ && !origin.isSiri() &&
                       origin.localProcess->connected() && !failure_ && terminal &&
                       !terminal->stopped() && currentAttachment(id, *terminal) && window &&
                       AgentApprovalSheets::windowOf(*terminal) == window && listed(*terminal);
            },
        .serving = [this] { return !stopped_ && enabled_; },
        .panes = [this] { return panes(); },
        .shown =
            [this](const std::string& id) {
                if (RequestRecord* found = mutableRecord(id)) found->state = "awaiting_approval";
            },
        .answered = [this](const std::string& id,
                           bool allowed) { markApproval(id, "human", allowed); },
        .receiptObserved =
            [this](const std::string& id) {
                if (RequestRecord* found = mutableRecord(id))
                    found->observedWorkspaceReceipt = true;
            },
        .fail = [this](const std::string& message) { fail(message); },
    };
}

AgentTrustedClients::Context AgentRequestHub::trustedContext() {
    return {
        .queues = [this]() -> const Queues& { return queues_; },
        .record = [this](const std::string& id) -> const RequestRecord* { return record(id); },
        .cancel =
            [this](const std::string& id, const std::string& code, const std::string& message) {
                RequestRecord* found = mutableRecord(id);
                if (!found) return;
                found->errorCode = code;
                found->errorMessage = message;
                dequeue(id, "cancelled");
            },
        .log =
            [this](const std::string& event, const std::string& name) {
                store_->appendLater(event, "host", AgentEventProvenance::Host,
                                    {{"trusted_client", name}},
                                    [life = std::weak_ptr(life_)](std::string message) {
                                        if (const auto hub = life.lock()) (*hub)->fail(message);
                                    });
            },
    };
}

AgentApprovalSheets::Context AgentRequestHub::sheetsContext() {
    return {
        .now = [this] { return now(); },
        .current =
            [this](const std::string& id, const Origin& origin, const TerminalView& pane) {
                return serving(origin) && currentAttachment(id, pane);
            },
        .revealPane =
            [this](TerminalView& pane) {
                if (revealApprovalPane) revealApprovalPane(pane);
            },
    };
}

AgentRequestHistory::Context AgentRequestHub::historyContext() {
    return {
        .now = [this] { return now(); },
        .records = [this]() -> const std::map<std::string, RequestRecord>& { return records_; },
        .panes = [this] { return source_(); },
        .serving = [this] { return !stopped_ && enabled_; },
        .canShow = [this](const RequestRecord& record, const std::vector<TerminalView*>& live,
                          double uptime) { return activeSheet(record, live, uptime).has_value(); },
        .receipt =
            [this](std::string id, UUID generation) {
                return workspace_.checkReceipt(std::move(id), generation);
            },
    };
}

void AgentRequestHub::markApproval(const std::string& id, const std::string& by, bool allowed) {
    RequestRecord* found = mutableRecord(id);
    if (!found) return;
    found->approval = by;
    found->approvalDecision = allowed ? "allowed" : "denied";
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
        dispatch::main_queue().async([hub, payload, peer, reply] {
            const std::shared_ptr<AgentRequestHub*> alive = hub.lock();
            if (!alive) return reply->set_value(hostStopped);
            answerFrame(**alive, payload, peer, reply).start();
        });
        try {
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
        sheets_.endAll(true);
        // Workspace panes give their input back at once; ordinary panes keep an agent's lease
        // until the person reclaims it.
        for (TerminalView* view : panes())
            if (!view->stopped() && view->session()->workspaceApproval())
                view->reclaimAgentControl(false);
        return;
    }
    if (stopped_) throw OmbrixError(serviceStopped);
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

void AgentRequestHub::stop() {
    stopped_ = true;
    sheets_.endAll(false);
    setEnabled(false);
    recording_.stop();
}

void AgentRequestHub::fail(const std::string& message) {
    if (!failure_) failure_ = message;
    if (onFailure) onFailure(message);
}

// ---- panes ----

std::vector<TerminalView*> AgentRequestHub::panes() const {
    std::vector<TerminalView*> listed;
    if (!source_) return listed;
    for (TerminalView* view : source_())
        if (view && view->session() && view->session()->acceptsLocalAgentRequests())
            listed.push_back(view);
    return listed;
}

std::string AgentRequestHub::paneID(const TerminalView& view) const {
    return instance_ + "/" + std::to_string(view.session()->id());
}

TerminalView* AgentRequestHub::pane(const agent_ipc::LocalPeer& peer) {
    const std::optional<std::uint64_t> terminal = peer.controllingTerminal();
    if (!terminal) return nullptr;
    std::vector<std::pair<TerminalView*, std::optional<ShellState>>> observed;
    for (TerminalView* view : panes())
        if (!view->stopped()) observed.emplace_back(view, AgentPaneRecording::observation(*view));
    return soleMatch(observed, *terminal);
}

TerminalView* AgentRequestHub::soleMatch(
    const std::vector<std::pair<TerminalView*, std::optional<ShellState>>>& observed,
    std::uint64_t terminal) {
    TerminalView* found = nullptr;
    for (const auto& [view, state] : observed) {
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
    if (approval->generation() != scope.generation) return false;
    if (approval->reclaiming() || session->workspaceDisconnected()) return false;
    const auto monotonic = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    if (static_cast<std::uint64_t>(monotonic.count()) >= scope.deadline) return false;
    return !(view.snapshot() && view.snapshot()->exited);
}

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

// ---- pending counts ----

int AgentRequestHub::humanApprovalCount(const Queues& queues) const {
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
    const int before = humanApprovalCount(queues_);
    queues_ = std::move(queues);
    const int after = humanApprovalCount(queues_);
    if (before != after && onPendingChange) onPendingChange(after);
}

void AgentRequestHub::setOpeningPaneID(std::optional<std::string> id) {
    const bool changed = openingPaneID_.has_value() != id.has_value();
    openingPaneID_ = std::move(id);
    if (changed && onPendingChange) onPendingChange(humanApprovalCount(queues_));
}

const AgentRequestHub::RequestRecord* AgentRequestHub::record(const std::string& id) const {
    const auto found = records_.find(id);
    return found == records_.end() ? nullptr : &found->second;
}

AgentRequestHub::RequestRecord* AgentRequestHub::mutableRecord(const std::string& id) {
    const auto found = records_.find(id);
    return found == records_.end() ? nullptr : &found->second;
}

}  // namespace ombrix::app
