/*
 * Each reading goes through read_ns, which folds a clock's seconds and nanoseconds into one signed
 * 64-bit nanosecond count.
 */
#include "platform/clock.h"

#include <time.h>

namespace ombrix::clock {

namespace {

std::int64_t read_ns(clockid_t id) noexcept {
    // Zeroed so that a failed clock_gettime yields 0, not an indeterminate value.
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Uptime::time_point Uptime::now() noexcept {
    return time_point(duration(read_ns(CLOCK_MONOTONIC)));
}

Boottime::time_point Boottime::now() noexcept {
    return time_point(duration(read_ns(CLOCK_BOOTTIME)));
}

std::uint64_t wall_ms() noexcept {
    const std::int64_t ns = read_ns(CLOCK_REALTIME);
    // Division drops the remainder: 1,999,999 ns gives 1 ms.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

double uptime_seconds() noexcept {
    return static_cast<double>(read_ns(CLOCK_MONOTONIC)) / 1e9;
}

}  // namespace ombrix::clock
