/*
 * Feeds program status, audit JSON and session events to a recorder and checks the events it
 * passes to its callback, which the fixture stores in a list. The recorder keeps a session id and
 * an audit cursor for each pane: open() sets them up, recordAudit() moves the cursor forward, and
 * forget() drops both. The cursor also decides whether the audit has to be read again, so several
 * tests check it beside the records.
 */
#include "app/agent/AgentRecorder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentEventStore.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using Value = app_json::Value;

// One call of the recorder's callback, with its arguments kept in order.
struct Record {
    std::string event;
    std::string session;
    AgentEventProvenance provenance;
    Value fields;
};

class AgentRecorderTest : public ::testing::Test {
protected:
    // Declared before the recorder, whose callback appends to it, so the list is constructed first
    // and destroyed last.
    std::vector<Record> records;
    AgentRecorder recorder{[this](std::string event, std::string session,
                                  AgentEventProvenance provenance, Value fields) {
        records.push_back({std::move(event), std::move(session), provenance, std::move(fields)});
    }};

    // Sets nothing but the state of each record, which is all these tests need for the counts.
    static ProgramStatus status(std::vector<std::string> states) {
        ProgramStatus status;
        for (std::string& state : states) {
            ProgramStatusRecord record;
            record.state = std::move(state);
            status.records.push_back(std::move(record));
        }
        return status;
    }
};

TEST_F(AgentRecorderTest, ProgramStatusIsRecordedOnlyWhenItsCountsChange) {
    // Gives pane 3 a session id. The last check reads it with at(), which throws if the pane was
    // never opened.
    recorder.open(3, std::nullopt);
    recorder.recordStatus(3, status({"working"}));
    recorder.recordStatus(3, status({"working"}));
    recorder.recordStatus(3, status({"done"}));
    recorder.recordStatus(3, status({}));
    recorder.recordStatus(3, status({}));
    // Of the five calls, the repeated "working" and the repeated empty status add nothing. Going
    // from "done" to no records is a change, and it is stored as an empty object.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].fields,
              (Value{{"pane_session_id", 3}, {"state_counts", {{"working", 1}}}}));
    EXPECT_EQ(records[1].fields["state_counts"], (Value{{"done", 1}}));
    EXPECT_EQ(records[2].fields["state_counts"], Value::object());
    EXPECT_EQ(records[0].provenance, AgentEventProvenance::ProgramUntrusted);
    EXPECT_EQ(records[0].session, recorder.sessions.at(3));
}

TEST_F(AgentRecorderTest, SourceGapOnlyWhenEntriesWereLostBeforeTheCursor) {
    struct Case {
        std::uint64_t after;
        bool gap;
    };
    // The oldest entry left is 10. After 5 the next one needed is 6, so 6 to 9 are lost; after 9
    // the next is 10, which is still there, and after 10 nothing older is needed.
    for (const Case c : {Case{5, true}, Case{9, false}, Case{10, false}}) {
        SCOPED_TRACE(c.after);
        records.clear();
        recorder.recordAudit(R"({"events":[],"oldest_seq":10,"last_seq":12})", 3, c.after);
        ASSERT_EQ(records.size(), c.gap ? 1u : 0u);
        if (c.gap) {
            EXPECT_EQ(records[0].fields, (Value{{"after", 5}, {"oldest_available", 10}}));
        }
    }
}

TEST_F(AgentRecorderTest, AuditEntriesAreCopiedWithFingerprintsAndMoveTheCursor) {
    recorder.open(3, std::nullopt);
    // Four entries give two records: the one without a sequence number and the bare string are
    // skipped without stopping the rest.
    recorder.recordAudit(R"({"events":[
        {"seq":4,"time_ms":1700,"event":"dispatched","actor":"agent","command":"rm -rf /tmp/x",
         "cwd":"/secret"},
        {"event":"acquired"},
        {"seq":6,"event":"shell_completion_observed_untrusted"},
        "junk"],"oldest_seq":1})",
                         3, 3);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].event, "dispatched");
    EXPECT_EQ(records[0].provenance, AgentEventProvenance::Host);
    // The command appears only as a digest and its length of 13 bytes, and the directory is not
    // copied at all.
    EXPECT_EQ(records[0].fields,
              (Value{{"pane_session_id", 3},
                     {"core_sequence", 4},
                     {"observed_time_ms", 1700},
                     {"command_sha256", AgentEventStore::digest("rm -rf /tmp/x")},
                     {"command_bytes", 13},
                     {"host_actor_label", "agent"}}));
    EXPECT_EQ(records[1].provenance, AgentEventProvenance::ShellUntrusted);
    EXPECT_TRUE(records[1].fields["observed_time_ms"].is_null());
    // The cursor ends at the highest sequence copied, 6, although no entry 5 was present.
    EXPECT_EQ(recorder.cursor(3), 6u);

    // Text that is not JSON throws, while valid JSON of the wrong shape is ignored. Neither may
    // move the cursor, or later entries would be passed over.
    EXPECT_THROW(recorder.recordAudit("not json", 3, 6), DecodingError);
    recorder.recordAudit("[1,2]", 3, 6);
    EXPECT_EQ(recorder.cursor(3), 6u);
}

TEST_F(AgentRecorderTest, PersistMergesFieldsAndFallsBackToUnknownAfterForget) {
    recorder.open(3, 40);
    EXPECT_EQ(recorder.cursor(3), 40u);
    // A field given by the caller wins over the one the recorder adds: the pane id stays "given"
    // and is not replaced by 3.
    recorder.persist("session_opened", 3, AgentEventProvenance::Host,
                     Value{{"workspace_instance", "i"}, {"pane_session_id", "given"}});
    EXPECT_EQ(records.back().fields,
              (Value{{"pane_session_id", "given"}, {"workspace_instance", "i"}}));
    // Events after this are still written, but under the session "unknown", and the cursor reads 0
    // as for a pane that was never opened.
    recorder.forget(3);
    recorder.persist("session_closed", 3, AgentEventProvenance::Host);
    EXPECT_EQ(records.back().session, "unknown");
    EXPECT_EQ(recorder.cursor(3), 0u);
}

TEST_F(AgentRecorderTest, AuditIsReadOnlyWhenTheSnapshotShowsSomethingNew) {
    Snapshot snapshot;
    // Set directly, without open(), because only the cursor matters for this decision.
    recorder.cursors[3] = 5;
    EXPECT_TRUE(recorder.needsAudit(3, std::nullopt, false));
    EXPECT_TRUE(recorder.needsAudit(3, snapshot, false));
    // The snapshot's audit sequence equals the cursor, so there is nothing new to read. Without a
    // snapshot, or without its control part, that cannot be known and the audit is read.
    snapshot.control = ControlSummary{"human", false, 5, std::nullopt};
    EXPECT_FALSE(recorder.needsAudit(3, snapshot, false));
    EXPECT_TRUE(recorder.needsAudit(3, snapshot, true));
    snapshot.control->audit_seq = 6;
    EXPECT_TRUE(recorder.needsAudit(3, snapshot, false));
    // The sequence is back at 5, level with the cursor, yet the audit is read: equal numbers are
    // not enough once the control summary differs in this way.
    snapshot.control = ControlSummary{"agent", true, 5, std::nullopt};
    EXPECT_TRUE(recorder.needsAudit(3, snapshot, false));
}

}  // namespace
