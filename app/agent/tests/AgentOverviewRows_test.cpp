/*
 * Checks how one overview row is derived from a pane's inputs, and how a list of rows is filtered
 * and walked. Small helpers build a snapshot, a control summary or an attention mark, and row
 * turns a set of inputs into the finished row. Inputs a test leaves out keep their defaults, so
 * each case names just what matters to it. The snapshot is passed by pointer and has to live until
 * the row is built.
 */
#include "app/agent/AgentOverviewRows.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

using Column = AgentOverviewRow::Column;
using Filter = AgentOverviewRow::Filter;
using Kind = AgentAttention::Kind;

// A running pane with a ready shell and no controller; tests change the copy they get.
Snapshot shellSnapshot(std::string title = "vim") {
    Snapshot snapshot;
    snapshot.title = std::move(title);
    snapshot.shell = ShellSummary();
    snapshot.shell->cwd = "/home/me/src";
    snapshot.shell->ready = true;
    return snapshot;
}

ControlSummary agentControl(std::string owner) {
    ControlSummary control;
    control.owner = std::move(owner);
    control.agent = true;
    return control;
}

AgentAttention mark(std::optional<Kind> kind, bool unread) {
    AgentAttention attention;
    attention.kind = kind;
    attention.unread = unread;
    return attention;
}

AgentOverviewRow row(const AgentOverviewRow::Inputs& inputs) {
    return AgentOverviewRow(inputs);
}

// The pane's own mark is a completion already read, yet two pending requests turn it into an
// unread approval. The wait of 14.9 s is shown as 14, cut and not rounded, while approvalWait
// keeps the full value.
TEST(AgentOverviewRow, PendingApprovalsOverrideThePanesOwnMark) {
    const Snapshot snapshot = shellSnapshot();
    const AgentOverviewRow r = row({.sessionID = 7,
                                    .snapshot = &snapshot,
                                    .requestsEnabled = true,
                                    .pending = AgentRequests::PendingSummary{2, 14.9},
                                    .attention = mark(Kind::Completed, false)});
    EXPECT_EQ(r.approvals, "2 waiting \u00b7 oldest 14 s");
    EXPECT_EQ(r.attention, Kind::Approval);
    EXPECT_TRUE(r.unread);
    EXPECT_EQ(r.approvalWait, 14.9);
    EXPECT_EQ(r.text(Column::Attention), "Unread \u00b7 Approval");
    EXPECT_EQ(r.text(Column::Terminal), "7 \u00b7 vim");
    EXPECT_EQ(r.executionEntry, "Local command requests");
    EXPECT_EQ(r.state, "Running");
    // With no agent session given, the column shows a dash.
    EXPECT_EQ(r.text(Column::Session), "\u2014");
}

TEST(AgentOverviewRow, ControllerStateAndExecutionEntry) {
    Snapshot trusted = shellSnapshot();
    trusted.control = agentControl("Trusted agent: CI bot");
    Snapshot leased = shellSnapshot();
    leased.control = agentControl("claude-code");
    Snapshot exited = shellSnapshot();
    exited.exited = true;
    // Copied after exited was set, so the two snapshots differ just in the exit code.
    Snapshot exited130 = exited;
    exited130.exit_code = 130;
    const WorkspaceTarget workspace{"build.local", "api"};

    struct Case {
        const char* label;
        AgentOverviewRow::Inputs inputs;
        const char* controller;
        const char* state;
        const char* execution;
    };
    // The cases come in contrasting groups. The same trusted lease is named by its client on a
    // local pane, but keeps its full owner text on a workspace pane, where execution reads as a
    // host input lease. A dropped channel hides the controller and replaces the running state,
    // although the snapshot still carries the lease. Without a snapshot the state is Starting, and
    // enabling requests does not change the execution entry.
    const Case cases[] = {
        {"trusted lease",
         {.snapshot = &trusted, .requestsEnabled = true},
         "Trusted: CI bot",
         "Running",
         "Auto-approved \u00b7 CI bot"},
        {"trusted lease on a workspace pane",
         {.snapshot = &trusted, .requestsEnabled = true, .workspace = workspace},
         "Agent: Trusted agent: CI bot",
         "Running",
         "Host input lease"},
        {"agent lease", {.snapshot = &leased}, "Agent: claude-code", "Running", "Host input lease"},
        {"dropped workspace channel",
         {.snapshot = &leased,
          .requestsEnabled = true,
          .workspace = workspace,
          .disconnected = true},
         "\u2014",
         "Disconnected",
         "Observation only"},
        {"workspace with a working channel",
         {.snapshot = &exited130, .requestsEnabled = true, .workspace = workspace},
         "Human",
         "Exited (130)",
         "Observation only"},
        {"no snapshot, trusted summary",
         {.trustedExecution = "Trusted: CI bot (2 left)"},
         "Human",
         "Starting",
         "Trusted: CI bot (2 left)"},
        {"no snapshot", {.requestsEnabled = true}, "Human", "Starting", "Observation only"},
        {"exited without a code",
         {.snapshot = &exited},
         "Human",
         "Exited (closed)",
         "Observation only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AgentOverviewRow r = row(c.inputs);
        EXPECT_EQ(r.controller, c.controller);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.executionEntry, c.execution);
    }
    // The workspace names the row here, and the snapshot's own title, vim, is not used.
    const AgentOverviewRow remote = row({.snapshot = &leased, .workspace = workspace});
    EXPECT_EQ(remote.title, "Workspace \u00b7 api @ build.local");
    EXPECT_EQ(row({.requestsEnabled = true}).programStatus, std::nullopt);
}

// Text from programs is cleaned before it is shown: the title loses its leading braille spinner
// sign, the direction override and the bell character, which leaves "build ok". The directory
// loses its zero-width space in the same way.
TEST(AgentOverviewRow, ReportedTextsAreJoinedCleanedAndShownAsGiven) {
    Snapshot snapshot = shellSnapshot("\u280b build \u202e\x07ok");
    snapshot.shell->cwd = "/tmp/\u200bx";
    ProgramStatusRecord record;
    record.id = "build";
    record.state = "working";
    snapshot.program_status = ProgramStatus{"osc7501", true, {record}};
    snapshot.chrome = ChromeDocument();
    snapshot.chrome->status = ChromeStatus{"tests", "info"};
    snapshot.chrome->mark = ChromeMark{ChromeMark::Kind::Busy, 0};
    const AgentOverviewRow r = row({.sessionID = 3,
                                    .snapshot = &snapshot,
                                    .agentSession = "Codex \u00b7 \u202e1234",
                                    .taskLabel = "Fix login \u00b7 codex"});
    // The first part is taken from presentation, so this test does not fix its wording. What it
    // does fix is the order: program status, then the busy mark, then the chrome status text.
    const std::string status = *snapshot.program_status->presentation();
    EXPECT_EQ(r.programStatus, status + " \u00b7 busy \u00b7 tests");
    EXPECT_EQ(r.title, "build ok");
    EXPECT_EQ(r.shellDirectory, "/tmp/x");
    EXPECT_EQ(r.agentSession, "Codex \u00b7 1234");
    // A task label takes the place of both the session number and the title in this column.
    EXPECT_EQ(r.text(Column::Terminal), "Fix login \u00b7 codex");

    // Without a label or a title, the column falls back to the session number.
    const AgentOverviewRow untitled = row({.sessionID = 12});
    EXPECT_EQ(untitled.text(Column::Terminal), "Terminal 12");
    EXPECT_EQ(untitled.text(Column::Program), "\u2014");
    EXPECT_EQ(untitled.text(Column::Directory), "\u2014");
    EXPECT_EQ(untitled.text(Column::Attention), "\u2014");
}

TEST(AgentOverviewRow, FiltersAndAttention) {
    struct Case {
        std::optional<Kind> kind;
        bool unread;
        bool needsAttention;
        std::vector<Filter> passes;
    };
    // A waiting pane needs attention even when its mark was read, whereas a failure needs it only
    // while unread. The mark's kind alone decides which filters let the row through.
    const Case cases[] = {
        {std::nullopt, false, false, {Filter::AllPanes}},
        {Kind::Waiting, false, true, {Filter::AllPanes, Filter::NeedsInput}},
        {Kind::Failed, false, false, {Filter::AllPanes, Filter::Failed}},
        {Kind::Failed, true, true, {Filter::AllPanes, Filter::Failed}},
        {Kind::Completed, true, true, {Filter::AllPanes, Filter::Completed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.kind ? text(*c.kind) : "none") << c.unread);
        const AgentOverviewRow r = row({.attention = mark(c.kind, c.unread)});
        EXPECT_EQ(r.needsAttention(), c.needsAttention);
        for (Filter filter :
             {Filter::AllPanes, Filter::NeedsInput, Filter::Failed, Filter::Completed}) {
            const bool kept = std::ranges::find(c.passes, filter) != c.passes.end();
            EXPECT_EQ(r.passes(filter, false), kept);
            // The second argument keeps unread rows only. A failure that was read passes the
            // Failed filter with false and is dropped with true.
            EXPECT_EQ(r.passes(filter, true), kept && c.unread);
        }
    }
    EXPECT_EQ(agentOverviewFilter("Failed"), Filter::Failed);
    // A filter name that is not known falls back to showing all panes.
    EXPECT_EQ(agentOverviewFilter("Something else"), Filter::AllPanes);
}

TEST(AgentOverviewRow, NextNeedingAttentionVisitsMostUrgentFirstAndCycles) {
    const auto pending = [](std::uint64_t id, double wait) {
        return row({.sessionID = id, .pending = AgentRequests::PendingSummary{1, wait}});
    };
    // The rows are deliberately out of order: 5 stands before 4 with the same wait, and the
    // longest wait comes after both. Session 9 is a failure already read, so no visit may land on
    // it.
    const std::vector<AgentOverviewRow> rows{
        row({.sessionID = 1, .attention = mark(Kind::Completed, true)}),
        row({.sessionID = 2, .attention = mark(Kind::Waiting, false)}),
        pending(5, 3),
        pending(4, 3),
        pending(6, 30),
        row({.sessionID = 9, .attention = mark(Kind::Failed, false)}),
        pending(8, 1),
    };
    // Session 8 has the shortest wait, so only its presented sheet can put it first.
    const auto presented = [](std::uint64_t id) { return id == 8; };
    std::vector<std::uint64_t> visits;
    std::optional<std::uint64_t> last;
    // Six rows need attention, so eight steps go round once and two further, which shows the wrap
    // from 1 back to 8. Each result is fed back as the starting point of the next step.
    for (int i = 0; i < 8; ++i) {
        last = AgentOverviewRow::nextNeedingAttention(rows, presented, last);
        ASSERT_TRUE(last);
        visits.push_back(*last);
    }
    // The presented sheet, then the longest wait, equal waits by session id, then by kind.
    EXPECT_EQ(visits, (std::vector<std::uint64_t>{8, 6, 4, 5, 2, 1, 8, 6}));
    // A pane that is no longer listed starts the order again.
    EXPECT_EQ(AgentOverviewRow::nextNeedingAttention(rows, presented, 77), 8u);
    // The single row here is session 9, which needs no attention, so there is nothing to visit.
    EXPECT_EQ(AgentOverviewRow::nextNeedingAttention({rows[5]}, presented, std::nullopt),
              std::nullopt);
}

// Ids longer than eight characters are cut and get an ellipsis, while one of exactly eight stays
// whole. Known agents get a display name, and an unknown one keeps the name it came with.
TEST(AgentOverviewRow, DescribeAgentSession) {
    EXPECT_EQ(AgentOverviewRow::describe("claude-code", "0123456789", false),
              "Claude Code \u00b7 01234567\u2026");
    EXPECT_EQ(AgentOverviewRow::describe("codex", "01234567", true),
              "Codex \u00b7 01234567 (ended)");
    EXPECT_EQ(AgentOverviewRow::describe("newcomer", "abc", false), "newcomer \u00b7 abc");
}

}  // namespace
}  // namespace ombrix::app
