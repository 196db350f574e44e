// xterm mouse reports: a button code, a cell and the modifier bits become the bytes a program that
// asked for mouse reporting reads, in the SGR form or the X10 byte form. Values only; the view
// decides when to report and sends the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::app::MouseEncoding {

/// Button codes: the left, middle (any other) and right button.
inline constexpr int leftButton = 0;
inline constexpr int middleButton = 1;
inline constexpr int rightButton = 2;
/// Added to a button code for a drag with that button held.
inline constexpr int dragOffset = 32;
/// Motion with no button held.
inline constexpr int motionCode = 35;
inline constexpr int wheelUpCode = 64;
inline constexpr int wheelDownCode = 65;
/// Modifier bits added to the code; Alt and Super are not reported.
inline constexpr int shiftBit = 4;
inline constexpr int controlBit = 16;

/// The report of `button` (a code above, with any offset) at the 0-based `row` and `col`, or
/// nothing when the position or code cannot be encoded: negative, a row above 255 or a column
/// above 511 in either form, a row or column above 222 in X10 (one byte each), or an X10 code
/// outside one byte. SGR is CSI < code ; col+1 ; row+1 with M, or m for a release; X10 is
/// ESC [ M and three bytes, a release carrying code 3 in place of the button.
[[nodiscard]] std::optional<std::string> encode(int button, std::int64_t row, std::int64_t col,
                                                bool release, bool sgr, int modifiers);

}  // namespace ombrix::app::MouseEncoding
