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

/// The printing width of a code point (see below), with the table at hand: loops over many code
/// points look it up once and spare the check of its one-time set-up per code point.
[[nodiscard]] inline int codepoint_width(std::uint32_t codepoint,
                                         const detail::BmpWidths& bmp) noexcept {
    return codepoint < 0x10000 ? bmp.widths[codepoint] : table_width(codepoint);
}

/// The printing width of a code point: 0 for C0 controls and U+007F..U+009F, 1 for
/// U+0020..U+007E, else the table's value (2 or more counts as 2). Callers cap it at the
/// screen width.
[[nodiscard]] inline int codepoint_width(std::uint32_t codepoint) noexcept {
    return codepoint_width(codepoint, detail::bmp_widths());
}

}  // namespace ombrix::width
