/*
 * Turns 16 bytes into canonical UUID text and back, makes random identifiers that fail rather than
 * fall back when no random bytes can be had, and hashes them for unordered containers.
 */
#include "app/base/UUID.h"

#include "platform/error.h"

namespace ombrix {

namespace {

// Positions in the 36-character text, not in the bytes.
constexpr bool isHyphenAt(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random(random::Source source) {
    Bytes bytes{};
    if (!random::fill(bytes, source)) throw Error("A unique identifier could not be generated.");
    // The high half of byte 6 becomes 4 and the low half stays random: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) noexcept {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenAt(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        // The first digit of a pair moves up when the second arrives: "4A" gives 0x04, then 0x4A.
        // The 32 positions without a hyphen fill the 16 bytes exactly.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
        ++nibble;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte indexes here: byte 4 follows 8 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0xF];
    }
    return out;
}

}  // namespace ombrix

std::size_t std::hash<ombrix::UUID>::operator()(const ombrix::UUID& id) const noexcept {
    std::size_t h = 0;
    // Unsigned overflow simply wraps, which is fine for a hash.
    for (const std::uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
}
