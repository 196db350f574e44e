/*
 * Coordinates the end of a suspended wait between its normal wake-up and a cancellation. A wait
 * registers a canceller in its `Context`; `cancel` posts it to the main queue, where
 * `Wake::resume` accepts whichever end arrives first. `sleep_for::suspend` applies this to a
 * timer.
 */
#include "platform/task.h"

namespace ombrix {

namespace task_detail {

void Context::cancel() {
    // The flag first: a wait that registers after this sees it and does not suspend.
    cancelled_.store(true);
    dispatch::Work canceller;
    {
        std::lock_guard lock(mutex_);
        canceller = std::move(canceller_);
        canceller_ = nullptr;
    }
    if (canceller) dispatch::main_queue().async(std::move(canceller));
}

bool Context::set_canceller(dispatch::Work canceller) {
    std::lock_guard lock(mutex_);
    // Checked under the mutex `cancel` takes after setting the flag: either this sees the flag, or
    // `cancel` finds the stored canceller.
    if (cancelled_.load()) return false;
    canceller_ = std::move(canceller);
    return true;
}

void Context::clear_canceller() {
    std::lock_guard lock(mutex_);
    canceller_ = nullptr;
}

void Wake::resume(const std::shared_ptr<Wake>& wake, bool by_cancel) {
    if (wake->resumed) return;
    wake->resumed = true;
    wake->cancelled = by_cancel;
    // Must precede the resume, during which the coroutine may register its next wait's canceller;
    // clearing afterwards would erase that one.
    wake->context->clear_canceller();
    wake->handle.resume();
}

}  // namespace task_detail

bool sleep_for::suspend(std::coroutine_handle<> h, std::shared_ptr<task_detail::Context> context) {
    wake = std::make_shared<task_detail::Wake>(h, context);
    if (context->is_cancelled()) {
        wake->cancelled = true;
        return false;
    }
    dispatch::TimerClock& timers = clock;
    const dispatch::TimerClock::Id id = timers.schedule(timers.now() + duration, [wake = wake] {
        dispatch::main_queue().async([wake] { task_detail::Wake::resume(wake, false); });
    });
    const bool registered = context->set_canceller([wake = wake, &timers, id] {
        timers.cancel(id);
        task_detail::Wake::resume(wake, true);
    });
    if (!registered) {
        timers.cancel(id);
        wake->cancelled = true;
        return false;
    }
    return true;
}

}  // namespace ombrix
