// One cell of a snapshot: what it shows, its colours and attributes, and the 16-bit flags word
// that the compact JSON and binary cell forms share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/base/app_json.h"

namespace ombrix::app {

/// A colour as the engine sends it: red, green, blue. The compact and binary forms always give
/// three bytes; a keyed cell's list is kept as it came (its length capped at 4, its first four
/// bytes kept) so that the workspace check can refuse one that is not three bytes long.
struct CellColor {
    std::array<std::uint8_t, 4> bytes{};
    /// Entries of the list, at most 4.
    std::uint8_t count = 3;

    /// The three bytes of 0xRRGGBB; bits 24 to 31 are ignored.
    [[nodiscard]] static constexpr CellColor rgb(std::uint32_t value) noexcept {
        return {{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value), 0},
                3};
    }
    /// The first three bytes (at most) folded into one number, 0xRRGGBB for three bytes.
    [[nodiscard]] std::uint32_t packed() const noexcept;

    bool operator==(const CellColor&) const = default;
};

struct Cell {
    /// Bits of the flags word.
    enum Flag : std::uint16_t {
        Bold = 1,
        Italic = 2,
        Underline = 4,
        Selected = 8,
        Wide = 16,
        Strike = 32,
        Search = 64,
        ActiveSearch = 128,
    };

    std::int64_t row = 0;
    std::int64_t col = 0;
    /// One character with its combining marks; may be empty.
    std::string text;
    CellColor fg;
    CellColor bg;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool selected = false;
    bool search = false;
    bool activeSearch = false;
    bool wide = false;
    /// The text is exactly one byte from 0x20 to 0x7E.
    bool isPrintableASCII = false;
    /// Underline style 1 to 7; absent for none.
    std::optional<std::uint8_t> ustyle = {};
    std::optional<CellColor> ucolor = {};
    /// True or absent; never false in a built cell.
    std::optional<bool> strike = {};
    /// Index into the snapshot's links.
    std::optional<std::int64_t> link = {};

    /// A cell from its parts and flags word (bits 11 to 15 ignored).
    [[nodiscard]] static Cell make(std::int64_t row, std::int64_t col, std::string text,
                                   CellColor fg, CellColor bg, std::uint16_t flags,
                                   std::optional<CellColor> ucolor,
                                   std::optional<std::int64_t> link);

    /// From a keyed object or a compact array; throws `DecodingError`.
    [[nodiscard]] static Cell decode(const app_json::Value& value);
    /// The compact array of 6, 7 or 8 elements.
    [[nodiscard]] app_json::Value encode() const;

    /// The flags word of the attributes (absent style 0, absent strike clear).
    [[nodiscard]] std::uint16_t flags() const noexcept;
    /// The same cell without the selection mark.
    [[nodiscard]] Cell clearingSelection() const;

    bool operator==(const Cell&) const = default;
};

}  // namespace ombrix::app
