// Text search over the rows of one screen: a row's text with its map back to columns, the
// matches of a search string in it, and scans over a range of lines. Matches never cross
// rows. Line numbers: 0 is the top visible row, -1 the newest scrollback line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/vt/screen.h"

namespace ombrix::model {

/// The text of one row and where each contributing cell's characters start in it.
struct LineText {
    struct CellPos {
        std::uint64_t byte = 0;
        std::uint64_t col = 0;
        std::uint64_t width = 1;  ///< 2 for a wide cell
    };
    std::string text;
    std::vector<CellPos> cells;
    std::uint64_t row_id = 0;
    std::uint64_t generation = 0;
};

/// One match in a `LineText`: bytes [byte_start, byte_end), columns [start_col, end_col).
struct MatchSpan {
    std::uint64_t byte_start = 0;
    std::uint64_t byte_end = 0;
    std::uint64_t start_col = 0;
    std::uint64_t end_col = 0;
    friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

/// A match found by a scan: columns [start, end) on `line`.
struct Match {
    std::int32_t line = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Match&, const Match&) = default;
};

/// The active find match: the search text and the identity of the row it was found in.
struct FindMark {
    std::string text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t row_id = 0;
    std::uint64_t generation = 0;
    std::int32_t line = 0;  ///< where the row was when the mark was set; a hint only
};

/// Absent when `line` does not exist on `screen`.
[[nodiscard]] std::optional<LineText> line_text(const screen::Screen& screen, std::int32_t line);
/// Non-overlapping matches of `needle`, left to right; none for an empty needle.
[[nodiscard]] std::vector<MatchSpan> match_spans(const LineText& text, std::string_view needle);
/// Column spans of the matches on `line`; empty when the line does not exist.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> line_matches(
    const screen::Screen& screen, std::int32_t line, std::string_view needle);

/// First match on lines from..=to, scanning down.
[[nodiscard]] std::optional<Match> first_match(const screen::Screen& screen,
                                               std::string_view needle, std::int32_t from,
                                               std::int32_t to);
/// Last match on lines low..=high, scanning up from `high`.
[[nodiscard]] std::optional<Match> last_match(const screen::Screen& screen, std::string_view needle,
                                              std::int32_t low, std::int32_t high);
/// The next match after (line, column) within low..=high; no wrapping.
[[nodiscard]] std::optional<Match> next_match(const screen::Screen& screen, std::string_view needle,
                                              std::int32_t line, std::uint64_t column,
                                              std::int32_t low, std::int32_t high);
/// The previous match before (line, column) within low..=high; no wrapping.
[[nodiscard]] std::optional<Match> previous_match(const screen::Screen& screen,
                                                  std::string_view needle, std::int32_t line,
                                                  std::uint64_t column, std::int32_t low,
                                                  std::int32_t high);

/// The line showing the row with this identity, scanning from the oldest scrollback line.
[[nodiscard]] std::optional<std::int32_t> row_line(const screen::Screen& screen,
                                                   std::uint64_t row_id, std::uint64_t generation);
/// The mark's match if its row still exists unchanged and still matches there.
[[nodiscard]] std::optional<Match> current_mark(const screen::Screen& screen,
                                                const std::optional<FindMark>& mark);

}  // namespace ombrix::model
