// Counters that only grow stop at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace ombrix::common {

/// `value + by`, or the largest `std::uint64_t` when that would overflow.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t value,
                                                     std::uint64_t by = 1) noexcept {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return value > max - by ? max : value + by;
}

/// Adds one to `counter` in place, saturating.
constexpr void saturating_increment(std::uint64_t& counter) noexcept {
    counter = saturating_add(counter, 1);
}

}  // namespace ombrix::common
