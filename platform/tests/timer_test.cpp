/*
 * Checks timers, mostly on a clock moved by hand, so that deadlines can be hit to the nanosecond
 * without waiting. Advancing the clock only hands due ticks to the queue; the handlers run when
 * the queue is drained, and the cancel test relies on the gap between the two. One test uses the
 * system clock, and the last one covers a group that several worker queues leave.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/timer.h"

namespace {

using namespace ombrix;
using namespace std::chrono_literals;

TEST(ManualClockTimer, TimersFireInDeadlineOrderAndNeverEarly) {
    dispatch::ManualClock clock;
    dispatch::LoopQueue queue;
    std::vector<std::string> fired;
    dispatch::Timer late(
        queue, 30ms, std::nullopt, [&] { fired.push_back("30"); }, clock);
    dispatch::Timer early(
        queue, 10ms, std::nullopt, [&] { fired.push_back("10"); }, clock);
    dispatch::Timer middle(
        queue, 20ms, std::nullopt, [&] { fired.push_back("20"); }, clock);
    // Shares its deadline with the timer before it. The clock orders equal deadlines by id, and
    // ids follow the order of construction.
    dispatch::Timer tie(
        queue, 20ms, std::nullopt, [&] { fired.push_back("20b"); }, clock);

    clock.advance(10ms - 1ns);
    queue.run_pending();
    EXPECT_TRUE(fired.empty());
    clock.advance(1ns);
    queue.run_pending();
    EXPECT_EQ(fired, (std::vector<std::string>{"10"}));
    // One large step passes both remaining deadlines and must still fire them in order.
    clock.advance(1h);
    queue.run_pending();
    EXPECT_EQ(fired, (std::vector<std::string>{"10", "20", "20b", "30"}));
    EXPECT_EQ(clock.scheduled(), 0u);
}

TEST(ManualClockTimer, RepeatingTimerKeepsToItsGrid) {
    dispatch::ManualClock clock;
    dispatch::LoopQueue queue;
    int ticks = 0;
    dispatch::Timer timer(
        queue, 100ms, 100ms, [&] { ++ticks; }, clock);
    // Ticks fall at 100, 200, 300 … ms whatever steps the clock takes, never drifting by a step.
    struct Step {
        // The steps add up to 99, 150, 350, 399, 400 and 1400 ms, and the expected count is the
        // number of whole 100 ms in each sum.
        dispatch::Uptime::duration by;
        int ticks;
    } steps[] = {{99ms, 0}, {51ms, 1}, {200ms, 3}, {49ms, 3}, {1ms, 4}, {1s, 14}};
    for (const Step& step : steps) {
        clock.advance(step.by);
        queue.run_pending();
        EXPECT_EQ(ticks, step.ticks);
    }
}

TEST(ManualClockTimer, AlignedTimersStartedApartTickTogether) {
    // Started at 0.3 s and 1.7 s with aligned delays, two 1 s timers tick at 2 s, 3 s, 4 s …:
    // never sooner than a period after their start, and at the same instants.
    dispatch::ManualClock clock;
    dispatch::LoopQueue queue;
    std::vector<std::pair<int, double>> ticks;
    auto seconds = [&] {
        return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    };
    std::vector<std::unique_ptr<dispatch::Timer>> timers;
    for (const auto& [name, start] : {std::pair{1, 300ms}, std::pair{2, 1700ms}}) {
        // Moves to an absolute start: by 300 ms in the first round and by the remaining 1400 ms in
        // the second.
        clock.advance(start - clock.now().time_since_epoch());
        timers.push_back(std::make_unique<dispatch::Timer>(
            queue, dispatch::aligned_delay(clock.now(), 1s), 1s,
            [&, name = name] { ticks.emplace_back(name, seconds()); }, clock));
    }
    // Steps of 100 ms from 1.7 s land exactly on the whole seconds, so a handler reads the time of
    // its own deadline. Thirty of them end at 4.7 s, after the ticks at 4 s.
    for (int step = 0; step < 30; ++step) {
        clock.advance(100ms);
        queue.run_pending();
    }
    // Sorting by time and then by name keeps the check independent of which timer runs first at a
    // shared instant.
    std::sort(ticks.begin(), ticks.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second, a.first) < std::pair(b.second, b.first);
    });
    EXPECT_EQ(ticks, (std::vector<std::pair<int, double>>{
                         {1, 2.0}, {1, 3.0}, {2, 3.0}, {1, 4.0}, {2, 4.0}}));

    // On the grid already, the next multiple a whole period on; a period that does not divide
    // the second still lands on its own multiples.
    const struct {
        // For example, 600 ms lies 100 ms into a 250 ms period, so the delay is 2 * 250 - 100 =
        // 400 ms and the tick falls at 1000 ms, a multiple of 250.
        dispatch::Uptime::duration now, period, delay;
    } cases[] = {{0ms, 1s, 1s},        {1s, 1s, 1s},          {1001ms, 1s, 1999ms},
                 {2999ms, 1s, 1001ms}, {600ms, 250ms, 400ms}, {700ms, 300ms, 500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.now.count()) + " " + std::to_string(c.period.count()));
        EXPECT_EQ(dispatch::aligned_delay(dispatch::Uptime::time_point(c.now), c.period), c.delay);
    }
}

TEST(ManualClockTimer, CancelStopsTicksAlreadyHandedToTheQueue) {
    dispatch::ManualClock clock;
    dispatch::LoopQueue queue;
    int ticks = 0;
    dispatch::Timer timer(
        queue, 1s, 1s, [&] { ++ticks; }, clock);
    clock.advance(1s);  // the tick is queued, not yet run
    // The cancel has two things to stop: the tick waiting in the queue and the next one, already
    // scheduled for 2 s.
    timer.cancel();
    queue.run_pending();
    clock.advance(10s);
    queue.run_pending();
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(clock.scheduled(), 0u);
}

TEST(SystemTimerClock, FiresNoEarlierThanItsDeadline) {
    dispatch::LoopQueue queue;
    dispatch::TimerClock& clock = dispatch::system_timer_clock();
    // Taken before the timer is built, so the timer's own deadline can only be the same or later.
    const auto deadline = clock.now() + 2ms;
    // The zero time point stands for "not fired yet".
    dispatch::Uptime::time_point firedAt{};
    dispatch::Timer timer(queue, 2ms, std::nullopt, [&] { firedAt = clock.now(); });
    ASSERT_TRUE(queue.run_until([&] { return firedAt != dispatch::Uptime::time_point{}; }));
    EXPECT_GE(firedAt, deadline);
}

TEST(Group, NotifiesOnceEveryEnteredPieceHasLeft) {
    dispatch::LoopQueue main;
    dispatch::Group group;
    int notified = 0;
    group.notify(main, [&] { ++notified; });  // empty now: queued at once
    EXPECT_EQ(main.run_pending(), 1u);

    constexpr int pieces = 8;
    // All pieces enter before notify is called; on an empty group it would queue its handler at
    // once, as it did above.
    for (int i = 0; i < pieces; ++i) group.enter();
    group.notify(main, [&] { ++notified; });
    std::vector<std::unique_ptr<dispatch::SerialQueue>> workers;
    for (int i = 0; i < pieces; ++i) {
        workers.push_back(std::make_unique<dispatch::SerialQueue>("com.vantor.ombrix.test-group"));
        workers.back()->async([&] { group.leave(); });
    }
    EXPECT_TRUE(main.run_until([&] { return notified == 2; }));
    // With the workers gone, an empty queue shows that the last leave queued the handler just
    // once.
    workers.clear();
    EXPECT_EQ(main.run_pending(), 0u);
    EXPECT_EQ(notified, 2);
}

}  // namespace
