/*
 * Reads UTF-8 one sequence at a time through decode, and builds searching, filtering, repairing
 * and cutting on that step. On failure decode returns the offset of the offending byte, which can
 * be 0, so a loop that carries on past bad input must choose its own step of at least one byte.
 * char_count and append work on bits directly and rely on their callers for valid input.
 */
#include "engine/common/utf8.h"

#include <algorithm>

namespace ombrix::utf8 {

namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

// The lead byte fixes the length and the top bits, then each further byte shifts in six more. E2
// 82 AC starts with cp 2, becomes 0x82 and then 0x20AC, and returns length 3.
Decoded decode(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true, false};

    std::size_t need = 0;
    char32_t cp = 0;
    // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 0, false, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // E2 82 at the end of the text returns length 2 with truncated set, so a caller can tell a
        // cut sequence from a wrong one.
        if (i >= text.size()) return {0, text.size(), false, true};
        const unsigned char b = byte(i);
        const bool in_range = i == 1 ? (b >= low && b <= high) : is_continuation(b);
        if (!in_range) return {0, i, false, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true, false};
}

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(text.substr(i));
        // The length is relative to i. In 61 E2 28 the bad sequence starts at 1 and its offending
        // byte is 1 further, so the result is 2.
        if (!d.valid) return i + d.length;
        i += d.length;
    }
    return std::nullopt;
}

bool has_control(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text.substr(i));
        // A control character ahead of the invalid sequence has already returned true by now.
        if (!d.valid) return false;
        if (is_control(d.code_point)) return true;
        i += d.length;
    }
    return false;
}

std::string strip_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text.substr(i));
        if (!d.valid) {
            // Not ours to repair: keep invalid bytes as they are, one at a time.
            out.push_back(text[i++]);
            continue;
        }
        // U+0080 to U+009F take two bytes, so the whole sequence is kept or dropped, not a single
        // byte.
        if (!is_control(d.code_point)) out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out;
}

std::string replacing_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (d.valid) {
            out.append(text.substr(0, d.length));
            text.remove_prefix(d.length);
            continue;
        }
        append(out, 0xFFFD);
        // An impossible lead byte has length 0, and without the minimum of 1 the loop would not
        // end. For E2 82 41 the length is 2, so one U+FFFD replaces both bytes and 41 is read
        // next.
        text.remove_prefix(std::max<std::size_t>(d.length, 1));
    }
    return out;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        const Decoded d = decode(text.substr(i));
        // An invalid byte counts as one character, which keeps the loop moving.
        i += d.valid ? d.length : 1;
    }
    return text.substr(0, i);
}

std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (const char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    }
    return n;
}

// The range of cp picks one to four bytes; nothing here rejects surrogates or values past
// U+10FFFF.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace ombrix::utf8
