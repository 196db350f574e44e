// The screen's one stream selection: stored as row anchors so that it follows its text into the
// scrollback, resolved to line positions for snapshots, and turned into text.
#include "engine/vt/screen.h"

#include <algorithm>

namespace ombrix::screen {

namespace {

// Reading order: columns matter only on the same line. Equal points are not before each other,
// which makes both ends of within inclusive.
bool point_before(std::uint64_t line_a, std::uint64_t col_a, std::uint64_t line_b,
                  std::uint64_t col_b) noexcept {
    return line_a < line_b || (line_a == line_b && col_a < col_b);
}

bool within(const ResolvedSelection& s, std::uint64_t line, std::uint64_t col) noexcept {
    return !point_before(line, col, s.first_line, s.first_col) &&
           !point_before(s.last_line, s.last_col, line, col);
}

}  // namespace

// Rows are counted from the top of the current view. The ends are stored in the order given, and
// if either has no row the existing selection is dropped.
void Screen::select(std::int32_t start_row, std::uint64_t start_col, std::int32_t end_row,
                    std::uint64_t end_col) {
    auto view_row = [&](std::int32_t r) -> const Row* {
        // Both operands are made signed first, since the result can be negative: row 0 with a
        // display offset of 3 is line -3, in the scrollback.
        const std::int64_t v =
            static_cast<std::int64_t>(r) - static_cast<std::int64_t>(display_offset);
        return line(v);
    };
    const Row* start = view_row(start_row);
    const Row* end = view_row(end_row);
    if (start == nullptr || end == nullptr) {
        selection.reset();
        return;
    }
    const std::uint64_t last_col = cols == 0 ? 0 : cols - 1;
    selection =
        Selection{start->id, std::min(start_col, last_col), end->id, std::min(end_col, last_col)};
}

std::optional<ResolvedSelection> Screen::resolve_selection() const noexcept {
    if (!selection) {
        return std::nullopt;
    }
    const auto start = anchor_position(selection->start_row_id, selection->start_col);
    const auto end = anchor_position(selection->end_row_id, selection->end_col);
    // Both anchors must resolve; one surviving end gives no partial selection.
    if (!start || !end) {
        return std::nullopt;
    }
    ResolvedSelection out{start->first, start->second, end->first, end->second};
    // A selection made backwards is put in reading order here, each column moving with its line.
    if (point_before(out.last_line, out.last_col, out.first_line, out.first_col)) {
        std::swap(out.first_line, out.last_line);
        std::swap(out.first_col, out.last_col);
    }
    return out;
}

bool Screen::selected_in(const std::optional<ResolvedSelection>& resolved, std::int32_t line_number,
                         std::uint64_t col) const noexcept {
    if (!resolved) {
        return false;
    }
    const std::int64_t p = static_cast<std::int64_t>(scrollback.size()) + line_number;
    if (p < 0) {
        return false;
    }
    const auto position = static_cast<std::uint64_t>(p);
    if (within(*resolved, position, col)) {
        return true;
    }
    // Either half of a wide character selects both. If the selection ends on a wide cell at column
    // 4, its spacer at 5 is outside the range but counts through column 4.
    const Row* row = row_at_position(position);
    if (row == nullptr || col >= row->len()) {
        return false;
    }
    const CellView cells = row->view();
    const Cell& c = cells[col];
    if (c.is_wide()) {
        return within(*resolved, position, col + 1);
    }
    if (c.is_spacer() && col > 0) {
        return within(*resolved, position, col - 1);
    }
    return false;
}

std::string Screen::selection_text() const {
    const auto resolved = resolve_selection();
    if (!resolved) {
        return {};
    }
    std::string out;
    for (std::uint64_t p = resolved->first_line; p <= resolved->last_line; ++p) {
        const Row* row = row_at_position(p);
        if (row == nullptr) {
            break;
        }
        const bool first = p == resolved->first_line;
        const bool last = p == resolved->last_line;
        const std::uint64_t from = first ? resolved->first_col : 0;
        // The end is exclusive here, while last_col is inclusive.
        const std::uint64_t to = last ? resolved->last_col + 1 : cols;
        // The padding column of an early wrap never held a character.
        const std::uint64_t limit = row->has_padding_column() ? cols - 1 : cols;
        const std::uint64_t end = std::min({to, limit, std::uint64_t{row->len()}});
        std::string text;
        const CellView cells = row->view();
        // The scan starts at 0 so that a selection beginning on a spacer still takes its
        // character: a wide cell at 4 reaches past a start of 5, since 4 + 2 > 5.
        for (std::uint64_t i = 0; i < end; ++i) {
            const Cell& c = cells[i];
            if (!c.is_spacer() && i + c.width_class() > from) {
                c.append_text(text);
            }
        }
        // A wrapped row continues on the next, so it gets no newline and keeps its trailing
        // spaces, which may separate words.
        if (row->wrapped) {
            out += text;
            continue;
        }
        // Trailing spaces are kept only when the selection stops short of the right edge on its
        // last row. For a text of spaces alone, npos + 1 is 0 and the whole text is erased.
        if (!(last && to != cols)) {
            text.erase(text.find_last_not_of(' ') + 1);
        }
        out += text;
        if (!last) {
            out.push_back('\n');
        }
    }
    return out;
}

}  // namespace ombrix::screen
