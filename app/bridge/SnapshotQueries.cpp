// The questions the views ask of a snapshot's cells: the cells of some rows, the link under a
// position, a position's offset in the text, and the columns a double click selects.

#include <algorithm>

#include "app/base/text.h"
#include "app/bridge/LinkPolicy.h"
#include "app/bridge/Snapshot.h"
#include "engine/common/utf8.h"

namespace ombrix::app {
namespace {

/// The length of valid UTF-8 `text` in UTF-16 code units.
std::int64_t utf16Length(std::string_view text) {
    std::int64_t units = 0;
    while (!text.empty()) {
        // A byte that does not decode counts as one unit and is stepped over alone, so broken
        // input still moves the loop on. Code points from U+10000 up take a surrogate pair: "a"
        // followed by U+1F600 is five bytes and yields 1 + 2 = 3.
        const utf8::Decoded d = utf8::decode(text);
        const std::size_t step = d.valid ? d.length : 1;
        units += d.valid && d.code_point >= 0x10000 ? 2 : 1;
        text.remove_prefix(std::min(step, text.size()));
    }
    return units;
}

enum class CharacterClass { Blank, Word, Other };

// Blank needs every code point to be white space, while a single letter, mark, number or
// underscore makes the whole text Word. Empty text skips the loop and stays Blank.
CharacterClass classOf(std::string_view text) {
    bool blank = true;
    bool word = false;
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        const char32_t c = d.valid ? d.code_point : U'\uFFFD';
        text.remove_prefix(std::min<std::size_t>(d.valid ? d.length : 1, text.size()));
        blank = blank && text::isWhiteSpaceOrLineBreak(c);
        word = word || c == U'_' || text::isLetterMarkOrNumber(c);
    }
    if (blank) return CharacterClass::Blank;
    return word ? CharacterClass::Word : CharacterClass::Other;
}

}  // namespace

std::vector<Cell> Snapshot::cellsIn(std::span<const std::int64_t> wanted) const {
    // Sorting and dropping duplicates yields each row once, in ascending order: {5, 2, 5} becomes
    // {2, 5}.
    std::vector<std::int64_t> ordered(wanted.begin(), wanted.end());
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    std::vector<Cell> out;
    for (const std::int64_t r : ordered) {
        // The row is copied as one contiguous run, from its own index up to that of the next row,
        // which needs `cells` to be grouped by row.
        const auto from = static_cast<std::ptrdiff_t>(cellIndex(cells, r));
        const auto to = static_cast<std::ptrdiff_t>(cellIndex(cells, r + 1));
        out.insert(out.end(), cells.begin() + from, cells.begin() + to);
    }
    return out;
}

std::optional<std::string> Snapshot::hyperlink(std::int64_t row, std::int64_t col) const {
    if (!links) return std::nullopt;
    const auto linkedAt = [&](std::int64_t c) -> const Cell* {
        for (const Cell& cell : cells) {
            if (cell.row == row && cell.col == c && cell.link) return &cell;
        }
        return nullptr;
    };
    const Cell* cell = linkedAt(col);
    if (!cell && col >= 1) {
        // The right half of a wide character belongs to its link.
        cell = linkedAt(col - 1);
        if (cell && !cell->wide) cell = nullptr;
    }
    // A link number outside the table gives no link instead of an out-of-range read.
    if (!cell || *cell->link < 0 || *cell->link >= static_cast<std::int64_t>(links->size()))
        return std::nullopt;
    return LinkPolicy::url((*links)[static_cast<std::size_t>(*cell->link)]);
}

std::int64_t Snapshot::textOffset(std::int64_t row, std::int64_t col) const {
    const std::int64_t r = std::clamp<std::int64_t>(row, 0, std::max<std::int64_t>(rows - 1, 0));
    std::int64_t start = 0;
    const auto before = std::min<std::size_t>(static_cast<std::size_t>(r), lines.size());
    // The extra unit stands for the line break after each earlier line.
    for (std::size_t i = 0; i < before; ++i) start += utf16Length(lines[i]) + 1;
    const std::int64_t c = std::clamp<std::int64_t>(col, 0, std::max<std::int64_t>(cols, 0));
    std::int64_t counted = 0;
    std::int64_t units = 0;
    for (const Cell& cell : cells) {
        if (cell.row != r || cell.col >= c) continue;
        ++counted;
        units += utf16Length(cell.text);
    }
    // Columns left of `c` that have no cell add one unit each. With "a" at column 0, "b" at column
    // 2 and c = 4, both sums are 2, so the row adds 2 + (4 - 2) = 4.
    return start + units + (c - counted);
}

Snapshot::ColumnRange Snapshot::selectionColumns(std::int64_t row, std::int64_t col,
                                                 bool wholeLine) const {
    // At least one column, so the clamp of `col` has a valid range and the table is not empty when
    // `cols` is 0.
    const std::int64_t width = std::max<std::int64_t>(cols, 1);
    if (wholeLine) return {0, width};
    // Columns without a cell stay Blank, so a gap is selected as one run.
    std::vector<CharacterClass> classes(static_cast<std::size_t>(width), CharacterClass::Blank);
    for (const Cell& cell : cells) {
        if (cell.row != row || cell.col < 0 || cell.col >= width || cell.text.empty()) continue;
        const CharacterClass kind = classOf(cell.text);
        classes[static_cast<std::size_t>(cell.col)] = kind;
        if (cell.wide && cell.col + 1 < cols)
            classes[static_cast<std::size_t>(cell.col + 1)] = kind;
    }
    const std::int64_t c = std::clamp<std::int64_t>(col, 0, width - 1);
    const CharacterClass kind = classes[static_cast<std::size_t>(c)];
    // The range grows both ways while the class stays the same, and its upper end is exclusive.
    // For "ab cd" in five columns, column 3 gives {3, 5}.
    std::int64_t lower = c;
    std::int64_t upper = c + 1;
    while (lower > 0 && classes[static_cast<std::size_t>(lower - 1)] == kind) --lower;
    while (upper < cols && classes[static_cast<std::size_t>(upper)] == kind) ++upper;
    return {lower, upper};
}

}  // namespace ombrix::app
