/*
 * Turns what the hub observes of a pane into event records and pushes them out through append_.
 * open gives a pane its event session; recordAudit then copies the engine's audit entries past a
 * cursor, and recordStatus reports changed state counts. needsAudit and cursor tell the hub
 * whether to read and from where, and recordAudit moves that cursor as it copies. The maps keyed
 * by pane carry this state between calls until forget drops it, so a closing record has to be
 * queued first or it is filed under "unknown".
 */
#include "app/agent/AgentRecorder.h"

#include "app/agent/AgentEventStore.h"
#include "app/base/UUID.h"

namespace ombrix::app {

namespace {

using Value = app_json::Value;

/// The entry's own name says when it rests on the shell's word.
AgentEventProvenance auditProvenance(const std::string& event) {
    // A substring match: the word counts wherever it stands in the name, and a name without it is
    // logged as the host's.
    return event.find("untrusted") == std::string::npos ? AgentEventProvenance::Host
                                                        : AgentEventProvenance::ShellUntrusted;
}

}  // namespace

AgentRecorder::AgentRecorder(Append append) : append_(std::move(append)) {}

std::string AgentRecorder::session(std::uint64_t pane) const {
    const auto it = sessions.find(pane);
    return it == sessions.end() ? "unknown" : it->second;
}

void AgentRecorder::open(std::uint64_t pane, std::optional<std::uint64_t> initialCursor) {
    sessions[pane] = UUID::random().uuidString();
    // Without an initial position the cursor is left alone; for a new or forgotten pane it reads
    // 0, so copying starts at the beginning.
    if (initialCursor) cursors[pane] = *initialCursor;
}

void AgentRecorder::persist(std::string event, std::uint64_t pane, AgentEventProvenance provenance,
                            Value fields) {
    Value merged{{"pane_session_id", pane}};
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it) merged[it.key()] = it.value();
    append_(std::move(event), session(pane), provenance, std::move(merged));
}

bool AgentRecorder::needsAudit(std::uint64_t pane, const std::optional<Snapshot>& snapshot,
                               bool drain) const {
    if (drain || !snapshot || !snapshot->control) return true;
    return snapshot->control->audit_seq > cursor(pane) || snapshot->control->agent;
}

std::uint64_t AgentRecorder::cursor(std::uint64_t pane) const {
    const auto it = cursors.find(pane);
    return it == cursors.end() ? 0 : it->second;
}

void AgentRecorder::recordAudit(std::string_view data, std::uint64_t pane, std::uint64_t after) {
    const Value reply = app_json::parse(data);
    if (!reply.is_object()) return;
    if (const auto oldest = reply.find("oldest_seq"); oldest != reply.end()) {
        // With after = 5 and first = 9, entries 6 to 8 are gone and a gap is logged; with first =
        // 6 nothing is missing. Testing after < first beforehand also keeps after + 1 from
        // wrapping to 0 at the largest value.
        const std::optional<std::uint64_t> first = app_json::asInteger<std::uint64_t>(*oldest);
        // The source's ring dropped entries before they were read.
        if (first && after < *first && after + 1 < *first)
            append_("source_gap", session(pane), AgentEventProvenance::Host,
                    Value{{"after", after}, {"oldest_available", *first}});
    }
    const auto events = reply.find("events");
    if (events == reply.end() || !events->is_array()) return;
    for (const Value& entry : *events) {
        if (!entry.is_object()) continue;
        const auto seqValue = entry.find("seq");
        const auto name = entry.find("event");
        const std::optional<std::uint64_t> seq =
            seqValue == entry.end() ? std::nullopt : app_json::asInteger<std::uint64_t>(*seqValue);
        // A skipped entry does not move the cursor itself; the next well-formed one carries it
        // past.
        if (!seq || name == entry.end() || !name->is_string()) continue;
        const std::string event = name->get<std::string>();
        Value fields{{"pane_session_id", pane}, {"core_sequence", *seq}};
        const auto time = entry.find("time_ms");
        const std::optional<std::uint64_t> ms =
            time == entry.end() ? std::nullopt : app_json::asInteger<std::uint64_t>(*time);
        fields["observed_time_ms"] = ms ? Value(*ms) : Value(nullptr);
        // The command's text and the directory stay out of the log; only a fingerprint goes in.
        if (const auto command = entry.find("command");
            command != entry.end() && command->is_string()) {
            const std::string& text = command->get_ref<const std::string&>();
            fields["command_sha256"] = AgentEventStore::digest(text);
            fields["command_bytes"] = text.size();
        }
        if (const auto actor = entry.find("actor"); actor != entry.end() && actor->is_string())
            fields["host_actor_label"] = *actor;
        append_(event, session(pane), auditProvenance(event), std::move(fields));
        // Moved only once the entry is queued, so if append_ throws, the next read starts at this
        // entry again. It takes the latest entry's number, not the highest, so the reply has to be
        // in ascending order.
        cursors[pane] = *seq;
    }
}

void AgentRecorder::recordStatus(std::uint64_t pane, const ProgramStatus& status) {
    std::map<std::string, std::int64_t> counts;
    for (const ProgramStatusRecord& record : status.records) ++counts[record.state];
    const auto last = reports.find(pane);
    // A pane's first report is queued even when it has no records, since no map is stored yet;
    // after that, equal counts stay silent.
    if (last != reports.end() && last->second == counts) return;
    Value stateCounts = Value::object();
    for (const auto& [state, count] : counts) stateCounts[state] = count;
    append_("program_status_observed", session(pane), AgentEventProvenance::ProgramUntrusted,
            Value{{"pane_session_id", pane}, {"state_counts", std::move(stateCounts)}});
    reports[pane] = std::move(counts);
}

void AgentRecorder::forget(std::uint64_t pane) {
    sessions.erase(pane);
    cursors.erase(pane);
    reports.erase(pane);
}

}  // namespace ombrix::app
