/*
 * Decides what the Quick Start and each agent's section say and which buttons they enable, without
 * creating widgets. Both builders read the agent's row from the pane, check whether the companion
 * is present, and translate the hooks state through one shared function, so the two places
 * describe a state in the same words. The results point at the AgentCLI instead of copying it, so
 * it must outlive them.
 */
#include "app/agent/AgentSections.h"

#include "agent-ipc/agent_mcp_settings.h"

namespace ombrix::app {

namespace {

using State = AgentIntegrations::State;

// An empty optional equals none of these states, so an unreadable or unknown setup offers no
// removal.
bool removable(const std::optional<State>& hooks) {
    return hooks == State::Installed || hooks == State::Partial || hooks == State::Conflict;
}

}  // namespace

std::string integrationStateText(const std::optional<State>& hooks, bool companionPresent) {
    // No state has two causes, told apart by the companion: present means the settings file could
    // not be read, absent means the state could not be determined.
    if (!hooks)
        return companionPresent ? "Unreadable settings file" : "Unknown (companion missing)";
    switch (*hooks) {
    case State::NotInstalled: return "Not installed";
    case State::Installed: return "Installed";
    case State::Partial: return "Partly installed; Reinstall repairs it";
    case State::Conflict:
        return "An ombrix server, hook or plugin that Ombrix did not add is there; Ombrix leaves "
               "it alone";
    }
    return {};
}

QuickStartContent quickStartContent(const AgentIntegrations& pane) {
    const AgentCLI& cli = pane.chosenCLI();
    const AgentIntegrations::Row row = pane.row(cli);
    const bool companion = pane.companion().has_value();
    QuickStartContent content;
    content.cli = &cli;
    if (row.path) {
        QuickStartContent::Found found;
        found.integration = integrationStateText(row.hooks, companion);
        found.lastConnection = row.lastReport;
        const bool ready = pane.ready(cli);
        // Readiness is tested first. An agent that is not ready gets "Set Up and Open " when
        // requests are on and "Enable Requests and Open " when they are off; the trailing space
        // joins the verb to the agent's name.
        const std::string verb = ready               ? "Open "
                                 : pane.requestsOn() ? "Set Up and Open "
                                                     : "Enable Requests and Open ";
        // Opening needs an application, the companion and no conflict, whereas a new worktree task
        // needs only the application.
        found.open = {verb + cli.name,
                      pane.hasApplication() && companion && row.hooks != State::Conflict};
        found.newTask = {"New Worktree Task\u2026", pane.hasApplication()};
        if (!ready) {
            found.setUp = pane.requestsOn()
                              ? "Sets up Ombrix's hooks or MCP configuration."
                              : "Sets up Ombrix's hooks or MCP configuration and enables Local "
                                "Agent Requests across all Ombrix panes for this app launch. "
                                "Requests need your approval by default.";
        }
        // Compares an optional with a value, so an agent without hooks simply fails the test. The
        // note does not depend on readiness.
        if (cli.hooks == agent_ipc::HookAgent::Codex)
            found.codexNote =
                "If Codex asks you to trust new hooks, run /hooks inside Codex and "
                "review them.";
        content.found = std::move(found);
    } else {
        content.missing = QuickStartContent::Missing{{"Install " + cli.name + "\u2026", true},
                                                     {"Check Again", true}};
    }
    if (!pane.quickStartMessage().empty()) content.message = pane.quickStartMessage();
    return content;
}

AgentSectionContent agentSectionContent(const AgentIntegrations& pane, const AgentCLI& cli) {
    const AgentIntegrations::Row row = pane.row(cli);
    const bool companion = pane.companion().has_value();
    AgentSectionContent content;
    content.cli = &cli;
    // Version "1.2" at "/bin/x" reads "1.2 · /bin/x"; without a version the path stands alone.
    if (row.path)
        content.installed = row.version ? *row.version + " \u00b7 " + *row.path : *row.path;
    else
        content.notFound = "Not found in PATH or the usual install folders.";
    content.capabilities = cli.capabilities();
    // An agent with neither hooks nor MCP support stops here with its kind still at the default;
    // the view then draws no state or install rows.
    if (!cli.hooks && !cli.mcp) return content;

    // Hooks win if an agent has both, and the branch below follows the same order.
    content.kind = cli.hooks ? AgentSectionContent::Kind::Hooks : AgentSectionContent::Kind::MCP;
    content.stateText = integrationStateText(row.hooks, companion);
    content.settingsPath = row.hooksPath;
    content.install = {row.hooks == State::Installed ? "Reinstall" : "Install", companion};
    if (removable(row.hooks)) content.remove = SectionButton{"Remove", true};
    content.connection = row.lastReport ? "Connected: " + *row.lastReport
                                        : "Not connected yet. Start " + cli.name +
                                              " in an Ombrix pane with requests on; its "
                                              "conversation appears here.";
    if (cli.hooks) {
        content.stateLabel = "Hooks";
        if (*cli.hooks == agent_ipc::HookAgent::Codex)
            content.notesAfter.push_back(
                "After installing, run /hooks in Codex and trust the new hooks. " +
                agent_ipc::codexHomeWarning(*cli.hooks).value_or(""));
        else
            content.notesAfter.push_back("Restart running Claude Code sessions to load a change.");
        // Ends the hooks case, so everything below can dereference `cli.mcp`: agents with neither
        // integration have already returned.
        return content;
    }
    content.stateLabel = *cli.mcp == agent_ipc::MCPIntegrationAgent::Tarnwick
                             ? "MCP server and plugin"
                             : "MCP server and session hooks";
    // A conflicting server entry would be overwritten by an install; only removal is offered.
    content.install.enabled = companion && row.hooks != State::Conflict;
    // These notes go above the connection line and the reason below goes under it, because the
    // view draws the two lists on either side of that line.
    content.notesBefore = {std::string(agent_ipc::instructions(*cli.mcp)),
                           std::string(agent_ipc::configHomeWarning(*cli.mcp))};
    if (cli.unavailableReason) content.notesAfter.push_back(*cli.unavailableReason);
    return content;
}

}  // namespace ombrix::app
