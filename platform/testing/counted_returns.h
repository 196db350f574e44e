// Test support: the main queue with a count of the work that came back to it from other threads,
// so that a test waits for a result to be delivered (or dropped) on the main thread instead of
// for a time.
#pragma once

#include <memory>
#include <utility>

#include "platform/dispatch.h"

namespace ombrix::testing {

/// Bound over the main queue that is bound when it is made, for as long as it lives; every item
/// goes on to that queue. Counts the items that other threads posted and that have run. Make,
/// read and destroy it on the main thread; work posted through it may outlive it.
class CountedReturns final : public dispatch::Queue {
public:
    CountedReturns() : inner_(dispatch::main_queue()), binding_(*this) {}
    CountedReturns(const CountedReturns&) = delete;
    CountedReturns& operator=(const CountedReturns&) = delete;

    void async(dispatch::Work work) override {
        const bool returning = !inner_.is_current();
        inner_.async([returned = returned_, returning, work = std::move(work)]() mutable {
            work();
            if (returning) ++*returned;
        });
    }
    [[nodiscard]] bool is_current() const override { return inner_.is_current(); }

    /// Items from other threads that have run so far.
    [[nodiscard]] int returned() const { return *returned_; }

private:
    dispatch::Queue& inner_;
    std::shared_ptr<int> returned_ = std::make_shared<int>(0);
    dispatch::MainQueueBinding binding_;
};

}  // namespace ombrix::testing
