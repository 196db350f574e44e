/*
 * Puts emoji and flags that arrive split over neighbouring cells back together for drawing. merge
 * walks the cells from left to right and asks joined about each starting cell that is not
 * printable ASCII; joined collects the rest of the cluster through follower, and its Join tells
 * merge where to go on. Nothing is kept between calls. The cells must be in row-major order,
 * because the search for a follower ends at the first cell of another row or beyond the wanted
 * column.
 */
#include "app/rendering/GlyphClusters.h"

#include <unicode/utf8.h>

namespace ombrix::app::GlyphClusters {

namespace {
constexpr char32_t zeroWidthJoiner = 0x200D;

bool isRegionalIndicatorScalar(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}
}  // namespace

std::u32string scalars(std::string_view text) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Advances i past the bytes it reads, an invalid one included, which is what ends the
        // loop.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool isBlank(std::string_view text) {
    return text.empty() || text == " ";
}

bool isRegionalIndicator(std::string_view text) {
    const std::u32string s = scalars(text);
    return s.size() == 1 && isRegionalIndicatorScalar(s[0]);
}

std::optional<std::pair<std::size_t, const Cell*>> follower(std::span<const Cell> cells,
                                                            std::size_t from, std::int64_t row,
                                                            std::int64_t column) {
    for (std::size_t i = from; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        if (cell.row != row || cell.col > column) return std::nullopt;
        if (cell.col < column) {
            // A wide cell at column 3 wants its follower at column 5, so a blank at 4 is stepped
            // over; text at 4 would end the search.
            if (isBlank(cell.text)) continue;
            return std::nullopt;
        }
        if (isBlank(cell.text)) return std::nullopt;
        return std::make_pair(i, &cell);
    }
    return std::nullopt;
}

std::optional<Join> joined(std::span<const Cell> cells, std::size_t at,
                           std::optional<std::size_t> maxScalars) {
    if (at >= cells.size()) return std::nullopt;
    const Cell& first = cells[at];
    const std::u32string firstScalars = scalars(first.text);
    const bool flag = firstScalars.size() == 1 && isRegionalIndicatorScalar(firstScalars[0]);
    // The empty test must come first, since back() on an empty string is undefined.
    if (!flag && (firstScalars.empty() || firstScalars.back() != zeroWidthJoiner))
        return std::nullopt;

    Join join{first.text, first.wide ? 2 : 1, at + 1};
    std::size_t count = firstScalars.size();
    std::int64_t nextColumn = first.col + (first.wide ? 2 : 1);
    std::size_t last = at;
    bool appended = false;
    for (;;) {
        const auto found = follower(cells, last + 1, first.row, nextColumn);
        if (!found) break;
        const Cell& next = *found->second;
        if (flag && !isRegionalIndicator(next.text)) break;
        const std::size_t added = scalars(next.text).size();
        // The limit refuses the whole join instead of cutting the cluster short.
        if (maxScalars && count + added > *maxScalars) return std::nullopt;
        join.text += next.text;
        count += added;
        nextColumn = next.col + (next.wide ? 2 : 1);
        if (flag || next.wide) join.columns = 2;
        last = found->first;
        appended = true;
        // A flag takes one follower; a joined sequence goes on while it ends in a joiner.
        if (flag || scalars(join.text).back() != zeroWidthJoiner) break;
    }
    if (!appended) return std::nullopt;
    // Blanks under the last joined cell belong to the unit: if that cell is wide and at column 5,
    // nextColumn is 7 and a blank at 6 is skipped, so merge does not emit it separately.
    std::size_t next = last + 1;
    while (next < cells.size() && cells[next].row == first.row && cells[next].col < nextColumn &&
           isBlank(cells[next].text))
        ++next;
    join.next = next;
    return join;
}

std::vector<Drawn> merge(std::span<const Cell> cells) {
    std::vector<Drawn> drawn;
    drawn.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size();) {
        const Cell& cell = cells[i];
        // Printable ASCII can start neither kind of join, so it is spared the UTF-8 decoding.
        if (!cell.isPrintableASCII) {
            if (std::optional<Join> join = joined(cells, i)) {
                drawn.push_back({&cell, std::move(join->text), join->columns});
                i = join->next;
                continue;
            }
        }
        drawn.push_back({&cell, cell.text, cell.wide ? 2 : 1});
        ++i;
    }
    return drawn;
}

}  // namespace ombrix::app::GlyphClusters
