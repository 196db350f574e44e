// The hub's agent sessions and conversations: the session book behind the "report" and
// "reporter_begin" operations, and resuming a restored pane's conversation with its confirmation
// wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentSessionBook.h"
#include "app/windows/AgentConversation.h"
#include "platform/timer.h"

namespace ombrix::app {

class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentConversations {
public:
    /// What it needs of the hub.
    struct Context {
        /// The panes that may take agent requests.
        std::function<std::vector<TerminalView*>()> panes;
        /// Every pane of every window.
        std::function<std::vector<TerminalView*>()> everyPane;
        /// Uptime seconds on the hub's clock.
        std::function<double()> now;
        /// Queues one event for the pane with engine session id `pane`.
        std::function<void(std::uint64_t pane, std::string event, AgentEventProvenance provenance,
                           app_json::Value fields)>
            persist;
        /// After each accepted session report (the hub's hook).
        std::function<void()> sessionReported;
    };

    /// Seconds a typed resume command waits for its session report.
    static constexpr double resumeConfirmationTimeout = 30.0;

    /// The resume confirmation waits on `clock`.
    AgentConversations(Context context, dispatch::TimerClock& clock);
    ~AgentConversations();
    AgentConversations(const AgentConversations&) = delete;
    AgentConversations& operator=(const AgentConversations&) = delete;

    /// Types text into a pane; the default types it with paste off and throws the engine's error.
    std::function<void(TerminalView& pane, const std::string& text)> typeInput;

    /// The agent sessions, reporter epochs and resume offers of every pane.
    [[nodiscard]] AgentSessionBook& book() { return book_; }

    /// The epoch of a new report of `reporter` in `pane`.
    [[nodiscard]] std::string beginReport(const std::string& reporter, TerminalView& pane);
    /// Applies one agent report to `pane`.
    void report(const AgentReportRequest& request, TerminalView& pane);

    [[nodiscard]] std::optional<std::string> describeConversation(std::uint64_t session) const;
    [[nodiscard]] std::optional<AgentConversation> conversation(const TerminalView& pane) const;
    void offerResume(const TerminalView& pane, const AgentConversation& conversation);
    [[nodiscard]] bool canResume(const TerminalView& pane) const;
    /// Types the offer's resume command into a pane at an idle integrated prompt and waits
    /// `resumeConfirmationTimeout` for the agent to report it.
    void resume(TerminalView& pane);
    [[nodiscard]] std::optional<std::string> lastReport(
        const std::string& agent, std::chrono::system_clock::time_point now) const;
    /// The pane closed: its sessions and its resume wait go.
    void forget(std::uint64_t session);

private:
    [[nodiscard]] AgentSessionBook::Hooks bookHooks();

    Context context_;
    dispatch::TimerClock& clock_;
    /// What the book's hooks and the resume timers hold weakly; reset first when it goes.
    std::shared_ptr<AgentConversations*> life_;
    AgentSessionBook book_;
    /// Each pane's running resume confirmation.
    std::map<std::uint64_t, std::unique_ptr<dispatch::Timer>> resumeTimers_;
};

}  // namespace ombrix::app
