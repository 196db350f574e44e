// Timers on uptime: the clock that timers and task sleeps wait on (the system's, or a manual one
// that tests move), and one-shot or repeating timers whose handler runs on a queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/dispatch.h"

namespace ombrix::dispatch {

using Uptime = clock::Uptime;

/// The time source of timers and sleeps: calls scheduled for a deadline on uptime run no earlier
/// than it, earlier deadlines first (equal ones in the order they were scheduled). Safe from any
/// thread.
class TimerClock {
public:
    /// Names one scheduled call.
    using Id = std::uint64_t;

    virtual ~TimerClock() = default;

    [[nodiscard]] virtual Uptime::time_point now() const = 0;

    /// Calls `fire` once `now()` has reached `deadline`, on the clock's own thread (the system
    /// clock) or the thread that moves the clock (a manual one). `fire` should only post work.
    virtual Id schedule(Uptime::time_point deadline, Work fire) = 0;

    /// Drops a call that has not started; nothing when it ran already or never existed.
    virtual void cancel(Id id) = 0;
};

/// The system's uptime (CLOCK_MONOTONIC), served by one named thread ("ombrix-timers").
[[nodiscard]] TimerClock& system_timer_clock();

/// A clock that stands still until `advance` moves it (tests). It starts at uptime zero.
class ManualClock final : public TimerClock {
public:
    [[nodiscard]] Uptime::time_point now() const override;
    Id schedule(Uptime::time_point deadline, Work fire) override;
    void cancel(Id id) override;

    /// Moves the clock forward by `by`, running each call that falls due, in deadline order, with
    /// `now()` set to its deadline while it runs; calls scheduled meanwhile for a time within the
    /// step run too. Returns how many ran.
    std::size_t advance(Uptime::duration by);

    /// Number of calls scheduled and not yet run.
    [[nodiscard]] std::size_t scheduled() const;

private:
    mutable std::mutex mutex_;
    Uptime::time_point now_{};
    std::map<std::pair<Uptime::time_point, Id>, Work> calls_;
    Id nextId_ = 1;
};

/// The delay from `now` to the first whole multiple of `period` on uptime that lies at least one
/// period ahead: repeating timers of one period started with it tick at the same instants, so
/// that many of them wake the program once rather than once each. `period` must be positive.
[[nodiscard]] Uptime::duration aligned_delay(Uptime::time_point now, Uptime::duration period);

/// A timer whose handler runs on `queue` after `delay`, and then every `interval` when one is
/// given. A repeating timer keeps to its schedule (deadline + interval) and skips the ticks it
/// missed rather than running late ones back to back. Owned by one thread; `cancel` (also run by
/// the destructor) guarantees that no handler starts afterwards; called from the handler's own
/// queue it also means that none is running.
class Timer {
public:
    Timer(Queue& queue, Uptime::duration delay, std::optional<Uptime::duration> interval,
          Work handler, TimerClock& clock = system_timer_clock());
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Stops the timer for good.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ombrix::dispatch
