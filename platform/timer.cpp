/*
 * Implements timers on two clocks, one driven by real time and one moved by hand. Both keep
 * pending calls in a map ordered by deadline and then id, and run each call with their lock
 * released. A timer's clock call only queues the tick; the handler runs on the timer's queue,
 * after another look at the cancelled flag. The state is shared between the timer, the clock's
 * call and the queued item, so it survives a timer destroyed in the meantime.
 */
#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/thread.h"

namespace ombrix::dispatch {

namespace {

/// CLOCK_MONOTONIC served by one thread that sleeps until the earliest deadline. Never destroyed,
/// so its thread never outlives it.
class SystemTimerClock final : public TimerClock {
public:
    SystemTimerClock() {
        std::thread([this] { serve(); }).detach();
    }

    Uptime::time_point now() const override { return Uptime::now(); }

    Id schedule(Uptime::time_point deadline, Work fire) override {
        std::lock_guard lock(mutex_);
        const Id id = nextId_++;
        calls_.emplace(std::pair(deadline, id), std::move(fire));
        // The new deadline may be earlier than the one the thread sleeps towards, so it has to
        // wake and look again.
        changed_.notify_one();
        return id;
    }

    void cancel(Id id) override {
        std::lock_guard lock(mutex_);
        // The map is ordered by deadline first, so finding an id takes a scan. An id whose call
        // has already been taken out matches nothing.
        std::erase_if(calls_, [&](const auto& call) { return call.first.second == id; });
    }

private:
    void serve() {
        thread::set_current_name("ombrix-timers");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (calls_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto first = calls_.begin();
            // Copied, because the wait releases the lock and the entry may be cancelled meanwhile.
            const Uptime::time_point deadline = first->first.first;
            const Uptime::time_point current = Uptime::now();
            if (current < deadline) {
                // Uptime is CLOCK_MONOTONIC, the clock steady_clock waits on; the loop checks
                // again on waking, so a timer never fires early.
                changed_.wait_until(lock, std::chrono::steady_clock::now() + (deadline - current));
                continue;
            }
            // The call is taken out before the lock is released, so it runs once and may itself
            // schedule or cancel on this clock.
            Work fire = std::move(first->second);
            calls_.erase(first);
            lock.unlock();
            run_guarded(fire, "timers");
            // Destroys what the call captured while the lock is still free, since a destructor
            // there may come back to this clock.
            fire = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<Uptime::time_point, Id>, Work> calls_;
    Id nextId_ = 1;
};

}  // namespace

TimerClock& system_timer_clock() {
    static SystemTimerClock* clock = new SystemTimerClock;
    return *clock;
}

// ---- ManualClock ----

Uptime::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerClock::Id ManualClock::schedule(Uptime::time_point deadline, Work fire) {
    std::lock_guard lock(mutex_);
    const Id id = nextId_++;
    calls_.emplace(std::pair(deadline, id), std::move(fire));
    return id;
}

void ManualClock::cancel(Id id) {
    std::lock_guard lock(mutex_);
    std::erase_if(calls_, [&](const auto& call) { return call.first.second == id; });
}

std::size_t ManualClock::advance(Uptime::duration by) {
    std::unique_lock lock(mutex_);
    const Uptime::time_point target = now_ + by;
    std::size_t ran = 0;
    // The earliest entry is looked up anew in each round, so calls scheduled by a running call
    // also fire if they fall within the target. A 100 ms repeating timer thus ticks ten times in a
    // 1 s advance.
    while (!calls_.empty() && calls_.begin()->first.first <= target) {
        const auto first = calls_.begin();
        // A deadline already in the past must not turn the clock back.
        now_ = std::max(now_, first->first.first);
        Work fire = std::move(first->second);
        calls_.erase(first);
        lock.unlock();
        run_guarded(fire, "manual clock");
        fire = nullptr;
        ++ran;
        lock.lock();
    }
    now_ = target;
    return ran;
}

std::size_t ManualClock::scheduled() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

Uptime::duration aligned_delay(Uptime::time_point now, Uptime::duration period) {
    const Uptime::duration since = now.time_since_epoch();
    // The second remainder keeps the value from 0 to just below the period even for a negative
    // time. The period must not be zero.
    const Uptime::duration into = ((since % period) + period) % period;
    // The result runs from one period to just under two. With a period of 1 s at 300 ms it is 2000
    // - 300 = 1700 ms; exactly on the grid, one period is taken off again.
    return 2 * period - into -
           (into == Uptime::duration::zero() ? period : Uptime::duration::zero());
}

// ---- Timer ----

struct Timer::State {
    // Held by reference, so the queue and the clock must outlive the timer and its pending calls.
    Queue& queue;
    TimerClock& clock;
    std::optional<Uptime::duration> interval;
    Work handler;
    // Guards the three members below it; the handler is called without it.
    std::mutex mutex;
    bool cancelled = false;
    TimerClock::Id scheduled = 0;
    Uptime::time_point deadline;

    State(Queue& q, TimerClock& c, std::optional<Uptime::duration> i, Work h)
        : queue(q), clock(c), interval(i), handler(std::move(h)) {}
};

namespace {

void arm(const std::shared_ptr<Timer::State>& state);

/// The clock's call: hands the tick to the queue, and schedules the next one of a repeating
/// timer from its own deadline so that ticks do not drift.
void fire(const std::shared_ptr<Timer::State>& state) {
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) return;
        if (state->interval) {
            // At least one unit, so an interval of zero cannot divide by zero below.
            const Uptime::duration step = std::max(*state->interval, Uptime::duration(1));
            const Uptime::time_point now = state->clock.now();
            // Late ticks are skipped, not made up. With a 100 ms step, a deadline of 100 and a
            // clock at 350, it moves to 200 and then by (150 / 100 + 1) * 100 to 400.
            state->deadline += step;
            if (state->deadline <= now)
                state->deadline += ((now - state->deadline) / step + 1) * step;
        }
    }
    state->queue.async([state] {
        // Checked on the queue, so a cancel made there before this item ran wins.
        {
            std::lock_guard lock(state->mutex);
            if (state->cancelled) return;
        }
        // The lock is released by now, so a handler can cancel its own timer without deadlock.
        state->handler();
    });
    if (state->interval) arm(state);
}

void arm(const std::shared_ptr<Timer::State>& state) {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    // Scheduling under the state's lock means a cancel comes either before, and nothing is armed,
    // or after, and finds the id stored. The clocks release their own lock before calling fire, so
    // the two locks are not taken in the opposite order.
    state->scheduled = state->clock.schedule(state->deadline, [state] { fire(state); });
}

}  // namespace

Timer::Timer(Queue& queue, Uptime::duration delay, std::optional<Uptime::duration> interval,
             Work handler, TimerClock& clock)
    : state_(std::make_shared<State>(queue, clock, interval, std::move(handler))) {
    // A negative delay counts as due now.
    state_->deadline = clock.now() + std::max(delay, Uptime::duration::zero());
    arm(state_);
}

Timer::~Timer() {
    cancel();
}

void Timer::cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    // The flag stops a tick already handed over, which withdrawing the clock's entry can no longer
    // reach.
    state_->cancelled = true;
    state_->clock.cancel(state_->scheduled);
}

}  // namespace ombrix::dispatch
