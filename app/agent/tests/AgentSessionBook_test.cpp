/*
 * Checks the book that tracks which agent session runs in each pane. Reports arrive as parsed
 * requests or direct calls, change the session, the pane's activity and its attention mark, and
 * leave through hooks that the fixture records. Numbered reporters first obtain an epoch for the
 * pane, and epoch, reporter key and sequence then decide which report wins when they arrive out of
 * order. Activity that overtakes its session start is held back until that start arrives. The last
 * tests cover the texts shown to a person and the offers to resume a saved conversation, which
 * later session reports confirm or drop.
 */
#include "app/agent/AgentSessionBook.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using Value = app_json::Value;
using Clock = std::chrono::system_clock;
using State = AgentActivityReport::State;

// Holds in memory what the book reads from and writes to a pane, so tests can inspect or preset
// the mark and the activity directly. The default id 7 is the key used in the book's maps
// throughout.
struct FakePane final : AgentReportPane {
    std::uint64_t paneID = 7;
    AgentAttention mark;
    std::optional<AgentActivityReport> current;
    std::uint64_t revision = 0;
    bool front = false;

    std::uint64_t id() const override { return paneID; }
    AgentAttention& attention() override { return mark; }
    const std::optional<AgentActivityReport>& activity() const override { return current; }
    void updateActivity(std::optional<AgentActivityReport> activity) override {
        ++revision;
        current = std::move(activity);
    }
    bool visible() const override { return front; }
};

// One call of the event hook. The provenance argument is dropped, so no test here depends on it.
struct Recorded {
    std::uint64_t pane;
    std::string event;
    Value fields;
};

// The three ids sort as A, B, C. The tie-break between reporters of one epoch relies on that
// order, so keep it when changing them.
constexpr const char* reporterA = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr const char* reporterB = "BBBBBBBB-0000-4000-8000-000000000002";
constexpr const char* reporterC = "CCCCCCCC-0000-4000-8000-000000000003";

class AgentSessionBookTest : public ::testing::Test {
protected:
    // The book is built before the members its hooks use. That works as long as no hook runs
    // during its construction, because events, the counters and now do not exist yet at that
    // point.
    AgentSessionBook book{AgentSessionBook::Hooks{
        [this](std::uint64_t pane, std::string event, AgentEventProvenance, Value fields) {
            events.push_back({pane, std::move(event), std::move(fields)});
        },
        [this](std::uint64_t) { ++attentionRequests; }, [this] { ++sessionReports; },
        [this] { return now; }}};
    FakePane pane;
    std::vector<Recorded> events;
    int attentionRequests = 0;
    int sessionReports = 0;
    // A fixed time instead of the real clock keeps ages and timestamps exact.
    Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));

    static AgentReporter tarnwick(const char* id, std::uint64_t sequence, std::uint64_t epoch) {
        return {id, sequence, epoch};
    }
    // Calls report() directly and so passes by the check in handle() that the epoch was issued.
    // Tests can then use epochs such as 3 without requesting them first. Without a reporter, the
    // call stands for an unnumbered hook report.
    void start(const char* sessionID, std::optional<AgentReporter> reporter = {},
               const char* agent = "tarnwick") {
        book.report(agent, "session_start", sessionID, pane, reporter);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Recorded& r : events) out.push_back(r.event);
        return out;
    }
};

// Two sentences cover the refusals: one for a bad agent, event or session id, the other for the
// reporter's id, sequence and start epoch. These three belong together, so an id without a
// sequence is refused too.
TEST_F(AgentSessionBookTest, ParseReportRefusesBadFieldsWithTheirSentences) {
    struct Case {
        const char* name;
        Value request;
        const char* error;
    };
    const std::string longID(129, 'a');
    const std::vector<Case> cases = {
        {"unknown agent",
         {{"agent", "vim"}, {"event", "working"}, {"session_id", "s"}},
         AgentSessionBook::invalidReport},
        {"unknown event",
         {{"agent", "codex"}, {"event", "busy"}, {"session_id", "s"}},
         AgentSessionBook::invalidReport},
        {"129-byte id",
         {{"agent", "codex"}, {"event", "working"}, {"session_id", longID}},
         AgentSessionBook::invalidReport},
        {"slash in id",
         {{"agent", "codex"}, {"event", "working"}, {"session_id", "a/b"}},
         AgentSessionBook::invalidReport},
        {"space in id",
         {{"agent", "codex"}, {"event", "working"}, {"session_id", "a b"}},
         AgentSessionBook::invalidReport},
        {"id without sequence",
         {{"agent", "tarnwick"},
          {"event", "working"},
          {"session_id", "s"},
          {"reporter_id", reporterA},
          {"reporter_started", "1"}},
         AgentSessionBook::invalidOrdering},
        {"sequence 0",
         {{"agent", "tarnwick"},
          {"event", "working"},
          {"session_id", "s"},
          {"reporter_id", reporterA},
          {"reporter_sequence", "0"},
          {"reporter_started", "1"}},
         AgentSessionBook::invalidOrdering},
        {"signed sequence",
         {{"agent", "tarnwick"},
          {"event", "working"},
          {"session_id", "s"},
          {"reporter_id", reporterA},
          {"reporter_sequence", "+1"},
          {"reporter_started", "1"}},
         AgentSessionBook::invalidOrdering},
        {"sequence past 64 bits",
         {{"agent", "tarnwick"},
          {"event", "working"},
          {"session_id", "s"},
          {"reporter_id", reporterA},
          {"reporter_sequence", "18446744073709551616"},
          {"reporter_started", "1"}},
         AgentSessionBook::invalidOrdering},
        {"not a UUID",
         {{"agent", "tarnwick"},
          {"event", "working"},
          {"session_id", "s"},
          {"reporter_id", "reporter"},
          {"reporter_sequence", "1"},
          {"reporter_started", "1"}},
         AgentSessionBook::invalidOrdering},
    };
    // Each case must throw with its own sentence. Reaching ADD_FAILURE means that the request was
    // accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)AgentSessionBook::parseReport(c.request);
            ADD_FAILURE() << "accepted";
        } catch (const OmbrixError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // The sequence is the largest 64-bit value, one below the refused 18446744073709551616. The
    // lower-case reporter id comes back in upper case, so both spellings lead to the same key.
    const AgentReportRequest ok =
        AgentSessionBook::parseReport({{"agent", "tarnwick"},
                                       {"event", "session_start"},
                                       {"session_id", "a.b-c_1"},
                                       {"reporter_id", "aaaaaaaa-0000-4000-8000-000000000001"},
                                       {"reporter_sequence", "18446744073709551615"},
                                       {"reporter_started", "2"}});
    ASSERT_TRUE(ok.reporter);
    EXPECT_EQ(ok.reporter->id, reporterA);
    EXPECT_EQ(ok.reporter->sequence, 18446744073709551615u);
    EXPECT_THROW((void)AgentSessionBook::parseReporterID(Value("nope")), OmbrixError);
}

TEST_F(AgentSessionBookTest, EpochsAreIssuedOncePerReporterAndChecked) {
    // Epochs count up within the pane and are returned as text. Asking again with the same id
    // gives the old number, so a repeated request doesn't make a reporter look newer.
    EXPECT_EQ(book.beginTarnwickReport(reporterA, pane), "1");
    EXPECT_EQ(book.beginTarnwickReport(reporterB, pane), "2");
    EXPECT_EQ(book.beginTarnwickReport(reporterA, pane), "1");

    // Epoch 2 was issued to reporter B, so reporter A may not use it. The refusal must come before
    // anything is stored, which the empty session map below confirms.
    AgentReportRequest request{"tarnwick", "session_start", "s1", tarnwick(reporterA, 1, 2)};
    try {
        book.handle(request, pane);
        ADD_FAILURE() << "accepted an epoch of another reporter";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), AgentSessionBook::epochNotIssued);
    }
    EXPECT_TRUE(book.agentSessions.empty());
    request.reporter->started = 1;
    book.handle(request, pane);
    EXPECT_EQ(book.agentSessions.at(7).sessionID, "s1");
}

TEST_F(AgentSessionBookTest, TheThirtyThirdReporterEvictsTheOldestUnboundEpoch) {
    const std::string bound = "00000000-0000-4000-8000-000000000000";
    ASSERT_EQ(book.beginTarnwickReport(bound, pane), "1");
    // The session start binds this reporter to the pane. Its epoch is now the oldest entry but may
    // no longer be evicted.
    start("s", tarnwick(bound.c_str(), 1, 1));
    // Adds 31 more reporters, which together with the bound one fill all 32 places. Each id is 36
    // characters long, and the buffer has one more for the terminating zero.
    for (int i = 1; i < 32; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        (void)book.beginTarnwickReport(id, pane);
    }
    // The number is 33 although only 32 entries remain: eviction frees a place but never reuses an
    // epoch. Entry 0 is bound, so number 1, the next oldest, has to go.
    EXPECT_EQ(book.beginTarnwickReport(reporterA, pane), "33");
    const auto& issued = book.issuedReporterEpochs.at(7);
    EXPECT_EQ(issued.size(), 32u);
    EXPECT_TRUE(issued.contains("tarnwick/" + bound));
    EXPECT_FALSE(issued.contains("tarnwick/00000000-0000-4000-8000-000000000001"));

    // At the largest value the book throws instead of wrapping to 0, since a wrapped epoch would
    // sort below those already issued.
    book.reporterEpochCounter[7] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THROW((void)book.beginTarnwickReport(reporterB, pane), OmbrixError);
}

// A report is newer if its epoch is higher; within one epoch the later key wins, and within one
// key the higher sequence.
TEST_F(AgentSessionBookTest, NumberedSessionReportsFollowEpochKeyAndSequenceOrder) {
    start("s3", tarnwick(reporterB, 1, 3));
    EXPECT_EQ(book.agentSessionReporters.at(7), std::string("tarnwick/") + reporterB);

    // The same sequence again, and an older epoch of another reporter, change nothing.
    start("again", tarnwick(reporterB, 1, 3));
    start("older", tarnwick(reporterA, 1, 2));
    EXPECT_EQ(book.agentSessions.at(7).sessionID, "s3");
    EXPECT_EQ(sessionReports, 1);

    // The same epoch under a key that sorts later takes the pane and clears its mark.
    pane.mark = AgentAttention{AgentAttention::Conversation{"tarnwick", "s3"},
                               AgentAttention::Kind::Waiting, true};
    pane.current = AgentActivityReport{"tarnwick", "s3", State::Waiting};
    start("s3", tarnwick(reporterC, 1, 3));
    EXPECT_EQ(book.agentSessionReporters.at(7), std::string("tarnwick/") + reporterC);
    EXPECT_EQ(pane.mark, AgentAttention());
    EXPECT_FALSE(pane.current);
    // Four starts were sent but only two counted. Ignored reports reach neither the hook nor the
    // event list.
    EXPECT_EQ(sessionReports, 2);
    EXPECT_EQ(names(),
              (std::vector<std::string>{"agent_session_reported", "agent_session_reported"}));
}

TEST_F(AgentSessionBookTest, HookSessionEndsOnlyEndTheirOwnUnboundSession) {
    start("s1", std::nullopt, "codex");
    // An end for another session id is ignored, so a late hook from an earlier conversation cannot
    // end the current one.
    book.report("codex", "session_end", "other", pane, std::nullopt);
    EXPECT_FALSE(book.agentSessions.at(7).ended);
    book.report("codex", "session_end", "s1", pane, std::nullopt);
    EXPECT_TRUE(book.agentSessions.at(7).ended);

    start("t1", tarnwick(reporterA, 1, 1));
    // t1 belongs to a numbered reporter. An unnumbered end cannot close it even with the right id,
    // and the last event shows that the attempt left no record.
    book.report("tarnwick", "session_end", "t1", pane, std::nullopt);
    EXPECT_FALSE(book.agentSessions.at(7).ended);
    EXPECT_EQ(names().back(), "agent_session_reported");
}

TEST_F(AgentSessionBookTest, SessionEndClearsTheActivityOfThatSession) {
    start("s1", std::nullopt, "codex");
    book.reportActivity("codex", "waiting", "s1", pane, std::nullopt);
    ASSERT_TRUE(pane.current);
    book.report("codex", "session_end", "s1", pane, std::nullopt);
    EXPECT_FALSE(pane.current);
    // Ending the session removes the reason for the mark but not its unread flag, so the person
    // still sees that something happened in the pane.
    EXPECT_EQ(pane.mark.kind, std::nullopt);
    EXPECT_TRUE(pane.mark.unread);
}

TEST_F(AgentSessionBookTest, ActivityOfAnotherReporterWaitsForItsSessionStart) {
    start("old", tarnwick(reporterA, 1, 1));
    // Reporter B's "working" (its second report) overtakes its session start.
    book.reportActivity("tarnwick", "working", "new", pane, tarnwick(reporterB, 2, 2));
    EXPECT_FALSE(pane.current);
    ASSERT_TRUE(book.deferredActivity.contains(7));
    start("new", tarnwick(reporterB, 1, 2));
    EXPECT_FALSE(book.deferredActivity.contains(7));
    ASSERT_TRUE(pane.current);
    EXPECT_EQ(pane.current->sessionID, "new");
    EXPECT_EQ(pane.current->state, State::Working);
}

TEST_F(AgentSessionBookTest, DeferredActivityOvertakenByANewerOneIsNotApplied) {
    start("old", tarnwick(reporterA, 1, 1));
    book.reportActivity("tarnwick", "waiting", "new", pane, tarnwick(reporterB, 2, 2));
    // Records sequence 3 as already seen for reporter B. The held report has sequence 2, so the
    // session start must discard it instead of showing an outdated state.
    book.activitySequences[7][std::string("tarnwick/") + reporterB] = 3;
    start("new", tarnwick(reporterB, 1, 2));
    EXPECT_FALSE(book.deferredActivity.contains(7));
    EXPECT_FALSE(pane.current);
}

TEST_F(AgentSessionBookTest, ActivityRulesAndTheirRecords) {
    start("s1", std::nullopt, "codex");
    book.reportActivity("codex", "working", "s1", pane, std::nullopt);
    // Repeating the current state changes nothing and adds no event, which is why the list at the
    // end holds "working" only once.
    book.reportActivity("codex", "working", "s1", pane, std::nullopt);
    // Another conversation's "done" is ignored, and so is activity of a session not running.
    book.reportActivity("codex", "done", "s2", pane, std::nullopt);
    book.reportActivity("claude-code", "waiting", "x", pane, std::nullopt);
    EXPECT_EQ(pane.current, (AgentActivityReport{"codex", "s1", State::Working}));
    // Waiting is the change that asks for attention: the hook runs once, and the mark becomes
    // unread in a pane that isn't visible.
    book.reportActivity("codex", "waiting", "s1", pane, std::nullopt);
    EXPECT_EQ(attentionRequests, 1);
    EXPECT_EQ(pane.mark.kind, AgentAttention::Kind::Waiting);
    EXPECT_TRUE(pane.mark.unread);

    std::vector<std::string> activities;
    for (const Recorded& r : events)
        if (r.event == "agent_activity_reported") activities.push_back(r.fields["activity"]);
    EXPECT_EQ(activities, (std::vector<std::string>{"working", "waiting"}));
}

TEST_F(AgentSessionBookTest, LastReportSaysWhereAndHowLongAgo) {
    struct Case {
        const char* id;
        int ago;
        bool ended;
        const char* text;
    };
    // Ages are rounded down: 59 s is "just now", 60 s is 1 min, 3599 s is 59 min and 3600 s is 1
    // h. A report from the future, here -5 s, also reads "just now". Ids of up to 8 characters are
    // shown whole; the ninth is replaced by an ellipsis.
    const std::vector<Case> cases = {
        {"abcdefgh", 59, false, "abcdefgh in pane 7, just now"},
        {"abcdefghi", 60, false, "abcdefgh\u2026 in pane 7, 1 min ago"},
        {"s", 3599, true, "s in pane 7 (ended), 59 min ago"},
        {"s", 3600, false, "s in pane 7, 1 h ago"},
        {"s", -5, false, "s in pane 7, just now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case overwrites the same pane, so lastReport() has only one session to choose from.
        book.agentSessions[7] = AgentSession{"codex", c.id, c.ended, now};
        EXPECT_EQ(book.lastReport("codex", now + std::chrono::seconds(c.ago)), c.text);
    }
    EXPECT_EQ(book.lastReport("grok", now), std::nullopt);
}

TEST_F(AgentSessionBookTest, ResumeOffersFollowTheReportsAndTheTimeout) {
    const AgentConversation saved{"codex", "abc-123", 1.7e9};
    book.offer(7, saved);
    // An id that starts with a hyphen is not accepted as an offer, and the call drops it without
    // an error.
    book.offer(8, AgentConversation{"codex", "-rm", 1.7e9});
    EXPECT_FALSE(book.resumeOffers.contains(8));
    EXPECT_TRUE(book.canResume(7));
    EXPECT_EQ(book.describeConversation(7, std::nullopt), "Codex \u00b7 abc-123 (can resume)");
    EXPECT_EQ(book.conversation(7), saved);

    book.resumeStarted(7, 100);
    EXPECT_FALSE(book.canResume(7));
    EXPECT_EQ(names().back(), "agent_resume_started");
    // The number identifies one attempt. A timeout for 99 belongs to another attempt and must not
    // disturb the one started as 100.
    book.resumeTimedOut(7, 99);
    EXPECT_EQ(book.resumeOffers.at(7).state, ResumeState::started(100));
    // The matching timeout makes the offer available again, but its text now says that the resume
    // was not confirmed.
    book.resumeTimedOut(7, 100);
    EXPECT_TRUE(book.canResume(7));
    EXPECT_EQ(book.describeConversation(7, std::nullopt),
              "Codex \u00b7 abc-123 (resume not confirmed)");

    book.resumeStarted(7, 200);
    // A session start with the offered id confirms the attempt. The resumed event is recorded
    // before the ordinary session report.
    start("abc-123", std::nullopt, "codex");
    EXPECT_EQ(book.resumeOffers.at(7).state.kind, ResumeState::Kind::Resumed);
    EXPECT_FALSE(book.canResume(7));
    EXPECT_EQ(book.describeConversation(7, std::nullopt), "Codex \u00b7 abc-123 (resumed)");
    EXPECT_EQ(names(),
              (std::vector<std::string>{"agent_resume_started", "agent_resume_started",
                                        "agent_session_resumed", "agent_session_reported"}));

    // Once the offer is resumed, a start with another id means the pane has moved on, so the offer
    // is removed and conversation() answers from the reported session.
    start("zzz", std::nullopt, "codex");
    EXPECT_FALSE(book.resumeOffers.contains(7));
    // Pins the report time so that the expected 1.8e9 seconds match exactly.
    book.agentSessions[7].reported = Clock::time_point(std::chrono::seconds(1'800'000'000));
    EXPECT_EQ(book.conversation(7), (AgentConversation{"codex", "zzz", 1.8e9}));
}

TEST_F(AgentSessionBookTest, AStartedOfferOfAnotherConversationBecomesUnconfirmed) {
    book.offer(7, AgentConversation{"codex", "abc", 1});
    book.resumeStarted(7, 5);
    // The offer was started but not yet confirmed, so a different session leaves it in place as
    // Unconfirmed. Only an offer already resumed is dropped in this case.
    start("other", std::nullopt, "codex");
    EXPECT_EQ(book.resumeOffers.at(7).state.kind, ResumeState::Kind::Unconfirmed);
    // Forgetting a pane clears both its offer and its session.
    book.forget(7);
    EXPECT_TRUE(book.resumeOffers.empty());
    EXPECT_TRUE(book.agentSessions.empty());
}

TEST_F(AgentSessionBookTest, DescribeConversationAddsTheSessionsActivity) {
    // The id has ten characters, so the description shows the first eight and an ellipsis. The
    // activity passed in names the same agent and session, which is why its state is added at the
    // end.
    start("0123456789", std::nullopt, "claude-code");
    EXPECT_EQ(book.describeConversation(
                  7, AgentActivityReport{"claude-code", "0123456789", State::Waiting}),
              "Claude Code \u00b7 01234567\u2026 \u2014 waiting for you");
    EXPECT_EQ(book.describeConversation(9, std::nullopt), std::nullopt);
}

}  // namespace
