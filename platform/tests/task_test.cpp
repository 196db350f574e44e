/*
 * Drives coroutine tasks step by step on one thread, with a main queue that the tests drain by
 * hand and a clock that moves only when told to. Starting a task queues its first step, draining
 * the queue runs it to its next wait, and advancing the clock makes sleeps fall due. The tests
 * follow results, errors and cancellation along chains of awaiting tasks, mostly through a log
 * written before and after each sleep.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task.h"

namespace {

using namespace ombrix;
using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
protected:
    // The binding refers to the queue, so the queue is declared first and destroyed after it.
    dispatch::LoopQueue main;
    dispatch::MainQueueBinding binding{main};
    dispatch::ManualClock clock;

    /// Moves the clock and runs what falls due.
    void advance(dispatch::Uptime::duration by) {
        // Both steps are needed: the clock runs the calls that fell due, and the queue then
        // resumes the waiting coroutines.
        clock.advance(by);
        main.run_pending();
    }
};

// The clock and the log are held by reference across the suspension, so both must outlive the
// task. An entry "sleeping" without its "woke" shows that the sleep was cut short.
Task<int> sleepThen(dispatch::TimerClock& clock, dispatch::Uptime::duration d, int value,
                    std::vector<std::string>& log) {
    log.push_back("sleeping " + std::to_string(value));
    co_await sleep_for(d, clock);
    log.push_back("woke " + std::to_string(value));
    co_return value;
}

Task<int> parent(dispatch::TimerClock& clock, std::vector<std::string>& log) {
    // The second child is created only after the first has returned, so the sleeps add up to 30 ms
    // and the result is 1 + 2 = 3.
    const int a = co_await sleepThen(clock, 10ms, 1, log);
    const int b = co_await sleepThen(clock, 20ms, 2, log);
    co_return a + b;
}

TEST_F(TaskTest, RunsOnTheMainQueueAndSleepsOnTheInjectedClock) {
    std::vector<std::string> log;
    Task<int> task = parent(clock, log);
    task.start();
    EXPECT_TRUE(log.empty());  // the first step waits for the main queue
    main.run_pending();
    EXPECT_EQ(log, (std::vector<std::string>{"sleeping 1"}));
    advance(10ms - 1ns);
    EXPECT_EQ(log.size(), 1u);
    advance(1ns);
    // One drain of the queue carries the first child's end, the return to the parent and the
    // second child's start.
    EXPECT_EQ(log, (std::vector<std::string>{"sleeping 1", "woke 1", "sleeping 2"}));
    advance(20ms);
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(task.get(), 3);
}

TEST_F(TaskTest, ACancelledSleepEndsAtOnceAlsoInTheAwaitedChild) {
    std::vector<std::string> log;
    std::string outcome;
    // The coroutine reaches its captures through the closure object, so the lambda is kept in a
    // named local that outlives the task.
    auto outer = [&]() -> Task<void> {
        try {
            (void)co_await parent(clock, log);
            outcome = "finished";
        } catch (const CancellationError& e) {
            outcome = e.message();
        }
    };
    Task<void> task = outer();
    task.start();
    main.run_pending();
    ASSERT_EQ(log, (std::vector<std::string>{"sleeping 1"}));
    // The request travels from the outer task through parent to the sleeping child, and the error
    // comes back the same way.
    task.cancel();
    main.run_pending();  // no clock movement: the child's sleep ends now
    EXPECT_EQ(outcome, "The operation was cancelled.");
    EXPECT_EQ(log, (std::vector<std::string>{"sleeping 1"}));
    EXPECT_TRUE(task.is_done());
    // The sleep that was cut short has also withdrawn its entry from the clock.
    EXPECT_EQ(clock.scheduled(), 0u);
}

TEST_F(TaskTest, AWaitAfterTheCancelThrowsWithoutSuspending) {
    bool reachedSecond = false;
    auto body = [&]() -> Task<void> {
        co_await check_cancellation();
        try {
            co_await sleep_for(1h, clock);
        } catch (const CancellationError&) {
        }
        // Catching the error does not clear the cancelled state, which is why the next wait fails
        // too.
        reachedSecond = true;
        co_await sleep_for(1h, clock);  // cancelled already: throws at once
    };
    Task<void> task = body();
    task.start();
    main.run_pending();
    task.cancel();
    main.run_pending();
    EXPECT_TRUE(reachedSecond);
    ASSERT_TRUE(task.is_done());
    // An error that leaves the body is kept in the finished task and thrown again by get.
    EXPECT_THROW(task.get(), CancellationError);
}

TEST_F(TaskTest, ACancelBeforeTheStartStopsItAtItsFirstWait) {
    std::vector<std::string> log;
    Task<int> task = sleepThen(clock, 1h, 4, log);
    task.cancel();
    task.start();
    main.run_pending();
    ASSERT_TRUE(task.is_done());
    EXPECT_THROW((void)task.get(), CancellationError);
    // The body still ran up to its first wait, since a cancel does not keep a task from starting.
    EXPECT_EQ(log, (std::vector<std::string>{"sleeping 4"}));
}

TEST_F(TaskTest, ACancelAfterTheEndChangesNothing) {
    std::vector<std::string> log;
    Task<int> task = sleepThen(clock, 5ms, 7, log);
    task.start();
    main.run_pending();
    advance(5ms);
    ASSERT_TRUE(task.is_done());
    task.cancel();
    main.run_pending();
    // A finished task ignores the request, so its flag stays false and its value can still be
    // read.
    EXPECT_FALSE(task.is_cancelled());
    EXPECT_EQ(task.get(), 7);
}

TEST_F(TaskTest, CancellingTheAwaiterOfAStartedTaskCancelsItToo) {
    std::vector<std::string> log;
    Task<int> running = sleepThen(clock, 1h, 5, log);
    running.start();
    std::string outcome;
    auto waiter = [&]() -> Task<void> {
        try {
            outcome = std::to_string(co_await running);
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    };
    Task<void> task = waiter();
    task.start();
    main.run_pending();
    // Only the waiter is cancelled here, yet the task it awaits, started on its own, has to end as
    // well.
    task.cancel();
    main.run_pending();
    EXPECT_EQ(outcome, "cancelled");
    ASSERT_TRUE(running.is_done());
    EXPECT_THROW(running.get(), CancellationError);
}

TEST_F(TaskTest, AwaitingAStartedTaskGivesItsResult) {
    std::vector<std::string> log;
    Task<int> running = sleepThen(clock, 10ms, 9, log);
    running.start();
    int seen = 0;
    auto waiter = [&]() -> Task<void> { seen = co_await running; };
    Task<void> task = waiter();
    task.start();
    main.run_pending();
    // Both tasks are suspended by now: one in its sleep, the other on the first one's result.
    advance(10ms);
    EXPECT_EQ(seen, 9);
    EXPECT_TRUE(task.is_done());
}

TEST_F(TaskTest, ErrorsReachTheAwaiterAndHopsReturnToTheMainQueue) {
    dispatch::SerialQueue worker("com.vantor.ombrix.test-task");
    bool resumedOnMain = false;
    auto failing = []() -> Task<int> {
        // The co_return after the throw makes this lambda a coroutine, so the error is stored in
        // its task instead of leaving the call itself.
        throw std::runtime_error("child failed");
        co_return 0;
    };
    auto body = [&]() -> Task<std::string> {
        // The inner lambda runs on the worker; the line after it must find itself back on the main
        // queue.
        const bool onWorker = co_await on_queue(worker, [&] { return worker.is_current(); });
        resumedOnMain = main.is_current() && onWorker;
        try {
            (void)co_await failing();
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return "";
    };
    Task<std::string> task = body();
    task.start();
    // The worker runs at its own pace, so a single drain of the main queue could come too early.
    ASSERT_TRUE(main.run_until([&] { return task.is_done(); }));
    EXPECT_TRUE(resumedOnMain);
    EXPECT_EQ(task.get(), "child failed");
}

TEST_F(TaskTest, AStartedTaskOutlivesItsHandle) {
    std::vector<std::string> log;
    {
        // The handle goes away before the first step has run, and the log is declared outside
        // because the coroutine writes to it afterwards.
        Task<int> task = sleepThen(clock, 1ms, 3, log);
        task.start();
    }
    main.run_pending();
    advance(1ms);
    EXPECT_EQ(log, (std::vector<std::string>{"sleeping 3", "woke 3"}));
}

}  // namespace
