/*
 * Converts between bytes and Base64 text, three bytes to four symbols at a time. Both decoders run
 * the shared decode_into, which first settles the padding from the text's length and trailing "="
 * and only then looks up symbols. Encoding and decoding share one alphabet string, from which the
 * reverse table is built at compile time, so the two directions cannot drift apart.
 */
#include "engine/common/base64.h"

#include <array>

namespace ombrix::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lies outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = invalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> table = make_table();

// Appends to `out` as it goes, so on false `out` may already hold some bytes and the caller must
// drop it.
template <typename Out>
bool decode_into(std::string_view text, Padding padding, Out& out) {
    std::size_t pad = 0;
    while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view symbols = text.substr(0, text.size() - pad);
    const std::size_t tail = symbols.size() % 4;
    // A lone symbol cannot carry a whole byte, and three "=" never pad anything.
    if (tail == 1 || pad == 3) return false;
    switch (padding) {
    case Padding::Required:
        if (text.size() % 4 != 0) return false;
        // A tail of 2 symbols needs two "=", a tail of 3 needs one, and a full group none.
        if (pad != (tail == 0 ? 0 : 4 - tail)) return false;
        break;
    case Padding::Optional:
        if (pad > (tail == 0 ? 0 : 4 - tail)) return false;
        break;
    case Padding::Absent:
        if (pad != 0) return false;
        break;
    }

    out.reserve(decoded_size_bound(symbols.size()));
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : symbols) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        // An "=" before the final run is absent from the alphabet and is refused here.
        const std::uint8_t value = table[static_cast<unsigned char>(c)];
        if (value == invalid) return false;
        // Old bits may shift out at the top: at most 12 low bits are still needed. For "TQ==", 19
        // and 16 give 1232; shifting by 4 yields 77, "M", and the four leftover bits are zero.
        // "TR==" leaves 1 and is refused.
        accumulator = (accumulator << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((accumulator >> bits) & 0xFF));
        }
    }
    // Non-zero leftover bits would let two texts name the same bytes.
    return (accumulator & ((1u << bits) - 1)) == 0;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 symbols.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Padding padding) {
    std::vector<std::uint8_t> out;
    if (!decode_into(text, padding, out)) return std::nullopt;
    return out;
}

std::optional<std::string> decode_to_string(std::string_view text, Padding padding) {
    std::string out;
    if (!decode_into(text, padding, out)) return std::nullopt;
    return out;
}

}  // namespace ombrix::base64
