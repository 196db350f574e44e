// Per-code-point widths: how many columns a code point takes (0, 1 or 2), and the simple code
// points that printing's fast paths write without a table lookup. No grapheme clustering.
#pragma once

#include <cstdint>

namespace ombrix::width {

/// Columns of a code point from U+00A0 up, from the Unicode width table: 0, 1 or 2.
[[nodiscard]] int table_width(std::uint32_t codepoint) noexcept;

/// The printing width of a code point: 0 for C0 controls and U+007F..U+009F, 1 for
/// U+0020..U+007E, else the table's value (2 or more counts as 2). Callers cap it at the
/// screen width.
[[nodiscard]] inline int codepoint_width(std::uint32_t codepoint) noexcept {
    if (codepoint < 0x20) {
        return 0;
    }
    if (codepoint < 0x7F) {
        return 1;
    }
    if (codepoint < 0xA0) {
        return 0;
    }
    return table_width(codepoint);
}

/// The width of a simple code point (1 or 2), or 0 when it is not simple and needs the table.
[[nodiscard]] constexpr int simple_width(std::uint32_t c) noexcept {
    if (c >= 0x20 && c <= 0x7E) {
        return 1;
    }
    if (c >= 0xA0 && c <= 0x2FF) {
        return (c == 0xA9 || c == 0xAD || c == 0xAE) ? 0 : 1;
    }
    if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
        (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3)) {
        return 2;
    }
    return 0;
}

/// Whether the width of `c` is fixed without a lookup.
[[nodiscard]] constexpr bool is_simple(std::uint32_t c) noexcept {
    return simple_width(c) != 0;
}

}  // namespace ombrix::width
