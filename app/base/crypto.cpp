/*
 * Each digest or code is computed by one OpenSSL call into a fixed 32-byte array, and is returned
 * only if the call succeeds and reports exactly that length; otherwise Error is thrown. Text is
 * viewed as bytes and goes through the byte version, and a code is checked by computing it again
 * and comparing the two.
 */
#include "app/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/error.h"

namespace ombrix::crypto {

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        throw Error("The SHA-256 digest could not be computed.");
    }
    return digest;
}

Digest sha256(std::string_view text) {
    return sha256(bytesOf(text));
}

std::string sha256Hex(std::string_view text) {
    return hex(sha256(text));
}

Digest hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Digest code{};
    unsigned int length = 0;
    // OpenSSL takes a non-null key pointer even for an empty key.
    static constexpr std::uint8_t empty = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
             message.data(), message.size(), code.data(), &length) == nullptr ||
        length != code.size()) {
        throw Error("The HMAC-SHA256 code could not be computed.");
    }
    return code;
}

bool isValidHMAC(std::span<const std::uint8_t> code, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> message) {
    // A code of another length, such as a truncated one, is refused by the comparison.
    return constantTimeEqual(code, hmacSHA256(key, message));
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must be settled
    // first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first: 0xAF gives "a", then "f".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace ombrix::crypto
