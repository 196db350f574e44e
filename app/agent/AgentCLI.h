// The catalogue of the seven agent CLIs the terminal integrates with, and what every agent
// feature shares of them: their capabilities, finding their executables, probing their versions,
// connecting them (the companion's hooks or MCP entry, then local agent requests), and the two
// notification names the agent user interface listens to. No widgets.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent-ipc/agent_hook_settings.h"
#include "agent-ipc/agent_mcp_settings.h"
#include "agent-ipc/hook_agent.h"
#include "app/view/DefaultTerminal.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app {

/// One supported agent CLI: a plain value. The catalogue and everything but `version` are used
/// on the main thread.
struct AgentCLI {
    /// Stable identifier ("claude-code"): the key of the agent's display name and resume command.
    std::string id;
    std::string name;
    /// The file name looked up on the search path.
    std::string executable;
    /// The agent's public installation documentation.
    std::string installURL;
    /// Exactly one of `hooks` and `mcp` is set.
    std::optional<agent_ipc::HookAgent> hooks;
    std::optional<agent_ipc::MCPIntegrationAgent> mcp;
    /// Why the agent's own permission prompts cannot be answered in the terminal.
    std::optional<std::string> unavailableReason;

    bool operator==(const AgentCLI&) const = default;

    /// What connecting needs of the application.
    struct ConnectHost {
        /// The companion to install; none fails the connect.
        std::optional<std::string> companion;
        /// Whether the hub serves local agent requests now.
        std::function<bool()> requestsEnabled;
        /// Switches local agent requests on: updates the menu item and posts
        /// `agentRequestsChanged` whether or not it succeeds, then throws the hub's error.
        std::function<void(bool)> setAgentRequests;
    };

    /// Posted, with no object, after every attempt to switch local agent requests on or off.
    static constexpr const char* agentRequestsChanged = "OmbrixAgentRequestsChanged";
    /// Posted, with no object, each time the hub records an agent session report.
    static constexpr const char* agentConversationReported = "OmbrixAgentConversationReported";
    static constexpr const char* companionMissing =
        "The bundled ombrix-agent companion was not found next to Ombrix.";

    /// The seven entries, in the order the settings pane shows them; built once.
    [[nodiscard]] static const std::array<AgentCLI, 7>& all();
    /// Ids whose integration reports turn state (working, waiting for the user, finished).
    [[nodiscard]] static const std::set<std::string, std::less<>>& reportsTurns();

    /// One feature an agent gets through its integration, and whether it has it.
    struct Capability {
        std::string name;
        bool available = false;
        bool operator==(const Capability&) const = default;
    };
    /// The four features the settings pane lists for the entry, in order.
    [[nodiscard]] std::vector<Capability> capabilities() const;

    /// The editor of the agent's hooks or MCP entry in the agent's own default settings files,
    /// naming one companion. Every call reads the files again; all run on the calling thread.
    class Installer {
    public:
        /// Throws the installer's sentence when the files cannot be read or understood.
        [[nodiscard]] agent_ipc::InstallationState state() const;
        void install() const;
        void uninstall() const;

    private:
        friend struct AgentCLI;
        std::optional<agent_ipc::AgentHookSettings> hooks_;
        std::shared_ptr<const agent_ipc::AgentMCPSettings> mcp_;
    };
    /// The installer for the companion at `companion` (hooks run it with its links resolved).
    [[nodiscard]] Installer installer(const std::filesystem::path& companion) const;

    /// Installs the agent's hooks or MCP entry for `host.companion` unless already installed,
    /// then switches local agent requests on when they are off. Throws `OmbrixError` with
    /// `companionMissing`, changing nothing, when there is no companion; an installer's or the
    /// hub's error is thrown on unchanged.
    void connect(const ConnectHost& host) const;

    /// "ombrix-agent" beside the running program, when that is an executable file.
    [[nodiscard]] static std::optional<std::string> bundledCompanion();

    /// The folders an agent executable is looked for in: PATH's, then the agents' usual folders
    /// below `home`, then the system's; absolute ones only, each once, in that order.
    [[nodiscard]] static std::vector<std::string> searchPath(
        const DefaultTerminal::Environment& environment, const std::filesystem::path& home);
    /// The first `folder/executable` that exists, is no folder and that the user may execute.
    [[nodiscard]] static std::optional<std::string> locate(std::string_view executable,
                                                           const std::vector<std::string>& in);

    /// The version the program at `path` prints for "--version": its first non-empty output line,
    /// cleaned of terminal control sequences and of control and format characters, at most 80
    /// characters; none when it cannot run, fails, prints no line or hangs without a complete
    /// line. The child runs with a search path, HOME, USER, LOGNAME, TMPDIR and LANG only, reads
    /// the null device, and is terminated (then killed) when `timeout` seconds pass or it writes
    /// 4 KiB. Runs on the main queue without blocking it: reads never wait and pauses suspend on
    /// `clock`. Never throws; cancelling it ends the wait early, as a time-out does.
    [[nodiscard]] static Task<std::optional<std::string>> version(
        std::string path, double timeout,
        dispatch::TimerClock& clock = dispatch::system_timer_clock());

    /// The version text of a probe's output (the cleaning rules of `version`).
    [[nodiscard]] static std::optional<std::string> versionText(std::string_view output);
};

}  // namespace ombrix::app
