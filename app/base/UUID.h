// Universally unique identifiers: random (version 4) ones from the secure random source, their
// canonical text (36 characters, upper case) and parsing that text in either case.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random.h"

namespace ombrix {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// A new random UUID (version 4, RFC 4122 variant). Throws `Error` ("A unique identifier
    /// could not be generated.") when the random source fails; never uses a weaker source.
    [[nodiscard]] static UUID random(random::Source source = random::system_source());

    /// The UUID of the canonical hyphenated text "8-4-4-4-12" of hexadecimal digits in either
    /// case; nothing for any other text (no braces, no surrounding white space).
    [[nodiscard]] static std::optional<UUID> parse(std::string_view text) noexcept;

    /// The UUID of these bytes, in network order.
    explicit constexpr UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] const Bytes& bytes() const noexcept { return bytes_; }

    /// The canonical text: 36 characters, upper-case hexadecimal, hyphens after 8, 12, 16, 20.
    [[nodiscard]] std::string uuidString() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

}  // namespace ombrix

template <>
struct std::hash<ombrix::UUID> {
    std::size_t operator()(const ombrix::UUID& id) const noexcept;
};
