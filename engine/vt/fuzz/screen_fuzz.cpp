// Drives a screen through writes, scrolls, clears, selections and resizes chosen by the input,
// and stops on the first broken invariant.
#include <cstdio>
#include <cstdlib>

#include "engine/vt/screen.h"
#include "engine/vt/width.h"

namespace {

using ombrix::cell::Cell;
using ombrix::cell::Color;
using ombrix::screen::Screen;

// Turns the input bytes into a small program run against one screen. Three bytes set up the
// screen, then each byte pair is an operation and its argument, followed by a check that aborts on
// a non-empty fault text. Printing is reproduced here by writing cells, cursor and row markers
// directly, so those helpers must themselves keep the invariants being checked.
void check(const Screen& s) {
    if (auto fault = s.check_invariants(); !fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
}

void line_feed(Screen& s) {
    // The scroll bottom is exclusive: on the region's last row the content moves and the cursor
    // stays.
    if (s.cursor.row + 1 == s.scroll_bottom) {
        s.scroll_rows(s.scroll_top, s.scroll_bottom, 1, true, Color::default_bg());
    } else if (s.cursor.row + 1 < s.rows.size()) {
        ++s.cursor.row;
    }
}

/// Writes one code point the way printing does, keeping the row's markers honest.
void put(Screen& s, std::uint32_t c, const ombrix::common::Ref<ombrix::cell::CellExtras>& record) {
    const auto w = static_cast<std::uint64_t>(
        std::min<int>(ombrix::width::codepoint_width(c), static_cast<int>(s.cols)));
    if (w == 0) {
        auto& row = s.rows[s.cursor.row];
        // The row's markers are dropped below: its tail is stored first.
        row.materialize_tail(row.len());
        // A mark joins the last printed cell: under a pending wrap that is the cursor's own cell,
        // otherwise the one to its left, so column 4 gives cell 3. A spacer then leads back to its
        // wide character.
        std::uint64_t t =
            s.cursor.pending_wrap ? s.cursor.col : (s.cursor.col == 0 ? 0 : s.cursor.col - 1);
        if (row.cells[t].is_spacer() && t > 0) {
            --t;
        }
        if (row.cells[t].push_combining_from(c, s.pool)) {
            row.cells[t].style |= ombrix::cell::word::Written;
            ++row.generation;
            row.blank_from = row.len();
            row.census.reset();
            row.may_have_extras = true;
        }
        return;
    }
    if (s.cursor.pending_wrap || s.cursor.col + w > s.cols) {
        auto& row = s.rows[s.cursor.row];
        // Must be read before the pending wrap is cleared: it tells a wide character that did not
        // fit from a row that was filled.
        row.padded = row.view().back().is_unwritten_narrow() && !s.cursor.pending_wrap;
        row.wrapped = true;
        s.cursor.col = 0;
        s.cursor.pending_wrap = false;
        line_feed(s);
    }
    auto& row = s.rows[s.cursor.row];
    row.materialize_tail(row.len());
    const std::uint64_t col = s.cursor.col;
    // Overwriting half of a wide character blanks its other half: with one in cells 4 and 5, a
    // write at 5 blanks 4.
    for (std::uint64_t k = col; k < col + w; ++k) {
        if (row.cells[k].is_spacer() && k > 0) {
            row.cells[k - 1] = Cell::blank(Color::default_bg());
        }
        if (row.cells[k].is_wide() && k + 1 < row.len()) {
            row.cells[k + 1] = Cell::blank(Color::default_bg());
        }
    }
    row.cells[col] = Cell{record, 0x40020300 | static_cast<std::uint32_t>(w) << 28, c};
    if (w == 2) {
        row.cells[col + 1] = Cell::spacer(row.cells[col]);
    }
    row.generation += w;
    row.blank_from = row.len();
    row.census.reset();
    row.may_have_extras = row.may_have_extras || record;
    // The cursor never leaves the row: with 10 columns, a wide character at 8 leaves it at 9 with
    // a wrap pending.
    s.cursor.col = std::min(col + w, s.cols - 1);
    s.cursor.pending_wrap = col + w >= s.cols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    Screen s(1 + data[0] % 40, 1 + data[1] % 12, data[2] % 50, false);
    auto link = ombrix::common::Ref<ombrix::cell::CellExtras>::make();
    link->link = ombrix::common::Ref<ombrix::cell::Link>::make("https://example.com/", 1u);
    static constexpr std::uint32_t Glyphs[] = {'a',  ' ',     0x4E2D, 0x0301,
                                               0xE9, 0x1F600, 0x200D, 'z'};
    for (std::size_t i = 3; i + 1 < size; i += 2) {
        const std::uint8_t op = data[i];
        const std::uint8_t arg = data[i + 1];
        switch (op % 10) {
        case 0:
        case 1:
        // The low three bits pick the glyph and the top bit attaches the link: 0x82 writes a
        // linked U+4E2D.
        case 2: put(s, Glyphs[arg % 8], arg & 0x80 ? link : nullptr); break;
        case 3:
            s.cursor.col = 0;
            s.cursor.pending_wrap = false;
            line_feed(s);
            break;
        // The flag varies independently of the operation: 4 and 24 both land here, but only 24 has
        // bit 0x10.
        case 4: (void)s.resize_with_map(1 + arg % 48, 1 + (arg >> 3) % 14, op & 0x10); break;
        case 5: s.scroll_display(static_cast<std::int8_t>(arg)); break;
        case 6:
            // The signed argument gives counts from -8 to 7, zero included.
            s.scroll_rows(arg % 4, s.rows.size() - arg % 3, static_cast<std::int8_t>(arg) / 16,
                          op & 0x10, Color::default_bg());
            break;
        case 7:
            s.select(arg % 16 - 4, arg % 7, (arg >> 4) - 4, arg % 50);
            (void)s.selection_text();
            for (std::int32_t line = -3; line < 3; ++line) {
                (void)s.selected_in(s.resolve_selection(), line, arg % 9);
            }
            break;
        case 8: s.clear(); break;
        default:
            // Reduced by the current size, which earlier resizes may have changed.
            s.cursor.row = arg % s.rows.size();
            s.cursor.col = (arg >> 2) % s.cols;
            s.cursor.pending_wrap = false;
            break;
        }
        check(s);
    }
    return 0;
}
