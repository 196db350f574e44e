// Naming threads as the kernel shows them (at most 15 bytes, cut on a UTF-8 boundary).
#pragma once

#include <string>
#include <string_view>

namespace ombrix::thread {

/// The longest thread name Linux keeps, in bytes.
inline constexpr std::size_t max_name_bytes = 15;

/// `name` cut to its first 15 bytes, never inside a UTF-8 sequence.
std::string kernel_name(std::string_view name);

/// Names the calling thread. Returns false when the kernel refused.
bool set_current_name(std::string_view name);

/// The calling thread's name as the kernel keeps it.
std::string current_name();

}  // namespace ombrix::thread
