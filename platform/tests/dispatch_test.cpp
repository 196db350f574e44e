/*
 * Checks the dispatch queues with real threads: ordering and exclusion on a serial queue, parallel
 * running on the global queue, nested bindings of the main queue, and a loop queue drained by the
 * test's own thread. Items write their observations into locals captured by reference, so each
 * test waits for its items, by joining, draining or counting, before it reads them or lets them
 * go.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace {

using namespace ombrix;

TEST(SerialQueue, KeepsEachPostersOrderAndRunsOneItemAtATime) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::vector<std::pair<int, int>> seen;  // touched only by the queue's items
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        dispatch::SerialQueue queue("com.vantor.ombrix.test-order");
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    queue.async([&, t, i] {
                        // A non-zero earlier count means another item was still between its
                        // increment and its decrement, so two items overlapped.
                        if (running.fetch_add(1) != 0) overlapped = true;
                        seen.emplace_back(t, i);
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& p : posters) p.join();
    }  // the destructor waits for every queued item
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), std::size_t{threads * perThread});
    // The next number expected from each poster, starting at 0 on first access. Posters may
    // interleave freely: (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
    std::map<int, int> next;
    for (const auto& [t, i] : seen) {
        EXPECT_EQ(i, next[t]) << "poster " << t;
        next[t] = i + 1;
    }
}

TEST(SerialQueue, SyncReturnsTheResultOrRethrowsAndKnowsItsQueue) {
    dispatch::SerialQueue queue("com.vantor.ombrix.test-sync");
    EXPECT_EQ(queue.label(), "com.vantor.ombrix.test-sync");
    EXPECT_FALSE(queue.is_current());
    EXPECT_TRUE(dispatch::sync(queue, [&] { return queue.is_current(); }));
    EXPECT_THROW(dispatch::sync(queue, []() -> int { throw std::runtime_error("no"); }),
                 std::runtime_error);
    // A queue survives an item that throws: the next one still runs.
    std::vector<std::string> faults;
    log::set_sink(
        [&](log::Level, std::string_view, std::string_view m) { faults.emplace_back(m); });
    queue.async([] { throw std::runtime_error("broken item"); });
    // Also serves as a barrier: on a serial queue this item runs after the broken one, so `faults`
    // is filled before it is read.
    EXPECT_EQ(dispatch::sync(queue, [] { return 7; }), 7);
    log::set_sink(nullptr);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("broken item"), std::string::npos);
}

TEST(GlobalQueue, RunsItemsSideBySide) {
    // Items that each wait for all the others can only finish when they all run at the same
    // time: the pool wakes one thread at a time, and each woken one must wake the next while
    // items wait, whether they were queued in one burst or one by one.
    for (const int items : {2, 16}) {
        for (const bool burst : {true, false}) {
            SCOPED_TRACE(std::to_string(items) + (burst ? " in a burst" : " one by one"));
            std::atomic<int> arrived{0};
            // Counted apart from `arrived`, since an item still reads `arrived` after raising it.
            // Waiting for `finished` keeps both counters alive until no item needs them.
            std::atomic<int> finished{0};
            for (int i = 0; i < items; ++i) {
                dispatch::global_queue().async([&] {
                    arrived.fetch_add(1);
                    while (arrived.load() < items) std::this_thread::yield();
                    finished.fetch_add(1);
                });
                if (!burst) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (finished.load() < items) std::this_thread::yield();
            EXPECT_EQ(finished.load(), items);
        }
    }
}

TEST(MainQueue, BindingRoutesPostsAndRestoresThePreviousQueue) {
    // The binding checks below start from an unbound main queue, so a binding left behind by
    // another test would stop this one here.
    ASSERT_FALSE(dispatch::has_main_queue());
    dispatch::LoopQueue outer;
    dispatch::MainQueueBinding bindOuter(outer);
    {
        dispatch::LoopQueue inner;
        dispatch::MainQueueBinding bindInner(inner);
        EXPECT_EQ(&dispatch::main_queue(), &inner);
    }
    EXPECT_EQ(&dispatch::main_queue(), &outer);

    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            dispatch::main_queue().async([&, i] {
                EXPECT_TRUE(outer.is_current());
                order.push_back(i);
            });
        }
    });
    poster.join();
    EXPECT_FALSE(outer.is_current());
    // The joined poster only queued its items; they run here, on the test's thread. That is why
    // `is_current` is false just before this call and true inside the items, and why `order` needs
    // no lock.
    EXPECT_EQ(outer.run_pending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(LoopQueue, RunUntilServesItemsPostedFromOtherThreads) {
    dispatch::LoopQueue loop;
    dispatch::SerialQueue worker("com.vantor.ombrix.test-hop");
    int result = 0;
    worker.async([&] { loop.async([&] { result = 42; }); });
    // The worker only forwards the assignment, which runs on this thread inside `run_until`, so
    // the plain `result` is never shared between threads.
    EXPECT_TRUE(loop.run_until([&] { return result == 42; }));
    EXPECT_EQ(loop.pending(), 0u);
}

}  // namespace
