// What agents report about their conversations in each pane: the pane's agent session, the
// reporter epochs and report numbers that put stale and out-of-order reports aside, the activity
// held back until its session report arrives, and the resume offers of restored panes. Widget
// free: the hub hands it each pane through `AgentReportPane` and records what it asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent/AgentEventFiles.h"
#include "app/base/app_json.h"
#include "app/view/AgentActivityReport.h"
#include "app/view/AgentAttention.h"
#include "app/windows/AgentConversation.h"

namespace ombrix::app {

/// What the book reads and changes of one pane; the hub adapts a terminal view.
class AgentReportPane {
public:
    virtual ~AgentReportPane() = default;
    /// The pane's engine session id.
    [[nodiscard]] virtual std::uint64_t id() const = 0;
    [[nodiscard]] virtual AgentAttention& attention() = 0;
    [[nodiscard]] virtual const std::optional<AgentActivityReport>& activity() const = 0;
    /// Raises the pane's activity revision, then hands it the new activity (or none).
    virtual void updateActivity(std::optional<AgentActivityReport> activity) = 0;
    /// The pane's window is the key window and the pane is its first responder.
    [[nodiscard]] virtual bool visible() const = 0;
};

/// A pane's current or last agent session, compared memberwise.
struct AgentSession {
    std::string agent;
    std::string sessionID;
    bool ended = false;
    /// When the last accepted session report arrived.
    std::chrono::system_clock::time_point reported;

    friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

/// The overview's one line for a session: the agent's display name (its id without one), " · ",
/// the session id's first 8 characters, "…" when longer, and " (ended)" once it ended.
[[nodiscard]] std::string describe(const AgentSession& session);

/// The last accepted session-report number of one reporter.
struct ReportOrder {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point reported;
};

/// An epoch and the reporter key that used it; ordered by epoch, then key.
struct ReporterEpoch {
    std::uint64_t started = 0;
    std::string key;

    friend auto operator<=>(const ReporterEpoch&, const ReporterEpoch&) = default;
};

/// One activity held back until its reporter's session report arrives.
struct DeferredActivity {
    std::string key;
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
    std::string event;
    std::string sessionID;
};

/// The ordering metadata of a numbered report.
struct AgentReporter {
    /// The reporter's UUID, canonical upper-case text.
    std::string id;
    std::uint64_t sequence = 0;
    /// The epoch the reporter was given.
    std::uint64_t started = 0;
};

/// Where a restored pane's resume offer stands.
struct ResumeState {
    enum class Kind { Started, Offered, Resumed, Unconfirmed };
    Kind kind = Kind::Offered;
    /// For `Started`: the uptime, in seconds, at which the resume command was typed.
    double uptime = 0;

    [[nodiscard]] static ResumeState started(double uptime) { return {Kind::Started, uptime}; }
    friend bool operator==(const ResumeState& a, const ResumeState& b) {
        return a.kind == b.kind && (a.kind != Kind::Started || a.uptime == b.uptime);
    }
};

struct ResumeOffer {
    AgentConversation conversation;
    ResumeState state;

    friend bool operator==(const ResumeOffer&, const ResumeOffer&) = default;
};

/// A "report" request's fields once they passed the rules.
struct AgentReportRequest {
    std::string agent;
    std::string event;
    std::string sessionID;
    std::optional<AgentReporter> reporter;
};

/// Main thread only (the hub's). Every table is keyed by the pane's engine session id and emptied
/// by `forget` when the pane's recording ends.
class AgentSessionBook {
public:
    static constexpr const char* invalidReport = "Invalid agent report.";
    static constexpr const char* invalidOrdering = "Invalid agent report ordering metadata.";
    static constexpr const char* invalidReporterID = "Invalid Tarnwick reporter ID.";
    static constexpr const char* epochNotIssued =
        "Agent report epoch was not issued to this reporter.";
    static constexpr const char* epochsExhausted =
        "Tarnwick reporter epochs are exhausted for this pane.";
    static constexpr const char* tooManyReporters =
        "Too many active Tarnwick reporters in this pane.";
    /// The most reporter keys a pane keeps in each per-reporter table.
    static constexpr std::size_t maxReporters = 32;

    /// What the book needs of the hub; each is optional.
    struct Hooks {
        /// Queues one event for the pane (the hub adds "pane_session_id").
        std::function<void(std::uint64_t pane, std::string event, AgentEventProvenance provenance,
                           app_json::Value fields)>
            record;
        /// The pane's agent now waits for the person: ask for attention once when the app is not
        /// active.
        std::function<void(std::uint64_t pane)> requestAttention;
        /// After each accepted session report: the workspace autosave, then the notification.
        std::function<void()> sessionReported;
        /// The wall clock of `reported` dates.
        std::function<std::chrono::system_clock::time_point()> now;
    };

    explicit AgentSessionBook(Hooks hooks = {});

    /// "working", "waiting", "done", "error" and "idle".
    [[nodiscard]] static bool isActivityEvent(std::string_view event);
    /// 1 to 128 bytes of ASCII letters, digits, "-", "_" and ".".
    [[nodiscard]] static bool isValidAgentSessionID(std::string_view id);
    /// The request's fields by the report rules; throws `OmbrixError` with `invalidReport` or
    /// `invalidOrdering`. `request` is the request object; keys were checked by the dispatcher.
    [[nodiscard]] static AgentReportRequest parseReport(const app_json::Value& request);
    /// The canonical text of a "reporter_id"; throws `invalidReporterID`.
    [[nodiscard]] static std::string parseReporterID(const app_json::Value& value);

    /// Routes an accepted request: a numbered one must use the epoch issued to its reporter key
    /// in this pane (else throws `epochNotIssued`, changing nothing); activity words go to
    /// `reportActivity`, session starts and ends to `report`.
    void handle(const AgentReportRequest& request, AgentReportPane& pane);

    /// The epoch of a Tarnwick reporter in the pane, as decimal text; the same one when asked
    /// again. Throws `epochsExhausted` or `tooManyReporters`.
    [[nodiscard]] std::string beginTarnwickReport(const std::string& reporter,
                                                  AgentReportPane& pane);
    /// A "session_start" or "session_end".
    void report(const std::string& agent, const std::string& event, const std::string& sessionID,
                AgentReportPane& pane, const std::optional<AgentReporter>& reporter);
    /// An activity word.
    void reportActivity(const std::string& agent, const std::string& event,
                        const std::string& sessionID, AgentReportPane& pane,
                        const std::optional<AgentReporter>& reporter);

    /// For the Agents settings pane: this agent's latest session over all panes ("abcdefgh… in
    /// pane 7 (ended), 2 min ago"), or nothing.
    [[nodiscard]] std::optional<std::string> lastReport(
        std::string_view agent, std::chrono::system_clock::time_point now) const;
    /// For the Agent Overview; `activity` is the pane's current one.
    [[nodiscard]] std::optional<std::string> describeConversation(
        std::uint64_t pane, const std::optional<AgentActivityReport>& activity) const;

    /// What the workspace saver stores for the pane: its agent session when that can be resumed,
    /// else its offer's conversation, else nothing.
    [[nodiscard]] std::optional<AgentConversation> conversation(std::uint64_t pane) const;
    /// The pane's offer is `Offered` or `Unconfirmed`.
    [[nodiscard]] bool canResume(std::uint64_t pane) const;
    /// Stores an offer for a restored conversation; nothing when it has no resume command.
    void offer(std::uint64_t pane, const AgentConversation& conversation);
    /// The resume command was typed at `uptime`: the offer becomes `Started` and
    /// "agent_resume_started" is recorded.
    void resumeStarted(std::uint64_t pane, double uptime);
    /// The confirmation time ran out: a `Started` offer of that same uptime becomes `Unconfirmed`.
    void resumeTimedOut(std::uint64_t pane, double uptime);

    /// Drops everything the book holds for the pane.
    void forget(std::uint64_t pane);

    std::map<std::uint64_t, AgentSession> agentSessions;
    std::map<std::uint64_t, std::map<std::string, ReportOrder>> reportOrders;
    std::map<std::uint64_t, std::string> agentSessionReporters;
    std::map<std::uint64_t, ReporterEpoch> agentReportEpochs;
    std::map<std::uint64_t, std::uint64_t> reporterEpochCounter;
    std::map<std::uint64_t, std::map<std::string, std::uint64_t>> issuedReporterEpochs;
    std::map<std::uint64_t, std::map<std::string, std::uint64_t>> activitySequences;
    std::map<std::uint64_t, DeferredActivity> deferredActivity;
    std::map<std::uint64_t, ResumeOffer> resumeOffers;

private:
    /// Step 1 of `report`: whether the numbered report is current; binds its reporter.
    bool acceptOrdered(const std::string& event, AgentReportPane& pane, const std::string& key,
                       const AgentReporter& reporter);
    void updateOffer(const std::string& agent, const std::string& sessionID, std::uint64_t pane);
    void deferActivity(std::uint64_t pane, DeferredActivity activity);
    void applyActivity(const std::string& agent, const std::string& event,
                       const std::string& sessionID, AgentReportPane& pane);
    /// Resets the attention mark and clears the activity: another conversation took the pane.
    static void resetPane(AgentReportPane& pane);
    void record(std::uint64_t pane, std::string event, AgentEventProvenance provenance,
                app_json::Value fields) const;
    [[nodiscard]] std::chrono::system_clock::time_point now() const;

    Hooks hooks_;
};

}  // namespace ombrix::app
