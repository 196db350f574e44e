// Printing: text runs and single code points become cells of the active screen. A chain of
// run writers handles the common cases many cells at a time and hands anything that needs
// attention (repair, marks, charsets, insert mode, wrapping) to the one-code-point path.

#include "engine/vt/terminal.h"

#include <immintrin.h>
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/vt/width.h"

namespace ombrix::terminal {

namespace {

using cell::word::PenMask;
using cell::word::PrintedNarrow;

struct Glyph {
    char32_t cp;
    std::uint32_t len;
    /// Columns: 0 for a mark, else 1 or 2.
    std::uint32_t width;
};

// What a lead byte's top five bits tell the decoder, in one word: the character's length (bits
// 0-7), the shift that drops the bytes after the character from a code point put together from
// four (bits 8-15), and which bits of the four bytes, taken first byte highest, belong to the
// code point (bits 32-63).
constexpr std::array<std::uint64_t, 32> leads = [] {
    std::array<std::uint64_t, 32> t{};
    for (std::size_t k = 0; k < t.size(); ++k) {
        const std::uint64_t len = k < 24 || k == 31 ? 1 : k < 28 ? 2 : k < 30 ? 3 : 4;
        const std::uint64_t lead_bits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        t[k] = len | (6 * (4 - len)) << 8 | (lead_bits[len] << 24 | 0x3F3F3F) << 32;
    }
    return t;
}();

// Decodes one character of text that the parser already checked as well-formed UTF-8 from four
// bytes at hand, leaving its width out. The code point is put together without a branch on its
// length, which in mixed text changes from one character to the next.
[[gnu::always_inline]] inline Glyph decode4(const std::uint8_t* p) {
    std::uint32_t bytes;
    std::memcpy(&bytes, p, 4);
    const std::uint64_t l = leads[(bytes & 0xFF) >> 3];
    const std::uint32_t x = __builtin_bswap32(bytes) & static_cast<std::uint32_t>(l >> 32);
    char32_t cp = (x & 0x3F) | (x >> 2 & 0xFC0) | (x >> 4 & 0x3F000) | (x >> 6 & 0x1FC0000);
    cp >>= (l >> 8) & 0xFF;
    return {cp, static_cast<std::uint32_t>(l & 0xFF), 0};
}

// Decodes the character at `i` of `s` with its width.
Glyph decode(std::string_view s, std::size_t i, const width::detail::BmpWidths& widths) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
    Glyph g{U'\uFFFD', 1, 0};
    if (s.size() - i >= 4) {
        g = decode4(p);
    } else if (const std::uint64_t l = leads[p[0] >> 3]; (l & 0xFF) <= s.size() - i) {
        g.cp = p[0] & (l >> 56);
        for (g.len = 1; g.len < (l & 0xFF); ++g.len) g.cp = (g.cp << 6) | (p[g.len] & 0x3F);
    }
    g.width = static_cast<std::uint32_t>(width::codepoint_width(g.cp, widths));
    return g;
}

// A block of text decoded at once: 32 bytes from a character boundary, read with the two bytes
// after them.
constexpr std::size_t BlockBytes = 32;
constexpr std::size_t BlockReach = BlockBytes + 2;

struct Block {
    /// The code point of a character of up to three bytes starting at each byte; what is
    /// given at other bytes is meaningless.
    alignas(16) std::array<std::uint16_t, BlockBytes> codes;
    /// Bit j: a character starts at byte j.
    std::uint32_t starts;
    /// Bit j: the lead of a character of four bytes (outside the 16-bit codes) is at byte j.
    std::uint32_t fours;
};

// Decodes the 16 bytes at `p` of a block (well-formed UTF-8 from its start on) as if a character
// started at every byte, with no branch on the characters' lengths, which in mixed text change
// from one to the next. The code points' low and high bytes are put together 16 at a time;
// SSE2 shifts only 16-bit lanes, so a byte shifted by one is masked to its own bits.
[[gnu::always_inline]] inline void decode_16(const std::uint8_t* p, std::uint16_t* codes,
                                             std::uint32_t& starts, std::uint32_t& fours) {
    auto load = [](const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    auto bytes = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
    const __m128i b0 = load(p);
    const __m128i b1 = load(p + 1);
    const __m128i c1 = _mm_and_si128(b1, bytes(0x3F));
    const __m128i c2 = _mm_and_si128(load(p + 2), bytes(0x3F));
    // Where a character starts: a lead of more bytes is negative, one of three or four above
    // -33 (0xE0 and up).
    const __m128i lead = _mm_cmplt_epi8(b0, _mm_setzero_si128());
    const __m128i long_lead = _mm_and_si128(lead, _mm_cmpgt_epi8(b0, bytes(-33)));
    const __m128i two = _mm_andnot_si128(long_lead, lead);
    // Two bytes: (b0 & 0x1F) << 6 | c1; three: (b0 & 0x0F) << 12 | c1 << 6 | c2.
    const __m128i low2 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b0, 6), bytes(0xC0)), c1);
    const __m128i low3 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b1, 6), bytes(0xC0)), c2);
    const __m128i high2 = _mm_and_si128(_mm_srli_epi16(b0, 2), bytes(0x07));
    const __m128i high3 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b0, 4), bytes(0xF0)),
                                       _mm_and_si128(_mm_srli_epi16(c1, 2), bytes(0x0F)));
    const __m128i low =
        _mm_or_si128(_mm_or_si128(_mm_andnot_si128(lead, b0), _mm_and_si128(two, low2)),
                     _mm_and_si128(long_lead, low3));
    const __m128i high = _mm_or_si128(_mm_and_si128(two, high2), _mm_and_si128(long_lead, high3));
    auto* out = reinterpret_cast<__m128i*>(codes);
    _mm_store_si128(out, _mm_unpacklo_epi8(low, high));
    _mm_store_si128(out + 1, _mm_unpackhi_epi8(low, high));
    // Continuation bytes, 0x80-0xBF, are the signed bytes below -64; leads of four bytes,
    // 0xF0 and up, the ones from -16 to -1.
    starts = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(b0, bytes(-65))));
    fours = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(lead, _mm_cmpgt_epi8(b0, bytes(-17)))));
}

// Decodes the block at `p`, a character boundary of well-formed UTF-8.
[[gnu::always_inline]] inline Block decode_block(const std::uint8_t* p) {
    Block b;
    std::uint32_t starts_low, starts_high, fours_low, fours_high;
    decode_16(p, b.codes.data(), starts_low, fours_low);
    decode_16(p + 16, b.codes.data() + 16, starts_high, fours_high);
    b.starts = starts_low | starts_high << 16;
    b.fours = fours_low | fours_high << 16;
    return b;
}

// Length of the character of at most three bytes led by `lead`.
[[gnu::always_inline]] inline unsigned lead_length(std::uint8_t lead) {
    return 1u + unsigned{lead >= 0xC0} + unsigned{lead >= 0xE0};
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

// The 16 bytes at `p` are all ASCII: a signal to go back to the ASCII path.
[[gnu::always_inline]] inline bool ascii16(const std::uint8_t* p) {
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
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

// One store per cell: a null record, the word, the code point.
template <bool Streamed>
void write_cells_singly(Cell* cells, const char* text, std::size_t n, std::uint32_t word) {
    auto* out = static_cast<__m128i*>(static_cast<void*>(cells));
    for (std::size_t i = 0; i < n; ++i) {
        const __m128i v =
            _mm_set_epi32(static_cast<std::uint8_t>(text[i]), static_cast<int>(word), 0, 0);
        store_cell<Streamed>(out + i, v);
    }
}

// Where the last block of sixteen cells of a run of `n` >= 16 starts: it overlaps the block
// before and stores some cells again with what they already hold, which costs less than storing
// the rest a cell at a time. A streamed block starts on an even cell, keeping the 32-byte
// alignment of its pairs, and may then leave the last cell to a single store.
template <bool Streamed>
std::size_t last_block(std::size_t n) {
    return Streamed ? (n - 16) & ~std::size_t{1} : n - 16;
}

// Sixteen cells from the sixteen bytes at `text`, one 16-byte store each.
template <bool Streamed>
[[gnu::always_inline]] inline void write_block_sse2(Cell* cells, const char* text, __m128i words) {
    auto* dst = static_cast<__m128i*>(static_cast<void*>(cells));
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    const __m128i quads[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                              _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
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

template <bool Streamed>
void write_cells_sse2(Cell* cells, std::string_view text, std::uint32_t word) {
    const std::size_t n = text.size();
    if (n < 16) {
        write_cells_singly<Streamed>(cells, text.data(), n, word);
        return;
    }
    const __m128i words = _mm_set1_epi32(static_cast<int>(word));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) write_block_sse2<Streamed>(cells + i, text.data() + i, words);
    if (i == n) return;
    const std::size_t last = last_block<Streamed>(n);
    write_block_sse2<Streamed>(cells + last, text.data() + last, words);
    if (last + 16 < n) write_cells_singly<Streamed>(cells + n - 1, text.data() + n - 1, 1, word);
}

// The shuffles of a block's eight cell pairs: byte 12 of each half (the code point's low byte)
// takes text byte 2k or 2k + 1, and every other byte is cleared for the record and the word.
struct alignas(32) PairPick {
    std::array<std::uint8_t, 32> bytes;
};
constexpr std::array<PairPick, 8> pair_picks = [] {
    std::array<PairPick, 8> picks{};
    for (std::uint8_t k = 0; k < 8; ++k) {
        picks[k].bytes.fill(0x80);
        picks[k].bytes[12] = static_cast<std::uint8_t>(2 * k);
        picks[k].bytes[28] = static_cast<std::uint8_t>(2 * k + 1);
    }
    return picks;
}();

// Cells 2k and 2k + 1 from text bytes 2k and 2k + 1 of `bytes`, which holds the same sixteen
// bytes in both halves: one byte shuffle places the code points and the word is or-ed in.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i cell_pair(__m256i bytes, std::size_t k,
                                                                     __m256i words) {
    const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(&pair_picks[k]));
    return _mm256_or_si256(_mm256_shuffle_epi8(bytes, pick), words);
}

// Sixteen cells from the sixteen bytes at `text`, one 32-byte store per pair.
template <bool Streamed>
[[gnu::target("avx2"), gnu::always_inline]] inline void write_block_avx2(Cell* cells,
                                                                         const char* text,
                                                                         __m256i words) {
    auto* dst = static_cast<__m256i*>(static_cast<void*>(cells));
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
        const __m256i pair = cell_pair(bytes, k, words);
        if constexpr (Streamed)
            _mm256_stream_si256(dst + k, pair);
        else
            _mm256_storeu_si256(dst + k, pair);
    }
}

// Four to fifteen cells, through the cache. The first and the last `half` bytes (eight, or four
// for fewer than eight cells) are loaded without reading past the run; the pairs of the first
// half are stored from the run's start and those of the second back from its end, overlapping
// in the middle.
[[gnu::target("avx2")]] void write_short_avx2(Cell* cells, const char* text, std::size_t n,
                                              __m256i words) {
    __m128i ends;
    std::size_t half;
    if (n >= 8) {
        half = 8;
        std::uint64_t head, tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + n - 8, 8);
        ends = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
    } else {
        half = 4;
        std::uint32_t head, tail;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + n - 4, 4);
        ends = _mm_set_epi32(0, 0, static_cast<int>(tail), static_cast<int>(head));
    }
    const __m256i bytes = _mm256_broadcastsi128_si256(ends);
    auto* front = static_cast<__m256i*>(static_cast<void*>(cells));
    auto* back = static_cast<__m256i*>(static_cast<void*>(cells + (n - half)));
    const std::size_t pairs = half / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
        _mm256_storeu_si256(front + k, cell_pair(bytes, k, words));
        _mm256_storeu_si256(back + k, cell_pair(bytes, pairs + k, words));
    }
}

template <bool Streamed>
[[gnu::target("avx2")]] void write_cells_avx2(Cell* cells, std::string_view text,
                                              std::uint32_t word) {
    const std::size_t n = text.size();
    const int w = static_cast<int>(word);
    const __m256i words = _mm256_setr_epi32(0, 0, w, 0, 0, 0, w, 0);
    if (n < 16) {
        // Streamed rows are whole lines, rarely this short.
        if (Streamed || n < 4)
            write_cells_singly<Streamed>(cells, text.data(), n, word);
        else
            write_short_avx2(cells, text.data(), n, words);
        return;
    }
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) write_block_avx2<Streamed>(cells + i, text.data() + i, words);
    if (i == n) return;
    const std::size_t last = last_block<Streamed>(n);
    write_block_avx2<Streamed>(cells + last, text.data() + last, words);
    if (last + 16 < n) write_cells_singly<Streamed>(cells + n - 1, text.data() + n - 1, 1, word);
}

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Streamed pairs need 32-byte alignment; rows from the slabs have it.
bool streams(const Cell* cells, CellStores stores) {
    return stores == CellStores::Streamed && reinterpret_cast<std::uintptr_t>(cells) % 32 == 0;
}

}  // namespace

void detail::write_ascii_cells_sse2(Cell* cells, std::string_view text, std::uint32_t word,
                                    CellStores stores) {
    if (streams(cells, stores))
        write_cells_sse2<true>(cells, text, word);
    else
        write_cells_sse2<false>(cells, text, word);
}

void write_ascii_cells(Cell* cells, std::string_view text, std::uint32_t word, CellStores stores) {
    if (!has_avx2) {
        detail::write_ascii_cells_sse2(cells, text, word, stores);
        return;
    }
    if (streams(cells, stores))
        write_cells_avx2<true>(cells, text, word);
    else
        write_cells_avx2<false>(cells, text, word);
}

namespace {

// A mark met in a run, waiting to be attached to `cell`.
struct PendingMark {
    Cell* cell;
    char32_t cp;
};

// The cells a text run writes and where it stands.
struct TextRun {
    Cell* cells;
    std::uint64_t cols;
    // Cells before this may need repair when overwritten.
    std::uint64_t check_below;
    // The word of a printed cell without its width class, and of a spacer.
    std::uint32_t printed;
    std::uint32_t spacer;
    // Where the run starts, and where it stands after it was written.
    std::uint64_t col;
};

// `b`, for a choice that the compiler is to make without a branch: which characters are marks
// changes unpredictably from one to the next.
[[gnu::always_inline]] inline bool unpredictable(bool b) {
    return __builtin_expect_with_probability(b, true, 0.5);
}

// Stores a run's characters one at a time, and gathers its marks.
template <bool Plain>
struct GlyphWriter {
    /// `printed_cells`: a printed cell of each width but its code point; `discard`: the second
    /// of two cells where a plain run stores what no cell is to get, which never hold a record.
    GlyphWriter(const TextRun& run, const CellTemplate& pen, PendingMark* marks,
                const __m128i* printed_cells, Cell* discard)
        : at(run.cells + run.col),
          last(at),
          pending(marks),
          row_end(run.cells + run.cols),
          repair_end(run.cells + run.check_below),
          t(&pen),
          printed(run.printed),
          spacer(run.spacer),
          spacer_cell(_mm_set_epi32(32, static_cast<int>(run.spacer), 0, 0)),
          printed_cells(printed_cells),
          discard(discard) {}

    /// Whether a character of `w` columns may be stored where the writer stands: it fits in the
    /// row, and the cells it covers need no repair.
    [[gnu::always_inline]] bool fits(std::uint64_t w) const {
        if (at + w > row_end) return false;
        return Plain || at >= repair_end || w == 0 ||
               (w == 1 ? at[0].is_narrow() : !at[0].is_spacer() && !at[1].is_wide());
    }

    /// Stores a character of `w` columns, or gathers it when a mark (no columns) for the cell
    /// written last. False, and nothing done, when it needs the one-code-point path (a wrap, a
    /// repair).
    [[gnu::always_inline]] bool put(char32_t cp, std::uint64_t w) {
        if (!fits(w)) return false;
        const bool mark = w == 0;
        Cell* const next = at + w;
        if constexpr (Plain) {
            // A wide character's spacer goes to its second column, a narrow one's to the cell
            // itself before the cell; a mark's stores go to the discard.
            Cell* const first = unpredictable(mark) ? discard : at;
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(first + (static_cast<std::ptrdiff_t>(w) - 1)),
                spacer_cell);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(first),
                _mm_or_si128(printed_cells[w],
                             _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(cp)), 12)));
        } else if (!mark) {
            store(cp, w);
        }
        *pending = PendingMark{last, cp};
        pending += mark;
        last = unpredictable(mark) ? last : at;
        at = next;
        return true;
    }

    /// `put` for the characters of `block` at the bytes of `starts`, in order. Returns the byte
    /// of the first one refused, or `BlockBytes` when every one was taken.
    [[gnu::noinline]] unsigned put_block(std::uint32_t starts, const Block& block,
                                         const width::detail::BmpWidths& widths) {
        // On a copy, which stays in registers: the stores of cells may alias any memory.
        GlyphWriter w = *this;
        unsigned refused = BlockBytes;
        for (std::uint32_t m = starts; m != 0; m &= m - 1) {
            const auto j = static_cast<unsigned>(__builtin_ctz(m));
            const char32_t cp = block.codes[j];
            if (!w.put(cp, widths.widths[cp])) {
                refused = j;
                break;
            }
        }
        at = w.at;
        last = w.last;
        pending = w.pending;
        return refused;
    }

    Cell* at;
    Cell* last;
    PendingMark* pending;

private:
    // A printed cell over one that may hold a record, or be part of a wide character.
    void store(char32_t cp, std::uint64_t w) {
        Cell& cell = at[0];
        if (t->record) {
            if (cell.extras != t->record) cell.extras = t->record;
        } else if (cell.extras) {
            cell.extras.reset();
        }
        cell.style = printed | static_cast<std::uint32_t>(w) << cell::word::WidthShift;
        cell.codepoint = cp;
        if (w != 2) return;
        if (t->record) {
            at[1] = Cell::spacer(cell);
            return;
        }
        Cell& sp = at[1];
        if (sp.extras) sp.extras.reset();
        sp.style = spacer;
        sp.codepoint = 32;
    }

    Cell* row_end;
    // Cells before this may need repair when overwritten.
    Cell* repair_end;
    const CellTemplate* t;
    std::uint32_t printed;
    std::uint32_t spacer;
    __m128i spacer_cell;
    const __m128i* printed_cells;
    Cell* discard;
};

// Writes the characters of `text` into the run's cells until one needs the one-code-point path
// (a wrap, a repair, a mark with no cell of the run before it) or sixteen bytes of ASCII follow
// (the ASCII writer's to take). Returns the bytes consumed.
//
// Marks are gathered and handed to `attach(marks, count)` a batch at a time, after the cells they
// follow: the run writes only cells ahead of them. `Plain`: the pen holds no record and the run
// writes blanks holding none, so cells are stored whole without a look at what they held, and
// marks and cells are taken without a branch on which a character is, which in mixed text
// changes from one character to the next.
template <bool Plain, class Attach>
std::size_t write_glyphs(TextRun& run, std::string_view text, const CellTemplate& t,
                         Attach& attach) {
    const width::detail::BmpWidths& widths = width::detail::bmp_widths();
    // Marks go to the cell written last, so none before the run's first; such a mark goes where
    // the cursor says, on the one-code-point path. Only the first character can be one.
    if (text.empty()) return 0;
    const std::uint32_t first_width = decode(text, 0, widths).width;
    if (first_width == 0) return 0;
    const auto* const start = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* const stop = start + text.size();
    std::array<PendingMark, 4 * BlockBytes> marks;
    const __m128i printed_cells[3] = {
        _mm_set_epi32(0, static_cast<int>(run.printed), 0, 0),
        _mm_set_epi32(0, static_cast<int>(run.printed | 1u << cell::word::WidthShift), 0, 0),
        _mm_set_epi32(0, static_cast<int>(run.printed | 2u << cell::word::WidthShift), 0, 0),
    };
    std::array<Cell, 2> discard;
    GlyphWriter<Plain> out(run, t, marks.data(), printed_cells, &discard[1]);
    // Overwritten text often needs repair from its first character on: one refused at once
    // costs no block's decoding.
    if (!out.fits(first_width)) return 0;
    auto flush = [&] {
        attach(marks.data(), static_cast<std::size_t>(out.pending - marks.data()));
        out.pending = marks.data();
    };
    // The last bytes of the text, copied with zeros after them so that a block reads no further.
    alignas(16) std::array<std::uint8_t, 2 * BlockBytes> tail;
    const std::uint8_t* p = start;
    while (p < stop) {
        const auto left = static_cast<std::size_t>(stop - p);
        // Sixteen bytes of ASCII after the first character: the ASCII writer's to take.
        if (p != start && left >= 16 && ascii16(p)) break;
        if (static_cast<std::size_t>(out.pending - marks.data()) > marks.size() - BlockBytes)
            flush();
        const std::uint8_t* src = p;
        if (left < BlockReach) {
            std::memcpy(tail.data(), p, left);
            std::memset(tail.data() + left, 0, tail.size() - left);
            src = tail.data();
        }
        Block b = decode_block(src);
        if (left < BlockBytes) b.starts &= (std::uint32_t{1} << left) - 1;
        // The characters before the first one of four bytes, which the table does not cover.
        const std::uint32_t taken = b.starts & ((b.fours & (0u - b.fours)) - 1);
        if (const unsigned refused = out.put_block(taken, b, widths); refused != BlockBytes) {
            p += refused;
            break;
        }
        if (taken != b.starts) {
            // The character of four bytes, on the full decoder.
            p += __builtin_ctz(b.fours);
            const Glyph g = decode(text, static_cast<std::size_t>(p - start), widths);
            if (!out.put(g.cp, g.width)) break;
            p += g.len;
            continue;
        }
        // Text that is not well-formed after all goes to the one-code-point path, and none is
        // read past its end.
        if (taken == 0) break;
        const unsigned last = 31u - static_cast<unsigned>(__builtin_clz(taken));
        p = std::min(p + last + lead_length(src[last]), stop);
    }
    flush();
    run.col = static_cast<std::uint64_t>(out.at - run.cells);
    return static_cast<std::size_t>(p - start);
}

}  // namespace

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
        const Glyph g = decode(text, 0, width::detail::bmp_widths());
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

// Inline: the writers call it for every mark, nearly always finding the record at once.
[[gnu::always_inline]] inline bool Terminal::attach_mark(Cell& cell, char32_t mark,
                                                         cell::RecordPool& pool) {
    const CellExtras* before = cell.extras.get();
    auto found = [&](std::size_t k) {
        const MarkRecord& m = mark_records_[k];
        return m.to && m.mark == mark && m.from.get() == before;
    };
    // A slot holds one pairing of record and mark, so the hint finds what the scan would. No
    // slot pairs a mark with a record whose marks are full.
    std::uint8_t& hint = mark_hints_[mark & 15];
    if (found(hint)) [[likely]] {
        cell.extras = mark_records_[hint].to;
        return true;
    }
    if (before && before->combining.len() >= cell::Combining::Capacity) return false;
    std::size_t k = 0;
    while (k < mark_records_.size() && !found(k)) ++k;
    if (k < mark_records_.size()) {
        hint = static_cast<std::uint8_t>(k);
        cell.extras = mark_records_[k].to;
        return true;
    }
    // Holding `from` keeps it alive and shared, so no cell changes it in place while it is a key.
    k = mark_records_next_++ % mark_records_.size();
    MarkRecord& slot = mark_records_[k];
    slot.from = cell.extras;
    slot.mark = mark;
    (void)cell.push_combining_from(mark, pool);
    slot.to = cell.extras;
    hint = static_cast<std::uint8_t>(k);
    return true;
}

std::size_t Terminal::write_text_cells(std::string_view text, std::uint64_t r, std::uint64_t c,
                                       std::uint64_t cols, const CellTemplate& t) {
    Screen& s = screen();
    Row& row = s.rows[r];
    TextRun run;
    run.cells = row.cells.data();
    run.cols = cols;
    // Cells of the blank tail are narrow blanks, which need no repair.
    run.check_below = row.blank_tail();
    run.printed = (t.word & PenMask) | cell::word::Written;
    run.spacer = t.word & PenMask;
    run.col = c;
    std::uint64_t marks = 0;
    // By a mark's low four bits, a record the census was last found to list: a run's marks
    // nearly all give their cells one of a few shared records, which need noting only once.
    std::array<const CellExtras*, 16> listed{};
    auto attach = [&](const PendingMark* pending, std::size_t count) {
        // What the loop uses, taken out of the closure: the count update of a shared record
        // makes the compiler read memory again, not registers.
        Terminal* const self = this;
        cell::RecordPool* const pool = &s.pool;
        std::optional<screen::Census>* const census = &row.census;
        const CellExtras** const noted = listed.data();
        std::uint64_t attached = 0;
        for (std::size_t k = 0; k < count; ++k) {
            Cell& cell = *pending[k].cell;
            const char32_t mark = pending[k].cp;
            const CellExtras* before = cell.extras.get();
            if (!self->attach_mark(cell, mark, *pool)) continue;
            ++attached;
            if (!*census) continue;
            // The cell lies below the census bound once the run is noted. A record it held
            // before may now be held by no cell.
            const CellExtras* now = cell.extras.get();
            if (before == nullptr && noted[mark & 15] == now) continue;
            if (before != nullptr || !(*census)->note_record(now)) {
                census->reset();
                continue;
            }
            noted[mark & 15] = now;
        }
        marks += attached;
    };
    // A plain run: no record in the pen, and the cells from the run on are blanks of the blank
    // tail, which need no repair, holding no record: unstored ones never do, and by the census
    // every record lies before its bound. Marks give records only to cells behind the run.
    const bool plain =
        !t.record && c >= run.check_below &&
        (c >= row.stored_cells() || !row.may_have_extras || (row.census && c >= row.census->bound));
    const std::size_t i = plain ? write_glyphs<true>(run, text, t, attach)
                                : write_glyphs<false>(run, text, t, attach);
    if (run.col == c) return i;
    row.note_write(c, run.col, run.col - c + marks, t.record.get());
    if (marks > 0) row.may_have_extras = true;
    s.cursor.col = std::min(run.col, cols - 1);
    s.cursor.pending_wrap = run.col >= cols;
    // The cell written last is the one before the run's end, or the wide one before its spacer.
    const std::uint64_t last_col = row.cells[run.col - 1].is_spacer() ? run.col - 2 : run.col - 1;
    last_char_ = row.cells[last_col].codepoint;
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
    const CellExtras* before = row.cells[col].extras.get();
    if (attach_mark(row.cells[col], mark, pool)) note_mark(row, col, before);
}

}  // namespace ombrix::terminal
