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

struct Glyph {
    char32_t cp;
    std::uint32_t len;
    /// Columns: 0 for a mark, else 1 or 2.
    std::uint32_t width;
};

// Decodes one character of text that the parser already checked as well-formed UTF-8, with its
// width, in one step. With four bytes at hand the code point is put together without a branch
// on its length, which in mixed text changes from one character to the next.
[[gnu::always_inline]] inline Glyph decode(std::string_view s, std::size_t i) {
    static constexpr std::uint8_t lengths[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 1};
    static constexpr std::uint8_t lead_masks[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr std::uint8_t shifts[5] = {0, 18, 12, 6, 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
    std::uint32_t len = lengths[p[0] >> 3];
    char32_t cp;
    if (s.size() - i >= 4) {
        cp = (char32_t(p[0] & lead_masks[len]) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        cp >>= shifts[len];
    } else if (len <= s.size() - i) {
        cp = p[0] & lead_masks[len];
        for (std::uint32_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    } else {
        cp = U'\uFFFD';
        len = 1;
    }
    return {cp, len, static_cast<std::uint32_t>(width::codepoint_width(cp))};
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

// The 16 bytes after `i` exist and are all ASCII: a signal to go back to the ASCII path. One test
// of both words, as which byte is not ASCII varies and a branch on it mispredicts.
[[gnu::always_inline]] inline bool ascii_ahead(std::string_view s, std::size_t i) {
    if (s.size() - i < 16) return false;
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, s.data() + i, 8);
    std::memcpy(&b, s.data() + i + 8, 8);
    return ((a | b) & 0x8080808080808080ULL) == 0;
}

// Length of the ASCII prefix of the first `n` bytes of `text`.
std::size_t ascii_prefix(std::string_view text, std::size_t n) {
    std::size_t k = 0;
    while (k + 8 <= n && all_ascii(text.data() + k, 8)) k += 8;
    while (k < n && static_cast<std::uint8_t>(text[k]) < 0x80) ++k;
    return k;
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

void Terminal::print_text(std::string_view text, bool ascii, EventSink& sink) {
    if (text.empty()) return;
    if (sync_active_) {
        defer_text(text, ascii, sink);
        return;
    }
    const CellTemplate& t = style_template();
    while (!text.empty()) {
        if (!modes_.insert && !single_shift_ && !charsets_[gl_ & 3]) {
            const std::size_t n = write_run(text, ascii, t, sink);
            text.remove_prefix(n);
            if (text.empty()) return;
            if (n > 0) continue;
        }
        const Glyph g = decode(text, 0);
        print_with_verdict(g.cp, sink);
        text.remove_prefix(g.len);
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
    std::uint64_t n = std::min<std::uint64_t>(cols - c, text.size());
    // A short ASCII stretch inside other text is cheaper to write with it.
    if (!ascii) {
        n = ascii_prefix(text, n);
        if (n < 16 && n < cols - c) n = 0;
    }
    if (n == 0) return write_text_cells(text, r, c, cols, t);
    std::optional<std::uint64_t> old_narrow;
    if (c < row.blank_tail()) {
        // Overwriting written cells: only narrow ones may be replaced without repair.
        const std::uint64_t g = row.generation;
        const std::uint64_t known = row.narrow_generation == g ? row.narrow_to : 0;
        const std::uint64_t stop = std::min(c + n, row.blank_tail());
        std::uint64_t col = std::max(c, std::min(known, stop));
        while (col < stop && row.cells[col].is_narrow()) ++col;
        if (col < stop) n = col - c;
        old_narrow = known;
    }
    if (n == 0) return write_text_cells(text, r, c, cols, t);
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

std::size_t Terminal::write_text_cells(std::string_view text, std::uint64_t r, std::uint64_t c,
                                       std::uint64_t cols, const CellTemplate& t) {
    Screen& s = screen();
    Row& row = s.rows[r];
    // Cells of the blank tail are narrow blanks, which need no repair.
    const std::uint64_t check_below = row.blank_tail();
    const std::uint32_t narrow = (t.word & PenMask) | PrintedNarrow;
    const std::uint32_t wide = (t.word & PenMask) | PrintedWide;
    const std::uint32_t spacer = t.word & PenMask;
    Cell* const cells = row.cells.data();
    std::uint64_t col = c;
    std::uint64_t last_col = c;
    // Cells before this are noted; a mark notes the cells before it first.
    std::uint64_t noted = c;
    char32_t last_cp = 0;
    bool written = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const Glyph g = decode(text, i);
        if (g.width == 0) {
            if (written) {
                if (col > noted) row.note_write(noted, col, col - noted, t.record.get());
                noted = col;
                add_mark(row, last_col, g.cp, s.pool);
            } else {
                // Nothing written yet: the mark goes where the cursor says, as for a lone mark.
                push_mark(g.cp);
            }
            i += g.len;
            if (ascii_ahead(text, i)) break;
            continue;
        }
        const std::uint64_t w = g.width;
        if (col + w > cols) break;
        if (col < check_below &&
            (w == 1 ? !cells[col].is_narrow() : cells[col].is_spacer() || cells[col + 1].is_wide()))
            break;
        Cell& cell = cells[col];
        if (t.record) {
            if (cell.extras != t.record) cell.extras = t.record;
        } else if (cell.extras) {
            cell.extras.reset();
        }
        cell.style = w == 1 ? narrow : wide;
        cell.codepoint = g.cp;
        if (w == 2) {
            if (t.record) {
                cells[col + 1] = Cell::spacer(cell);
            } else {
                Cell& sp = cells[col + 1];
                if (sp.extras) sp.extras.reset();
                sp.style = spacer;
                sp.codepoint = 32;
            }
        }
        written = true;
        last_col = col;
        last_cp = g.cp;
        col += w;
        i += g.len;
        if ((g.len > 1) & ascii_ahead(text, i)) break;
    }
    if (!written) return i;
    if (col > noted) row.note_write(noted, col, col - noted, t.record.get());
    s.cursor.col = std::min(col, cols - 1);
    s.cursor.pending_wrap = col >= cols;
    last_char_ = last_cp;
    last_print_pos_ = CellPos{r, last_col};
    return i;
}

void Terminal::print_with_verdict(char32_t c, EventSink& sink) {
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
            row.padded = row.view().back().is_unwritten_narrow() && !s.cursor.pending_wrap;
            row.wrapped = true;
            s.cursor.col = 0;
            line_feed(sink);
        }
        s.cursor.pending_wrap = false;
    }
    const std::uint64_t r = s.cursor.row;
    const std::uint64_t col = s.cursor.col;
    if (col + h > cols) return;
    if (modes_.insert) edit_chars(r, col, h, true, false);
    const CellTemplate& t = style_template();
    Row& row = s.rows[r];
    row.materialize_tail(col + h);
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
    if (row.view()[target].is_spacer() && target > 0) --target;
    add_mark(row, target, c, s.pool);
}

void Terminal::add_mark(Row& row, std::uint64_t col, char32_t mark, cell::RecordPool& pool) {
    row.materialize_tail(col + 1);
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
