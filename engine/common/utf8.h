// UTF-8 checks shared by the engine: validation with the offending byte, one-step decoding, and
// the control-character rule that pane texts are cleaned or refused by.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::utf8 {

/// The outcome of decoding the sequence at the start of a text.
struct Decoded {
    /// The code point; meaningful only when `valid`.
    char32_t code_point = 0;
    /// Bytes of the sequence when `valid`. Otherwise the offset of the offending byte: 0 for a
    /// byte that cannot start a sequence, else the first byte that does not continue it (the text's
    /// length when `truncated`).
    std::size_t length = 0;
    bool valid = false;
    /// The text ends inside an otherwise well-formed start of a sequence.
    bool truncated = false;
};

/// Decodes one code point at the start of `text` (which must not be empty). Overlong forms,
/// surrogates and values above U+10FFFF are invalid.
[[nodiscard]] Decoded decode(std::string_view text) noexcept;

/// Offset of the offending byte of the first invalid sequence, or nothing when `text` is valid.
[[nodiscard]] std::optional<std::size_t> first_invalid(std::string_view text) noexcept;

[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
    return !first_invalid(text).has_value();
}

/// The control characters of the pane protocols: below U+0020 and U+007F to U+009F.
[[nodiscard]] constexpr bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

/// True when valid UTF-8 `text` holds a control character (false for invalid text: callers
/// validate first).
[[nodiscard]] bool has_control(std::string_view text) noexcept;

/// Valid UTF-8 `text` without its control characters.
[[nodiscard]] std::string strip_controls(std::string_view text);

/// The first `max_chars` code points of valid UTF-8 `text` (all of it when shorter).
[[nodiscard]] std::string_view truncate_chars(std::string_view text,
                                              std::size_t max_chars) noexcept;

/// Number of code points of valid UTF-8 `text`.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

/// `text` as valid UTF-8: each invalid sequence (its longest well-formed start, else one byte)
/// becomes U+FFFD; valid text is returned unchanged.
[[nodiscard]] std::string replacing_invalid(std::string_view text);

/// Appends the UTF-8 form of `code_point` (which must be a scalar value) to `out`.
void append(std::string& out, char32_t code_point);

}  // namespace ombrix::utf8
