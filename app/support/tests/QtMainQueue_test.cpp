/*
 * Posts work to the main queue from eight threads and from the loop itself, then runs the loop and
 * checks thread and order. The test thread is the loop's thread, so items wait in the queue until
 * runUntil processes events.
 */
#include <QCoreApplication>
#include <QThread>

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/support/QtMainQueue.h"
#include "app/support/tests/support_test_support.h"

namespace {

using namespace ombrix;

TEST(QtMainQueue, RunsPostsFromEveryThreadOnTheLoopInPostingOrder) {
    app::testing::QtLoop loop;
    app::QtMainQueue& queue = loop.queue();

    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::vector<std::pair<int, int>> seen;
    bool offLoop = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            EXPECT_FALSE(dispatch::main_queue().is_current());
            for (int i = 0; i < perThread; ++i) {
                dispatch::main_queue().async([&, t, i] {
                    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
                        offLoop = true;
                    }
                    seen.emplace_back(t, i);
                });
            }
        });
    }
    // The loop does not turn during these joins, so all 8 * 200 = 1600 items are queued before the
    // ones for `order`, and three entries there mean that `seen` is full.
    for (auto& p : posters) p.join();
    // An item posted from the loop runs after those already queued.
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        queue.async([&] { order.push_back(3); });
    });
    queue.async([&] { order.push_back(2); });
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 3; }));

    EXPECT_FALSE(offLoop);
    ASSERT_EQ(seen.size(), std::size_t{threads * perThread});
    std::map<int, int> next;
    for (const auto& [t, i] : seen) {
        // A missing map entry starts at 0. Order is checked per thread, since threads may
        // interleave freely.
        EXPECT_EQ(i, next[t]);
        next[t] = i + 1;
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.is_current());
}

}  // namespace
