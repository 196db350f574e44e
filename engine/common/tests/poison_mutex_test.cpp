#include <stdexcept>
#include <thread>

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

}  // namespace
