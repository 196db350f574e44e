// Secure random bytes from the kernel (getrandom(2)). A failure is reported to the caller and
// never replaced by a weaker source.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ombrix::random {

/// The shape of getrandom(2); tests pass a failing one.
using Source = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);

/// The system's source: getrandom(2) from the kernel's pool, blocking until it is seeded.
[[nodiscard]] Source system_source() noexcept;

/// Fills all of `out` from `source`, retrying interrupted and short reads. On failure `out` is
/// zeroed and the error reads "Secure random bytes are unavailable: description (os error N)".
[[nodiscard]] std::expected<void, std::string> fill(std::span<std::uint8_t> out,
                                                    Source source = system_source());

}  // namespace ombrix::random
