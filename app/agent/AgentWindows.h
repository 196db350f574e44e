// The agent windows as the application drives them: the Agent Overview with the functions it is
// given, the Agent Request History and the agent task review. The windows implement these; the
// application makes each on first use through a factory and keeps it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/view/AgentTask.h"

class QWidget;

namespace ombrix::app {

class TerminalView;
class TerminalWindow;

/// Main thread only; what the Agent Overview reads and does, each function holding the
/// application weakly (and returning nothing, false or an empty list once it is gone).
struct AgentOverviewFunctions {
    std::function<std::vector<TerminalWindow*>()> source;
    std::function<bool()> requestsEnabled;
    /// By engine session id.
    std::function<std::optional<AgentRequests::PendingSummary>(std::uint64_t)> pending;
    std::function<bool(std::uint64_t)> hasPresentedApproval;
    std::function<std::optional<std::string>(std::uint64_t)> agentSession;
    std::function<std::optional<std::string>(std::uint64_t)> trustedExecution;
    std::function<bool(const TerminalView&)> canResume;
    /// Throws the hub's refusal.
    std::function<void(TerminalView&)> resume;
    std::function<void(const AgentTask&)> review;
    std::function<void()> history;
    /// Shows the pane in its window and brings its approval forward.
    std::function<void(TerminalWindow&, TerminalView&)> onShow;
};

/// A window the application shows and brings forward.
class AgentWindow {
public:
    virtual ~AgentWindow() = default;
    /// Shows the window (the overview refreshes every second while shown).
    virtual void showWindow() = 0;
    /// The top-level window, to make key and front.
    [[nodiscard]] virtual QWidget* window() = 0;
};

class AgentOverview : public AgentWindow {
public:
    /// Selects and shows the next pane needing attention; false when none does.
    virtual bool showNextNeedingAttention() = 0;
};

class AgentTaskReview : public AgentWindow {
public:
    /// Shows the review of `task`.
    virtual void show(const AgentTask& task) = 0;
};

}  // namespace ombrix::app
