/*
 * Checks who NotificationCenter calls, in what order and on which thread, by letting observers
 * append names to a local list or count their calls. An observer stays registered through the
 * Observation that addObserver returns, so the tests end one by cancelling it or by letting it go
 * out of scope. Each test builds its own center, so no registration carries over.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/support/NotificationCenter.h"

namespace {

using ombrix::app::NotificationCenter;

TEST(NotificationCenter, DeliversOnThePostingThreadBeforePostReturns) {
    NotificationCenter center;
    std::vector<std::string> calls;
    std::thread::id thread;
    auto first = center.addObserver("OmbrixTerminalPreferencesChanged", [&] {
        calls.push_back("first");
        thread = std::this_thread::get_id();
    });
    auto second =
        center.addObserver("OmbrixTerminalPreferencesChanged", [&] { calls.push_back("second"); });
    auto other =
        center.addObserver("OmbrixSavedAgentApprovalsChanged", [&] { calls.push_back("other"); });
    // Nothing locks `calls` and `thread`: the callbacks run inside post on this thread, while the
    // test thread waits in join.
    std::thread poster([&] {
        center.post("OmbrixTerminalPreferencesChanged");
        EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(thread, std::this_thread::get_id());
    });
    poster.join();
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndOthersMidPost) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Declared ahead of the callbacks, which capture them by reference to cancel or assign them
    // during the post.
    NotificationCenter::Observation self, victim, added;
    self = center.addObserver("N", [&] {
        calls.push_back("self");
        self.cancel();
        victim.cancel();
        // Added during a post: not called by it, only by the next.
        added = center.addObserver("N", [&] { calls.push_back("added"); });
    });
    victim = center.addObserver("N", [&] { calls.push_back("victim"); });
    auto last = center.addObserver("N", [&] { calls.push_back("last"); });
    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "last"}));
    calls.clear();
    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"last", "added"}));
}

TEST(NotificationCenter, AnObservationEndsWithItsLifetime) {
    NotificationCenter center;
    int calls = 0;
    {
        auto observation = center.addObserver("N", [&] { ++calls; });
        // The move hands over the one registration, so the single post inside the block counts
        // once.
        NotificationCenter::Observation moved = std::move(observation);
        center.post("N");
    }
    center.post("N");
    EXPECT_EQ(calls, 1);
}

}  // namespace
