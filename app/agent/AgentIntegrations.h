// What the Agents settings pane knows and does, without widgets: what was found for each agent CLI
// (executable, version, hooks or MCP settings, last report), the local agent requests switch and
// its launch default, trusted clients, saved Bash approvals, and the actions on them. The pane
// draws this state; the application is reached through an interface it implements.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-ipc/agent_hook_settings.h"
#include "app/agent/AgentCLI.h"
#include "app/agent/AgentRequests.h"
#include "app/agent/SecretClipboard.h"
#include "app/base/UUID.h"
#include "app/support/NotificationCenter.h"

namespace ombrix::app {

class UserDefaults;

/// The application object as the pane uses it; main thread only.
class AgentIntegrationsApplication {
public:
    /// The starting directory and profile of a pane.
    struct PaneOrigin {
        std::string startingDirectory;
        std::optional<UUID> profile;
    };

    virtual ~AgentIntegrationsApplication() = default;

    /// The one hub of the launch.
    [[nodiscard]] virtual AgentRequests& agentRequests() = 0;
    /// Switches local agent requests through the application's one path (menu state and change
    /// notification follow the hub); throws the hub's error.
    virtual void setAgentRequests(bool on) = 0;
    /// The pane agent actions start from: the intent window's focused terminal, else the first
    /// pane of its selected tab; none without either.
    [[nodiscard]] virtual std::optional<PaneOrigin> intentPane() = 0;
    /// Opens a terminal window (not headless) and has the executable at `path` started in its
    /// terminal once the prompt is ready. Throws the window's error, `terminalUnavailable` when
    /// the window has no terminal, or the launch's error; the window stays open after it was made.
    virtual void openAgentWindow(const std::string& path, std::optional<std::string> directory,
                                 std::optional<UUID> profile) = 0;
    /// Opens the New Agent Task dialog with the agent `id` chosen.
    virtual void startAgentTask(const std::string& id) = 0;
};

/// Main thread only. Holds a reference to `defaults`, which must outlive it.
class AgentIntegrations {
public:
    using State = agent_ipc::InstallationState;

    /// What was found for one agent CLI.
    struct Row {
        std::optional<std::string> path;
        std::optional<std::string> version;
        /// Absent when the settings could not be read or the companion is missing.
        std::optional<State> hooks;
        std::optional<std::string> hooksPath;
        std::optional<std::string> lastReport;
        bool operator==(const Row&) const = default;
    };

    /// Runs the version probe of an executable and calls `done` on the main thread.
    using Probe = std::function<void(const std::string& path,
                                     std::function<void(std::optional<std::string>)> done)>;

    struct Services {
        /// The application object; null while there is none (the pane shown on its own).
        std::function<AgentIntegrationsApplication*()> application;
        /// The companion program beside the app's executable; none when it is missing.
        std::optional<std::filesystem::path> companion;
        /// Absent: the catalogue's probe with a time-out of `probeTimeout`.
        Probe probe;
        /// Opens an address with the desktop's default handler.
        std::function<void(const std::string& url)> openURL;
        /// Absent: the application's timer.
        SecretClipboard::Schedule clipboardSchedule;
    };

    static constexpr double probeTimeout = 5;
    static constexpr const char* launchKey = "enableAgentRequestsAtLaunch";
    static constexpr const char* copyFailed =
        "The token could not be copied. No trust was granted.";
    static constexpr const char* tokenCopied =
        "Token copied. Ombrix clears it from the clipboard after one minute.";
    static constexpr const char* terminalUnavailable = "The agent terminal could not be opened.";
    static constexpr const char* openedAgent =
        "Complete any sign-in or setup prompts in the new terminal.";

    AgentIntegrations(UserDefaults& defaults, Services services);

    /// Called after every change of the state below.
    std::function<void()> onChange;

    [[nodiscard]] const std::map<std::string, Row>& rows() const { return rows_; }
    /// The row of `cli`, or one with every field absent.
    [[nodiscard]] Row row(const AgentCLI& cli) const;
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] bool requestsAtLaunch() const { return requestsAtLaunch_; }
    [[nodiscard]] bool requestsOn() const { return requestsOn_; }
    [[nodiscard]] const std::string& trustedName() const { return trustedName_; }
    [[nodiscard]] const std::vector<AgentRequests::TrustedClient>& trustedClients() const {
        return trustedClients_;
    }
    [[nodiscard]] const std::string& trustNotice() const { return trustNotice_; }
    [[nodiscard]] int savedApprovalCount() const { return savedApprovalCount_; }
    [[nodiscard]] const std::set<std::string>& probing() const { return probing_; }
    [[nodiscard]] const std::string& selectedCLI() const { return selectedCLI_; }
    [[nodiscard]] const std::string& quickStartMessage() const { return quickStartMessage_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& companion() const {
        return services_.companion;
    }
    [[nodiscard]] bool hasApplication() const { return application() != nullptr; }

    /// The pane is shown: the launch default, `refresh`, the trusted clients and the saved count;
    /// from then on requests, report and saved-approval changes are followed.
    void show();
    /// Rebuilds `requestsOn` and every row, and starts the probes of new executables.
    void refresh();
    void refreshTrustedClients();
    /// Sets the saved-approval count from the defaults.
    void refreshSavedApprovals();
    /// Sets every existing row's `lastReport` from the hub.
    void refreshReports();

    /// "Turn On" / "Turn Off".
    void toggleRequests();
    /// The launch toggle: written to the defaults at once.
    void setRequestsAtLaunch(bool on);
    void setTrustedName(std::string name);
    /// Whether "Trust Client…" is enabled.
    [[nodiscard]] bool canTrust() const;
    /// "Trust and Copy Token".
    void trustClient();
    /// "Revoke".
    void revokeTrustedClient(const UUID& id);
    /// "Clear Saved Approvals": removes the list and posts its change notification.
    void clearSavedApprovals();
    /// "Copy Companion Path".
    void copyCompanionPath();

    /// The Quick Start picker; clears its line.
    void selectCLI(std::string id);
    /// The entry Quick Start shows: the one chosen, else the catalogue's first.
    [[nodiscard]] const AgentCLI& chosenCLI() const;
    /// Whether `cli`'s hooks are installed and requests are on.
    [[nodiscard]] bool ready(const AgentCLI& cli) const;
    /// The Quick Start button: connects `cli` and opens it in a new terminal window.
    void open(const AgentCLI& cli, const std::string& path);
    /// "New Worktree Task…".
    void startAgentTask(const AgentCLI& cli);
    /// "Install" / "Reinstall" (`remove` false) and "Remove" in an agent's section.
    void install(const AgentCLI& cli, bool remove);
    /// "Install …" and "Install Instructions…": the entry's address in the default handler.
    void openInstallPage(const AgentCLI& cli);

private:
    [[nodiscard]] AgentIntegrationsApplication* application() const;
    void startProbe(const std::string& id, const std::string& path);
    void changed();

    UserDefaults& defaults_;
    Services services_;
    SecretClipboard clipboard_;
    /// Tells probes that finish after this object is gone to drop their result.
    std::shared_ptr<AgentIntegrations*> self_;

    std::map<std::string, Row> rows_;
    std::string message_;
    bool requestsAtLaunch_ = false;
    bool requestsOn_ = false;
    std::string trustedName_;
    std::vector<AgentRequests::TrustedClient> trustedClients_;
    std::string trustNotice_;
    int savedApprovalCount_ = 0;
    std::set<std::string> probing_;
    std::string selectedCLI_ = "claude-code";
    std::string quickStartMessage_;
    std::vector<NotificationCenter::Observation> observations_;
};

}  // namespace ombrix::app
