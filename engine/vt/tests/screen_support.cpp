/*
 * Prints text straight into a screen's rows and reads the rows back as strings. Each decoded code
 * point is either a newline, a mark that joins an earlier cell, or a character stored in one or
 * two columns. Once cells have changed, the row's generation, blank tail and census must be
 * brought in step, or they go on describing the old contents. Both readers walk the rows by
 * position and leave the screen untouched.
 */
#include "engine/vt/tests/screen_support.h"

#include <algorithm>

#include "engine/vt/width.h"

namespace ombrix::screen::testing {

namespace {

// Takes the length from the lead byte alone, so the text must be well-formed UTF-8. The bytes E4
// B8 AD give 0x4, then 0x138, then 0x4E2D.
std::vector<std::uint32_t> decode(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < len; ++k) {
            c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

void touch(Row& row, std::size_t s, std::size_t e, std::uint64_t k, const CellExtras* record) {
    // Asked before the generation moves, because the answer must describe the row as it stood
    // before this write.
    const bool was_current = row.blank_tail_current();
    row.generation += k;
    if (row.blank_from != row.len()) {
        if (was_current) {
            // A tail that still held is kept, starting no earlier than the end of the write: from
            // 3, a write ending at 2 leaves 3 and one ending at 5 gives 5. Stamping the new
            // generation keeps it current. A stale tail is given up instead, by moving its start
            // to the row's end.
            row.blank_from = std::max<std::uint64_t>(row.blank_from, e);
            row.blank_from_generation = row.generation;
        } else {
            row.blank_from = row.len();
        }
    }
    // A census that cannot take the store is dropped, since a partial one would give a wrong cost.
    if (row.census && !row.census->note_store(s, e, record)) {
        row.census.reset();
    }
    if (record != nullptr) {
        row.may_have_extras = true;
    }
}

/// Blanks the other half of a wide character that a write is about to split.
void repair(Row& row, std::size_t col) {
    if (row.cells[col].is_spacer() && col > 0) {
        row.cells[col - 1] = Cell::blank(Color::default_bg());
    }
    if (row.cells[col].is_wide() && col + 1 < row.len()) {
        row.cells[col + 1] = Cell::blank(Color::default_bg());
    }
}

}  // namespace

void line_feed(Screen& s) {
    // scroll_bottom is exclusive. On the region's last row the content moves and the cursor stays;
    // on the screen's last row below a region, nothing happens.
    if (s.cursor.row + 1 == s.scroll_bottom) {
        s.scroll_rows(s.scroll_top, s.scroll_bottom, 1, true, Color::default_bg());
    } else if (s.cursor.row + 1 < s.rows.size()) {
        ++s.cursor.row;
    }
}

void print(Screen& s, std::string_view text, const common::Ref<CellExtras>& record) {
    for (std::uint32_t c : decode(text)) {
        if (c == '\n') {
            s.cursor.col = 0;
            s.cursor.pending_wrap = false;
            line_feed(s);
            continue;
        }
        // The clamp makes a wide character take one column on a one-column screen, where two would
        // never fit.
        const int w = std::min<int>(width::codepoint_width(c), static_cast<int>(s.cols));
        if (w == 0) {
            Row& row = s.rows[s.cursor.row];
            row.materialize_tail(row.len());
            // With a wrap pending the cursor still rests on the last character printed, so the
            // mark goes there; otherwise that character is one column to the left. A spacer then
            // leads back to its wide half.
            std::size_t target =
                s.cursor.pending_wrap ? s.cursor.col : (s.cursor.col == 0 ? 0 : s.cursor.col - 1);
            if (row.cells[target].is_spacer() && target > 0) {
                --target;
            }
            if (row.cells[target].push_combining_from(c, s.pool)) {
                row.cells[target].style |= cell::word::Written;
                touch(row, target, target + 1, 1, nullptr);
                // The cell now holds a record that touch was not told about, so the census goes
                // and the extras flag is set by hand.
                row.census.reset();
                row.may_have_extras = true;
            }
            continue;
        }
        // The second test catches a wide character at the last column: with 10 columns, 9 + 2 is
        // 11.
        if (s.cursor.pending_wrap || s.cursor.col + w > s.cols) {
            Row& row = s.rows[s.cursor.row];
            // Worked out before pending_wrap is cleared and before the line feed, which may move
            // this row into the scrollback.
            row.padded = row.view().back().is_unwritten_narrow() && !s.cursor.pending_wrap;
            row.wrapped = true;
            s.cursor.col = 0;
            s.cursor.pending_wrap = false;
            line_feed(s);
        }
        // Looked up afresh because a wrap changes which row the cursor is on.
        Row& row = s.rows[s.cursor.row];
        row.materialize_tail(row.len());
        const std::size_t col = s.cursor.col;
        repair(row, col);
        // A wide character can split a neighbour on each side, so both of its columns are repaired
        // before either is stored.
        if (w == 2) {
            repair(row, col + 1);
        }
        const std::uint32_t base =
            (cell::word::DefaultBlank & ~cell::word::WidthMask) | cell::word::Written;
        row.cells[col] =
            Cell{record, base | static_cast<std::uint32_t>(w) << cell::word::WidthShift, c};
        if (w == 2) {
            row.cells[col + 1] = Cell::spacer(row.cells[col]);
        }
        touch(row, col, col + w, w, record.get());
        // The cursor stays inside the row: a letter at column 9 of 10 leaves it at 9 with a wrap
        // pending.
        s.cursor.col = std::min<std::uint64_t>(col + w, s.cols - 1);
        s.cursor.pending_wrap = col + w >= s.cols;
    }
}

std::vector<std::string> dump(const Screen& s) {
    std::vector<std::string> out;
    for (std::uint64_t p = 0; p < s.line_count(); ++p) {
        const Row& row = *s.row_at_position(p);
        std::string text = row.text();
        // In a row of spaces the search returns npos, and npos + 1 is 0, so everything is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        if (row.wrapped) {
            text += row.padded ? "+\\" : "\\";
        }
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> logical_lines(const Screen& s) {
    std::vector<std::string> out;
    std::string current;
    for (std::uint64_t p = 0; p < s.line_count(); ++p) {
        const Row& row = *s.row_at_position(p);
        const std::size_t n = row.has_padding_column() ? row.len() - 1 : row.len();
        const CellView cells = row.view();
        for (std::size_t i = 0; i < n; ++i) {
            cells[i].append_text(current);
        }
        if (!row.wrapped) {
            // Trimming waits for the end of the logical line, since spaces at the end of a wrapped
            // row lie inside it.
            current.erase(current.find_last_not_of(' ') + 1);
            out.push_back(std::move(current));
            current.clear();
        }
    }
    // A last row marked as wrapped has no row after it to finish its line, so the text gathered so
    // far is added here.
    if (!current.empty()) {
        current.erase(current.find_last_not_of(' ') + 1);
        out.push_back(std::move(current));
    }
    while (!out.empty() && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

}  // namespace ombrix::screen::testing
