/*
 * Searches rows of a screen for a string and reports matches as columns. build_text flattens a row
 * to UTF-8 and can record where each cell's bytes begin; match_spans uses that map to turn byte
 * matches into columns. line_matches joins the two for one line, and the scans up, down and from a
 * position all go through it. current_mark finds a remembered match again by the identity of its
 * row, since line numbers shift as output scrolls.
 */
#include "engine/core/find.h"

#include <algorithm>
#include <limits>

namespace ombrix::model {

namespace {

// Cells that the row's text covers: up to and including the last occupied one.
std::size_t covered(const screen::CellView& cells, std::uint64_t cols) {
    std::size_t end = std::min<std::size_t>(cells.size(), cols);
    // The jump relies on the cells from stored() onwards reading as tail_blank(): when that one is
    // unoccupied they can be skipped without visiting each.
    if (end > cells.stored() && !cells.tail_blank().occupied()) end = cells.stored();
    while (end > 0 && !cells[end - 1].occupied()) --end;
    return end;
}

// Appends the row's text to out, and to map the byte offset at which each cell begins. Pass a null
// map when only the text matters.
void build_text(const screen::Row& row, std::uint64_t cols, std::string& out,
                std::vector<LineText::CellPos>* map) {
    const screen::CellView cells = row.view();
    const std::size_t end = covered(cells, cols);
    out.reserve(out.size() + end);
    for (std::size_t c = 0; c < end; ++c) {
        const auto& cell = cells[c];
        // A spacer adds neither text nor a map entry; the width of 2 on the wide cell covers its
        // column.
        if (cell.is_spacer()) continue;
        if (map) map->push_back({out.size(), c, cell.is_wide() ? 2u : 1u});
        // Scans walk whole scrollbacks: plain ASCII without marks skips the UTF-8 encoder.
        if (cell.codepoint < 0x80 && !cell.extras) {
            out.push_back(static_cast<char>(cell.codepoint));
        } else {
            cell.append_text(out);
        }
    }
}

constexpr std::size_t quick_buffer_limit = 0x4000;

}  // namespace

std::optional<LineText> line_text(const screen::Screen& screen, std::int32_t line) {
    const screen::Row* row = screen.line(line);
    if (!row) return std::nullopt;
    LineText lt;
    build_text(*row, screen.cols, lt.text, &lt.cells);
    lt.row_id = row->id;
    lt.generation = row->generation;
    return lt;
}

// Both searches find the neighbour after the wanted cell and step back one. For the text a, é, b
// the cells begin at bytes 0, 1 and 3; the needle é matches bytes 1 to 3, both searches stop at
// the cell at byte 3, and stepping back gives é, columns 1 to 2.
std::vector<MatchSpan> match_spans(const LineText& lt, std::string_view needle) {
    std::vector<MatchSpan> spans;
    if (needle.empty()) return spans;
    const std::string_view text = lt.text;
    std::size_t p = 0;
    while (p <= text.size()) {
        const std::size_t s = text.find(needle, p);
        if (s == std::string_view::npos) break;
        const std::size_t e = s + needle.size();
        // The cell where the match starts, and the last cell it reaches into.
        auto first =
            std::upper_bound(lt.cells.begin(), lt.cells.end(), s,
                             [](std::size_t v, const LineText::CellPos& c) { return v < c.byte; });
        auto last =
            std::lower_bound(lt.cells.begin(), lt.cells.end(), e,
                             [](const LineText::CellPos& c, std::size_t v) { return c.byte < v; });
        if (first != lt.cells.begin() && last != lt.cells.begin()) {
            const auto& a = *(first - 1);
            const auto& b = *(last - 1);
            spans.push_back({s, e, a.col, b.col + b.width});
        }
        // Going on from the end of the match keeps matches apart: aa is found once in aaa. The
        // needle is not empty, so p grows each time.
        p = e;
    }
    return spans;
}

// Works in two passes: a search of the plain text without a map, then the full line_text only for
// rows that hold the needle.
std::vector<std::pair<std::uint64_t, std::uint64_t>> line_matches(const screen::Screen& screen,
                                                                  std::int32_t line,
                                                                  std::string_view needle) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const screen::Row* row = screen.line(line);
    if (!row || needle.empty()) return out;
    // Most rows hold no match: test on the plain text first, in a buffer kept per thread.
    thread_local std::string quick;
    quick.clear();
    build_text(*row, screen.cols, quick, nullptr);
    const bool found = quick.find(needle) != std::string::npos;
    // One very long row would otherwise keep its memory for the life of the thread. The search
    // result is taken beforehand because the swap discards the text.
    if (quick.capacity() > quick_buffer_limit) std::string().swap(quick);
    if (!found) return out;
    // The row was found above on the same screen, so lt holds a value.
    auto lt = line_text(screen, line);
    for (const auto& span : match_spans(*lt, needle))
        out.emplace_back(span.start_col, span.end_col);
    return out;
}

std::optional<Match> first_match(const screen::Screen& screen, std::string_view needle,
                                 std::int32_t from, std::int32_t to) {
    // The counter is 64 bits wide so that it can step past the largest 32-bit line number and end
    // the loop.
    for (std::int64_t l = from; l <= to; ++l) {
        auto m = line_matches(screen, static_cast<std::int32_t>(l), needle);
        if (!m.empty())
            return Match{static_cast<std::int32_t>(l), m.front().first, m.front().second};
    }
    return std::nullopt;
}

std::optional<Match> last_match(const screen::Screen& screen, std::string_view needle,
                                std::int32_t low, std::int32_t high) {
    for (std::int64_t l = high; l >= low; --l) {
        auto m = line_matches(screen, static_cast<std::int32_t>(l), needle);
        if (!m.empty()) return Match{static_cast<std::int32_t>(l), m.back().first, m.back().second};
    }
    return std::nullopt;
}

// On the starting line a match must begin strictly after column, so passing the start of the
// current match moves on to the next one. A line below low starts the scan at low, and one above
// high finds nothing.
std::optional<Match> next_match(const screen::Screen& screen, std::string_view needle,
                                std::int32_t line, std::uint64_t column, std::int32_t low,
                                std::int32_t high) {
    if (low <= line && line <= high) {
        for (const auto& [s, e] : line_matches(screen, line, needle)) {
            if (s > column) return Match{line, s, e};
        }
    }
    const std::int32_t after = line == std::numeric_limits<std::int32_t>::max() ? line : line + 1;
    return first_match(screen, needle, std::max(low, after), high);
}

std::optional<Match> previous_match(const screen::Screen& screen, std::string_view needle,
                                    std::int32_t line, std::uint64_t column, std::int32_t low,
                                    std::int32_t high) {
    if (low <= line && line <= high) {
        auto spans = line_matches(screen, line, needle);
        // Walking from the right makes the first match that begins before column the nearest one.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (it->first < column) return Match{line, it->first, it->second};
        }
    }
    const std::int32_t before = line == std::numeric_limits<std::int32_t>::min() ? line : line - 1;
    return last_match(screen, needle, low, std::min(before, high));
}

// Both values must agree, so a row with the same id but another generation is not accepted. The
// cost grows with the scrollback.
std::optional<std::int32_t> row_line(const screen::Screen& screen, std::uint64_t row_id,
                                     std::uint64_t generation) {
    const auto back = static_cast<std::int64_t>(screen.scrollback.size());
    const auto rows = static_cast<std::int64_t>(screen.rows.size());
    for (std::int64_t l = -back; l < rows; ++l) {
        const screen::Row* row = screen.line(l);
        if (row && row->id == row_id && row->generation == generation)
            return static_cast<std::int32_t>(l);
    }
    return std::nullopt;
}

std::optional<Match> current_mark(const screen::Screen& screen,
                                  const std::optional<FindMark>& mark) {
    if (!mark) return std::nullopt;
    std::optional<std::int32_t> line;
    const screen::Row* hinted = screen.line(mark->line);
    // The remembered line is tried first, which avoids the scan of the whole scrollback when the
    // row has not moved.
    if (hinted && hinted->id == mark->row_id && hinted->generation == mark->generation) {
        line = mark->line;
    } else {
        line = row_line(screen, mark->row_id, mark->generation);
    }
    if (!line) return std::nullopt;
    for (const auto& [s, e] : line_matches(screen, *line, mark->text)) {
        // The text is searched again and must give exactly the remembered columns; a match
        // elsewhere on the row does not count.
        if (s == mark->start && e == mark->end) return Match{*line, s, e};
    }
    return std::nullopt;
}

}  // namespace ombrix::model
