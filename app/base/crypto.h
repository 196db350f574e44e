// Hashes and authentication codes over OpenSSL's libcrypto: SHA-256 (with the lower-case
// hexadecimal digest the event log writes), HMAC-SHA256 and a constant-time comparison.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::crypto {

/// A SHA-256 digest or HMAC-SHA256 code: 32 bytes.
using Digest = std::array<std::uint8_t, 32>;

/// SHA-256 of `bytes`.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);
/// SHA-256 of the bytes of `text` (its UTF-8).
[[nodiscard]] Digest sha256(std::string_view text);

/// SHA-256 of `text`'s UTF-8 as 64 lower-case hexadecimal digits (a command's fingerprint).
[[nodiscard]] std::string sha256Hex(std::string_view text);

/// HMAC-SHA256 of `message` keyed with `key`.
[[nodiscard]] Digest hmacSHA256(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> message);

/// True when `code` is the HMAC-SHA256 of `message` under `key`, compared in constant time.
[[nodiscard]] bool isValidHMAC(std::span<const std::uint8_t> code,
                               std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> message);

/// True when `a` and `b` hold the same bytes, in time that depends on their length only.
[[nodiscard]] bool constantTimeEqual(std::span<const std::uint8_t> a,
                                     std::span<const std::uint8_t> b) noexcept;

/// `bytes` as lower-case hexadecimal, two digits each.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);

/// The bytes of `text` (no copy).
[[nodiscard]] inline std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ombrix::crypto
