// Base64 of RFC 4648's standard alphabet ("+" and "/"), in the padding disciplines the pane
// protocols and the graphics transmissions ask for. Callers bound lengths before decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::base64 {

/// How a decoder treats the "=" padding at the end of the text.
enum class Padding {
    /// Canonical padding is required: the length is a multiple of 4 and a final group of 2 or 3
    /// symbols carries exactly "==" or "=" (OSC 52, OSC 772, chrome sprite frames).
    Required,
    /// Canonical padding, fewer "=" than canonical, or none are all accepted (kitty graphics
    /// payloads, which may arrive with or without it).
    Optional,
    /// No "=" may appear at all (texts whose padding the caller has already stripped).
    Absent,
};

/// Standard Base64 with canonical padding and no line breaks.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

/// Decodes `text` strictly: only alphabet symbols (no white space anywhere), padding as
/// `padding` says, and the unused bits of the last symbol must be zero, so every accepted text
/// is the one encoding of its bytes (up to padding). Nothing on any fault. Empty text decodes to
/// no bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text,
                                                              Padding padding = Padding::Required);

/// As `decode`, with the bytes held in a string (for decoded texts; not checked as UTF-8).
[[nodiscard]] std::optional<std::string> decode_to_string(std::string_view text,
                                                          Padding padding = Padding::Required);

/// The number of bytes `decode` gives for a valid text of `length` symbols and padding, so that
/// callers can refuse an oversized payload before decoding it.
[[nodiscard]] constexpr std::size_t decoded_size_bound(std::size_t length) noexcept {
    return length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
}

}  // namespace ombrix::base64
