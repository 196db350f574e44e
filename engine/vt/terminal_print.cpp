// Printing: text runs and single code points become cells of the active screen. A chain of
// run writers handles the common cases many cells at a time and hands anything that needs
// attention (repair, marks, charsets, insert mode, wrapping) to the one-code-point path.

#include "engine/vt/terminal.h"

#include <emmintrin.h>
#include <algorithm>
#include <cstring>

#include "engine/vt/width.h"

namespace ombrix::terminal {

namespace {

using cell::word::PenMask;
using cell::word::PrintedNarrow;
using cell::word::PrintedWide;

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Decodes one character of text that the parser already checked as well-formed UTF-8.
Decoded decode(std::string_view s, std::size_t i) {
    auto b = static_cast<std::uint8_t>(s[i]);
    auto cont = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    };
    if (b < 0x80) return {b, 1};
    if (b < 0xE0 && i + 1 < s.size()) return {(char32_t(b & 0x1F) << 6) | cont(1), 2};
    if (b < 0xF0 && i + 2 < s.size())
        return {(char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
    if (i + 3 < s.size())
        return {(char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    return {U'\uFFFD', 1};
}

bool all_ascii(const char* p, std::size_t n) {
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (std::size_t k = n & ~std::size_t{7}; k < n; ++k)
        if (static_cast<std::uint8_t>(p[k]) >= 0x80) return false;
    return true;
}

// The 16 bytes after `i` exist and are all ASCII: a signal to go back to the ASCII path.
bool ascii_ahead(std::string_view s, std::size_t i) {
    return s.size() - i >= 16 && all_ascii(s.data() + i, 16);
}

int unclustered_width(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0xA0) return 0;
    if (int w = width::simple_width(c)) return w;
    return std::min(width::codepoint_width(c), 2);
}

char32_t dec_special(char32_t c) {
    static constexpr char32_t table[] = {
        0x25C6, 0x2592, 0,      0,      0,      0,      0x00B0, 0x00B1,  // 0x60-0x67
        0,      0,      0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,  // 0x68-0x6F
        0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,  // 0x70-0x77
        0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,          // 0x78-0x7E
    };
    if (c < 0x60 || c > 0x7E) return c;
    char32_t out = table[c - 0x60];
    return out != 0 ? out : c;
}

// The bookkeeping after a mark was appended to the cell at `col`, which held `before`. A census
// stays exact while the cell held no record and sits below its bound.
void note_mark(Row& r, std::uint64_t col, const CellExtras* before) {
    const bool was_current = r.blank_tail_current();
    r.generation += 1;
    if (r.blank_from != r.len()) {
        if (was_current) {
            r.blank_from = std::max(r.blank_from, col + 1);
            r.blank_from_generation = r.generation;
        } else {
            r.blank_from = r.len();
        }
    }
    if (r.census && (before != nullptr || col >= r.census->bound ||
                     !r.census->note_record(r.cells[col].extras.get())))
        r.census.reset();
    r.may_have_extras = true;
    r.cells[col].style |= cell::word::Written;
}

struct Stretch {
    std::size_t consumed = 0;
    std::uint64_t next_col = 0;
    std::uint64_t last_col = 0;
    char32_t last_cp = 0;
    bool ascii_ahead = false;
};

// Writes consecutive simple code points from `column` into a row whose cells hold no records.
Stretch simple_stretch(bool blank_row, screen::RowCells& cells, std::string_view text,
                       std::uint64_t column, std::uint64_t bound, std::uint32_t narrow,
                       std::uint32_t wide, std::uint32_t spacer) {
    Stretch out;
    out.next_col = column;
    std::uint64_t col = column;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        char32_t cp;
        std::size_t len;
        std::uint64_t w;
        if (b < 0x80) {
            cp = b;
            len = 1;
            w = 1;
        } else if (b >= 0xC2 && b <= 0xCB && i + 1 < n) {
            cp = (char32_t(b & 0x1F) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3F);
            if (cp < 0xA0 || cp == 0xA9 || cp == 0xAD || cp == 0xAE) break;
            len = 2;
            w = 1;
        } else if (b >= 0xE3 && b <= 0xED && i + 2 < n) {
            cp = (char32_t(b & 0x0F) << 12) |
                 (char32_t(static_cast<std::uint8_t>(text[i + 1]) & 0x3F) << 6) |
                 (static_cast<std::uint8_t>(text[i + 2]) & 0x3F);
            if (width::simple_width(cp) != 2) break;
            len = 3;
            w = 2;
        } else {
            break;
        }
        if (col + w > bound) break;
        if (!blank_row) {
            if (w == 1 ? !cells[col].is_narrow()
                       : cells[col].is_spacer() || cells[col + 1].is_wide())
                break;
        }
        Cell& c = cells[col];
        c.style = w == 1 ? narrow : wide;
        c.codepoint = cp;
        if (w == 2) {
            Cell& s = cells[col + 1];
            s.style = spacer;
            s.codepoint = 32;
        }
        out.last_col = col;
        out.last_cp = cp;
        col += w;
        i += len;
        if (cp >= 0x80 && ascii_ahead(text, i)) {
            out.ascii_ahead = true;
            break;
        }
    }
    out.consumed = i;
    out.next_col = col;
    return out;
}

}  // namespace

namespace {

template <bool Streamed>
void store_cell(__m128i* at, __m128i value) {
    if constexpr (Streamed)
        _mm_stream_si128(at, value);
    else
        _mm_storeu_si128(at, value);
}

template <bool Streamed>
void write_ascii_cells_with(Cell* cells, std::string_view text, std::uint32_t word) {
    // One 16-byte store per cell (a null record, the word, the code point), sixteen cells per
    // round: this is the loop nearly all output ends in.
    auto* out = static_cast<__m128i*>(static_cast<void*>(cells));
    const std::size_t n = text.size();
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_set1_epi32(static_cast<int>(word));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
        const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
        const __m128i quads[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                  _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        __m128i* dst = out + i;
        for (const __m128i& q : quads) {
            const __m128i a = _mm_unpacklo_epi32(words, q);  // word, c0, word, c1
            const __m128i b = _mm_unpackhi_epi32(words, q);  // word, c2, word, c3
            store_cell<Streamed>(dst + 0, _mm_unpacklo_epi64(zero, a));
            store_cell<Streamed>(dst + 1, _mm_unpackhi_epi64(zero, a));
            store_cell<Streamed>(dst + 2, _mm_unpacklo_epi64(zero, b));
            store_cell<Streamed>(dst + 3, _mm_unpackhi_epi64(zero, b));
            dst += 4;
        }
    }
    for (; i < n; ++i) {
        const __m128i v =
            _mm_set_epi32(static_cast<std::uint8_t>(text[i]), static_cast<int>(word), 0, 0);
        store_cell<Streamed>(out + i, v);
    }
}

}  // namespace

void write_ascii_cells(Cell* cells, std::string_view text, std::uint32_t word, CellStores stores) {
    if (stores == CellStores::Streamed)
        write_ascii_cells_with<true>(cells, text, word);
    else
        write_ascii_cells_with<false>(cells, text, word);
}

void Terminal::take_pending_fill(Screen& s, std::uint64_t from, std::uint64_t to) {
    materialize_pending_ = false;
    if (!s.pending_fill.present()) return;
    const screen::PendingFill fill = std::exchange(s.pending_fill, screen::PendingFill{});
    // The fill belongs to the bottom row; a write elsewhere does not spare any of its columns.
    if (s.cursor.row + 1 != s.rows.size()) from = to = 0;
    s.fill_pending(fill.extent, fill.color, from, to);
}

void Terminal::print_text(std::string_view text, bool ascii, EventSink& sink) {
    if (text.empty()) return;
    if (sync_active_) {
        defer_text(text, ascii, sink);
        return;
    }
    const CellTemplate t = style_template();
    while (!text.empty()) {
        if (!modes_.insert && !single_shift_ && !charsets_[gl_ & 3]) {
            const std::size_t n = write_run(text, ascii, t, sink);
            text.remove_prefix(n);
            if (text.empty()) return;
            if (n > 0) continue;
        }
        const Decoded d = decode(text, 0);
        print_with_verdict(d.cp, sink);
        text.remove_prefix(d.len);
    }
}

std::size_t Terminal::write_run(std::string_view text, bool ascii, const CellTemplate& t,
                                EventSink&) {
    Screen& s = screen();
    if (s.cursor.pending_wrap) return 0;
    const std::uint64_t r = s.cursor.row;
    const std::uint64_t c = s.cursor.col;
    const std::uint64_t cols = s.cols;
    Row& row = s.rows[r];
    if (static_cast<std::uint8_t>(text[0]) < 0x80) {
        std::uint64_t n = std::min<std::uint64_t>(cols - c, text.size());
        if (!ascii) {
            std::uint64_t k = 0;
            while (k + 8 <= n && all_ascii(text.data() + k, 8)) k += 8;
            while (k < n && static_cast<std::uint8_t>(text[k]) < 0x80) ++k;
            n = k;
        }
        std::optional<std::uint64_t> old_narrow;
        if (n > 0 && c < row.blank_tail()) {
            // Overwriting written cells: only narrow ones may be replaced without repair.
            const std::uint64_t g = row.generation;
            const std::uint64_t known = row.narrow_generation == g ? row.narrow_to : 0;
            const std::uint64_t stop = std::min(c + n, row.blank_tail());
            std::uint64_t col = std::max(c, std::min(known, stop));
            while (col < stop && row.cells[col].is_narrow()) ++col;
            if (col < stop) n = col - c;
            old_narrow = known;
        }
        if (n > 0) {
            take_pending_fill(s, c, c + n);
            const std::uint32_t word = (t.word & PenMask) | PrintedNarrow;
            Cell* cells = row.cells.data() + c;
            if (t.record) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    if (cells[i].extras != t.record) cells[i].extras = t.record;
                    cells[i].style = word;
                    cells[i].codepoint = static_cast<std::uint8_t>(text[i]);
                }
            } else {
                if (row.may_have_extras &&
                    std::any_of(cells, cells + n, [](const Cell& x) { return bool(x.extras); }))
                    s.pool.keep_all(std::span<Cell>(cells, n));
                write_ascii_cells(cells, text.substr(0, n), word);
            }
            row.note_write(c, c + n, n, t.record.get());
            if (old_narrow) {
                row.narrow_to = *old_narrow >= c && *old_narrow <= c + n ? c + n : *old_narrow;
                row.narrow_generation = row.generation;
            }
            s.cursor.col = std::min(c + n, cols - 1);
            s.cursor.pending_wrap = c + n >= cols;
            last_char_ = static_cast<std::uint8_t>(text[n - 1]);
            last_print_pos_ = CellPos{r, c + n - 1};
            return n;
        }
    }
    if (!t.record && !row.may_have_extras && c >= row.blank_tail())
        return write_unclustered_blanks(text, r, c, cols, t.word);
    return write_run_cells(text, r, c, cols, t);
}

std::size_t Terminal::write_unclustered_blanks(std::string_view text, std::uint64_t r,
                                               std::uint64_t c, std::uint64_t cols,
                                               std::uint32_t word) {
    Screen& s = screen();
    Row& row = s.rows[r];
    const std::uint32_t narrow = (word & PenMask) | PrintedNarrow;
    const std::uint32_t wide = (word & PenMask) | PrintedWide;
    const std::uint32_t spacer = word & PenMask;
    std::uint64_t col = c;
    std::uint64_t last_col = c;
    // Cells before this are noted; a mark notes the cells before it first.
    std::uint64_t noted = c;
    char32_t last_cp = 0;
    bool written = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        const auto w = std::min<std::uint64_t>(unclustered_width(d.cp), cols);
        if (d.cp < 0x80 && text.size() - (i + 1) >= 16 && ascii_ahead(text, i + 1)) break;
        if (w == 0) {
            if (!written) break;
            row.note_write(noted, col, col - noted, nullptr);
            noted = col;
            add_mark(row, last_col, d.cp, s.pool);
            i += d.len;
            continue;
        }
        if (col + w > cols) break;
        Cell& cell = row.cells[col];
        cell.style = w == 1 ? narrow : wide;
        cell.codepoint = d.cp;
        if (w == 2) {
            Cell& sp = row.cells[col + 1];
            sp.style = spacer;
            sp.codepoint = 32;
        }
        written = true;
        last_col = col;
        last_cp = d.cp;
        col += w;
        i += d.len;
    }
    take_pending_fill(s, c, col);
    if (i == 0) return 0;
    if (col > noted) row.note_write(noted, col, col - noted, nullptr);
    s.cursor.col = std::min(col, cols - 1);
    s.cursor.pending_wrap = col >= cols;
    last_char_ = last_cp;
    last_print_pos_ = CellPos{r, last_col};
    return i;
}

std::size_t Terminal::write_run_cells(std::string_view text, std::uint64_t r, std::uint64_t c,
                                      std::uint64_t cols, const CellTemplate& t) {
    Screen& s = screen();
    Row& row = s.rows[r];
    const bool fill_pending = s.pending_fill.present() && r + 1 == s.rows.size();
    // With a fill pending the row's old cells are about to be replaced: nothing needs repair.
    // The fill itself waits until the written window is known.
    const std::uint32_t narrow = (t.word & PenMask) | PrintedNarrow;
    const std::uint32_t wide = (t.word & PenMask) | PrintedWide;
    const std::uint32_t spacer = t.word & PenMask;
    std::uint64_t col = c;
    std::uint64_t last_col = c;
    char32_t last_cp = 0;
    bool prev_simple = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const Decoded d = decode(text, i);
        const int simple = width::simple_width(d.cp);
        if (prev_simple && simple && !t.record && !row.may_have_extras) {
            const Stretch st = simple_stretch(fill_pending, row.cells, text.substr(i), col, cols,
                                              narrow, wide, spacer);
            if (st.consumed > 0) {
                i += st.consumed;
                col = st.next_col;
                last_col = st.last_col;
                last_cp = st.last_cp;
                if (st.ascii_ahead || i >= n) break;
                continue;
            }
        }
        std::uint64_t w;
        if (simple) {
            w = static_cast<std::uint64_t>(simple);
        } else {
            if (d.cp < 0xA0) break;
            w = static_cast<std::uint64_t>(std::min(width::codepoint_width(d.cp), 2));
        }
        w = std::min(w, cols);
        if (w == 0 || col + w > cols) break;
        if (!fill_pending) {
            if (w == 1 ? !row.cells[col].is_narrow()
                       : row.cells[col].is_spacer() || row.cells[col + 1].is_wide())
                break;
        }
        Cell& cell = row.cells[col];
        if (t.record) {
            if (cell.extras != t.record) cell.extras = t.record;
        } else if (cell.extras) {
            cell.extras.reset();
        }
        cell.style = w == 1 ? narrow : wide;
        cell.codepoint = d.cp;
        if (w == 2) {
            if (t.record) {
                row.cells[col + 1] = Cell::spacer(cell);
            } else {
                Cell& sp = row.cells[col + 1];
                sp.extras.reset();
                sp.style = spacer;
                sp.codepoint = 32;
            }
        }
        last_col = col;
        last_cp = d.cp;
        col += w;
        i += d.len;
        prev_simple = simple != 0;
        if (d.cp >= 0x80 && ascii_ahead(text, i)) break;
    }
    take_pending_fill(s, c, col);
    if (i == 0) return 0;
    row.note_write(c, col, col - c, t.record.get());
    s.cursor.col = std::min(col, cols - 1);
    s.cursor.pending_wrap = col >= cols;
    last_char_ = last_cp;
    last_print_pos_ = CellPos{r, last_col};
    return i;
}

void Terminal::print_with_verdict(char32_t c, EventSink& sink) {
    if (materialize_pending_ || screen().pending_fill.present()) materialize_screens();
    const std::uint64_t slot = single_shift_ ? *single_shift_ : gl_;
    single_shift_.reset();
    if (charsets_[slot & 3]) c = dec_special(c);

    Screen& s = screen();
    const std::uint64_t cols = s.cols;
    const std::uint64_t h = std::min<std::uint64_t>(width::codepoint_width(c), cols);
    if (h == 0) {
        push_mark(c);
        return;
    }
    if (s.cursor.pending_wrap || s.cursor.col + h > cols) {
        if (modes_.autowrap) {
            Row& row = s.rows[s.cursor.row];
            row.padded = row.cells.back().is_unwritten_narrow() && !s.cursor.pending_wrap;
            row.wrapped = true;
            s.cursor.col = 0;
            line_feed(sink, false);
        }
        s.cursor.pending_wrap = false;
    }
    const std::uint64_t r = s.cursor.row;
    const std::uint64_t col = s.cursor.col;
    if (col + h > cols) return;
    if (modes_.insert) edit_chars(r, col, h, true, false);
    const CellTemplate t = style_template();
    Row& row = s.rows[r];
    auto& cells = row.cells;
    const bool repair =
        h == 1 ? !cells[col].is_narrow() : cells[col].is_spacer() || cells[col + 1].is_wide();
    if (repair) {
        clear_wide(r, col, pen_.bg, cells[col].width_class());
        if (h == 2) clear_wide(r, col + 1, pen_.bg, cells[col + 1].width_class());
    } else {
        row.note_write(col, col + h, h, t.record.get());
    }
    Cell& cell = cells[col];
    cell.extras = t.record;
    cell.style = (t.word & PenMask) | static_cast<std::uint32_t>(h) << cell::word::WidthShift |
                 cell::word::Written;
    cell.codepoint = c;
    if (h == 2) cells[col + 1] = Cell::spacer(cell);
    if (t.record) row.may_have_extras = true;
    s.cursor.col = std::min(col + h, cols - 1);
    s.cursor.pending_wrap = col + h >= cols;
    last_char_ = c;
    last_print_pos_ = CellPos{r, col};
}

void Terminal::push_mark(char32_t c) {
    Screen& s = screen();
    std::uint64_t target =
        s.cursor.pending_wrap ? s.cursor.col : (s.cursor.col > 0 ? s.cursor.col - 1 : 0);
    Row& row = s.rows[s.cursor.row];
    if (row.cells[target].is_spacer() && target > 0) --target;
    add_mark(row, target, c, s.pool);
}

void Terminal::add_mark(Row& row, std::uint64_t col, char32_t mark, cell::RecordPool& pool) {
    Cell& cell = row.cells[col];
    const CellExtras* before = cell.extras.get();
    if (before && before->combining.len() >= cell::Combining::Capacity) return;
    for (const MarkRecord& m : mark_records_) {
        if (m.to && m.mark == mark && m.from.get() == before) {
            cell.extras = m.to;
            note_mark(row, col, before);
            return;
        }
    }
    // Holding `from` keeps it alive and shared, so no cell changes it in place while it is a key.
    MarkRecord& slot = mark_records_[mark_records_next_++ % mark_records_.size()];
    slot.from = cell.extras;
    slot.mark = mark;
    (void)cell.push_combining_from(mark, pool);
    slot.to = cell.extras;
    note_mark(row, col, before);
}

}  // namespace ombrix::terminal
