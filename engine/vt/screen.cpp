/*
 * Manages the rows of a screen buffer: blanking them, moving them between the visible ring and the
 * scrollback, and charging each one's memory against a byte budget. A row scrolled off the top
 * goes through `remember`, which costs it and evicts the oldest rows. `recycle` keeps an evicted
 * row's cells as the single spare, and `build_blank` turns that spare into the next bottom row, so
 * a full scrollback can scroll without new cell storage. `feed_plain_line` reaches the same result
 * for record-free rows by moving them directly between the rings. Blanking mostly moves markers:
 * the cells of a tail on a non-direct colour stay unwritten, so readers must go through
 * `Row::view`.
 */
#include "engine/vt/screen.h"

#include <emmintrin.h>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "engine/common/saturating.h"

namespace ombrix::screen {

namespace {

/// Record cost of the distinct records in `cells`, each counted once by identity. A row may hold
/// a record per cell (a direct colour on each): the records are sorted in a buffer kept per
/// thread rather than hashed, so counting allocates nothing once the buffer has grown.
std::uint64_t distinct_record_cost(std::span<const Cell> cells) {
    thread_local std::vector<const CellExtras*> seen;
    seen.clear();
    const CellExtras* last = nullptr;
    for (const Cell& c : cells) {
        const CellExtras* record = c.extras.get();
        // Drops repeats within a run before sorting: records A A B A push A B A, and the sort then
        // brings the two A's together to be counted once.
        if (record == nullptr || record == last) {
            continue;
        }
        last = record;
        seen.push_back(record);
    }
    // `std::less` gives a total order over pointers to unrelated objects, which the built-in `<`
    // does not promise.
    std::sort(seen.begin(), seen.end(), std::less<>());
    std::uint64_t bytes = 0;
    const CellExtras* counted = nullptr;
    for (const CellExtras* record : seen) {
        if (record != counted) {
            bytes += record->cost();
            counted = record;
        }
    }
    return bytes;
}

// `overwrite_plain` writes a cell as raw bytes, so a change to this layout must stop the build
// rather than put style or codepoint in the wrong place.
static_assert(sizeof(Cell) == 16 && offsetof(Cell, style) == 8 && offsetof(Cell, codepoint) == 12,
              "the cell layout blanks are stored in");

/// Overwrites cells that hold no record with `proto`, which holds none either: each cell is one
/// 16-byte store of a null record and the two plain words, with no reference counting.
void overwrite_plain(std::span<Cell> cells, const Cell& proto) {
    // The arguments run from the highest lane down: codepoint lands at byte 12, style at byte 8,
    // and the two zeros form the null record pointer in bytes 0 to 7.
    const __m128i whole =
        _mm_set_epi32(static_cast<int>(proto.codepoint), static_cast<int>(proto.style), 0, 0);
    auto* out = static_cast<__m128i*>(static_cast<void*>(cells.data()));
    const std::size_t n = cells.size();
    std::size_t i = 0;
    // Ten cells take two turns of four here and two single stores below. The stores are unaligned
    // ones, so a span may start at any cell.
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_si128(out + i, whole);
        _mm_storeu_si128(out + i + 1, whole);
        _mm_storeu_si128(out + i + 2, whole);
        _mm_storeu_si128(out + i + 3, whole);
    }
    for (; i < n; ++i) _mm_storeu_si128(out + i, whole);
}

// Numbers rows that share an id. Ids 7, 7, 9, 7 give the anchors {7,0}, {7,1}, {9,0}, {7,2} at
// positions 0 to 3. `seen` gets an entry only at an id's first repeat, so it stays empty when the
// ids are distinct.
template <class Visit>
AnchorTable anchors_of(std::size_t count, Visit&& row_at) {
    AnchorTable table;
    table.anchors.reserve(count);
    table.positions.reserve(count);
    std::unordered_map<std::uint64_t, std::uint64_t> seen;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t id = row_at(i).id;
        Anchor a{id, 0};
        if (!table.positions.try_emplace(a, i).second) {
            // A repeated id: count the earlier rows that carry it.
            auto [it, fresh] = seen.try_emplace(id, 1);
            if (!fresh) {
                ++it->second;
            }
            a.occurrence = it->second;
            table.positions.emplace(a, i);
        }
        table.anchors.push_back(a);
    }
    return table;
}

// Per thread, so a scope opened on one thread leaves blanking on the others unchanged.
thread_local TailFill thread_tail_fill = TailFill::Lazy;

}  // namespace

TailFillScope::TailFillScope(TailFill fill) noexcept : saved_(thread_tail_fill) {
    thread_tail_fill = fill;
}

// Puts back the value found at construction, not `Lazy`, so nested scopes unwind correctly when
// destroyed in reverse order on the same thread.
TailFillScope::~TailFillScope() {
    thread_tail_fill = saved_;
}

// 20 columns get stops at 8 and 16; 8 columns or fewer get none.
std::vector<bool> make_default_tabs(std::uint64_t cols) {
    std::vector<bool> tabs(cols, false);
    for (std::uint64_t i = 8; i < cols; i += 8) {
        tabs[i] = true;
    }
    return tabs;
}

// --- Rows --------------------------------------------------------------------------------------

void Row::fill_blank(std::size_t start, std::size_t end, Color bg) {
    // `end` is clamped first and `start` to the result, so `end - start` cannot underflow: [90,
    // 100) on an 80-cell row becomes the empty [80, 80).
    end = std::min(end, cells.size());
    start = std::min(start, end);
    const Cell proto = Cell::blank(bg);
    // Both conditions matter. The raw stores neither release a record a cell already holds nor
    // take a reference to one in `proto`.
    if (!may_have_extras && !proto.extras) {
        overwrite_plain(std::span<Cell>(cells).subspan(start, end - start), proto);
        census.reset();
        return;
    }
    // Assigning cell by cell handles the records. `may_have_extras` is not cleared afterwards,
    // because cells outside the range may still hold some.
    std::fill(cells.begin() + static_cast<std::ptrdiff_t>(start),
              cells.begin() + static_cast<std::ptrdiff_t>(end), proto);
    if (bg.is_rgb()) {
        may_have_extras = true;
    }
    // The census may now list records that are gone or miss a new one. Without it, `remember`
    // scans the cells instead.
    census.reset();
}

void Row::put_blank(std::size_t index, Color bg) {
    if (index >= cells.size()) {
        return;
    }
    cells[index] = Cell::blank(bg);
    if (bg.is_rgb()) {
        may_have_extras = true;
    }
    census.reset();
}

void Row::blank_in_place(Color bg) {
    // An unchanged row keeps its generation, so whoever compares generations sees no change. A
    // wrapped or padded row still goes through the reset, which clears those flags.
    const bool pristine_same = is_pristine() && blank == bg;
    if (pristine_same && !wrapped && !padded) {
        return;
    }
    reset_blank(bg, common::saturating_add(generation), nullptr);
}

void Row::reset_blank(Color bg, std::uint64_t gen, RecordPool* pool) {
    // Stays 0 when the row holds no records and `bg` is not direct: no cell is touched and the
    // whole row becomes the unstored tail. This must be worked out before `make_blank`, which
    // resets the markers that `blank_extent` and `stored_cells` read.
    std::size_t stored = 0;
    if (bg.is_rgb()) {
        // Blanks on a direct colour hold a record each and are stored; a tail on the same
        // colour already is.
        stored = static_cast<std::size_t>(blank_extent(bg));
    } else if (may_have_extras) {
        // Cells in an unstored tail hold no record, so releasing can stop where the tail starts.
        stored = stored_cells();
    }
    const std::span<Cell> prefix = std::span<Cell>(cells).first(stored);
    // On a non-direct `bg` the prefix joins the unstored tail, where later raw stores would lose
    // any record still held.
    if (may_have_extras) {
        if (pool) {
            pool->keep_all(prefix);
        } else {
            for (Cell& c : prefix) {
                c.extras.reset();
            }
        }
    }
    if (bg.is_rgb()) {
        std::fill(prefix.begin(), prefix.end(), Cell::blank(bg));
    }
    make_blank(bg, gen);
    // Runs after `make_blank` because an eager fill reads the new `blank`. Stored direct blanks
    // are skipped: a test fill would overwrite their records without releasing them.
    if (!bg.is_rgb()) {
        leave_tail(0);
    }
}

// Expects `from <= to <= len()`. The colour comes from the row's own `blank`, so that must be set
// first.
void Row::store_blanks(std::size_t from, std::size_t to) noexcept {
    overwrite_plain(std::span<Cell>(cells).subspan(from, to - from), Cell::blank(blank));
}

// With the tail at 10, `to` = 20 stores columns 10 to 19. Nothing happens when the tail starts at
// or after `to`, or when the blanks are on a direct colour and so already stored.
void Row::store_tail_to(std::uint64_t to) noexcept {
    const std::size_t from = stored_cells();
    const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(to, len()));
    if (from < end) {
        store_blanks(from, end);
    }
}

void Row::leave_tail(std::size_t from) noexcept {
    switch (thread_tail_fill) {
    case TailFill::Lazy: return;
    case TailFill::Eager: store_blanks(from, cells.size()); return;
    case TailFill::Poison: {
        // Written wide cells on a colour no blank here has: a reader that looks shows them.
        const Cell poison{
            nullptr,
            (cell::word::blank_on(0x5A) & ~cell::word::WidthMask) | cell::word::PrintedWide,
            0x2592};
        overwrite_plain(std::span<Cell>(cells).subspan(from), poison);
        return;
    }
    }
}

std::string Row::text() const {
    std::string out;
    out.reserve(cells.size());
    // Reads through `view()`, since the storage of a blank tail may still hold an earlier line's
    // characters.
    for (const Cell& c : view()) {
        c.append_text(out);
    }
    return out;
}

Row build_blank(std::optional<Spare>& spare, std::uint64_t& next_id, std::uint64_t cols, Color bg,
                RecordPool& pool) {
    Row row;
    if (spare && spare->cells.size() == cols) {
        // The storage comes with the tail it had: from `blank_from` on its cells hold no record
        // unless they are stored blanks on a direct colour.
        row.cells = std::move(spare->cells);
        // A new row has `generation` and `blank_from_generation` both 0, so the copied tail marker
        // counts as current at once. `reset_blank` relies on that to release records in the stored
        // prefix alone.
        row.blank = spare->blank;
        row.blank_from = spare->blank_from;
        row.may_have_extras = spare->may_have_extras;
        row.reset_blank(bg, 0, &pool);
    } else if (bg.is_rgb()) {
        // Blanks on a direct colour each hold a record, so they must really be stored before
        // `make_blank` declares the row blank.
        row.cells.assign(cols, Cell::blank(bg));
        row.make_blank(bg, 0);
    } else {
        // Fresh cells hold no record, so the whole row can be the unstored tail.
        row.cells.resize(cols);
        row.make_blank(bg, 0);
        row.leave_tail(0);
    }
    // Also frees a spare of another width, which this row could not use.
    spare.reset();
    row.id = next_id++;
    return row;
}

void reblank(Row& row, std::optional<Spare>& spare, std::uint64_t& next_id, std::uint64_t cols,
             Color bg, RecordPool& pool) {
    // A row of the wrong width is replaced outright, possibly from the spare; otherwise its own
    // storage is blanked in place.
    if (row.len() != cols) {
        row = build_blank(spare, next_id, cols, bg, pool);
        return;
    }
    row.reset_blank(bg, 0, &pool);
    spare.reset();
    row.id = next_id++;
}

AnchorTable row_anchors(std::span<const Row> rows) {
    // The explicit reference return matters: a deduced one would copy the row and its cells on
    // each call.
    return anchors_of(rows.size(), [&](std::size_t i) -> const Row& { return rows[i]; });
}

AnchorTable row_anchors(const RowRing<Row>& scrollback, const RowRing<Row>& rows) {
    return anchors_of(scrollback.size() + rows.size(), [&](std::size_t i) -> const Row& {
        return i < scrollback.size() ? scrollback[i] : rows[i - scrollback.size()];
    });
}

// --- Screen ------------------------------------------------------------------------------------

Screen::Screen(std::uint64_t cols_, std::uint64_t rows_, std::uint64_t scrollback_limit_,
               bool alternate)
    : cols(cols_), scrollback_limit(scrollback_limit_), next_id(alternate ? AlternateFirstId : 1) {
    // Checked before any row is allocated.
    if (!dimensions_valid(cols_, rows_)) {
        cell::fail_invariant(DimensionsError);
    }
    reserve_rows(rows_);
    for (std::uint64_t r = 0; r < rows_; ++r) {
        rows.push_back(build_blank(spare, next_id, cols, Color::default_bg(), pool));
    }
    tabs = make_default_tabs(cols);
    scroll_bottom = rows_;
}

void Screen::clear() {
    const Color bg = Color::default_bg();
    for (Row& row : rows) {
        // Even a row that is already blank gets a new id, so anchors to the old page stop
        // resolving. `next_id` is not restarted, and thus earlier ids are not handed out again.
        row.id = next_id++;
        // `blank_in_place` may return without touching the row, so the cost is cleared here.
        row.cost = 0;
        if (row.len() == cols) {
            row.blank_in_place(bg);
        } else {
            row.cells.assign(cols, Cell::blank(bg));
            row.make_blank(bg, common::saturating_add(row.generation));
        }
    }
    scrollback.clear();
    scrollback_bytes = 0;
    selection.reset();
    keyboard_stack.clear();
    cursor = Cursor{};
    saved_cursor = Cursor{};
    display_offset = 0;
    scroll_top = 0;
    scroll_bottom = rows.size();
    keyboard_flags = 0;
    tabs = make_default_tabs(cols);
}

void Screen::recycle(Row&& row) {
    if (row.len() != cols) {
        return;
    }
    // Read before the cells are moved out: without a current marker, `blank_tail` falls back on
    // the length, which would then be 0.
    const std::uint64_t blank_from = row.blank_tail();
    spare.reset();
    spare = Spare{std::move(row.cells), blank_from, row.blank, row.may_have_extras};
}

void Screen::remember(Row&& row) {
    if (scrollback_limit == 0) {
        recycle(std::move(row));
        return;
    }
    // Charges the capacity held, not the length: 80 cells of 16 bytes cost 1280 bytes when the
    // capacity is exactly 80.
    std::uint64_t cost = row.cells.capacity() * sizeof(Cell);
    if (row.may_have_extras) {
        if (row.census) {
            cost += row.census->bytes;
        } else {
            // A direct-colour tail is stored with records and must be scanned too; any other tail
            // holds none, so the scan stops at its start.
            const std::uint64_t e = row.blank.is_rgb()
                                        ? row.len()
                                        : std::min<std::uint64_t>(row.blank_tail(), row.len());
            cost += distinct_record_cost(std::span<const Cell>(row.cells).first(e));
        }
    }
    row.cost = cost;
    scrollback_bytes += cost;
    scrollback.push_back(std::move(row));
    // A view that is scrolled back moves one line further from the bottom to stay on the same
    // text. At 0 it keeps following the live screen.
    if (display_offset != 0) {
        ++display_offset;
    }
    // One costly row can push out several cheap ones, and a row that exceeds the budget by itself
    // is evicted as well. Each evicted row of the current width replaces the spare, so the last of
    // them supplies the next blank row.
    while (scrollback.size() > scrollback_limit || scrollback_bytes > ScrollbackByteBudget) {
        Row oldest = std::move(scrollback.front());
        scrollback.pop_front();
        scrollback_bytes -= std::min(oldest.cost, scrollback_bytes);
        recycle(std::move(oldest));
    }
    // Eviction may have removed the lines the view was on; it then stops at the oldest one left.
    display_offset = std::min<std::uint64_t>(display_offset, scrollback.size());
}

std::optional<Screen::FedRow> Screen::feed_plain_line(Color bg) {
    const std::uint64_t height = rows.size();
    // Every check comes before the first change, so a refusal leaves the screen as it was for
    // `scroll_rows` to handle. A waiting spare refuses because the general path would consume it.
    if (scroll_top != 0 || scroll_bottom != height || scrollback_limit == 0 || spare ||
        bg.is_rgb() || rows.front().may_have_extras)
        return std::nullopt;
    // The same cost `remember` gives a row without records.
    const std::uint64_t storage = rows.front().cells.capacity() * sizeof(Cell);
    const bool full = scrollback.size() >= scrollback_limit;
    if (full) {
        const Row& oldest = scrollback.front();
        // The scrollback must be exactly at its limit and within budget after the exchange, so
        // that one eviction is enough. A longer one would need the loop in `remember`.
        if (scrollback.size() != scrollback_limit || oldest.may_have_extras ||
            oldest.len() != cols ||
            scrollback_bytes - std::min(oldest.cost, scrollback_bytes) + storage >
                ScrollbackByteBudget)
            return std::nullopt;
    } else if (scrollback_bytes + storage > ScrollbackByteBudget) {
        return std::nullopt;
    }

    // With a full scrollback the oldest row leaves as the new one enters, and its storage
    // becomes the new bottom row as `remember` and `build_blank` would pass it on through the
    // spare: rows are moved as they are, not rebuilt.
    if (full) {
        // Must come before the move, as the row's cost is out of reach at the front afterwards and
        // `make_blank` zeroes it.
        scrollback_bytes -= std::min(scrollback.front().cost, scrollback_bytes);
        scrollback.move_front_to_back(rows);
        Row& row = rows.back();
        row.id = next_id++;
        // No release step is needed: the oldest row was checked to hold no records.
        row.make_blank(bg, 0);
        row.leave_tail(0);
    } else {
        rows.push_back(build_blank(spare, next_id, cols, bg, pool));
    }
    // The top row is taken only now: the new bottom row went in first.
    rows.front().cost = storage;
    scrollback_bytes += storage;
    rows.move_front_to_back(scrollback);
    // Same rule as in `remember`: with 1000 lines kept, an offset of 5 becomes 6 and one of 1000
    // stays.
    if (display_offset != 0)
        display_offset = std::min<std::uint64_t>(display_offset + 1, scrollback.size());
    return full ? FedRow::Recycled : FedRow::Fresh;
}

void Screen::prefetch_next_eviction() const noexcept {
    // The size check also makes index 4 below valid, since at least 512 rows are present.
    if (scrollback_limit < 512 || scrollback.size() < scrollback_limit) return;
    const char* later = reinterpret_cast<const char*>(&scrollback[4]);
    __builtin_prefetch(later, 0, 0);
    __builtin_prefetch(later + 64, 0, 0);
    __builtin_prefetch(later + 127, 0, 0);
}

std::int32_t Screen::scroll_rows(std::uint64_t top, std::uint64_t bottom, std::int32_t count,
                                 bool push, Color bg) {
    if (bottom > rows.size() || top >= bottom || count == 0) {
        return 0;
    }
    // Widened to 64 bits before negating, because the lowest 32-bit value has no positive
    // counterpart.
    const std::uint64_t magnitude =
        count > 0 ? static_cast<std::uint64_t>(count)
                  : static_cast<std::uint64_t>(-static_cast<std::int64_t>(count));
    // Scrolling a 5-row region by 100 does 5 turns, blanks the region and returns 5.
    const std::uint64_t n = std::min(magnitude, bottom - top);
    const bool effective_push = push && top == 0;
    const bool whole = top == 0 && bottom == rows.size();

    if (count < 0) {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Content moves down: the region's bottom row is blanked and put back at its top. With
            // rows A B C D and region [1, 4), one step gives A, blank, B, C. Nothing enters the
            // scrollback this way.
            auto at = rows.begin() + static_cast<std::ptrdiff_t>(bottom - 1);
            Row row = std::move(*at);
            rows.erase(at);
            reblank(row, spare, next_id, cols, bg, pool);
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(top), std::move(row));
        }
        return -static_cast<std::int32_t>(n);
    }

    for (std::uint64_t i = 0; i < n; ++i) {
        // Works at the ends of the ring, with no insert or erase in the middle. `remember` runs
        // before `build_blank` so that storage evicted by this row can serve the new one.
        if (effective_push && scrollback_limit > 0 && bottom == rows.size()) {
            Row old = std::move(rows.front());
            rows.pop_front();
            remember(std::move(old));
            rows.push_back(build_blank(spare, next_id, cols, bg, pool));
            continue;
        }
        // Without a push the top row's own storage becomes the new bottom row.
        if (whole) {
            Row row = std::move(rows.front());
            rows.pop_front();
            reblank(row, spare, next_id, cols, bg, pool);
            rows.push_back(std::move(row));
            continue;
        }
        // After the erase the rows below have moved up one, so inserting at `bottom - 1` fills the
        // region's last line. Rows A B C D E with region [1, 4) become A C D, blank, E.
        auto at = rows.begin() + static_cast<std::ptrdiff_t>(top);
        Row row = std::move(*at);
        rows.erase(at);
        // Reached when the region starts at row 0 but ends above the last row, as with a fixed
        // status line at the bottom.
        if (effective_push && scrollback_limit > 0) {
            remember(std::move(row));
            row = build_blank(spare, next_id, cols, bg, pool);
        } else {
            reblank(row, spare, next_id, cols, bg, pool);
        }
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(bottom - 1), std::move(row));
    }
    return static_cast<std::int32_t>(n);
}

void Screen::scroll_display(std::int32_t delta) noexcept {
    // Signed arithmetic lets a large negative `delta` go below zero before the clamp: offset 3
    // with -10 gives 0.
    const std::int64_t wanted = static_cast<std::int64_t>(display_offset) + delta;
    const auto limit = static_cast<std::int64_t>(scrollback.size());
    display_offset = static_cast<std::uint64_t>(std::clamp<std::int64_t>(wanted, 0, limit));
}

void Screen::push_keyboard_flags(std::uint8_t flags) {
    // Dropping the oldest entry keeps the newest flags and bounds the stack however often a
    // program pushes.
    if (keyboard_stack.size() >= KeyboardStackDepth) {
        keyboard_stack.erase(keyboard_stack.begin());
    }
    keyboard_stack.push_back(flags);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Screen::anchor_position(
    std::uint64_t row_id, std::uint64_t col) const noexcept {
    // Searches oldest to newest, so a repeated id resolves to its first row. Positions run on into
    // the visible rows: with 100 scrollback lines, visible row 2 is position 102. An id no longer
    // present gives null.
    for (std::size_t i = 0; i < scrollback.size(); ++i) {
        if (scrollback[i].id == row_id) {
            return std::pair{std::uint64_t{i}, col};
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].id == row_id) {
            return std::pair{std::uint64_t{scrollback.size() + i}, col};
        }
    }
    return std::nullopt;
}

}  // namespace ombrix::screen
