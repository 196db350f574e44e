#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/poison_mutex.h"
#include "engine/common/saturating.h"

namespace {

using ombrix::common::PoisonMutex;

TEST(PoisonMutex, ExceptionWhileHeldPoisonsUntilCleared) {
    PoisonMutex<int> m(1);
    EXPECT_FALSE(m.lock().was_poisoned());
    std::thread t([&] {
        try {
            auto g = m.lock();
            *g = 2;
            throw std::runtime_error("failed while holding");
        } catch (...) {
        }
    });
    t.join();
    EXPECT_TRUE(m.is_poisoned());
    {
        auto g = m.lock();
        EXPECT_TRUE(g.was_poisoned());
        EXPECT_EQ(*g, 2);  // the half-changed value is still reachable for healing
        g.clear_poison();
    }
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, GuardInsideAHandlerDoesNotPoison) {
    PoisonMutex<int> m(0);
    try {
        throw std::runtime_error("outer");
    } catch (...) {
        // An exception already in flight when the guard was taken is not this guard's.
        auto g = m.lock();
        *g = 1;
    }
    EXPECT_FALSE(m.is_poisoned());
}

TEST(Saturating, StopsAtTheLargestValue) {
    std::uint64_t v = UINT64_MAX - 1;
    ombrix::common::saturating_increment(v);
    EXPECT_EQ(v, UINT64_MAX);
    ombrix::common::saturating_increment(v);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(ombrix::common::saturating_add(5, 7), 12u);
}

// A plain mutex goes straight back to the thread that released it, so a snapshot could wait
// through a whole flood of slices.
TEST(PoisonMutex, WaiterTakesTheMutexBeforeTheHolderComesBack) {
    PoisonMutex<std::vector<int>> m;
    std::optional<PoisonMutex<std::vector<int>>::Guard> held(m.lock());
    std::thread waiter([&] { m.lock()->push_back(2); });
    while (!m.has_waiters()) std::this_thread::yield();
    held.reset();
    m.let_waiters_in(std::chrono::seconds(10));  // returns as soon as the waiter has it
    m.lock()->push_back(1);
    waiter.join();
    EXPECT_EQ(*m.lock(), (std::vector<int>{2, 1}));
    EXPECT_FALSE(m.has_waiters());
}

}  // namespace
