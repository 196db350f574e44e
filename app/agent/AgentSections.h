// What the Quick Start section and each agent's section of the Agents settings pane show, as
// widget-free content built from the pane's state: texts, which buttons appear and whether they
// are enabled. The pane's widgets draw this and route the buttons to `AgentIntegrations`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentCLI.h"
#include "app/agent/AgentIntegrations.h"

namespace ombrix::app {

/// The integration state text of a row's `hooks`.
[[nodiscard]] std::string integrationStateText(const std::optional<AgentIntegrations::State>& hooks,
                                               bool companionPresent);

/// A button: its label and whether it can be pressed.
struct SectionButton {
    std::string label;
    bool enabled = true;
    bool operator==(const SectionButton&) const = default;
};

struct QuickStartContent {
    /// Present when the chosen agent's executable was found.
    struct Found {
        std::string integration;
        std::optional<std::string> lastConnection;
        /// "Open …", "Set Up and Open …" or "Enable Requests and Open …".
        SectionButton open;
        SectionButton newTask;
        /// The set-up explanation, unless the agent is ready.
        std::optional<std::string> setUp;
        /// The Codex hooks' trust reminder.
        std::optional<std::string> codexNote;
    };
    /// Present when it was not: "Install ……" and "Check Again".
    struct Missing {
        SectionButton install;
        SectionButton checkAgain;
    };

    /// The agent shown (the picker's choice, else the catalogue's first).
    const AgentCLI* cli = nullptr;
    std::optional<Found> found;
    std::optional<Missing> missing;
    /// The section's result line, when not empty.
    std::optional<std::string> message;
};

struct AgentSectionContent {
    enum class Kind { Plain, Hooks, MCP };

    const AgentCLI* cli = nullptr;
    /// "Installed": the version, " · " and the path, or the path; none when not found.
    std::optional<std::string> installed;
    /// Shown with "Install Instructions…" when the executable was not found.
    std::optional<std::string> notFound;
    std::vector<AgentCLI::Capability> capabilities;
    Kind kind = Kind::Plain;
    /// What follows applies to Hooks and MCP sections only.
    std::string stateLabel;
    std::string stateText;
    std::optional<std::string> settingsPath;
    /// "Install" or "Reinstall".
    SectionButton install;
    /// Present for installed, partly installed and conflicting settings.
    std::optional<SectionButton> remove;
    /// Texts between the buttons and the connection line.
    std::vector<std::string> notesBefore;
    std::string connection;
    /// Texts after the connection line.
    std::vector<std::string> notesAfter;
};

[[nodiscard]] QuickStartContent quickStartContent(const AgentIntegrations& pane);
[[nodiscard]] AgentSectionContent agentSectionContent(const AgentIntegrations& pane,
                                                      const AgentCLI& cli);

}  // namespace ombrix::app
