// The Agent Overview's rules without widgets: how the facts known about one pane become its row
// and column texts, which rows each attention filter keeps, when a pane needs attention, and the
// order in which "Next Needing Attention" visits panes; with the one-line form of an agent session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/bridge/Snapshot.h"
#include "app/bridge/WorkspaceTarget.h"
#include "app/view/AgentAttention.h"

namespace ombrix::app {

/// One pane's row: a plain value, compared memberwise. Every text from the pane's programs,
/// shell or agents is cleaned of control and format characters and bounded before it is kept.
struct AgentOverviewRow {
    /// What the overview knows of one pane when it builds the row.
    struct Inputs {
        std::uint64_t sessionID = 0;
        /// The pane's latest snapshot; none before the first.
        const Snapshot* snapshot = nullptr;
        /// Local agent requests are on and, for a workspace pane, its approval channel works.
        bool requestsEnabled = false;
        std::optional<AgentRequests::PendingSummary> pending = {};
        std::optional<std::string> agentSession = {};
        std::optional<std::string> trustedExecution = {};
        AgentAttention attention = {};
        std::optional<std::string> taskLabel = {};
        /// Set for a workspace pane.
        std::optional<WorkspaceTarget> workspace = {};
        /// The workspace connection or its approval channel is gone.
        bool disconnected = false;
    };

    /// The overview's columns, in order.
    enum class Column {
        Terminal,
        Attention,
        Control,
        Program,
        Directory,
        Execution,
        Approvals,
        Session,
        State
    };

    /// The attention filters, by the titles of the filter menu.
    enum class Filter { AllPanes, NeedsInput, Failed, Completed };

    std::uint64_t sessionID = 0;
    std::string title;
    /// Who holds the pane's input.
    std::string controller;
    bool agentControlled = false;
    /// What the running program reports (unverified).
    std::optional<std::string> programStatus;
    /// The directory the shell reports (unverified).
    std::optional<std::string> shellDirectory;
    std::string state;
    /// How agent commands reach the pane.
    std::string executionEntry;
    std::string approvals;
    std::string agentSession;
    std::optional<AgentAttention::Kind> attention;
    bool unread = false;
    /// Seconds the oldest waiting approval has waited.
    std::optional<double> approvalWait;
    std::optional<std::string> taskLabel;

    explicit AgentOverviewRow(const Inputs& inputs);

    bool operator==(const AgentOverviewRow&) const = default;

    /// The text the row shows in `column`.
    [[nodiscard]] std::string text(Column column) const;
    /// Whether the row passes `filter` (and, with `unreadOnly`, is unread).
    [[nodiscard]] bool passes(Filter filter, bool unreadOnly) const;
    /// Waiting for a person, or failed or completed and not yet seen.
    [[nodiscard]] bool needsAttention() const;

    /// The next pane to visit among `rows` (no filter applied): the most urgent needing attention,
    /// panes with a presented approval sheet first, after the one visited `last`, cycling.
    [[nodiscard]] static std::optional<std::uint64_t> nextNeedingAttention(
        const std::vector<AgentOverviewRow>& rows,
        const std::function<bool(std::uint64_t)>& hasPresentedApproval,
        std::optional<std::uint64_t> last);

    /// An agent session in one line: the agent's display name (its id when it has none), " · ",
    /// the first 8 characters of the session id with "…" when longer, " (ended)" once ended.
    [[nodiscard]] static std::string describe(std::string_view agent, std::string_view sessionID,
                                              bool ended);
};

/// The column identifiers, titles and widths of the overview's table.
struct AgentOverviewColumn {
    AgentOverviewRow::Column column;
    const char* identifier;
    const char* title;
    int width;
};
inline constexpr AgentOverviewColumn agentOverviewColumns[] = {
    {AgentOverviewRow::Column::Terminal, "terminal", "Terminal", 220},
    {AgentOverviewRow::Column::Attention, "attention", "Attention", 160},
    {AgentOverviewRow::Column::Control, "control", "Control (host)", 140},
    {AgentOverviewRow::Column::Program, "program", "Program reports (unverified)", 200},
    {AgentOverviewRow::Column::Directory, "directory", "Shell directory (unverified)", 180},
    {AgentOverviewRow::Column::Execution, "execution", "Execution entry", 180},
    {AgentOverviewRow::Column::Approvals, "approvals", "Approvals (host)", 150},
    {AgentOverviewRow::Column::Session, "session", "Agent session (reported)", 170},
    {AgentOverviewRow::Column::State, "state", "Shell state", 90},
};

/// The filter menu's titles, in order.
inline constexpr const char* agentOverviewFilterTitles[] = {"All Panes", "Needs Input", "Failed",
                                                            "Completed"};
/// The filter of a menu title; any other title is "All Panes".
[[nodiscard]] AgentOverviewRow::Filter agentOverviewFilter(std::string_view title);

}  // namespace ombrix::app
