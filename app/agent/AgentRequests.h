// The agent request hub as the application, its menus, the panel menu and the desktop actions see
// it: switching the agent socket on and off, the panes it watches, the approvals waiting for a
// person, resuming a pane's agent conversation and the desktop actions' command request. The hub
// itself (socket operations, queues, sheets, event log) implements this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-ipc/local_request_server.h"
#include "app/agent/AgentRequestHistoryRow.h"
#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/windows/AgentConversation.h"
#include "platform/task.h"

class QWidget;

namespace ombrix::app {

class TerminalView;

/// Main thread only. One hub lives as long as the application. Operations that fail throw an
/// `Error` (usually `OmbrixError`) whose sentence reaches the user unchanged.
class AgentRequests {
public:
    /// Who asked for a command request.
    struct Origin {
        /// The program connected to the agent socket; none for the desktop action ("siri").
        std::optional<agent_ipc::LocalPeer> localProcess;

        [[nodiscard]] static Origin siri() { return {}; }
        [[nodiscard]] bool isSiri() const { return !localProcess; }

        /// "local process <pid>", or "desktop actions".
        [[nodiscard]] std::string actor() const;
        /// Event fields: "peer_uid" and "peer_pid", or "request_source": "siri_shortcuts".
        [[nodiscard]] app_json::Value fields() const;
        /// What the approval sheet says about who asked.
        [[nodiscard]] std::string explanation() const;
    };

    /// Where the requesting program runs relative to the panes.
    struct Source {
        enum class Kind {
            /// In the pane whose engine session id is `pane`.
            Pane,
            /// Outside every pane (or on a terminal no single pane owns).
            OutsidePanes,
            /// Not given: the desktop action.
            Unspecified,
        };
        Kind kind = Kind::Unspecified;
        std::uint64_t pane = 0;

        /// Where the caller runs, for a command aimed at the pane with engine session id
        /// `target`; nothing for the desktop action.
        [[nodiscard]] std::optional<std::string> describe(std::uint64_t target) const;
        /// Event fields: "source_pane_session_id", or "source": "outside_panes", or none.
        [[nodiscard]] app_json::Value fields() const;
    };

    /// Requests waiting in one pane's queue, for the Agent Overview.
    struct PendingSummary {
        int count = 0;
        /// Seconds the oldest of them has waited.
        double oldestWait = 0;
    };

    virtual ~AgentRequests() = default;

    // Hooks the application sets right after making the hub; an unset hook is skipped.

    /// The event log failed to record; the message says why.
    std::function<void(const std::string& message)> onFailure;
    /// The number of requests waiting for a person's approval changed; on the main thread.
    std::function<void(int count)> onPendingChange;
    /// An approval is being brought forward: show the pane it is about.
    std::function<void(TerminalView& pane)> revealApprovalPane;
    /// The window on which to ask about an agent's request for a new pane; null refuses it.
    std::function<QWidget*()> paneApprovalWindow;
    /// Opens the approved new pane and returns it; throws with the sentence that ends the request.
    std::function<TerminalView&()> openDefaultPane;
    /// Called after each accepted agent session report (the workspace autosave sets it).
    std::function<void()> onAgentSessionReport;

    /// Whether the agent socket is being served.
    [[nodiscard]] virtual bool enabled() const = 0;
    /// Starts or stops serving the agent socket; throws when it cannot start.
    virtual void setEnabled(bool on) = 0;
    /// Starts recording pane observations (the launch does so once).
    virtual void startRecording() = 0;
    /// Watches a pane that a window created or restored.
    virtual void registerTerminal(TerminalView& pane) = 0;
    /// Ends the service for the rest of the process (termination).
    virtual void stop() = 0;

    /// The number of requests waiting for a person's approval, over every pane's queue.
    [[nodiscard]] virtual int humanApprovalCount() const = 0;
    /// Brings forward the oldest approval on screen, of the pane with engine session id `session`
    /// or of any pane; whether there was one.
    virtual bool showPendingApproval(std::optional<std::uint64_t> session) = 0;

    /// Per-pane facts for the Agent Overview, by engine session id.
    [[nodiscard]] virtual std::optional<PendingSummary> pendingSummary(
        std::uint64_t session) const = 0;
    [[nodiscard]] virtual bool hasPresentedApproval(std::uint64_t session) const = 0;
    [[nodiscard]] virtual std::optional<std::string> describeConversation(
        std::uint64_t session) const = 0;
    [[nodiscard]] virtual std::optional<std::string> trustedExecutionSummary(
        std::uint64_t session) const = 0;

    /// Whether the pane has an agent conversation to resume.
    [[nodiscard]] virtual bool canResume(const TerminalView& pane) const = 0;
    /// Types the pane's conversation's resume command into it; throws `OmbrixError` with the
    /// refusal's sentence.
    virtual void resume(TerminalView& pane) = 0;
    /// What the workspace keeps of the pane's conversation: its agent session's when that has a
    /// resume command and a finite report time, else the conversation of its resume offer in
    /// any state, else none.
    [[nodiscard]] virtual std::optional<AgentConversation> conversation(
        const TerminalView& pane) const = 0;
    /// Offers to resume `conversation` in the pane (state offered), replacing any offer for the
    /// pane's engine session; the workspace restore calls it for each restored conversation.
    virtual void offerResume(const TerminalView& pane, const AgentConversation& conversation) = 0;

    /// Asks for `command` to be typed into `pane` once a person approved it; the reply data once
    /// it was dispatched, else it throws the sentence. Watches its task for cancellation.
    virtual Task<app_json::Value> request(std::string command, TerminalView& pane, Origin origin,
                                          std::optional<std::string> requestID, Source source) = 0;

    /// The agent event timeline window; saving the event log through a file dialog.
    virtual void showTimeline() = 0;
    virtual void exportEvents() = 0;

    /// The request history: a row for every record the hub holds, pending ones first.
    [[nodiscard]] virtual std::vector<AgentRequestHistoryRow> historyRows() const = 0;
    /// Brings forward the open approval sheet of the request without answering it; false when
    /// there is none any more.
    virtual bool showApproval(const AgentRequestHistoryRow::Key& key) = 0;
    /// Asks the workspace that received the request whether it queued the input; true when it
    /// confirms. Any failure answers false.
    virtual Task<bool> checkWorkspaceReceipt(AgentRequestHistoryRow::Key key) = 0;

    // Trusted clients and agent reports, as the Agents settings pane reads and changes them.

    /// A client trusted for this launch: its id, made at enrolment, and its trimmed name.
    struct TrustedClient {
        UUID id;
        std::string name;
        bool operator==(const TrustedClient&) const = default;
    };
    /// The clients trusted now, sorted by name.
    [[nodiscard]] virtual std::vector<TrustedClient> trustedClients() const = 0;
    /// Trusts a client named `name` (as typed) and returns it with its token, which exists only
    /// in the result; throws `OmbrixError` with the refusal's sentence.
    virtual std::pair<TrustedClient, std::string> enrollTrustedClient(const std::string& name) = 0;
    /// Ends the trust of the client with `id` and its queued requests; nothing for an unknown id.
    virtual void revokeTrustedClient(const UUID& id) = 0;
    /// The text about the latest reported session of `agent` ("claude-code", …) at `now`; none
    /// when no pane reported one.
    [[nodiscard]] virtual std::optional<std::string> lastReport(
        const std::string& agent, std::chrono::system_clock::time_point now) const = 0;
};

/// The hub of a build without the agent request service: never enabled, nothing pending, no
/// conversation to resume. Enabling it and asking it for a command fail with `unavailable`.
/// Test hubs derive from it and override what they record.
class InactiveAgentRequests : public AgentRequests {
public:
    static constexpr const char* unavailable =
        "Local agent requests are unavailable in this Ombrix instance.";
    static constexpr const char* noConversation = "This pane has no agent conversation to resume.";

    [[nodiscard]] bool enabled() const override { return false; }
    void setEnabled(bool on) override;
    void startRecording() override {}
    void registerTerminal(TerminalView&) override {}
    void stop() override {}
    [[nodiscard]] int humanApprovalCount() const override { return 0; }
    bool showPendingApproval(std::optional<std::uint64_t>) override { return false; }
    [[nodiscard]] std::optional<PendingSummary> pendingSummary(std::uint64_t) const override {
        return std::nullopt;
    }
    [[nodiscard]] bool hasPresentedApproval(std::uint64_t) const override { return false; }
    [[nodiscard]] std::optional<std::string> describeConversation(std::uint64_t) const override {
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::string> trustedExecutionSummary(std::uint64_t) const override {
        return std::nullopt;
    }
    [[nodiscard]] bool canResume(const TerminalView&) const override { return false; }
    void resume(TerminalView& pane) override;
    [[nodiscard]] std::optional<AgentConversation> conversation(
        const TerminalView&) const override {
        return std::nullopt;
    }
    void offerResume(const TerminalView&, const AgentConversation&) override {}
    Task<app_json::Value> request(std::string command, TerminalView& pane, Origin origin,
                                  std::optional<std::string> requestID, Source source) override;
    void showTimeline() override {}
    void exportEvents() override {}
    [[nodiscard]] std::vector<AgentRequestHistoryRow> historyRows() const override { return {}; }
    bool showApproval(const AgentRequestHistoryRow::Key&) override { return false; }
    Task<bool> checkWorkspaceReceipt(AgentRequestHistoryRow::Key key) override;
    [[nodiscard]] std::vector<TrustedClient> trustedClients() const override { return {}; }
    std::pair<TrustedClient, std::string> enrollTrustedClient(const std::string& name) override;
    void revokeTrustedClient(const UUID&) override {}
    [[nodiscard]] std::optional<std::string> lastReport(
        const std::string&, std::chrono::system_clock::time_point) const override {
        return std::nullopt;
    }
};

}  // namespace ombrix::app
