#include <chrono>
#include <string>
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
    dispatch::Timer tie(
        queue, 20ms, std::nullopt, [&] { fired.push_back("20b"); }, clock);

    clock.advance(10ms - 1ns);
    queue.run_pending();
    EXPECT_TRUE(fired.empty());
    clock.advance(1ns);
    queue.run_pending();
    EXPECT_EQ(fired, (std::vector<std::string>{"10"}));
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
        dispatch::Uptime::duration by;
        int ticks;
    } steps[] = {{99ms, 0}, {51ms, 1}, {200ms, 3}, {49ms, 3}, {1ms, 4}, {1s, 14}};
    for (const Step& step : steps) {
        clock.advance(step.by);
        queue.run_pending();
        EXPECT_EQ(ticks, step.ticks);
    }
}

TEST(ManualClockTimer, CancelStopsTicksAlreadyHandedToTheQueue) {
    dispatch::ManualClock clock;
    dispatch::LoopQueue queue;
    int ticks = 0;
    dispatch::Timer timer(
        queue, 1s, 1s, [&] { ++ticks; }, clock);
    clock.advance(1s);  // the tick is queued, not yet run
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
    const auto deadline = clock.now() + 2ms;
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
    for (int i = 0; i < pieces; ++i) group.enter();
    group.notify(main, [&] { ++notified; });
    std::vector<std::unique_ptr<dispatch::SerialQueue>> workers;
    for (int i = 0; i < pieces; ++i) {
        workers.push_back(std::make_unique<dispatch::SerialQueue>("com.vantor.ombrix.test-group"));
        workers.back()->async([&] { group.leave(); });
    }
    EXPECT_TRUE(main.run_until([&] { return notified == 2; }));
    workers.clear();
    EXPECT_EQ(main.run_pending(), 0u);
    EXPECT_EQ(notified, 2);
}

}  // namespace
