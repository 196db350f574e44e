// Text rules the pane's agent state shares: Unicode white space and the check that a text a
// program or an agent supplies is valid UTF-8 without control characters.
#pragma once

#include <string_view>

#include "engine/common/utf8.h"

namespace ombrix::pane_text {

/// Unicode's White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

/// `value` without Unicode white space at either end. Trimming stops at an invalid sequence.
[[nodiscard]] inline std::string_view trim_white_space(std::string_view value) noexcept {
    while (!value.empty()) {
        const utf8::Decoded d = utf8::decode(value);
        if (!d.valid || !is_white_space(d.code_point)) break;
        value.remove_prefix(d.length);
    }
    // White space code points are at most three bytes long.
    while (!value.empty()) {
        std::size_t cut = 0;
        for (std::size_t n = 1; n <= 3 && n <= value.size(); ++n) {
            const std::string_view tail = value.substr(value.size() - n);
            const utf8::Decoded d = utf8::decode(tail);
            if (d.valid && d.length == n) {
                if (is_white_space(d.code_point)) cut = n;
                break;
            }
        }
        if (cut == 0) break;
        value.remove_suffix(cut);
    }
    return value;
}

/// True when `value` is valid UTF-8 and holds no control character.
[[nodiscard]] inline bool is_clean(std::string_view value) noexcept {
    return utf8::is_valid(value) && !utf8::has_control(value);
}

/// True when valid UTF-8 `value` holds a character that is not white space.
[[nodiscard]] inline bool has_visible(std::string_view value) noexcept {
    while (!value.empty()) {
        const utf8::Decoded d = utf8::decode(value);
        if (!d.valid || !is_white_space(d.code_point)) return true;
        value.remove_prefix(d.length);
    }
    return false;
}

}  // namespace ombrix::pane_text
