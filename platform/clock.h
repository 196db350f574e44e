// The three clocks of the system: uptime (stops while the machine sleeps), a monotonic clock
// that keeps counting through sleep, and the wall clock. Time-outs use the first two only.
#pragma once

#include <chrono>
#include <cstdint>

namespace ombrix::clock {

/// Uptime: CLOCK_MONOTONIC. Does not advance while the system is suspended.
struct Uptime {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Uptime>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

/// Monotonic time that counts suspended time too: CLOCK_BOOTTIME.
struct Boottime {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Boottime>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

/// Wall clock: CLOCK_REALTIME. For dates shown or stored, never for time-outs.
using Wall = std::chrono::system_clock;

/// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t wall_ms() noexcept;

/// Seconds of uptime as a double, for code that measures short intervals.
double uptime_seconds() noexcept;

}  // namespace ombrix::clock
