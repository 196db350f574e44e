// One screen buffer: rows with identity, the scrollback with its cost limits, the cursor, scroll
// region, tabs, selection and viewport; scrolling, reflow on resize and selection text.
// Escape sequences and printing rules belong to the terminal. Single-threaded: everything runs
// under the session's model lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/vt/cell.h"
#include "engine/vt/row_ring.h"
#include "engine/vt/row_storage.h"

namespace ombrix::screen {

using cell::Cell;
using cell::CellExtras;
using cell::Color;
using cell::RecordPool;

/// Limits of a screen's dimensions and of its scrollback's memory.
inline constexpr std::uint64_t MaxCols = 4096;
inline constexpr std::uint64_t MaxRows = 4096;
inline constexpr std::uint64_t MaxCells = 0x100000;
inline constexpr std::uint64_t ScrollbackByteBudget = 0x4000000;
/// Row ids of the alternate screen start here; the primary screen's start at 1.
inline constexpr std::uint64_t AlternateFirstId = 0x8000000000000000ull;
inline constexpr std::size_t KeyboardStackDepth = 16;
inline constexpr const char* DimensionsError = "terminal dimensions exceed resource limits";

/// True when `cols` x `rows` is within the limits (what callers check before `Screen`).
[[nodiscard]] constexpr bool dimensions_valid(std::uint64_t cols, std::uint64_t rows) noexcept {
    return cols >= 1 && cols <= MaxCols && rows >= 1 && rows <= MaxRows && cols * rows <= MaxCells;
}

/// Which records a row's cells hold, so that moving it into the scrollback needs no scan.
/// While present: every record held by a cell is listed, and cells from `bound` on hold none.
struct Census {
    static constexpr std::size_t MaxRecords = 4;
    static_assert(MaxRecords == 4, "note_record compares the four slots at once");
    /// By identity only; never dereferenced.
    std::array<const CellExtras*, MaxRecords> records{};
    std::uint64_t bound = 0;
    std::uint64_t bytes = 0;
    std::uint8_t count = 0;

    /// Applies the writers' rule for cells stored into [s, e) carrying `record` (or none).
    /// Returns false when the census must be dropped.
    [[nodiscard]] bool note_store(std::uint64_t s, std::uint64_t e,
                                  const CellExtras* record) noexcept {
        if (s < bound || (record != nullptr && !note_record(record))) {
            return false;
        }
        bound = bound > e ? bound : e;
        return true;
    }
    /// Lists `record`, now held by a cell before `bound`; false when the list is full.
    [[nodiscard]] bool note_record(const CellExtras* record) noexcept {
        // All four slots at once, the unlisted ones masked off: which slot matches varies from
        // one mark to the next, and a branch per slot mispredicts.
        const unsigned hits = unsigned{records[0] == record} | unsigned{records[1] == record} << 1 |
                              unsigned{records[2] == record} << 2 |
                              unsigned{records[3] == record} << 3;
        if ((hits & ((1u << count) - 1)) != 0) {
            return true;
        }
        if (count == MaxRecords) {
            return false;
        }
        records[count++] = record;
        bytes += record->cost();
        return true;
    }
};

/// A row's cells, in the rows' own storage.
using RowCells = std::vector<Cell, RowAllocator<Cell>>;

/// A row's cells as every reader must see them: cells of a blank tail read as blanks, whatever
/// their storage still holds from an earlier line.
class CellView {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Cell;
        using difference_type = std::ptrdiff_t;
        using pointer = const Cell*;
        using reference = const Cell&;

        Iterator() = default;
        Iterator(const CellView* view, std::size_t index) : view_(view), index_(index) {}
        reference operator*() const noexcept { return (*view_)[index_]; }
        pointer operator->() const noexcept { return &(*view_)[index_]; }
        Iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator old = *this;
            ++index_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.index_ == b.index_;
        }

    private:
        const CellView* view_ = nullptr;
        std::size_t index_ = 0;
    };

    /// `blank` is not read when every cell is stored (a tail on a direct colour always is).
    CellView(const Cell* cells, std::size_t size, std::size_t stored, Color blank)
        : cells_(cells),
          size_(size),
          stored_(stored),
          blank_(stored < size ? Cell::blank(blank) : Cell{}) {}

    [[nodiscard]] const Cell& operator[](std::size_t i) const noexcept {
        return i < stored_ ? cells_[i] : blank_;
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    /// Cells before this index are read from storage; from it on every cell is `tail_blank()`.
    [[nodiscard]] std::size_t stored() const noexcept { return stored_; }
    [[nodiscard]] const Cell& tail_blank() const noexcept { return blank_; }
    [[nodiscard]] const Cell& back() const noexcept { return (*this)[size_ - 1]; }
    [[nodiscard]] Iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] Iterator end() const noexcept { return {this, size_}; }

private:
    const Cell* cells_;
    std::size_t size_;
    std::size_t stored_;
    Cell blank_;
};

/// How blanking leaves the cells of a blank tail: unwritten (`Lazy`, always outside tests), as
/// blanks (`Eager`), or overwritten with cells that read wrong (`Poison`), so that a test can
/// show that no reader looks at them.
enum class TailFill : std::uint8_t { Lazy, Eager, Poison };
/// Sets the calling thread's tail fill (`Lazy` unless a test set another) for the scope's
/// lifetime.
class TailFillScope {
public:
    explicit TailFillScope(TailFill fill) noexcept;
    ~TailFillScope();
    TailFillScope(const TailFillScope&) = delete;
    TailFillScope& operator=(const TailFillScope&) = delete;

private:
    TailFill saved_;
};

/// One screen line.
///
/// The blank tail: while its marker is current, cells from `blank_from` on are blanks on
/// `blank`. On a background that is not a direct colour those cells are not stored: they hold
/// no record, but their words may be left from an earlier line, so readers go through
/// `view()`, and a writer storing into the tail first calls `materialize_tail` for every tail
/// cell it will leave below the new `blank_from` without overwriting (`note_write` does so for
/// the cells before its range). On a direct background the tail is stored.
struct Row {
    /// Exactly the screen's `cols` cells.
    RowCells cells;
    std::uint64_t id = 0;
    /// Grows with every change of the cells; 0 on a fresh row. Compared for equality only.
    std::uint64_t generation = 0;
    /// Bytes counted against the scrollback budget; set when the row enters the scrollback.
    std::uint64_t cost = 0;
    /// While equal to `generation`, the whole row is blank on `blank`.
    std::uint64_t blank_generation = 0;
    /// Blank-tail marker: while `blank_from_generation` equals `generation`, cells from
    /// `blank_from` to the end are blanks on `blank`.
    std::uint64_t blank_from = 0;
    std::uint64_t blank_from_generation = 0;
    /// Narrow prefix: while `narrow_generation` equals `generation`, cells before `narrow_to`
    /// are narrow.
    std::uint64_t narrow_to = 0;
    std::uint64_t narrow_generation = 0;
    /// The background the row's blanks were made with.
    Color blank = Color::default_bg();
    /// The line continues on the next row.
    bool wrapped = false;
    /// With `wrapped`: the last column was left unwritten because the next character was wide.
    bool padded = false;
    /// When clear, no cell holds a record (blanking may overwrite without releasing).
    bool may_have_extras = false;
    std::optional<Census> census = Census{};

    [[nodiscard]] std::size_t len() const noexcept { return cells.size(); }
    [[nodiscard]] bool is_pristine() const noexcept { return blank_generation == generation; }
    [[nodiscard]] bool blank_tail_current() const noexcept {
        return blank_from_generation == generation;
    }
    /// The first column of the blank tail when the marker is current, else the row length.
    [[nodiscard]] std::uint64_t blank_tail() const noexcept {
        return blank_tail_current() ? blank_from : cells.size();
    }
    /// Where the unstored cells start: the blank tail unless the row's blanks are stored (a
    /// direct background), else the row length.
    [[nodiscard]] std::size_t stored_cells() const noexcept {
        return blank.is_rgb()
                   ? cells.size()
                   : static_cast<std::size_t>(std::min<std::uint64_t>(blank_tail(), cells.size()));
    }
    /// The cells as readers see them.
    [[nodiscard]] CellView view() const noexcept {
        return CellView(cells.data(), cells.size(), stored_cells(), blank);
    }
    /// Stores blanks on `blank` over the unstored cells before `to`, leaving the marker as it
    /// is; a writer calls it before the tail's start moves past cells it does not overwrite.
    void materialize_tail(std::uint64_t to) noexcept {
        if (stored_cells() < to) [[unlikely]]
            store_tail_to(to);
    }
    [[nodiscard]] bool narrow_prefix_current() const noexcept {
        return narrow_generation == generation;
    }
    /// Wrapped and padded, with an unwritten narrow last cell: that column is padding only.
    [[nodiscard]] bool has_padding_column() const noexcept {
        return wrapped && padded && !cells.empty() && view().back().is_unwritten_narrow();
    }

    /// How many leading cells must be written to make the whole row blanks on `bg`: the cells
    /// from there on already are, by the blank-tail marker.
    [[nodiscard]] std::uint64_t blank_extent(Color bg) const noexcept {
        return blank == bg && blank_tail_current() ? std::min<std::uint64_t>(blank_from, len())
                                                   : len();
    }

    /// Records that every cell is a blank on `bg` as of generation `gen`. Every marker
    /// (generation, cost, blank and narrow bounds, census, extras hint, wrap flags) starts again
    /// here; the cells are the caller's to have made so: stored blanks on a direct `bg`, else
    /// cells without records (the whole row is then the unstored tail). Generation 0 makes a
    /// fresh row.
    void make_blank(Color bg, std::uint64_t gen) noexcept {
        generation = gen;
        cost = 0;
        blank_generation = gen;
        blank_from = 0;
        blank_from_generation = gen;
        narrow_to = 0;
        narrow_generation = gen;
        blank = bg;
        wrapped = false;
        padded = false;
        may_have_extras = bg.is_rgb();
        if (bg.is_rgb()) {
            census.reset();
        } else if (census) {
            // Only the listed entries count: emptying the list in place spares a new census.
            census->count = 0;
            census->bytes = 0;
            census->bound = 0;
        } else {
            census.emplace();
        }
    }
    /// Makes every cell a blank on `bg` in place, in a new generation, storing only what a
    /// direct `bg` needs. An unwrapped pristine row on `bg` is left as it is.
    void blank_in_place(Color bg);
    /// Makes the row blanks on `bg` as of generation `gen` (see `make_blank`): records are
    /// released (into `pool` when given), and only blanks on a direct `bg` are stored.
    void reset_blank(Color bg, std::uint64_t gen, RecordPool* pool);
    /// Leaves cells [from, len), which hold no record, unstored as the tail; a test's
    /// `TailFill` stores blanks or poison there instead.
    void leave_tail(std::size_t from) noexcept;
    /// Stores blanks on `blank` (not a direct colour) over [from, to), which hold no record.
    void store_blanks(std::size_t from, std::size_t to) noexcept;
    /// `materialize_tail` for a tail that may start before `to`.
    void store_tail_to(std::uint64_t to) noexcept;
    /// The bookkeeping every writer applies after `k` changes to columns [s, e) that store
    /// `record` (or none).
    void note_write(std::uint64_t s, std::uint64_t e, std::uint64_t k,
                    const CellExtras* record) noexcept {
        const bool was_current = blank_tail_current();
        if (was_current && s > blank_from) [[unlikely]]
            store_tail_to(s);
        generation += k;
        if (blank_from != len()) {
            if (was_current) {
                blank_from = std::max(blank_from, e);
                blank_from_generation = generation;
            } else {
                blank_from = len();
            }
        }
        if (census && !census->note_store(s, e, record)) census.reset();
        if (record) may_have_extras = true;
    }

    /// Blanks [start, end) (clamped to the row) on `bg`, releasing records (not pooling them).
    /// Sets `may_have_extras` on a direct `bg` and drops the census; generation and markers are
    /// the caller's.
    void fill_blank(std::size_t start, std::size_t end, Color bg);
    /// Blanks one cell (an index past the end does nothing), with the same flag updates as
    /// `fill_blank`.
    void put_blank(std::size_t index, Color bg);
    /// `Cell::text` of every cell in order: blanks give spaces, spacers nothing; untrimmed.
    [[nodiscard]] std::string text() const;
};

/// A row refers to nothing inside itself: its cells are storage it owns (the allocator holds no
/// state) and the rest are plain values, so a ring moves it as its bytes.
template <>
struct Relocatable<Row> : std::true_type {};

/// Cursor position in the visible rows.
struct Cursor {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    /// The last column was printed and the next character wraps first.
    bool pending_wrap = false;

    friend bool operator==(const Cursor&, const Cursor&) = default;
};

/// The stored selection: the two points as given (not ordered), columns clamped to cols - 1.
struct Selection {
    std::uint64_t start_row_id = 0;
    std::uint64_t start_col = 0;
    std::uint64_t end_row_id = 0;
    std::uint64_t end_col = 0;

    friend bool operator==(const Selection&, const Selection&) = default;
};

/// A selection in line positions, first point not after the last; both bounds inclusive.
struct ResolvedSelection {
    std::uint64_t first_line = 0;
    std::uint64_t first_col = 0;
    std::uint64_t last_line = 0;
    std::uint64_t last_col = 0;

    friend bool operator==(const ResolvedSelection&, const ResolvedSelection&) = default;
};

/// Cell storage kept from a recycled row for the next `build_blank`.
struct Spare {
    RowCells cells;
    /// The row's blank tail: cells from here on are blanks on `blank`, stored or not as in a row.
    std::uint64_t blank_from = 0;
    Color blank = Color::default_bg();
    bool may_have_extras = false;
};

/// A row's identity in a sequence: its id and how many earlier rows share that id.
struct Anchor {
    std::uint64_t id = 0;
    std::uint64_t occurrence = 0;

    friend bool operator==(const Anchor&, const Anchor&) = default;
};

struct AnchorHash {
    std::size_t operator()(const Anchor& a) const noexcept {
        std::uint64_t h = a.id * 0x9E3779B97F4A7C15ull ^ (a.occurrence + 0x632BE59BD9B4E019ull);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

/// Anchors of a row sequence in order, and each anchor's line position.
struct AnchorTable {
    std::vector<Anchor> anchors;
    std::unordered_map<Anchor, std::uint64_t, AnchorHash> positions;
};

/// Gives every row of the sequence its anchor. Line positions count from 0 in sequence order.
[[nodiscard]] AnchorTable row_anchors(std::span<const Row> rows);
[[nodiscard]] AnchorTable row_anchors(const RowRing<Row>& scrollback, const RowRing<Row>& rows);

/// Where one old line position went.
struct LineMapEntry {
    /// 1 when the row holding the line's first cell survived.
    std::uint64_t present = 0;
    std::uint64_t line = 0;

    friend bool operator==(const LineMapEntry&, const LineMapEntry&) = default;
};

/// What a resize did, for moving everything anchored to lines.
struct ResizeResult {
    /// One entry per old line position, in old order.
    std::vector<LineMapEntry> map;
    std::uint64_t old_scrollback_len = 0;
    /// Rows handed to the scrollback by the resize (before eviction) minus the old length.
    std::int32_t scrollback_delta = 0;
};

/// A blank row of `cols` cells on `bg` with id `next_id` (then incremented), reusing the spare's
/// storage when it has exactly `cols` cells. The spare is empty afterwards.
[[nodiscard]] Row build_blank(std::optional<Spare>& spare, std::uint64_t& next_id,
                              std::uint64_t cols, Color bg, RecordPool& pool);
/// Turns `row` into a fresh blank row with a new id (rebuilt when its length is not `cols`).
void reblank(Row& row, std::optional<Spare>& spare, std::uint64_t& next_id, std::uint64_t cols,
             Color bg, RecordPool& pool);

/// Tab stops every 8 columns (column 0 excluded), one entry per column.
[[nodiscard]] std::vector<bool> make_default_tabs(std::uint64_t cols);

/// One screen buffer. The terminal owns two: primary (with scrollback) and alternate.
struct Screen {
    /// Checks the limits (stopping with `DimensionsError`: callers validate first) and builds
    /// `rows` blank rows; ids from 1, or from 2^63 for the alternate screen.
    Screen(std::uint64_t cols, std::uint64_t rows, std::uint64_t scrollback_limit, bool alternate);

    std::optional<Selection> selection;
    /// Visible rows, top first; its length is the row count.
    RowRing<Row> rows;
    /// Oldest first.
    RowRing<Row> scrollback;
    /// Kitty keyboard flag stack, at most 16; see `push_keyboard_flags`.
    std::vector<std::uint8_t> keyboard_stack;
    /// One per column; true = tab stop.
    std::vector<bool> tabs;
    RecordPool pool;
    std::optional<Spare> spare;
    Cursor cursor;
    Cursor saved_cursor;
    /// Lines the view is scrolled back into the scrollback (0 = live bottom).
    std::uint64_t display_offset = 0;
    /// Scroll region [scroll_top, scroll_bottom).
    std::uint64_t scroll_top = 0;
    std::uint64_t scroll_bottom = 0;
    std::uint64_t cols = 0;
    /// Maximum scrollback rows (0 = none).
    std::uint64_t scrollback_limit = 0;
    /// Sum of the scrollback rows' `cost`.
    std::uint64_t scrollback_bytes = 0;
    std::uint64_t next_id = 1;
    std::uint8_t keyboard_flags = 0;
    /// Whether `line_feed` takes its plain case through `feed_plain_line`; tests turn it off
    /// to hold that case to the general scroll.
    bool plain_feeds = true;

    [[nodiscard]] std::uint64_t row_count() const noexcept { return rows.size(); }
    /// Room for `count` visible rows and one more: a scroll adds the new bottom row before the
    /// top one leaves, and with that room it moves no other row.
    void reserve_rows(std::uint64_t count) { rows.reserve(count + 1); }
    /// Scrollback length + row count.
    [[nodiscard]] std::uint64_t line_count() const noexcept {
        return scrollback.size() + rows.size();
    }
    /// The row at a line position (scrollback oldest first, then visible); null past the end.
    [[nodiscard]] const Row* row_at_position(std::uint64_t position) const noexcept {
        if (position < scrollback.size()) {
            return &scrollback[position];
        }
        position -= scrollback.size();
        return position < rows.size() ? &rows[position] : nullptr;
    }
    [[nodiscard]] Row* row_at_position(std::uint64_t position) noexcept {
        return const_cast<Row*>(std::as_const(*this).row_at_position(position));
    }
    /// The row of a line number: 0 = top visible row, -1 = newest scrollback line; null outside.
    [[nodiscard]] const Row* line(std::int64_t line_number) const noexcept {
        const auto position = static_cast<std::int64_t>(scrollback.size()) + line_number;
        return position < 0 ? nullptr : row_at_position(static_cast<std::uint64_t>(position));
    }

    /// Resets to a blank page: renumbers the visible rows (blanking those that are not pristine
    /// default blanks), drops the scrollback, selection and keyboard stack, homes both cursors,
    /// restores the full scroll region and default tabs. Leaves a pending fill alone.
    void clear();
    /// Disposes of a row leaving the screen, keeping its storage as the spare when it has `cols`
    /// cells.
    void recycle(Row&& row);
    /// Moves a row into the scrollback with its cost, then evicts by line limit and byte budget.
    void remember(Row&& row);
    /// Scrolls rows [top, bottom) by `count` (positive = content up); returns the rows scrolled
    /// with the sign of `count`, 0 when nothing happened. `push` lets rows leaving the top of a
    /// region that starts at row 0 enter the scrollback. The rows scrolled in are blank tails
    /// whose cells are left unstored.
    std::int32_t scroll_rows(std::uint64_t top, std::uint64_t bottom, std::int32_t count, bool push,
                             Color bg);
    /// Where `feed_plain_line`'s new bottom row came from.
    enum class FedRow : std::uint8_t {
        Fresh,     ///< new storage
        Recycled,  ///< the storage of the row that left the far end of the scrollback, last
                   ///< touched thousands of lines ago
    };
    /// The whole-screen scroll by one row into the scrollback, as `scroll_rows(0, rows, 1, true,
    /// bg)` makes it, in its plain case: the top row holds no record, at most the oldest row
    /// leaves the scrollback (with the cells of a screen row and no record), no spare storage is
    /// waiting and `bg` is not a direct colour. The new bottom row is blanks on `bg` left as the
    /// unstored tail. Changes nothing and returns null outside that case.
    std::optional<FedRow> feed_plain_line(Color bg);
    /// Touches the row the next full-scrollback line feed will evict, a line ahead: its cells
    /// are long out of cache.
    void prefetch_next_eviction() const noexcept;
    /// Moves the cursor down a row; on the scroll region's bottom row the region scrolls up by
    /// one instead (see `scroll_rows` for `push`), and below the region the cursor stops on
    /// the last row. Clears a pending wrap; returns the rows scrolled.
    std::int32_t line_feed(bool push, Color bg) {
        std::int32_t moved = 0;
        if (cursor.row + 1 == scroll_bottom) {
            moved = push && plain_feeds && feed_plain_line(bg)
                        ? 1
                        : scroll_rows(scroll_top, scroll_bottom, 1, push, bg);
        } else if (cursor.row + 1 < rows.size()) {
            ++cursor.row;
        }
        cursor.pending_wrap = false;
        return moved;
    }
    /// display_offset = clamp(display_offset + delta, 0, scrollback length).
    void scroll_display(std::int32_t delta) noexcept;
    /// Pushes onto the keyboard flag stack, dropping the oldest entry of a full one.
    void push_keyboard_flags(std::uint8_t flags);

    /// Gives the screen new dimensions; rewraps soft-wrapped lines when `reflow` is set and the
    /// width changes. Stops with `DimensionsError` on out-of-range dimensions. Precondition: no
    /// pending fill.
    [[nodiscard]] ResizeResult resize_with_map(std::uint64_t cols, std::uint64_t rows, bool reflow);
    /// The line position of the first row with id `row_id`, and `col` unchanged.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor_position(
        std::uint64_t row_id, std::uint64_t col) const noexcept;

    /// Stores a selection between two view points (row 0 = top row of the view); clears it when
    /// either row does not exist.
    void select(std::int32_t start_row, std::uint64_t start_col, std::int32_t end_row,
                std::uint64_t end_col);
    /// The stored selection in line positions, ordered; absent when a row has gone.
    [[nodiscard]] std::optional<ResolvedSelection> resolve_selection() const noexcept;
    /// Whether the cell at `line` (0 = top visible row, negative = scrollback) and `col` is
    /// selected; both columns of a wide character count when either does.
    [[nodiscard]] bool selected_in(const std::optional<ResolvedSelection>& resolved,
                                   std::int32_t line, std::uint64_t col) const noexcept;
    /// UTF-8 text of the selection; empty when there is none.
    [[nodiscard]] std::string selection_text() const;

    /// Whole-structure check for tests and debug builds: an empty string when every invariant
    /// holds, else the first violation found.
    [[nodiscard]] std::string check_invariants() const;
};

}  // namespace ombrix::screen
