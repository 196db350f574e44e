// The app's one agent request hub: it serves the agent socket, admits command requests into
// per-pane queues, carries them to the command host or a workspace's approval channel and ends
// them with one sentence, and owns the event log and the saved approvals. Sheets, permission
// decisions, new panes, reports and the recording of pane observations are members of this
// class too, each area with a block of members and of fields below and files of its own:
//   - the recording of pane observations, agent sessions and reports, conversations, timeline;
//   - approval sheets with their countdown and cool-down, and the trusted clients;
//   - permission decisions, new panes, workspace commands and the pending approvals;
//   - the request history's rows.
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
#include "app/agent/AgentApprovalWait.h"
#include "app/agent/AgentEventStore.h"
#include "app/agent/AgentEventTimelineWindow.h"
#include "app/agent/AgentPermissionRequest.h"
#include "app/agent/AgentRecorder.h"
#include "app/agent/AgentRequests.h"
#include "app/agent/AgentSessionBook.h"
#include "app/agent/SavedAgentApprovals.h"
#include "app/agent/TrustedAgents.h"
#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/WorkspaceApproval.h"
#include "platform/error.h"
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
    /// The most requests the socket server handles at once.
    static constexpr int maxConcurrentRequests = 72;
    /// The reply to a request that reaches the server after the hub is gone (47 bytes).
    static constexpr const char* hostStopped = R"({"version":1,"ok":false,"error":"Host stopped"})";
    static constexpr const char* serviceStopped = "Request service has stopped.";
    static constexpr const char* recordingFailed =
        "Event recording failed; restart Ombrix after restoring event storage.";
    /// Finished records kept for "status" and the request history.
    static constexpr std::size_t finishedLimit = AgentRequestHistoryRow::finishedLimit;

    /// A request refused or ended with an error code of its own; `what()` is `message`.
    class RequestFailure : public Error {
    public:
        RequestFailure(std::string message, std::optional<std::string> requestID, std::string code,
                       app_json::Value approvalFields = app_json::Value::object())
            : Error(std::move(message)),
              requestID(std::move(requestID)),
              code(std::move(code)),
              approvalFields(std::move(approvalFields)) {}

        std::optional<std::string> requestID;
        /// The reply's "error_code".
        std::string code;
        /// An object of strings merged into the error reply.
        app_json::Value approvalFields;
    };

    /// A request ended while it waited or just before authorisation; `what()` is the sentence.
    class QueueEnd : public Error {
    public:
        QueueEnd(std::string message, std::string state,
                 std::optional<std::string> errorCode = std::nullopt)
            : Error(std::move(message)), state(std::move(state)), errorCode(std::move(errorCode)) {}

        /// The record state the request ends in.
        std::string state;
        /// Absent: the state serves as the error code.
        std::optional<std::string> errorCode;
    };

    /// One admitted command request or permission decision.
    struct RequestRecord {
        std::string id;
        /// New for every admitted record; the history keys its rows by id and generation.
        UUID generation{UUID::Bytes{}};
        std::chrono::system_clock::time_point received;
        /// The pane identifier at admission.
        std::string pane;
        /// The pane's engine session id at admission.
        std::uint64_t paneSession = 0;
        /// Uptime seconds at admission, and that plus `requestTimeout`.
        double enqueued = 0;
        double deadline = 0;
        std::optional<std::string> workspaceName;
        /// "queued", "awaiting_approval", "dispatched", "allowed", "denied", "expired",
        /// "cancelled", "failed" or "outcome_unknown".
        std::string state = "queued";
        /// Who decided: "human", "trusted" or "saved_rule"; and "allowed" or "denied".
        std::optional<std::string> approval;
        std::optional<std::string> approvalDecision;
        std::optional<std::string> errorCode;
        std::optional<std::string> errorMessage;
        /// A permission decision rather than a command request.
        bool decision = false;
        std::optional<WorkspaceApproval::Scope> workspaceScope;
        std::optional<std::string> workspaceInstance;
        bool observedWorkspaceReceipt = false;
        /// The trusted client that sent it; none for a request a person reviews.
        std::optional<TrustedAgents::Client> client;

        /// "trusted_client", "approval" and "approval_decision", each only when set.
        [[nodiscard]] app_json::Value approvalFields() const;
    };

    /// Pane engine session id → request ids in arrival order; a pane without any has no entry.
    using Queues = std::map<std::uint64_t, std::vector<std::string>>;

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
    [[nodiscard]] bool stopped() const { return stopped_; }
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

    /// Types text into a pane; the default types it with paste off and throws the engine's error.
    std::function<void(TerminalView& pane, const std::string& text)> typeInput;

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
    /// The one live pane whose shell reports the caller's controlling terminal; none when no
    /// pane or several do.
    [[nodiscard]] TerminalView* pane(const agent_ipc::LocalPeer& peer);
    [[nodiscard]] Source source(const agent_ipc::LocalPeer& peer);
    /// The one view whose observed shell, still running, reports `terminal`; none when no view
    /// or several do.
    [[nodiscard]] static TerminalView* soleMatch(
        const std::vector<std::pair<TerminalView*, std::optional<ShellState>>>& observed,
        std::uint64_t terminal);
    /// Whether request `id` may still act on `view` (always for an ordinary pane; for a
    /// workspace pane while the scope the record took is current, connected and not past).
    [[nodiscard]] bool currentAttachment(const std::string& id, const TerminalView& view) const;
    /// The longest prefix of whole characters whose JSON-escaped length is at most `limit`.
    [[nodiscard]] static std::string boundedField(std::string_view text, std::size_t escapedLimit);
    /// The pane's window, or null while it has none.
    [[nodiscard]] static QWidget* windowOf(TerminalView& view);

    // ---- the socket operations ----

    /// One request frame in, one reply frame out; never fails (failures are error replies).
    [[nodiscard]] Task<std::string> handle(std::string data, agent_ipc::LocalPeer peer);
    /// The "status" data of the record `id` without the receipt keys; nothing without one.
    [[nodiscard]] std::optional<app_json::Value> status(const std::string& id) const;
    /// 1 to 64 bytes of ASCII letters, digits, ".", "_", ":" and "-".
    [[nodiscard]] static bool isValidRequestID(std::string_view id);

    // ---- admission and queues ----

    [[nodiscard]] const Queues& queues() const { return queues_; }
    /// Replaces the queue table; tells `onPendingChange` when the count needing a person changed.
    void setQueues(Queues queues);
    [[nodiscard]] const std::optional<std::string>& openingPaneID() const { return openingPaneID_; }
    /// Tells `onPendingChange` when the id turns from absent to present or back.
    void setOpeningPaneID(std::optional<std::string> id);
    /// Queued requests that wait for a person in `queues`, plus one while a new pane opens.
    [[nodiscard]] int humanApprovalCount(const Queues& queues) const;
    [[nodiscard]] int humanApprovalCount() const override { return humanApprovalCount(queues_); }
    /// Every queued id, plus one while a new pane opens.
    [[nodiscard]] int pendingCount() const;
    [[nodiscard]] const std::map<std::string, RequestRecord>& records() const { return records_; }
    [[nodiscard]] RequestRecord* record(const std::string& id);
    [[nodiscard]] const std::vector<std::string>& finishedOrder() const { return finishedOrder_; }
    [[nodiscard]] int inFlight() const { return inFlight_; }

    /// Life of an admitted request from admission, in seconds.
    double requestTimeout = 120.0;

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
    /// Ends an admitted request that failed: records the live panes, sets the record's error
    /// code and message, writes the conclusion event (dequeuing the request first; a failed
    /// write sets the failure latch) and returns the error the caller reports. `outcome` is
    /// the request's running end state, updated here.
    [[nodiscard]] Task<RequestFailure> conclude(std::exception_ptr failure, std::string id,
                                                std::string eventSession, std::string& outcome);

    // ---- agent sessions, reports, conversations, timeline (reports) ----

    /// The period of the recording timer.
    static constexpr dispatch::Uptime::duration recordingInterval = std::chrono::milliseconds(500);

    /// Starts the 0.5 s recording timer once and registers every listed pane.
    void startRecording() override;
    /// Gives a pane its event session and watches its shutdown, once recording has started;
    /// nothing for a stopped pane or one that takes no agent requests.
    void registerTerminal(TerminalView& pane) override;
    /// The pane's current shell state; nothing when it cannot be read.
    [[nodiscard]] std::optional<ShellState> observation(TerminalView& pane);
    /// Copies the pane's new control-audit entries and its changed program status into the log;
    /// `drain` reads the audit in any case.
    void record(TerminalView& pane, bool drain);
    /// Queues `event` for the pane with engine session id `id`, not forced to disk.
    void persist(const std::string& event, std::uint64_t id, AgentEventProvenance provenance,
                 app_json::Value fields);
    /// The pane's event session, "unknown" when it has none.
    [[nodiscard]] std::string eventSession(std::uint64_t id) const;

    [[nodiscard]] std::optional<std::string> describeConversation(
        std::uint64_t session) const override;
    [[nodiscard]] bool canResume(const TerminalView& pane) const override;
    /// Types the offer's resume command into a pane at an idle integrated prompt and waits
    /// `resumeConfirmationTimeout` on the hub's clock for the agent to report it.
    void resume(TerminalView& pane) override;
    [[nodiscard]] std::optional<AgentConversation> conversation(
        const TerminalView& pane) const override;
    void offerResume(const TerminalView& pane, const AgentConversation& conversation) override;
    [[nodiscard]] std::optional<std::string> lastReport(
        const std::string& agent, std::chrono::system_clock::time_point now) const override;
    /// Brings the log up to date and opens a new timeline window over it (an alert when the
    /// log cannot be read).
    void showTimeline() override;
    /// Asks where to save the log and writes it there, up to date.
    void exportEvents() override;

    /// The agent sessions, reporter epochs and resume offers of every pane.
    [[nodiscard]] AgentSessionBook& sessionBook() { return sessionBook_; }
    /// Seconds a typed resume command waits for its session report.
    double resumeConfirmationTimeout = 30.0;

    // ---- approval sheets, countdown and cool-down (AgentApprovalSheets.cpp) ----

    using Answer = AgentApprovalWait::Answer;
    /// One approval sheet on screen.
    struct Presented {
        QPointer<QWidget> window;
        QPointer<AgentAlert> sheet;
        QPointer<TerminalView> terminal;
        /// From a local process over the socket, not from the desktop action.
        bool local = false;
        /// Uptime seconds when it was shown.
        double shownAt = 0;
    };

    /// Approval sheets on screen, by request id; the request's flow removes its entry.
    std::map<std::string, Presented> presented;
    /// Windows in which a request holds the place for its sheet.
    std::set<const QWidget*> reservedWindows;
    /// Per window, the uptime before which no new approval may start there.
    AgentApprovalWait::ReadyTimes windowReadyTime;
    /// Pause after an approval before the next may start in the same window, in seconds.
    double cooldownInterval = 3.0;
    /// An approval sheet is shown only while at least this much time is left, in seconds.
    double minimumReviewTime = 10.0;

    /// Whether a new approval may start in `window` at uptime `now`: nobody holds it, it has
    /// no sheet, its cool-down is over, and it is visible unless no approval is on screen.
    [[nodiscard]] bool windowFree(QWidget* window, double now) const;
    /// Shows `alert` for request `id` as a sheet on `window` and waits (with the countdown)
    /// until the person answers before `deadline`; `onShown` runs once it is recorded in
    /// `presented`. Returns `Allow`, `AlwaysAllow` or `Deny`; throws `QueueEnd` (cancelled or
    /// expired), the hidden-window `OmbrixError` or the cancellation error. Leaves the
    /// `presented` entry and the cool-down to the caller.
    [[nodiscard]] Task<Answer> showSheet(AgentAlert& alert, std::string id, QWidget& window,
                                         TerminalView& terminal, Origin origin, double deadline,
                                         std::function<void()> onShown = {});
    /// Starts `window`'s cool-down of `cooldownInterval`.
    void coolDown(const QWidget* window);
    /// Records who decided request `id` ("human", "saved_rule") and how.
    void markApproval(const std::string& id, const std::string& by, bool allowed);
    /// Ends the sheet of request `id` (-1001) while it is attached to its window.
    void endSheet(const std::string& id);
    /// Brings `window` and the app forward.
    static void raise(QWidget& window);

    // ---- trusted clients (AgentTrustedClients.cpp) ----

    std::pair<TrustedClient, std::string> enrollTrustedClient(const std::string& name) override;
    void revokeTrustedClient(const UUID& id) override;
    [[nodiscard]] std::vector<TrustedClient> trustedClients() const override {
        return trustedAgents_.clients();
    }
    /// The clients enrolled in this launch (admission and the request flow check them).
    [[nodiscard]] TrustedAgents& trustedAgents() { return trustedAgents_; }
    /// "Trusted request queued · " and the client of the first trusted request of the pane's
    /// queue, else "Last auto-approved · " and the last client approved automatically there.
    [[nodiscard]] std::optional<std::string> trustedExecutionSummary(
        std::uint64_t paneSession) const override;
    /// Per pane engine session id, the trusted client whose request was last approved
    /// automatically there (the request flow writes it).
    std::map<std::uint64_t, std::string> lastTrustedDispatch;

    /// Throws `OmbrixError` unless the command of a permission decision holds 1 to 4096 UTF-8
    /// bytes (not only white space) without controls other than tab and line feed, or format
    /// characters (AgentRequestValidation.cpp).
    static void validateDecisionCommand(std::string_view command);

    // ---- permission decisions, new panes, workspace commands, pending approvals (decide) ----

    /// An agent's permission prompt for one Bash command.
    using PermissionRequest = AgentPermissionRequest;

    /// The sentences of an approval that ended before the person's answer.
    static constexpr const char* approvalCancelled =
        "Approval was cancelled before an answer. The service, caller, pane, or window may no "
        "longer be available. Nothing was dispatched.";
    static constexpr const char* approvalExpired =
        "Approval expired without an answer. Nothing was dispatched.";

    /// Brings a live sheet forward with its pane; false when it is no longer on screen.
    bool reveal(const Presented& approval);
    /// Brings forward the oldest live sheet, of the pane with engine session id `session` when
    /// given; only the first candidate is tried.
    bool showPendingApproval(std::optional<std::uint64_t> session) override;
    /// The pane's queued requests that wait for a person and the wait of the oldest of them.
    [[nodiscard]] std::optional<PendingSummary> pendingSummary(
        std::uint64_t session) const override;
    [[nodiscard]] bool hasPresentedApproval(std::uint64_t session) const override;
    /// The sheet of a record still waiting for its person's answer on one of `panes` at uptime
    /// `now`; nothing once answered, past its deadline, or no longer current.
    [[nodiscard]] std::optional<Presented> activeSheet(const RequestRecord& record,
                                                       const std::vector<TerminalView*>& panes,
                                                       double now) const;
    /// Brings forward the sheet of the history row for request `id` of `generation`.
    bool showApproval(const std::string& id, const UUID& generation);

    /// Answers an agent's permission prompt from the pane it runs in: a saved "Always Allow"
    /// answer, or the person's answer in a sheet. The reply data, or a `RequestFailure` once
    /// admitted (refusals of admission are thrown as they are).
    Task<app_json::Value> decide(PermissionRequest request, QPointer<TerminalView> terminal,
                                 Origin origin, std::optional<std::string> requestID);
    /// Opens a new terminal window for `peer` once the person allows it; the reply data with the
    /// pane identifier and whether its shell is ready. One at a time, never beside another
    /// approval; every failure is a `RequestFailure` but the first two refusals.
    Task<app_json::Value> requestNewPane(agent_ipc::LocalPeer peer);
    /// A command request for a pane of a workspace on this computer, from review to the
    /// daemon's receipt; `window` is the one the request flow reserved and `onShown` runs once
    /// when the sheet is shown. Throws `QueueEnd`, the cancellation error, `Denied`,
    /// `ShellNotReady`, `DispatchUnknown` or the channel's and the event log's errors.
    Task<AgentDispatch> workspaceCommand(std::shared_ptr<WorkspaceApproval> approval,
                                         std::string command, std::string id,
                                         QPointer<TerminalView> terminal, QPointer<QWidget> window,
                                         Origin origin, Source from, double deadline,
                                         std::string eventSession, std::function<void()> onShown);
    /// At most 1024 UTF-8 bytes without control, line-break or format characters.
    [[nodiscard]] static bool isDisplayableWorkspaceDirectory(std::string_view directory);

    // ---- the request history (agentwin) ----

    [[nodiscard]] std::vector<AgentRequestHistoryRow> historyRows() const override;
    /// Brings forward the still-open sheet of the row's request; false once it is gone.
    bool showApproval(const AgentRequestHistoryRow::Key& key) override {
        return showApproval(key.id, key.generation);
    }
    /// The receipt question for a record that is still the one the key names.
    Task<bool> checkWorkspaceReceipt(AgentRequestHistoryRow::Key key) override;
    /// The row of `record` at uptime `now`, with the two actions' flags the hub computed.
    [[nodiscard]] static AgentRequestHistoryRow historyRow(const RequestRecord& record, double now,
                                                           bool canShow, bool canCheck);

private:
    /// An approval sheet's alert: its window owns it and may take it along when it closes;
    /// otherwise it goes once the sheet has ended, however it ended.
    struct SheetAlert {
        QPointer<AgentAlert> alert;
        ~SheetAlert();
    };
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
    Operation newPaneOperation(agent_ipc::LocalPeer peer);
    Operation decideOperation(app_json::Value frame, agent_ipc::LocalPeer peer,
                              std::optional<std::string>& remembered);
    Operation reporterBeginOperation(app_json::Value frame, agent_ipc::LocalPeer peer);
    Operation reportOperation(app_json::Value frame, agent_ipc::LocalPeer peer);
    /// Whether the workspace confirms that request `id` of `generation` was dispatched.
    Task<bool> checkWorkspaceReceipt(std::string id, UUID generation);
    /// Whether any trusted client is enrolled in this launch.
    [[nodiscard]] bool hasTrustedClients() const { return !trustedAgents_.clients().empty(); }
    /// Whether the hub lists `terminal` now.
    [[nodiscard]] bool listed(const TerminalView& terminal) const;
    /// One pass's turn test of `waitForTurn`.
    [[nodiscard]] bool hasTurn(const std::string& id, TerminalView& terminal, bool requireUnleased);
    /// Whether request `id` can never again act on `view`: a workspace request whose scope is
    /// stale (the person reclaimed the pane), whose channel went, whose scope ran out or whose
    /// shell exited. A reclaim still under way for the request's own scope is not final.
    [[nodiscard]] bool staleAttachment(const std::string& id, const TerminalView& view) const;
    /// Registers and records every live pane, so the log is current before an error ends a
    /// request.
    void recordLivePanes();
    /// The error reply for `failure`.
    std::string errorReply(std::exception_ptr failure,
                           const std::optional<std::string>& remembered);

    // ---- recording and reports (reports) ----
    void recordTick();
    /// The pane's shutdown: its last audit, "session_closed", and its state dropped.
    void paneClosed(TerminalView& pane);
    /// Asks a workspace pane's approval channel for the host audit after `after`, then hands the
    /// outcome to the hub when it still exists.
    static Task<void> readWorkspaceAudit(std::weak_ptr<AgentRequestHub*> life,
                                         std::shared_ptr<WorkspaceApproval> approval,
                                         std::uint64_t id, std::uint64_t after);
    /// A workspace audit read ended with `reply`, or failed without one: an unreadable reply or
    /// a failed read leaves a mark in the log and disconnects the channel.
    void workspaceAuditRead(std::uint64_t id, std::uint64_t after, const std::optional<Data>& reply,
                            WorkspaceApproval& approval);
    /// The recorder's and the book's way into the log: queued, its failure sets the latch.
    void queueRecord(std::string event, std::string session, AgentEventProvenance provenance,
                     app_json::Value fields);
    [[nodiscard]] AgentSessionBook::Hooks sessionBookHooks();

    // ---- permission decisions, new panes, workspace commands, pending approvals (decide) ----

    /// A permission decision between admission and its end.
    struct Decision {
        std::string id;
        double deadline = 0;
        std::optional<std::string> fingerprint;
        /// The state it finishes in unless the conclusion gives another.
        std::string outcome = "failed";
        bool shown = false;
        QPointer<QWidget> window;
    };
    /// A new-pane request between its acceptance and its end.
    struct NewPane {
        std::string id;
        double deadline = 0;
        /// "peer_uid", "peer_pid" and "request_id" of every event.
        app_json::Value fields;
        /// `openDefaultPane` returned.
        bool opened = false;
    };

    /// No trusted client sent request `id` (an unknown id counts as waiting for a person).
    [[nodiscard]] bool waitsForPerson(const std::string& id) const;
    /// The sheet and its window exist and the window's attached sheet is that sheet.
    [[nodiscard]] static bool isLive(const Presented& approval);
    /// The decision's wait for its turn, its checks, its answer and its records.
    Task<app_json::Value> decideInTurn(const PermissionRequest& request,
                                       QPointer<TerminalView> terminal, Origin origin,
                                       std::string events, Decision& decision);
    /// Releases what the decision held and finishes it.
    void settle(const Decision& decision);
    /// For a workspace pane: the channel answers and the caller still sits in exactly this pane.
    Task<void> validateWorkspaceHook(std::string id, QPointer<TerminalView> terminal,
                                     Origin origin);
    /// The service runs and `peer` is still connected.
    [[nodiscard]] bool callerLive(const agent_ipc::LocalPeer& peer) const;
    Task<app_json::Value> openNewPane(agent_ipc::LocalPeer peer, NewPane& opening);
    /// Records the end of a new-pane request and the failure its caller receives.
    RequestFailure newPaneFailure(std::exception_ptr failure, const NewPane& opening);
    /// Throws the expired or the cancelled `QueueEnd` unless the workspace request may go on.
    void requireStillCurrent(const std::string& id, const QPointer<TerminalView>& terminal,
                             const QPointer<QWidget>& window, const Origin& origin,
                             double deadline) const;
    /// The workspace path after the daemon's review; `refused` is set before a "deny" is sent.
    Task<AgentDispatch> reviewed(WorkspaceApproval& approval, WorkspaceApproval::Review review,
                                 std::string command, QPointer<TerminalView> terminal,
                                 QPointer<QWidget> window, Origin origin, Source from,
                                 double deadline, std::string eventSession,
                                 std::function<void()> onShown, bool& refused);

    // ---- fields: the hub's own ----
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

    // ---- fields: recording, agent sessions, conversations, timeline (reports) ----
    /// The recording timer; present once recording started.
    std::unique_ptr<dispatch::Timer> timer_;
    AgentRecorder recorder_{[this](std::string event, std::string session,
                                   AgentEventProvenance provenance, app_json::Value fields) {
        queueRecord(std::move(event), std::move(session), provenance, std::move(fields));
    }};
    AgentSessionBook sessionBook_{sessionBookHooks()};
    /// Each pane's running resume confirmation.
    std::map<std::uint64_t, std::unique_ptr<dispatch::Timer>> resumeTimers_;
    std::unique_ptr<AgentEventTimelineWindow> timeline_;

    // ---- fields: approval sheets, cool-down, trusted clients (host) ----
    TrustedAgents trustedAgents_;
    /// Ends the sheets in `presented` (of local processes only when `localOnly`) with -1001.
    void endPresentedSheets(bool localOnly);
    /// Queues a trusted client's enrolment or revocation event, naming only the client.
    void logTrustedClient(const std::string& event, const std::string& name);

    // ---- fields: decisions, new panes, workspace commands (decide) ----

    // ---- the request history's rows (agent windows) ----
};

}  // namespace ombrix::app
