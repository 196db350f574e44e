/*
 * Turns the facts known about one pane into the finished texts and flags of its overview row, and
 * answers questions about such rows. The constructor does all the reading of the snapshot and the
 * other inputs; afterwards text, passes and needsAttention use the stored fields alone, so a row
 * outlives its snapshot. nextNeedingAttention builds on needsAttention and the priority ranks to
 * choose one pane from a list of rows.
 */
#include "app/agent/AgentOverviewRows.h"

#include <algorithm>
#include <cmath>

#include "app/base/text.h"
#include "app/view/AgentNames.h"
#include "app/windows/TabTitle.h"

namespace ombrix::app {

namespace {

constexpr std::string_view trustedOwnerPrefix = "Trusted agent: ";
constexpr const char* none = "\u2014";

std::optional<std::string> cleaned(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return text::displayText(*value);
}

std::string_view markWord(ChromeMark::Kind kind) {
    switch (kind) {
    case ChromeMark::Kind::Idle: return "idle";
    case ChromeMark::Kind::Busy: return "busy";
    case ChromeMark::Kind::Error: return "error";
    case ChromeMark::Kind::Frame: break;
    }
    return {};
}

// The order is program status, chrome mark, chrome text, and a missing one takes no place. A
// status "build" with a busy mark and no chrome text gives "build · busy"; with no parts at all
// the result is nullopt, which text() shows as a dash.
std::optional<std::string> programStatusText(const Snapshot& snapshot) {
    std::vector<std::string> parts;
    if (snapshot.program_status)
        if (std::optional<std::string> status = snapshot.program_status->presentation())
            parts.push_back(std::move(*status));
    if (snapshot.chrome) {
        if (snapshot.chrome->mark)
            if (const std::string_view word = markWord(snapshot.chrome->mark->kind); !word.empty())
                parts.emplace_back(word);
        if (std::optional<std::string> chrome = snapshot.chrome->presentation())
            parts.push_back(std::move(*chrome));
    }
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i)
        joined += (i ? " \u00b7 " : "") + text::displayText(parts[i]);
    return joined;
}

int priority(AgentAttention::Kind kind) {
    switch (kind) {
    case AgentAttention::Kind::Approval: return 0;
    case AgentAttention::Kind::Waiting: return 1;
    case AgentAttention::Kind::Failed: return 2;
    case AgentAttention::Kind::Completed: return 3;
    }
    return 4;
}

}  // namespace

AgentOverviewRow::AgentOverviewRow(const Inputs& in)
    : sessionID(in.sessionID),
      agentSession(in.agentSession ? text::displayText(*in.agentSession) : none),
      taskLabel(cleaned(in.taskLabel)) {
    const Snapshot* snapshot = in.snapshot;
    // Both branches yield a temporary, an empty optional when there is no snapshot. Binding it to
    // a const reference keeps it alive to the end of the constructor.
    const std::optional<ControlSummary>& control =
        snapshot ? snapshot->control : std::optional<ControlSummary>();
    const std::string owner = control ? text::displayText(control->owner) : std::string();

    if (in.workspace) {
        title = "Workspace \u00b7 " + text::displayText(in.workspace->name);
        if (in.workspace->host) title += " @ " + text::displayText(*in.workspace->host);
    } else {
        title = text::displayText(TabTitle::stable(snapshot ? snapshot->title : std::string()));
    }

    agentControlled = !in.disconnected && control && control->agent;
    std::optional<std::string> trustedName;
    // Workspace panes get no trusted name, whatever their owner string says. On an ordinary pane
    // the owner "Trusted agent: Foo" leaves "Foo", shown as "Trusted: Foo".
    if (!in.workspace && control && control->agent && owner.starts_with(trustedOwnerPrefix))
        trustedName = owner.substr(trustedOwnerPrefix.size());

    if (in.disconnected)
        controller = none;
    else if (trustedName)
        controller = "Trusted: " + *trustedName;
    else if (agentControlled)
        controller = "Agent: " + owner;
    else
        controller = "Human";

    if (snapshot) {
        programStatus = programStatusText(*snapshot);
        if (snapshot->shell) shellDirectory = cleaned(snapshot->shell->cwd);
    }

    // Disconnection is tested first, so it hides an exit recorded in the last snapshot. An exit
    // code of 2 gives "Exited (2)", a missing one "Exited (closed)".
    if (in.disconnected)
        state = "Disconnected";
    else if (!snapshot)
        state = "Starting";
    else if (snapshot->exited)
        state = "Exited (" +
                (snapshot->exit_code ? std::to_string(*snapshot->exit_code) : "closed") + ")";
    else
        state = "Running";

    const bool exited = snapshot && snapshot->exited;
    const bool shellReady = snapshot && snapshot->shell && snapshot->shell->ready;
    // trustedName can be set while agentControlled is false, on a disconnected pane, so both are
    // tested. The workspace branch comes before trustedExecution, which therefore has no effect on
    // a workspace pane.
    if (agentControlled && trustedName)
        executionEntry = "Auto-approved \u00b7 " + *trustedName;
    else if (agentControlled)
        executionEntry = "Host input lease";
    else if (in.workspace)
        executionEntry = in.requestsEnabled && !in.disconnected && !exited ? "Review each request"
                                                                           : "Observation only";
    else if (in.trustedExecution)
        executionEntry = text::displayText(*in.trustedExecution);
    else if (in.requestsEnabled && shellReady)
        executionEntry = "Local command requests";
    else
        executionEntry = "Observation only";

    if (in.pending) {
        const double wait = in.pending->oldestWait;
        // A NaN, infinite or negative wait counts as 0, and the cap of 1e15 keeps the value within
        // long long for the cast. A wait of 75.9 shows as "75 s".
        const double seconds = std::isfinite(wait) && wait > 0 ? std::floor(wait) : 0;
        approvals = std::to_string(in.pending->count) + " waiting \u00b7 oldest " +
                    std::to_string(static_cast<long long>(std::min(seconds, 1e15))) + " s";
        // Waiting approvals override the pane's own attention and keep the row unread for as long
        // as they are pending, even after the person has looked at the pane.
        attention = AgentAttention::Kind::Approval;
        unread = true;
        approvalWait = wait;
    } else {
        approvals = "None";
        attention = in.attention.kind;
        unread = in.attention.unread;
    }
}

std::string AgentOverviewRow::text(Column column) const {
    switch (column) {
    case Column::Terminal:
        // A task label replaces both number and title. Otherwise pane 3 reads "3 · logs" with the
        // title "logs" and "Terminal 3" with an empty one.
        if (taskLabel) return *taskLabel;
        if (title.empty()) return "Terminal " + std::to_string(sessionID);
        return std::to_string(sessionID) + " \u00b7 " + title;
    case Column::Attention:
        if (!attention) return none;
        // The app:: is needed because a plain text(...) call would find this member function.
        return (unread ? "Unread \u00b7 " : "") + std::string(app::text(*attention));
    case Column::Control: return controller;
    case Column::Program: return programStatus.value_or(none);
    case Column::Directory: return shellDirectory.value_or(none);
    case Column::Execution: return executionEntry;
    case Column::Approvals: return approvals;
    case Column::Session: return agentSession;
    case Column::State: break;
    }
    return state;
}

bool AgentOverviewRow::passes(Filter filter, bool unreadOnly) const {
    if (unreadOnly && !unread) return false;
    switch (filter) {
    case Filter::AllPanes: return true;
    case Filter::NeedsInput:
        return attention == AgentAttention::Kind::Approval ||
               attention == AgentAttention::Kind::Waiting;
    case Filter::Failed: return attention == AgentAttention::Kind::Failed;
    case Filter::Completed: return attention == AgentAttention::Kind::Completed;
    }
    return true;
}

bool AgentOverviewRow::needsAttention() const {
    if (!attention) return false;
    switch (*attention) {
    case AgentAttention::Kind::Approval:
    case AgentAttention::Kind::Waiting: return true;
    case AgentAttention::Kind::Failed:
    case AgentAttention::Kind::Completed: return unread;
    }
    return false;
}

std::optional<std::uint64_t> AgentOverviewRow::nextNeedingAttention(
    const std::vector<AgentOverviewRow>& rows,
    const std::function<bool(std::uint64_t)>& hasPresentedApproval,
    std::optional<std::uint64_t> last) {
    struct Candidate {
        int priority;
        double wait;
        std::uint64_t sessionID;
    };
    std::vector<Candidate> candidates;
    for (const AgentOverviewRow& row : rows) {
        if (!row.needsAttention()) continue;
        // A pane whose approval sheet is already up gets -1 and so goes ahead of every rank from
        // priority(), which start at 0.
        const int rank = hasPresentedApproval(row.sessionID) ? -1 : priority(*row.attention);
        const double wait = row.approvalWait.value_or(0);
        // NaN is unordered against every number, which would give the sort below an inconsistent
        // order, so it becomes 0.
        candidates.push_back({rank, std::isnan(wait) ? 0 : wait, row.sessionID});
    }
    // Lower rank first, then the longer wait, then the lower session id. Of two equally ranked
    // approvals, one waiting 40 s comes before one waiting 10 s.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.priority != b.priority) return a.priority < b.priority;
                         if (a.wait != b.wait) return a.wait > b.wait;
                         return a.sessionID < b.sessionID;
                     });
    if (candidates.empty()) return std::nullopt;
    if (last) {
        // With candidates in the order 4, 7, 2, a last of 7 gives 2 and a last of 2 wraps round to
        // 4. A last pane that no longer needs attention is not found, and the most urgent one is
        // returned.
        const auto visited =
            std::find_if(candidates.begin(), candidates.end(),
                         [&](const Candidate& candidate) { return candidate.sessionID == *last; });
        if (visited != candidates.end()) {
            const auto next = std::next(visited);
            return (next == candidates.end() ? candidates.front() : *next).sessionID;
        }
    }
    return candidates.front().sessionID;
}

std::string AgentOverviewRow::describe(std::string_view agent, std::string_view sessionID,
                                       bool ended) {
    const auto& names = agentNames();
    const auto name = names.find(agent);
    std::string line = name != names.end() ? name->second : text::displayText(agent);
    line += " \u00b7 ";
    // The id is cut first and cleaned after, and the length test uses the raw id. "abcdefghij"
    // becomes "abcdefgh…", while an id of exactly 8 characters gets no ellipsis.
    line += text::displayText(text::prefixCharacters(sessionID, 8));
    if (text::characterCount(sessionID) > 8) line += "\u2026";
    if (ended) line += " (ended)";
    return line;
}

// The literals must match agentOverviewFilterTitles; a title changed in one place only would fall
// through to AllPanes.
AgentOverviewRow::Filter agentOverviewFilter(std::string_view title) {
    if (title == "Needs Input") return AgentOverviewRow::Filter::NeedsInput;
    if (title == "Failed") return AgentOverviewRow::Filter::Failed;
    if (title == "Completed") return AgentOverviewRow::Filter::Completed;
    return AgentOverviewRow::Filter::AllPanes;
}

}  // namespace ombrix::app
