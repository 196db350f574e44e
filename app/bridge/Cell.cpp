/*
 * Builds cells from both JSON forms and writes the compact one back. `Cell::decode` picks the
 * reader by the value's type; both readers end in `Cell::make`, which spreads a 16-bit flags word
 * over the fields, and `flags` gathers the fields into that word again for `encode`. Since one
 * function builds each cell, equal attributes give equal fields whichever form they came in.
 */
#include "app/bridge/Cell.h"

#include <utility>

namespace ombrix::app {
namespace {

// The underline style sits in bits 8 to 10 of the flags word, above the eight attribute bits: bold
// with style 3 is 1 + 3 * 256 = 769.
constexpr std::uint16_t ustyleShift = 8;
constexpr std::uint16_t ustyleMask = 7;

// `count` is capped at 4 before the loop, so the copy stays inside the four-byte array. A list of
// five gives count 4, and a list of two gives count 2 with the other bytes left zero.
CellColor colorList(const app_json::Value& value) {
    const auto bytes = app_json::read<std::vector<std::uint8_t>>(value);
    CellColor color{{}, static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 4))};
    for (std::size_t i = 0; i < color.count; ++i) color.bytes[i] = bytes[i];
    return color;
}

// The five plain attributes, the position, the text and both colours are required; the other
// members have defaults or stay absent. The attributes are packed into a flags word first, so that
// `make` applies the same rules here as for a compact cell: a `strike` of false and a `ustyle` of
// 0 both end up absent.
Cell decodeKeyed(const app_json::Value& value) {
    using app_json::member;
    using app_json::optionalMember;
    const bool bold = member<bool>(value, "bold");
    const bool italic = member<bool>(value, "italic");
    const bool underline = member<bool>(value, "underline");
    const bool selected = member<bool>(value, "selected");
    const bool wide = member<bool>(value, "wide");
    const bool strike = optionalMember<bool>(value, "strike").value_or(false);
    const bool search = optionalMember<bool>(value, "search").value_or(false);
    const bool activeSearch = optionalMember<bool>(value, "active_search").value_or(false);
    const std::uint8_t ustyle = optionalMember<std::uint8_t>(value, "ustyle").value_or(0);
    const auto row = member<std::int64_t>(value, "row");
    const auto col = member<std::int64_t>(value, "col");
    auto text = member<std::string>(value, "text");
    const CellColor fg = colorList(member<app_json::Value>(value, "fg"));
    const CellColor bg = colorList(member<app_json::Value>(value, "bg"));
    std::optional<CellColor> ucolor;
    if (auto list = optionalMember<app_json::Value>(value, "ucolor")) ucolor = colorList(*list);
    const auto link = optionalMember<std::int64_t>(value, "link");

    // The mask keeps a large `ustyle` from spilling past bit 10: 9 becomes 1, and 8 becomes 0,
    // which `make` leaves absent.
    const std::uint16_t flags =
        (bold ? Cell::Bold : 0) | (italic ? Cell::Italic : 0) | (underline ? Cell::Underline : 0) |
        (selected ? Cell::Selected : 0) | (wide ? Cell::Wide : 0) | (strike ? Cell::Strike : 0) |
        (search ? Cell::Search : 0) | (activeSearch ? Cell::ActiveSearch : 0) |
        ((ustyle & ustyleMask) << ustyleShift);
    return Cell::make(row, col, std::move(text), fg, bg, flags, ucolor, link);
}

// Elements are taken by position: row, column, text, foreground, background, flags, then
// optionally underline colour and link. Elements after the eighth are not looked at.
Cell decodeCompact(const app_json::Value& value) {
    if (!value.is_array() || value.size() < 6)
        throw DecodingError("A cell must be an object or an array of at least six elements.");
    const auto row = app_json::read<std::int64_t>(value[0]);
    const auto col = app_json::read<std::int64_t>(value[1]);
    auto text = app_json::read<std::string>(value[2]);
    const auto fg = CellColor::rgb(app_json::read<std::uint32_t>(value[3]));
    const auto bg = CellColor::rgb(app_json::read<std::uint32_t>(value[4]));
    const auto flags = app_json::read<std::uint16_t>(value[5]);
    std::optional<CellColor> ucolor;
    // A null here holds the seventh place for a cell that has a link but no underline colour.
    if (value.size() > 6 && !value[6].is_null())
        ucolor = CellColor::rgb(app_json::read<std::uint32_t>(value[6]));
    std::optional<std::int64_t> link;
    if (value.size() > 7) link = app_json::read<std::int64_t>(value[7]);
    return Cell::make(row, col, std::move(text), fg, bg, flags, ucolor, link);
}

}  // namespace

// Each step shifts the earlier bytes up by eight bits, so 0x12, 0x34, 0x56 give 0x123456, while a
// two-byte list 0x12, 0x34 gives 0x1234.
std::uint32_t CellColor::packed() const noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 3); ++i)
        value = (value << 8) | bytes[i];
    return value;
}

Cell Cell::make(std::int64_t row, std::int64_t col, std::string text, CellColor fg, CellColor bg,
                std::uint16_t flags, std::optional<CellColor> ucolor,
                std::optional<std::int64_t> link) {
    Cell cell;
    cell.row = row;
    cell.col = col;
    // Must run before `text` is moved from on the next line.
    cell.isPrintableASCII = text.size() == 1 && text[0] >= 0x20 && text[0] <= 0x7E;
    cell.text = std::move(text);
    cell.fg = fg;
    cell.bg = bg;
    cell.bold = flags & Bold;
    cell.italic = flags & Italic;
    cell.underline = flags & Underline;
    cell.selected = flags & Selected;
    cell.wide = flags & Wide;
    // Set just when the bit is on, so a clear bit leaves the field absent; storing false instead
    // would make otherwise equal cells compare unequal.
    if (flags & Strike) cell.strike = true;
    cell.search = flags & Search;
    cell.activeSearch = flags & ActiveSearch;
    if (const auto style = (flags >> ustyleShift) & ustyleMask)
        cell.ustyle = static_cast<std::uint8_t>(style);
    cell.ucolor = ucolor;
    cell.link = link;
    return cell;
}

Cell Cell::decode(const app_json::Value& value) {
    if (value.is_object()) return decodeKeyed(value);
    return decodeCompact(value);
}

// Six elements without extras, seven with an underline colour, eight with a link.
app_json::Value Cell::encode() const {
    app_json::Value out = {row, col, text, fg.packed(), bg.packed(), flags()};
    if (ucolor) {
        out.push_back(ucolor->packed());
    } else if (link) {
        // Keeps the link at index 7, where `decodeCompact` looks for it; without the null it would
        // be read as an underline colour.
        out.push_back(nullptr);
    }
    if (link) out.push_back(*link);
    return out;
}

// The inverse of the unpacking in `make`. The style is masked again because the field is public
// and may hold more than 7.
std::uint16_t Cell::flags() const noexcept {
    return static_cast<std::uint16_t>((bold ? Bold : 0) | (italic ? Italic : 0) |
                                      (underline ? Underline : 0) | (selected ? Selected : 0) |
                                      (wide ? Wide : 0) | (strike.value_or(false) ? Strike : 0) |
                                      (search ? Search : 0) | (activeSearch ? ActiveSearch : 0) |
                                      ((ustyle.value_or(0) & ustyleMask) << ustyleShift));
}

Cell Cell::clearingSelection() const {
    if (!selected) return *this;
    Cell cell = *this;
    cell.selected = false;
    return cell;
}

}  // namespace ombrix::app
