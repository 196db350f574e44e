// Test helpers that drive a terminal as its owner does and read its state back as text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vt/terminal.h"

namespace ombrix::terminal::testing {

/// A terminal of the given size; stops the test program when the size is refused.
[[nodiscard]] Terminal make(std::uint64_t cols, std::uint64_t rows, std::uint64_t scrollback = 100);

/// Feeds `bytes` in slices of at most `slice` bytes as the model does (materializing after each
/// slice) and returns the events.
EventSink feed(Terminal& t, std::string_view bytes, std::uint64_t now_ms = 0,
               std::size_t slice = 1024);

/// The visible rows of the active screen, trailing spaces trimmed, wrapped rows ending in "\\".
[[nodiscard]] std::vector<std::string> lines(const Terminal& t);
/// The first visible row of the active screen, trailing spaces trimmed.
[[nodiscard]] std::string line(const Terminal& t, std::size_t row);

/// The bytes of every `Reply` event, in order.
[[nodiscard]] std::vector<std::string> replies(const EventSink& events);

/// Everything a snapshot could see of both screens and the terminal's modes, as text, so that
/// two terminals compare with one string comparison.
[[nodiscard]] std::string state_dump(const Terminal& t, bool with_generations = true);

/// Pieces of output that random streams are made of: text, controls, every kind of sequence.
[[nodiscard]] std::span<const char* const> stream_pieces();

/// Human-readable form of events for comparisons.
[[nodiscard]] std::vector<std::string> describe(const EventSink& events);

}  // namespace ombrix::terminal::testing
