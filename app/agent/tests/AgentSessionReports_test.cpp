// The hub's agent reports, resume offers, recording and timeline against real parts: bash panes
// on the linked engine, the agent socket, the companion program typed into a pane, and the event
// log on disk. The recording timer and the resume confirmation run on the fixture's clock.
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QPlainTextEdit>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentEventTimeline.h"
#include "app/agent/AgentPaneRecording.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/bridge/TerminalSession.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::app::testing;
using Value = app_json::Value;
namespace fs = std::filesystem;

constexpr const char* reporter = "0F0F0F0F-1111-4222-8333-444455556666";

std::vector<std::string> names(const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const Value& record : records) out.push_back(record["event"]);
    return out;
}

class AgentSessionReports : public ::testing::Test {
protected:
    AgentSessionReports() : pane(fixture.addPane()) {}

    AgentRequestHub& hub() { return fixture.hub(); }
    /// Waits until the shell has finished `count` commands and sits at its prompt again.
    bool waitForCommands(std::uint64_t count) {
        return fixture.runUntil([&] {
            const std::optional<ShellState> state = AgentPaneRecording::observation(view());
            return state && state->shell && state->shell->ready &&
                   state->shell->last_command_id >= count;
        });
    }
    TerminalView& view() { return pane.view(); }
    std::uint64_t id() { return view().session()->id(); }

    /// The companion's command line with `arguments`, its reply written to `file`.
    std::string companion(const std::string& arguments, const fs::path& file) {
        return std::string(OMBRIX_BIN_DIR) + "/ombrix-agent --socket " + hub().server().path() +
               " " + arguments + " > " + file.string();
    }
    /// Runs the companion from the pane's shell and returns its reply.
    Value fromPane(const std::string& arguments) {
        const fs::path file = fixture.home / ("reply" + std::to_string(replies++) + ".json");
        const std::string line = companion(arguments, file) + "\r";
        view().write([line](TerminalSession& session) { session.input(line, false); });
        EXPECT_TRUE(fixture.runUntil([&] { return fs::exists(file) && fs::file_size(file) > 0; }))
            << arguments;
        return app_json::parse(readFile(file).value_or("null"));
    }

    HubFixture fixture;
    TestPane& pane;
    int replies = 0;
};

TEST_F(AgentSessionReports, AProgramInThePaneReportsUnderTheEpochAndSequenceRules) {
    hub().setEnabled(true);
    ASSERT_TRUE(pane.waitForPrompt());

    const Value begin = fromPane(std::string("tarnwick-reporter ") + reporter);
    ASSERT_EQ(begin["ok"], true) << begin.dump();
    EXPECT_EQ(begin["data"]["epoch"], "1");

    struct Case {
        const char* arguments;
        const char* error;
        const char* session;
    };
    const std::vector<Case> cases = {
        {"start s1 # 1 1", nullptr, "s1"},
        // The same reporter's number again is stale: answered as recorded, without effect.
        {"start s2 # 1 1", nullptr, "s1"},
        {"start s3 # 2 1", nullptr, "s3"},
        {"start s4 # 3 9", "Agent report epoch was not issued to this reporter.", "s3"},
        {"working s3 # 4 1", nullptr, "s3"},
        // A hook's end of the session cannot end what a numbered reporter holds.
        {"end s3", nullptr, "s3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string arguments = std::string("tarnwick-report ") + c.arguments;
        if (const auto mark = arguments.find('#'); mark != std::string::npos)
            arguments.replace(mark, 1, reporter);
        const Value reply = fromPane(arguments);
        if (c.error) {
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["error"], c.error);
            EXPECT_EQ(reply["error_code"], "rejected");
        } else {
            EXPECT_EQ(reply["data"], (Value{{"pane", hub().paneID(view())}, {"recorded", true}}));
        }
        const AgentSession& session = hub().conversations().book().agentSessions.at(id());
        EXPECT_EQ(session.sessionID, c.session);
        EXPECT_FALSE(session.ended);
    }
    ASSERT_TRUE(view().agentActivity());
    EXPECT_EQ(view().agentActivity()->state, AgentActivityReport::State::Working);
    EXPECT_EQ(hub().describeConversation(id()), "Tarnwick \u00b7 s3 \u2014 working");

    // The same companion outside every pane (no controlling terminal) is refused.
    const fs::path outside = fixture.home / "outside.json";
    ASSERT_EQ(
        std::system(("setsid " + companion("tarnwick-report start s9", outside) + " &").c_str()),
        0);
    ASSERT_TRUE(fixture.runUntil([&] { return fs::exists(outside) && fs::file_size(outside); }));
    const Value refused = app_json::parse(*readFile(outside));
    EXPECT_EQ(refused["error"], "The caller is not running inside an Ombrix pane.");
    EXPECT_EQ(refused["error_code"], "rejected");

    const std::vector<std::string> events = names(logRecords(hub().store().exportLog()));
    EXPECT_EQ(std::count(events.begin(), events.end(), "agent_session_reported"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "agent_activity_reported"), 1);
}

TEST_F(AgentSessionReports, ARestoredConversationResumesAndIsConfirmedOrTimesOut) {
    hub().setEnabled(true);
    ASSERT_TRUE(pane.waitForPrompt());
    const AgentConversation saved{"tarnwick", "abc-123", 1.7e9};
    hub().offerResume(view(), saved);
    ASSERT_TRUE(hub().canResume(view()));
    EXPECT_EQ(hub().conversation(view()), saved);

    hub().resume(view());
    EXPECT_FALSE(hub().canResume(view()));
    // The shell ran the typed command (it knows no such program) and is back at its prompt.
    ASSERT_TRUE(waitForCommands(1));
    fixture.advance(std::chrono::seconds(29));
    EXPECT_FALSE(hub().canResume(view()));
    fixture.advance(std::chrono::seconds(1));
    EXPECT_TRUE(hub().canResume(view())) << "unconfirmed after 30 s";
    EXPECT_EQ(hub().describeConversation(id()), "Tarnwick \u00b7 abc-123 (resume not confirmed)");

    // Resumed again; this time the agent reports the conversation in time.
    hub().resume(view());
    ASSERT_TRUE(waitForCommands(2));
    EXPECT_EQ(fromPane("tarnwick-report start abc-123")["ok"], true);
    fixture.advance(std::chrono::seconds(30));
    EXPECT_FALSE(hub().canResume(view()));
    EXPECT_EQ(hub().describeConversation(id()), "Tarnwick \u00b7 abc-123 (resumed)");
    const std::vector<std::string> events = names(logRecords(hub().store().exportLog()));
    EXPECT_EQ(std::count(events.begin(), events.end(), "agent_resume_started"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "agent_session_resumed"), 1);
}

TEST_F(AgentSessionReports, ResumeNeedsAnIdlePromptUnderThePersonsControl) {
    hub().startRecording();
    ASSERT_TRUE(pane.waitForPrompt());
    hub().offerResume(view(), AgentConversation{"codex", "abc-123", 1.7e9});
    const Value lease =
        app_json::parse(view().session()->call("control_acquire", {{"actor", "helper"}}).view());
    try {
        hub().resume(view());
        ADD_FAILURE() << "resumed under an agent's lease";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(),
                     "Resume needs this pane's shell at an empty, idle prompt with shell "
                     "integration, and its input under your control.");
    }
    EXPECT_TRUE(hub().canResume(view()));
    // With the input back under the person's control it resumes.
    (void)view().session()->call("control_release", {{"lease", lease["lease"]}});
    hub().resume(view());
    EXPECT_FALSE(hub().canResume(view()));
}

TEST_F(AgentSessionReports, RecordingFollowsThePanesAuditAndStatusAndDrainsAtStop) {
    hub().startRecording();
    ASSERT_TRUE(pane.waitForPrompt());
    // A program in the pane reports its status and stays (a status ends with its command); the
    // next tick records it, once.
    const std::string line = "printf '\\033]7501;state=working\\a'; read\r";
    view().write([line](TerminalSession& session) { session.input(line, false); });
    ASSERT_TRUE(fixture.runUntil([&] {
        view().poll();
        return view().snapshot() && view().snapshot()->program_status &&
               !view().snapshot()->program_status->records.empty();
    }));
    fixture.advance(std::chrono::milliseconds(1000));

    // An agent takes the lease (seen by the next tick) and gives it back (read only by the
    // drain when the hub stops).
    const Value lease =
        app_json::parse(view().session()->call("control_acquire", {{"actor", "helper"}}).view());
    view().poll();
    fixture.runUntil([&] {
        return view().snapshot() && view().snapshot()->control && view().snapshot()->control->agent;
    });
    fixture.advance(std::chrono::milliseconds(500));
    (void)view().session()->call("control_release", {{"lease", lease["lease"]}});
    hub().stop();

    const std::vector<Value> records = logRecords(hub().store().exportLog());
    const std::vector<std::string> events = names(records);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "session_opened");
    EXPECT_EQ(std::count(events.begin(), events.end(), "program_status_observed"), 1);
    const auto acquired = std::find(events.begin(), events.end(), "acquired");
    const auto released = std::find(events.begin(), events.end(), "released");
    ASSERT_NE(acquired, events.end());
    ASSERT_NE(released, events.end());
    EXPECT_LT(acquired, released);
    const Value& entry = records[static_cast<std::size_t>(acquired - events.begin())];
    EXPECT_EQ(entry["provenance"], "host");
    EXPECT_EQ(entry["fields"]["host_actor_label"], "helper");
    EXPECT_EQ(entry["fields"]["pane_session_id"], id());
    EXPECT_EQ(entry["session"], records.front()["session"]);
    for (const Value& record : records) {
        if (record["event"] == "program_status_observed") {
            EXPECT_EQ(record["fields"]["state_counts"], (Value{{"working", 1}}));
        }
    }
}

TEST_F(AgentSessionReports, TheTimelineShowsTheLogWithTheRecordingWarning) {
    hub().startRecording();
    hub().fail("Disk full.");
    hub().showTimeline();
    QPlainTextEdit* text = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = top->findChild<QPlainTextEdit*>("agentEventTimelineText")) text = found;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->window()->windowTitle(), "Agent Event Timeline");
    const std::string shown = text->toPlainText().toStdString();
    EXPECT_EQ(shown.find(AgentEventTimeline::header), 0u);
    EXPECT_NE(shown.find("\nRecording warning: Disk full.\n\n"), std::string::npos);
    EXPECT_NE(shown.find(" \u00b7 session opened\n  Host record \u00b7 Session "),
              std::string::npos);
}

TEST_F(AgentSessionReports, TheExportWritesTheStoredRecordsExactly) {
    hub().startRecording();
    ASSERT_TRUE(pane.waitForPrompt());
    hub().exportEvents();
    QFileDialog* dialog = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<QFileDialog*>(top); found && found->isVisible())
            dialog = found;
    ASSERT_NE(dialog, nullptr);
    const fs::path file = fixture.home / "exported.jsonl";
    dialog->selectFile(QString::fromStdString(file.string()));
    static_cast<QDialog*>(dialog)->accept();

    // The pane's observations were brought up to date before the read; the file holds the
    // records as stored.
    const std::string stored = hub().store().exportLog();
    EXPECT_EQ(readFile(file), stored);
    const std::vector<std::string> events = names(logRecords(stored));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "session_opened");
}

}  // namespace
