// Per-code-point widths: how many columns a code point takes (0, 1 or 2). No grapheme
// clustering.
#pragma once

#include <array>
#include <cstdint>

namespace ombrix::width {

/// Columns of a code point from U+00A0 up, from the Unicode width table: 0, 1 or 2.
[[nodiscard]] int table_width(std::uint32_t codepoint) noexcept;

namespace detail {

/// `codepoint_width` of every code point of the Basic Multilingual Plane, where nearly all
/// printed text lies, worked out once so that printing reads one byte per code point.
struct BmpWidths {
    BmpWidths() noexcept;
    std::array<std::uint8_t, 0x10000> widths;
};

[[nodiscard]] inline const BmpWidths& bmp_widths() noexcept {
    static const BmpWidths table;
    return table;
}

}  // namespace detail

/// The printing width of a code point: 0 for C0 controls and U+007F..U+009F, 1 for
/// U+0020..U+007E, else the table's value (2 or more counts as 2). Callers cap it at the
/// screen width.
[[nodiscard]] inline int codepoint_width(std::uint32_t codepoint) noexcept {
    if (codepoint < 0x10000) {
        return detail::bmp_widths().widths[codepoint];
    }
    return table_width(codepoint);
}

}  // namespace ombrix::width
