// The hub's recording of a workspace pane's control audit on the real daemon: an agent's leased
// command is copied entry by entry into the event log under the pane's event session, without
// its text, and entries that the daemon's audit ring dropped before they were read leave a
// "source_gap".
#include <QPushButton>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentEventStore.h"
#include "app/bridge/TerminalSession.h"
#include "app/workspace/tests/WorkspaceHubTestSupport.h"
#include "platform/dispatch.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::app::testing;
using app_json::Value;

/// More than the daemon's engine keeps in its audit ring.
constexpr int blockedInputs = 80;

/// The log's records of the pane's audit: those that carry "core_sequence".
std::vector<Value> auditEntries(WorkspaceHub& app) {
    std::vector<Value> entries;
    for (Value& record : app.records())
        if (record["fields"].contains("core_sequence")) entries.push_back(std::move(record));
    return entries;
}

/// The first record named `event`, or null.
Value find(WorkspaceHub& app, const std::string& event) {
    for (Value& record : app.records())
        if (record["event"] == event) return record;
    return nullptr;
}

/// One tick of the recording, run to the point where its audit read is on the channel's queue:
/// the clock only posts the tick to the main queue, and a tick left there would read the audit
/// later, in the middle of whatever the test does next.
void tick(WorkspaceHub& app) {
    app.clock.advance(std::chrono::milliseconds(500));
    bool ticked = false;
    dispatch::main_queue().async([&ticked] { ticked = true; });
    runUntil([&] { return ticked; });
}

/// Ticks the recording until the log holds `event`; that record, or null.
Value tickUntil(WorkspaceHub& app, const std::string& event) {
    Value found = nullptr;
    runUntil([&] {
        tick(app);
        found = find(app, event);
        return !found.is_null();
    });
    return found;
}

/// The daemon's newest audit sequence. The channel's queue is serial: the reply also means that
/// every audit read asked for before has been answered.
std::uint64_t lastSequence(WorkspaceHub& app) {
    Task<Data> read = app.channel->audit(0);
    read.start();
    return app_json::parse(finish(read).view())["last_seq"].get<std::uint64_t>();
}

void runInChild() {
    WorkspaceHub app;
    app.hub->startRecording();
    const std::uint64_t pane = app.session->id();
    Value registered = nullptr;
    ASSERT_TRUE(runUntil([&] {
        registered = find(app, "session_opened");
        return !registered.is_null();
    }));
    EXPECT_EQ(registered["fields"]["workspace_instance"], app.channel->instance());
    EXPECT_EQ(registered["fields"]["workspace_attachment"], app.channel->attachment());
    const std::string opened = registered["session"];
    ASSERT_NE(opened, "unknown");

    const std::string command = "echo audit-$((6*7))";
    std::unique_ptr<Task<AgentDispatch>> allowed = app.reviewed("a-1", command);
    ASSERT_TRUE(allowed && app.sheet());
    app.sheet()->buttons().at(0)->click();
    (void)finish(*allowed);
    app.hub->finish("a-1", "dispatched");

    // The daemon's lease, its authorisation and dispatch, and the shell's word that it ended.
    ASSERT_FALSE(tickUntil(app, "shell_completion_observed_untrusted").is_null());
    const std::vector<Value> copied = auditEntries(app);
    std::uint64_t previous = app.channel->initialAuditSequence();
    bool dispatched = false;
    for (const Value& entry : copied) {
        const Value& fields = entry["fields"];
        EXPECT_EQ(entry["session"], opened);
        EXPECT_EQ(fields["pane_session_id"], pane);
        EXPECT_GT(fields["core_sequence"].get<std::uint64_t>(), previous) << entry;
        previous = fields["core_sequence"];
        EXPECT_TRUE(fields["observed_time_ms"].is_number_unsigned()) << entry;
        const bool untrusted =
            entry["event"].get<std::string>().find("untrusted") != std::string::npos;
        EXPECT_EQ(entry["provenance"], untrusted ? "shell_untrusted" : "host") << entry;
        if (entry["event"] == "dispatched") {
            dispatched = true;
            EXPECT_EQ(fields["command_sha256"], AgentEventStore::digest(command));
            EXPECT_EQ(fields["command_bytes"], command.size());
            EXPECT_TRUE(fields["host_actor_label"].is_string()) << entry;
        }
    }
    EXPECT_TRUE(dispatched) << app.hub->store().exportLog();
    EXPECT_EQ(app.hub->store().exportLog().find(command), std::string::npos)
        << "the command's text stays out of the log";

    // The agent keeps the input: each key the person types is refused and audited. Typed
    // between two ticks, more of them than the ring holds push the oldest out unread. The pane
    // keeps at most 64 requests in flight to the workspace, so the keys go in batches. No read
    // of the last tick may see a part of them.
    const std::uint64_t typedAfter = lastSequence(app);
    for (int batch = 1; batch <= 2; ++batch) {
        for (int key = 0; key < blockedInputs / 2; ++key) app.view->send("x", false, false);
        ASSERT_TRUE(runUntil(
            [&] { return lastSequence(app) >= typedAfter + batch * (blockedInputs / 2); }));
    }
    const Value gap = tickUntil(app, "source_gap");
    ASSERT_FALSE(gap.is_null());
    EXPECT_EQ(gap["provenance"], "host");
    EXPECT_EQ(gap["session"], opened);
    EXPECT_FALSE(gap["fields"].contains("pane_session_id"));
    const std::uint64_t cursor = gap["fields"]["after"];
    const std::uint64_t oldest = gap["fields"]["oldest_available"];
    EXPECT_GT(oldest, cursor + 1);

    // The gap sits between the last entry copied and the oldest one the daemon still held;
    // copying goes on from there, each entry once.
    ASSERT_TRUE(runUntil([&] {
        const std::vector<Value> entries = auditEntries(app);
        return !entries.empty() &&
               entries.back()["fields"]["core_sequence"] >= typedAfter + blockedInputs;
    }));
    std::optional<std::uint64_t> before;
    std::vector<std::uint64_t> after;
    bool past = false;
    for (const Value& entry : app.records()) {
        if (entry["event"] == "source_gap") past = true;
        if (!entry["fields"].contains("core_sequence")) continue;
        const std::uint64_t seq = entry["fields"]["core_sequence"];
        if (past)
            after.push_back(seq);
        else
            before = seq;
    }
    EXPECT_EQ(before, cursor);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), oldest);
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1);
    EXPECT_EQ(find(app, "human_input_blocked")["provenance"], "host");
}

TEST(WorkspaceAuditRecording, LeasedCommandCopiedAndDroppedEntriesLeaveAGap) {
    againstDaemon("WorkspaceAuditRecording.*", runInChild);
}

}  // namespace
