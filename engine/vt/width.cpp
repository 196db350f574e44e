#include "engine/vt/width.h"

#include <utf8proc.h>

namespace ombrix::width {

int table_width(std::uint32_t codepoint) noexcept {
    if (codepoint > 0x10FFFF) {
        return 1;
    }
    const auto c = static_cast<utf8proc_int32_t>(codepoint);
    const int w = utf8proc_charwidth(c);
    // East Asian Width gives unassigned code points of the ideograph blocks and planes the wide
    // default, so that characters added later already take two columns; the library reports 1.
    const bool ideograph_area =
        (codepoint >= 0xF900 && codepoint <= 0xFAFF) ||
        (codepoint >= 0x20000 && codepoint <= 0x3FFFD && (codepoint & 0xFFFE) != 0xFFFE);
    if (w == 1 && ideograph_area && utf8proc_category(c) == UTF8PROC_CATEGORY_CN) {
        return 2;
    }
    if (w < 0) {
        return 0;
    }
    return w >= 2 ? 2 : w;
}

detail::BmpWidths::BmpWidths() noexcept : widths{} {
    for (std::uint32_t c = 0x20; c < 0x7F; ++c) {
        widths[c] = 1;
    }
    for (std::uint32_t c = 0xA0; c < widths.size(); ++c) {
        widths[c] = static_cast<std::uint8_t>(table_width(c));
    }
}

}  // namespace ombrix::width
