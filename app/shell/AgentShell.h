// The application's side of the agent request hub: making the hub with its hooks, registering
// every pane with it (and giving ordinary panes their desktop-action entity identifier), the
// menu's agent actions, the agent windows made on first use, resuming a pane's agent
// conversation and typing an agent CLI's launch line into a new pane.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/agent/AgentWindows.h"

class QObject;

namespace ombrix::app {

struct AgentCLI;
class OmbrixApplication;
class UserDefaults;
class TerminalView;
class TerminalWindow;

/// Main thread only; owned by the application, which outlives it.
class AgentShell {
public:
    static constexpr const char* enableAtLaunchKey = "enableAgentRequestsAtLaunch";
    static constexpr const char* timelineWarningTitle =
        "Agent Event Timeline (recording warning)\u2026";
    static constexpr const char* cannotOpenTerminal = "Ombrix could not open a new terminal.";
    static constexpr const char* resumeNeedsPane = "Click the terminal pane to resume first.";
    static constexpr const char* resumeNeedsPaneDetail =
        "Or select the pane in Agent Overview and choose Resume Conversation.";
    static constexpr const char* cannotLaunch =
        "Automatic launch needs an integrated bash or zsh prompt and an installed CLI. You can "
        "start the agent from the new shell.";

    /// Makes the hub over `source`, every pane of every window in window, tab and pane order.
    using HubFactory =
        std::function<std::unique_ptr<AgentRequests>(std::function<std::vector<TerminalView*>()>)>;
    /// Makes the agent windows; a factory that returns null means the window is not built, and
    /// what would open it is disabled.
    struct WindowFactories {
        std::function<std::unique_ptr<AgentOverview>(AgentOverviewFunctions)> overview;
        std::function<std::unique_ptr<AgentWindow>(AgentRequests&)> requestHistory;
        std::function<std::unique_ptr<AgentTaskReview>(OmbrixApplication&)> taskReview;
    };

    /// Connects the main menu's agent items.
    explicit AgentShell(OmbrixApplication& app);
    ~AgentShell();
    AgentShell(const AgentShell&) = delete;
    AgentShell& operator=(const AgentShell&) = delete;

    /// The hub, made with its hooks on first use.
    [[nodiscard]] AgentRequests& agentRequests();
    /// Makes the hub with `makeHub` instead of the build's own; only before its first use.
    void setHubFactory(HubFactory makeHub) { makeHub_ = std::move(makeHub); }
    /// Replaces the build's agent-window factories; only before the windows' first use.
    void setWindowFactories(WindowFactories factories);

    /// The desktop-action entity identifier of a pane: the launch's instance, "/", and the
    /// pane's engine session id in decimal.
    [[nodiscard]] static std::string entityIdentifier(const std::string& instance,
                                                      std::uint64_t session);

    /// The launch's agent steps: the hub starts recording, and serves the agent socket when
    /// `defaults` hold true under `enableAtLaunchKey` (a failure is shown in an alert).
    void launch(const UserDefaults& defaults);

    /// Registers a pane a window created or restored; a workspace pane only while it has a live
    /// approval channel, and never with an entity identifier.
    void registerAgentTerminal(TerminalView& terminal);

    /// Switches the agent socket on or off; the menu's check mark and the change notification
    /// (`AgentCLI::agentRequestsChanged`) follow the hub whether or not it threw, and then the
    /// error is thrown on.
    void setAgentRequests(bool on);
    /// Connects `cli` with the bundled companion and switches agent requests on; throws the
    /// sentence of what failed.
    void connectAgentCLI(const AgentCLI& cli);
    /// The menu item: the opposite of the hub's state; a failure is shown in an alert.
    void toggleAgentRequests();

    /// Whether this build has an Agent Overview window.
    [[nodiscard]] bool hasAgentOverview() const;
    /// The Agent Overview, made on first use; null when the build has none.
    AgentOverview* agentOverviewController();
    /// Shows the Agent Overview and brings it forward (nothing without one).
    void showAgentOverview();
    /// The overview's next pane needing attention, else the overview itself.
    void showNextAgentAttention();
    /// The Agent Request History, made on first use and brought forward.
    void showRequestHistory();

    /// The menu item: resumes the conversation of the key window's focused pane; an alert says
    /// what went wrong.
    void resumeAgentConversation();
    /// Types the agent CLI at `path` into `terminal` once its prompt is ready; throws
    /// `cannotLaunch`, typing nothing, when the pane or the file cannot take an automatic launch.
    void launchAgentCLI(const std::string& path, TerminalView& terminal);
    /// Shows the review of `task` in the task review window, made on first use.
    void reviewTask(const AgentTask& task);

private:
    void installHooks(AgentRequests& hub);
    /// The menu items that open an agent window are enabled while the build has the window.
    void enableWindowItems();
    [[nodiscard]] AgentOverviewFunctions overviewFunctions();
    /// The overview's show action: the pane's tab in front, focused, and its approval forward.
    void showFromOverview(TerminalWindow& window, TerminalView& terminal);

    OmbrixApplication& app_;
    /// Owns the menu connections, so that none outlives this object.
    std::unique_ptr<QObject> context_;
    HubFactory makeHub_;
    WindowFactories factories_;
    std::unique_ptr<AgentRequests> hub_;
    std::unique_ptr<AgentOverview> overview_;
    std::unique_ptr<AgentWindow> requestHistory_;
    std::unique_ptr<AgentTaskReview> taskReview_;
};

}  // namespace ombrix::app
