// The app's one agent request hub: it serves the agent socket, admits command requests into
// per-pane queues, carries them to the command host or a workspace's approval channel and ends
// them with one sentence, and owns the event log and the saved approvals. Its areas are classes
// of their own that reach the hub through a narrow context: the recording of pane observations
// (AgentPaneRecording), agent sessions and resuming (AgentConversations), the approval sheets
// (AgentApprovalSheets), the trusted clients (AgentTrustedClients) and the request history's
// rows (AgentRequestHistory), workspace command requests (AgentWorkspaceCommands), new panes
// (AgentNewPanes) and permission decisions (AgentPermissionDecisions).
#pragma once

#include <QPointer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-ipc/local_request_server.h"
#include "app/agent/AgentApprovalSheets.h"
#include "app/agent/AgentConversations.h"
#include "app/agent/AgentEventStore.h"
#include "app/agent/AgentEventTimelineWindow.h"
#include "app/agent/AgentNewPanes.h"
#include "app/agent/AgentPaneRecording.h"
#include "app/agent/AgentPermissionDecisions.h"
#include "app/agent/AgentRequestHistory.h"
#include "app/agent/AgentRequestRecord.h"
#include "app/agent/AgentRequests.h"
#include "app/agent/AgentTrustedClients.h"
#include "app/agent/AgentWorkspaceCommands.h"
#include "app/agent/SavedAgentApprovals.h"
#include "app/agent/TrustedAgents.h"
#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/WorkspaceApproval.h"
#include "platform/task.h"
#include "platform/timer.h"

class QWidget;

namespace ombrix::app {

class AgentAlert;
class TerminalView;
class UserDefaults;
struct AgentCommandRequest;

/// Main thread only: every field is read and written there. The socket server's connection
/// threads reach the hub only through its request handler, which hops to the main queue before
/// it touches the hub and blocks its own thread until the reply is ready. Destroy the hub after
/// `stop()`, once the requests it was handling have answered.
class AgentRequestHub final : public AgentRequests {
public:
    using RequestFailure = AgentRequestFailure;
    using QueueEnd = AgentQueueEnd;
    using RequestRecord = AgentRequestRecord;
    using Queues = AgentRequestQueues;

    /// `source` lists every pane of every window; `store` is the event log (the default one
    /// below the user's data folder when null); `path` is the agent socket (not opened here);
    /// `approvalDefaults` hold the saved approvals and must outlive the hub. Deadlines, waits
    /// and cool-downs run on `clock`.
    AgentRequestHub(std::function<std::vector<TerminalView*>()> source,
                    std::unique_ptr<AgentEventStore> store, std::string path,
                    UserDefaults& approvalDefaults,
                    dispatch::TimerClock& clock = dispatch::system_timer_clock());
    ~AgentRequestHub() override;
    AgentRequestHub(const AgentRequestHub&) = delete;
    AgentRequestHub& operator=(const AgentRequestHub&) = delete;

    // ---- the service ----

    [[nodiscard]] bool enabled() const override { return enabled_; }
    /// On: starts recording and the socket server; throws "Request service has stopped." after
    /// `stop()`, or the server's start error (leaving the service off). Off: never throws.
    void setEnabled(bool on) override;
    /// Ends the service for good: every sheet is ended, the socket closed, the panes recorded.
    void stop() override;
    /// The failure latch: the sentence of the first event that could not be recorded.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
    /// Sets the latch (the first sentence stays) and tells `onFailure`.
    void fail(const std::string& message);
    /// The launch identifier: a UUID in upper case, the first part of every pane identifier.
    [[nodiscard]] const std::string& instance() const { return instance_; }
    [[nodiscard]] AgentEventStore& store() { return *store_; }
    [[nodiscard]] SavedAgentApprovals& savedApprovals() { return savedApprovals_; }
    [[nodiscard]] const agent_ipc::LocalRequestServer& server() const { return server_; }
    /// Uptime in seconds on the hub's clock.
    [[nodiscard]] double now() const;

    /// The socket server's handler for a hub that may be gone by the time a frame arrives: it
    /// hops to the main queue, answers `hostStopped` when the hub no longer exists, and
    /// otherwise waits for `handle`'s reply.
    [[nodiscard]] static agent_ipc::LocalRequestHandler requestHandler(
        std::weak_ptr<AgentRequestHub*> hub);

    // ---- panes ----

    /// The panes that may take agent requests, in the application's order: ordinary panes, and
    /// workspace panes whose approval channel and connections are still up.
    [[nodiscard]] std::vector<TerminalView*> panes() const;
    /// The pane identifier: `instance`, "/", the engine session id in decimal.
    [[nodiscard]] std::string paneID(const TerminalView& view) const;
    /// The one view whose observed shell, still running, reports `terminal`; none when no view
    /// or several do.
    [[nodiscard]] static TerminalView* soleMatch(
        const std::vector<std::pair<TerminalView*, std::optional<ShellState>>>& observed,
        std::uint64_t terminal);
    /// The longest prefix of whole characters whose JSON-escaped length is at most `limit`.
    [[nodiscard]] static std::string boundedField(std::string_view text, std::size_t escapedLimit);

    // ---- the socket operations ----

    /// One request frame in, one reply frame out; never fails (failures are error replies).
    [[nodiscard]] Task<std::string> handle(std::string data, agent_ipc::LocalPeer peer);
    /// The "status" data of the record `id` without the receipt keys; nothing without one.
    [[nodiscard]] std::optional<app_json::Value> status(const std::string& id) const;
    /// 1 to 64 bytes of ASCII letters, digits, ".", "_", ":" and "-".
    [[nodiscard]] static bool isValidRequestID(std::string_view id);

    // ---- admission and queues ----

    [[nodiscard]] const Queues& queues() const { return queues_; }
    [[nodiscard]] const std::optional<std::string>& openingPaneID() const { return openingPaneID_; }
    [[nodiscard]] int humanApprovalCount() const override { return humanApprovalCount(queues_); }
    /// Every queued id, plus one while a new pane opens.
    [[nodiscard]] int pendingCount() const;
    [[nodiscard]] const std::map<std::string, RequestRecord>& records() const { return records_; }
    [[nodiscard]] const RequestRecord* record(const std::string& id) const;
    [[nodiscard]] const std::vector<std::string>& finishedOrder() const { return finishedOrder_; }
    [[nodiscard]] int inFlight() const { return inFlight_; }

    /// Checks the limits, creates the record and queues it at the end of the pane's queue;
    /// returns the id and the deadline (uptime seconds). A refusal records nothing.
    std::pair<std::string, double> admit(std::optional<std::string> requestID,
                                         TerminalView& terminal, const Origin& origin,
                                         const std::optional<TrustedAgents::Client>& client = {});
    /// Suspends, checking every 100 ms, until the request heads its pane's queue (or, for a
    /// permission decision, may pass the command requests ahead of it) and the pane's window is
    /// free for an approval; returns that window. Throws `QueueEnd` or the cancellation error;
    /// changes no state.
    Task<QWidget*> waitForTurn(std::string id, QPointer<TerminalView> terminal, Origin origin,
                               double deadline, bool requireUnleased,
                               std::optional<TrustedAgents::Client> client = {});
    /// Sets the record's state and takes the id out of its pane's queue.
    void dequeue(const std::string& id, const std::string& state);
    /// `dequeue`, then keeps the record among the latest 256 finished ones.
    void finish(const std::string& id, const std::string& state);

    // ---- command requests ----

    /// The desktop action's command request: no trusted client.
    Task<app_json::Value> request(std::string command, TerminalView& pane, Origin origin,
                                  std::optional<std::string> requestID, Source source) override;

    /// Ends an admitted request that failed: records the live panes, sets the record's error
    /// code and message, writes the conclusion event (dequeuing the request first; a failed
    /// write sets the failure latch) and returns the error the caller reports. `outcome` is
    /// the request's running end state, updated here.
    [[nodiscard]] Task<RequestFailure> conclude(std::exception_ptr failure, std::string id,
                                                std::string eventSession, std::string& outcome);

    // ---- recording, agent sessions and conversations, the timeline ----

    void startRecording() override { recording_.start(); }
    void registerTerminal(TerminalView& pane) override { recording_.registerPane(pane); }

    [[nodiscard]] std::optional<std::string> describeConversation(
        std::uint64_t session) const override {
        return conversations_.describeConversation(session);
    }
    [[nodiscard]] bool canResume(const TerminalView& pane) const override {
        return conversations_.canResume(pane);
    }
    void resume(TerminalView& pane) override { conversations_.resume(pane); }
    [[nodiscard]] std::optional<AgentConversation> conversation(
        const TerminalView& pane) const override {
        return conversations_.conversation(pane);
    }
    void offerResume(const TerminalView& pane, const AgentConversation& conversation) override {
        conversations_.offerResume(pane, conversation);
    }
    [[nodiscard]] std::optional<std::string> lastReport(
        const std::string& agent, std::chrono::system_clock::time_point now) const override {
        return conversations_.lastReport(agent, now);
    }
    /// Brings the log up to date and opens a new timeline window over it (an alert when the
    /// log cannot be read).
    void showTimeline() override;
    /// Asks where to save the log and writes it there, up to date.
    void exportEvents() override;

    [[nodiscard]] AgentConversations& conversations() { return conversations_; }

    // ---- approval sheets, workspace commands ----

    [[nodiscard]] AgentApprovalSheets& sheets() { return sheets_; }
    [[nodiscard]] AgentWorkspaceCommands& workspaceCommands() { return workspace_; }

    // ---- trusted clients ----

    std::pair<TrustedClient, std::string> enrollTrustedClient(const std::string& name) override {
        return trusted_.enroll(name);
    }
    void revokeTrustedClient(const UUID& id) override { trusted_.revoke(id); }
    [[nodiscard]] std::vector<TrustedClient> trustedClients() const override {
        return trusted_.enrolled().clients();
    }
    [[nodiscard]] std::optional<std::string> trustedExecutionSummary(
        std::uint64_t paneSession) const override {
        return trusted_.executionSummary(paneSession);
    }
    [[nodiscard]] AgentTrustedClients& trusted() { return trusted_; }

    // ---- pending approvals ----

    /// Brings forward the oldest live sheet, of the pane with engine session id `session` when
    /// given; only the first candidate is tried.
    bool showPendingApproval(std::optional<std::uint64_t> session) override {
        return sheets_.revealOldest(session);
    }
    /// The pane's queued requests that wait for a person and the wait of the oldest of them.
    [[nodiscard]] std::optional<PendingSummary> pendingSummary(
        std::uint64_t session) const override;
    [[nodiscard]] bool hasPresentedApproval(std::uint64_t session) const override {
        return sheets_.hasLive(session);
    }

    // ---- the request history ----

    [[nodiscard]] std::vector<AgentRequestHistoryRow> historyRows() const override {
        return history_.rows();
    }
    /// Brings forward the still-open sheet of the row's request; false once it is gone.
    bool showApproval(const AgentRequestHistoryRow::Key& key) override {
        return showApproval(key.id, key.generation);
    }
    Task<bool> checkWorkspaceReceipt(AgentRequestHistoryRow::Key key) override {
        return history_.checkReceipt(std::move(key));
    }

private:
    /// Reaches the queue table, the new pane in progress and the records' fields in tests.
    friend struct AgentRequestHubTestAccess;

    /// The most requests the socket server handles at once.
    static constexpr int maxConcurrentRequests = 72;
    /// The reply to a request that reaches the server after the hub is gone (47 bytes).
    static constexpr const char* hostStopped = R"({"version":1,"ok":false,"error":"Host stopped"})";
    static constexpr const char* serviceStopped = "Request service has stopped.";
    /// Finished records kept for "status" and the request history.
    static constexpr std::size_t finishedLimit = AgentRequestHistoryRow::finishedLimit;
    [[nodiscard]] bool stopped() const { return stopped_; }
    /// The one live pane whose shell reports the caller's controlling terminal; none when no
    /// pane or several do.
    [[nodiscard]] TerminalView* pane(const agent_ipc::LocalPeer& peer);
    [[nodiscard]] Source source(const agent_ipc::LocalPeer& peer);
    /// Whether request `id` may still act on `view` (always for an ordinary pane; for a
    /// workspace pane while the scope the record took is current, connected and not past).
    [[nodiscard]] bool currentAttachment(const std::string& id, const TerminalView& view) const;
    /// One command request from validation to dispatch: the reply data, or the refusal of
    /// validation or admission, or the concluded `RequestFailure`.
    Task<app_json::Value> commandRequest(std::string command, QPointer<TerminalView> pane,
                                         Origin origin, std::optional<std::string> requestID,
                                         Source source,
                                         std::optional<TrustedAgents::Client> client);
    /// How a request that failed after admission ends: its state, error code, sentence and
    /// the conclusion event due, if any.
    struct Conclusion {
        std::string outcome;
        std::string code;
        std::string message;
        std::optional<std::string> event;
    };
    /// The end of `failure` for a request whose running outcome is `outcome`; `trusted` when a
    /// trusted client sent it.
    [[nodiscard]] static Conclusion conclusionOf(std::exception_ptr failure,
                                                 const std::string& outcome, bool trusted);
    /// Records who decided request `id` ("human", "saved_rule") and how.
    void markApproval(const std::string& id, const std::string& by, bool allowed);

    static constexpr double requestTimeout = RequestRecord::lifetime;

    /// Replaces the queue table; tells `onPendingChange` when the count needing a person changed.
    void setQueues(Queues queues);
    /// Tells `onPendingChange` when the id turns from absent to present or back.
    void setOpeningPaneID(std::optional<std::string> id);
    /// Queued requests that wait for a person in `queues`, plus one while a new pane opens.
    [[nodiscard]] int humanApprovalCount(const Queues& queues) const;
    [[nodiscard]] RequestRecord* mutableRecord(const std::string& id);

    using Answer = AgentApprovalSheets::Answer;
    using Presented = AgentApprovalSheets::Presented;
    using SheetAlert = AgentApprovalSheets::Alert;

    /// The sheet of a record still waiting for its person's answer on one of `panes` at uptime
    /// `now`; nothing once answered, past its deadline, or no longer current.
    [[nodiscard]] std::optional<Presented> activeSheet(const RequestRecord& record,
                                                       const std::vector<TerminalView*>& panes,
                                                       double now) const;
    /// Brings forward the sheet of the history row for request `id` of `generation`.
    bool showApproval(const std::string& id, const UUID& generation);
    /// What one command request keeps while it runs.
    struct CommandRun {
        std::string id;
        double deadline = 0;
        /// The end state to record: "failed" until dispatch.
        std::string outcome = "failed";
        /// The window its turn reserved; null before its turn.
        QWidget* window = nullptr;
        /// An approval was shown in the window, which cools down when the request ends.
        bool cooling = false;
        std::string eventSession;
    };
    /// Waits for the turn, logs the request, dispatches through the workspace or the command
    /// host and answers the reply data.
    Task<app_json::Value> commandBody(CommandRun& run, std::string command,
                                      QPointer<TerminalView> pane, Origin origin, Source source,
                                      std::optional<TrustedAgents::Client> client);
    /// Releases the run's window (cooling it down after an approval), forgets its sheet and
    /// finishes it with its outcome.
    void endRun(const CommandRun& run);
    /// The hub still serves this origin: not stopped, and for a socket caller enabled and
    /// connected.
    [[nodiscard]] bool serving(const Origin& origin) const;
    /// The trusted client's last check before authorization; approves the record.
    void checkTrustedClient(const std::string& id, const QPointer<TerminalView>& pane,
                            const Origin& origin,
                            const std::optional<TrustedAgents::Client>& client, QWidget* window,
                            double deadline);
    /// The approval step of the command host: at once for a trusted client, else the sheet.
    Task<bool> approveCommand(AgentCommandRequest request, std::string id,
                              QPointer<TerminalView> pane, Origin origin, Source source,
                              std::optional<TrustedAgents::Client> client, QWidget* window,
                              double deadline, bool* cooling);

    /// One socket operation: its data, or the error that becomes the reply.
    using Operation = Task<app_json::Value>;

    /// The operation's reply data; `remembered` is the valid caller id for error replies.
    Operation perform(std::string data, agent_ipc::LocalPeer peer,
                      std::optional<std::string>& remembered);
    app_json::Value list(const app_json::Value& frame, const agent_ipc::LocalPeer& peer,
                         const std::vector<TerminalView*>& panes);
    app_json::Value listRow(TerminalView& view);
    Operation statusOperation(app_json::Value frame);
    Operation requestOperation(app_json::Value frame, agent_ipc::LocalPeer peer,
                               std::vector<TerminalView*> panes,
                               std::optional<std::string>& remembered);
    // The operations of the blocks below: each checks its own fields and answers its data.
    Operation decideOperation(app_json::Value frame, agent_ipc::LocalPeer peer,
                              std::optional<std::string>& remembered);
    Operation reporterBeginOperation(app_json::Value frame, agent_ipc::LocalPeer peer);
    Operation reportOperation(app_json::Value frame, agent_ipc::LocalPeer peer);
    /// Whether the hub lists `terminal` now.
    [[nodiscard]] bool listed(const TerminalView& terminal) const;
    /// One pass's turn test of `waitForTurn`.
    [[nodiscard]] bool hasTurn(const std::string& id, TerminalView& terminal, bool requireUnleased);
    /// Whether request `id` can never again act on `view`: a workspace request whose scope is
    /// stale (the person reclaimed the pane), whose channel went, whose scope ran out or whose
    /// shell exited. A reclaim still under way for the request's own scope is not final.
    [[nodiscard]] bool staleAttachment(const std::string& id, const TerminalView& view) const;
    /// The recording's way into the panes, the log and the areas that drop a closed pane.
    [[nodiscard]] AgentPaneRecording::Context recordingContext();
    /// The sheets' way into the hub's service state and its hook.
    [[nodiscard]] AgentApprovalSheets::Context sheetsContext();
    /// The history's way into the records, the panes and the receipt question.
    [[nodiscard]] AgentRequestHistory::Context historyContext();
    /// The decisions' way into admission, the queues, the records and the service state.
    [[nodiscard]] AgentPermissionDecisions::Context decisionsContext();
    /// The new panes' way into the pending counts, the app's hooks and the service state.
    [[nodiscard]] AgentNewPanes::Context newPanesContext();
    /// The workspace commands' way into the records and the service state.
    [[nodiscard]] AgentWorkspaceCommands::Context workspaceContext();
    /// The trusted clients' way into the queues and the log.
    [[nodiscard]] AgentTrustedClients::Context trustedContext();
    /// The error reply for `failure`.
    std::string errorReply(std::exception_ptr failure,
                           const std::optional<std::string>& remembered);

    /// The conversations' way into the panes, the log and the report hook.
    [[nodiscard]] AgentConversations::Context conversationsContext();

    // ---- pending approvals ----

    /// No trusted client sent request `id` (an unknown id counts as waiting for a person).
    [[nodiscard]] bool waitsForPerson(const std::string& id) const;

    // ---- fields ----
    std::function<std::vector<TerminalView*>()> source_;
    std::unique_ptr<AgentEventStore> store_;
    SavedAgentApprovals savedApprovals_;
    agent_ipc::LocalRequestServer server_;
    std::string instance_;
    Queues queues_;
    std::optional<std::string> openingPaneID_;
    std::map<std::string, RequestRecord> records_;
    std::vector<std::string> finishedOrder_;
    std::set<std::string> seenRequestIDs_;
    int inFlight_ = 0;
    bool stopped_ = false;
    bool enabled_ = false;
    std::optional<std::string> failure_;
    dispatch::TimerClock& clock_;
    /// What the socket handler holds weakly; reset first when the hub goes.
    std::shared_ptr<AgentRequestHub*> life_;

    std::unique_ptr<AgentEventTimelineWindow> timeline_;

    // ---- the areas, after the fields their contexts reach ----
    AgentPaneRecording recording_{recordingContext(), clock_};
    AgentConversations conversations_{conversationsContext(), clock_};
    AgentTrustedClients trusted_{trustedContext()};
    AgentApprovalSheets sheets_{sheetsContext(), clock_};
    AgentRequestHistory history_{historyContext()};
    AgentWorkspaceCommands workspace_{workspaceContext(), sheets_, *store_};
    AgentNewPanes newPanes_{newPanesContext(), sheets_, *store_, clock_};
    AgentPermissionDecisions decisions_{decisionsContext(), sheets_, *store_, savedApprovals_};
};

}  // namespace ombrix::app
