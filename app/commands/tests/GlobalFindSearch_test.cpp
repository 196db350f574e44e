// The search over real engine sessions, its turns of the main loop and its debounce run by hand:
// the caps a pane and in all, the probe past 100 hits, a newer search stopping an older one,
// a cursor lost to new output between two steps, and the queries nothing is sent for.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/TerminalSession.h"
#include "app/commands/GlobalFindSearch.h"

namespace ombrix::app {
namespace {

/// The main loop's turns and timers, run when the test says.
struct ManualLoop {
    std::deque<GlobalFindSearch::Task> turns;
    std::vector<std::pair<double, GlobalFindSearch::Task>> timers;
    int turnsRun = 0;

    GlobalFindSearch::Queue queue() {
        return {
            .later = [this](GlobalFindSearch::Task task) { turns.push_back(std::move(task)); },
            .after = [this](double seconds,
                            GlobalFindSearch::Task task) { timers.emplace_back(seconds, task); },
        };
    }
    /// Runs one queued turn; false when none is queued.
    bool turn() {
        if (turns.empty()) return false;
        auto task = std::move(turns.front());
        turns.pop_front();
        ++turnsRun;
        task();
        return true;
    }
    void drain() {
        while (turn()) {
        }
    }
    void fireTimers() {
        auto fired = std::move(timers);
        timers.clear();
        for (auto& [seconds, task] : fired) task();
    }
};

/// A headless engine session whose scrollback holds `lines`, one "needle" on each line whose
/// index `hit` accepts.
std::shared_ptr<TerminalSession> pane(int lines, const std::function<bool(int)>& hit,
                                      std::int64_t scrollback = 5000) {
    auto session = TerminalSession::create(
        {.cols = 80, .rows = 24, .headless = true, .scrollback = scrollback});
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "line " + std::to_string(i) + (hit(i) ? " needle" : " hay") + "\r\n";
        if (text.size() > 4000) {
            (void)session->call("feed", {{"text", text}});
            text.clear();
        }
    }
    if (!text.empty()) (void)session->call("feed", {{"text", text}});
    return session;
}

/// `count` needles at the bottom of `lines` lines.
std::shared_ptr<TerminalSession> needles(int count, int lines = 100) {
    return pane(lines, [=](int i) { return i >= lines - count; });
}

struct Harness {
    ManualLoop loop;
    std::vector<GlobalFindTarget> panes;
    bool windowClosed = false;
    std::vector<GlobalFindSearch::Result> results;
    int targetCalls = 0;
    int searchingCalls = 0;
    GlobalFindSearch search{{
                                .windowClosed = [this] { return windowClosed; },
                                .targets =
                                    [this] {
                                        ++targetCalls;
                                        return panes;
                                    },
                                .started = [] {},
                                .searching = [this] { ++searchingCalls; },
                                .apply =
                                    [this](GlobalFindSearch::Result result) {
                                        if (result.token == search.generation())
                                            results.push_back(std::move(result));
                                    },
                            },
                            loop.queue()};

    void add(std::shared_ptr<TerminalSession> session, int window = 0) {
        static const char ids[8] = {};
        panes.push_back({&ids[window], &ids[window], "Window", "Tab", std::move(session)});
    }
    /// Searches at once, as showing the panel does, and runs every turn.
    void runNow(const std::string& query) {
        search.run(query, search.advance());
        loop.drain();
    }
};

TEST(GlobalFindSearch, CapsAPaneAtThirtyTwoAndTheWholeResultAtOneHundred) {
    struct Case {
        const char* name;
        std::vector<int> panes;  // needles in each pane's last 100 lines
        std::size_t listed;
        bool capped;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"no match", {0}, 0, false, "No matches"},
        {"one match", {1}, 1, false, "1 match"},
        {"40 in one pane list its newest 32",
         {40},
         32,
         true,
         "Showing 32 matches. More matches were not listed."},
        {"exactly 32 do not cap", {32}, 32, false, "32 matches"},
        {"over 100 across panes",
         {30, 30, 30, 30, 30},
         100,
         true,
         "Showing 100 matches. More matches were not listed."},
        {"exactly 100, a fifth pane probed in vain",
         {25, 25, 25, 25, 0},
         100,
         false,
         "100 matches"},
        {"exactly 100, a fifth pane's probe finds one",
         {25, 25, 25, 25, 1},
         100,
         true,
         "Showing 100 matches. More matches were not listed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (int count : c.panes) h.add(needles(count));
        h.runNow("needle");
        ASSERT_EQ(h.results.size(), 1u);
        const auto& result = h.results.front();
        EXPECT_EQ(result.hits.size(), c.listed);
        EXPECT_EQ(result.capped, c.capped);
        EXPECT_EQ(globalFind::message(result.hits.size(), result.capped, result.query, false),
                  c.status);
        // Panes in their order, each newest row first.
        std::size_t pane = 0;
        for (const GlobalFindHit& hit : result.hits) {
            while (pane < h.panes.size() && h.panes[pane].session->id() != hit.sessionID) ++pane;
            ASSERT_LT(pane, h.panes.size()) << "a hit out of the panes' order";
        }
        if (!result.hits.empty()) {
            EXPECT_EQ(result.hits.front().snippet, "line 99 needle");
        }
    }
}

TEST(GlobalFindSearch, ThirtyTwoMatchesInALongScrollbackProbeTheRestOneRowAtATime) {
    Harness h;
    // 32 needles in the newest rows, then 600 rows of hay above them to probe through.
    h.add(pane(700, [](int i) { return i >= 668; }));
    h.runNow("needle");
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0].hits.size(), 32u);
    EXPECT_FALSE(h.results[0].capped);
    // 700 rows and a screen at 256 rows a request: the first request and two probes, each in a
    // turn of its own, then the turn that applies.
    EXPECT_EQ(h.loop.turnsRun, 3);
}

TEST(GlobalFindSearch, EachStepRunsInItsOwnTurnAndTypingStopsTheOlderSearch) {
    Harness h;
    h.add(pane(1000, [](int i) { return i % 50 == 0; }));
    h.add(needles(1));

    // "a" typed: nothing runs before the pause.
    h.search.schedule("needle");
    ASSERT_EQ(h.loop.timers.size(), 1u);
    EXPECT_DOUBLE_EQ(h.loop.timers[0].first, 0.15);
    EXPECT_EQ(h.targetCalls, 0);
    h.loop.fireTimers();
    EXPECT_EQ(h.targetCalls, 1);
    EXPECT_EQ(h.loop.turns.size(), 1u) << "the first step ran, the next waits for a turn";

    // Typing again stops the running search at its next step, without a result.
    h.search.schedule("needl");
    h.search.schedule("need");
    h.loop.drain();
    EXPECT_TRUE(h.results.empty());
    // The two earlier pauses end: only the newest edit searches.
    h.loop.fireTimers();
    h.loop.drain();
    EXPECT_EQ(h.targetCalls, 2);
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0].query, "need");
    EXPECT_EQ(h.results[0].hits.size(), 21u);
}

TEST(GlobalFindSearch, APaneWhoseCursorLeftTheScrollbackKeepsItsHits) {
    Harness h;
    // A needle every 20 lines: the first 256 rows (the empty bottom one and lines 899 to 645)
    // give 12 hits and a cursor.
    auto busy = pane(
        900, [](int i) { return i % 20 == 0; }, 1000);
    h.add(busy);
    h.add(needles(1));
    h.search.run("needle", h.search.advance());
    ASSERT_EQ(h.loop.turns.size(), 1u);
    // New output pushes the cursor's row out of the scrollback before the next step.
    std::string flood;
    for (int i = 0; i < 1200; ++i) flood += "flood\r\n";
    (void)busy->call("feed", {{"text", flood}});
    h.loop.drain();
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0].hits.size(), 13u) << "12 of the first pane, 1 of the second";
    EXPECT_FALSE(h.results[0].capped);
}

TEST(GlobalFindSearch, NothingIsSentForAnEmptyOrOverlongQueryOrAClosedWindow) {
    struct Case {
        const char* name;
        std::string query;
        bool windowClosed;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"empty", "", false, ""},
        {"257 bytes", std::string(257, 'x'), false, "search must contain 1..256 bytes"},
        {"closed window, empty query", "", true, "This window is closed."},
        {"closed window", "needle", true, "This window is closed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.add(needles(3));
        h.windowClosed = c.windowClosed;
        h.runNow(c.query);
        ASSERT_EQ(h.results.size(), 1u);
        EXPECT_TRUE(h.results[0].hits.empty());
        EXPECT_EQ(h.results[0].closedWindow, c.windowClosed);
        EXPECT_EQ(h.targetCalls, 0);
        EXPECT_EQ(h.searchingCalls, 0);
        EXPECT_EQ(globalFind::message(0, false, h.results[0].query, h.results[0].closedWindow),
                  c.status);
    }
    // 256 bytes is still a query the engine takes.
    Harness h;
    h.add(needles(1));
    h.runNow(std::string(256, 'x'));
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.targetCalls, 1);
}

TEST(GlobalFindSearch, AClosedSessionGivesNothingAndTheWalkGoesOn) {
    Harness h;
    auto closed = needles(5);
    closed->close();
    h.add(closed);
    h.add(needles(2));
    h.runNow("needle");
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0].hits.size(), 2u);
}

TEST(GlobalFindSearch, QueuedStepsOfAnObjectThatIsGoneDoNothing) {
    ManualLoop loop;
    int applied = 0;
    {
        GlobalFindSearch search(
            {.windowClosed = [] { return false; },
             .targets =
                 [] {
                     return std::vector<GlobalFindTarget>{{nullptr, nullptr, "W", "T", needles(3)}};
                 },
             .started = [] {},
             .searching = [] {},
             .apply = [&](GlobalFindSearch::Result) { ++applied; }},
            loop.queue());
        search.schedule("needle");
        search.run("needle", search.advance());
    }
    loop.fireTimers();
    loop.drain();
    EXPECT_EQ(applied, 0);
}

}  // namespace
}  // namespace ombrix::app
