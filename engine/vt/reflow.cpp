// Resizing a screen: rewrapping soft-wrapped lines to a new width (primary screen), or cutting
// and padding rows (alternate screen, height-only changes), with the map of old line positions.
#include "engine/vt/screen.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "engine/common/saturating.h"

namespace ombrix::screen {

namespace {

/// A cursor as line position plus column, while rows are being rebuilt.
struct LineCursor {
    std::uint64_t position = 0;
    std::uint64_t col = 0;
    bool pending_wrap = false;
};

/// How many cells a row contributes to its logical line, before the cursor rules.
std::size_t gathered_len(const Row& row) {
    if (row.wrapped) {
        return row.has_padding_column() ? row.len() - 1 : row.len();
    }
    // Cells of a current blank tail on the default background show nothing: skip them unseen.
    std::size_t n = row.len();
    if (row.blank_tail_current() && row.blank == Color::default_bg()) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(row.blank_from, n));
    }
    while (n > 0 && !row.cells[n - 1].occupied()) {
        --n;
    }
    return n;
}

/// Where a cursor on `row` at `col` stands within the row's contribution, and how many cells
/// the row must contribute to cover it.
struct CursorInRow {
    std::uint64_t offset = 0;
    std::size_t needed = 0;
};

CursorInRow cursor_in_row(const Row& row, const Cursor& c) {
    const bool plus_one = c.pending_wrap && !row.has_padding_column();
    const std::uint64_t offset = c.col + (plus_one ? 1 : 0);
    return {offset, static_cast<std::size_t>(std::min<std::uint64_t>(offset, row.len()))};
}

Row new_row(std::uint64_t id, std::uint64_t cols) {
    Row row;
    row.id = id;
    row.cells.reserve(cols);
    return row;
}

void finish_row(Row& row, std::uint64_t cols, bool wrapped, bool padded) {
    if (row.cells.size() < cols) {
        row.cells.resize(cols, Cell{nullptr, cell::word::DefaultBlank, 32});
    }
    row.wrapped = wrapped;
    row.padded = wrapped && padded;
}

/// Cuts or pads a row to `cols`, keeping its identity and flags.
void cut_or_pad(Row& row, std::uint64_t cols) {
    if (row.len() == cols) {
        return;
    }
    row.cells.resize(cols, Cell{nullptr, cell::word::DefaultBlank, 32});
    if (row.cells.back().is_wide()) {
        // Its spacer was cut away: half a character cannot be shown.
        row.cells.back() = Cell{nullptr, cell::word::DefaultBlank, 32};
    }
}

bool row_unoccupied(const Row& row) {
    return std::none_of(row.cells.begin(), row.cells.end(),
                        [](const Cell& c) { return c.occupied(); });
}

/// Index of the last new row whose starting offset is not greater than `offset`.
std::size_t row_holding(const std::vector<std::uint64_t>& starts, std::uint64_t offset) {
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    return it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin() - 1);
}

/// The rewrapping of a screen's lines to a new width: each logical line (rows joined by their
/// wrap flags) is gathered and poured into rows of the new width, carrying the cursors and the
/// view top along.
class Rewrap {
public:
    Rewrap(std::vector<Row>& list, std::uint64_t old_cols, std::uint64_t new_cols,
           std::uint64_t& next_id)
        : list_(list),
          chosen_(list.size(), std::numeric_limits<std::uint64_t>::max()),
          W_(old_cols),
          C_(new_cols),
          next_id_(next_id) {}

    /// The first line to keep: the lines from the one holding position `keep` on, and above
    /// them only as many lines as `budget` rows can hold after rewrapping; lines are never
    /// split.
    [[nodiscard]] std::uint64_t first_kept(std::uint64_t keep, std::uint64_t budget) const {
        std::uint64_t line_start = keep;
        while (line_start > 0 && list_[line_start - 1].wrapped) {
            --line_start;
        }
        // A line of width w needs at most w / C + 1 rows, so when even that bound over every
        // row fits, nothing above the kept line can be dropped and the walk is skipped.
        const std::uint64_t bound = list_.size() * (W_ / C_ + 2);
        if (bound / (W_ / C_ + 2) == list_.size() && bound < budget) {
            return 0;
        }
        std::uint64_t first = line_start;
        std::uint64_t needed = 0;
        while (first > 0 && needed < budget) {
            std::uint64_t end = first;  // the line above ends at end - 1
            std::uint64_t start = end - 1;
            while (start > 0 && list_[start - 1].wrapped) {
                --start;
            }
            std::uint64_t width = 0;
            for (std::uint64_t r = start; r < end; ++r) {
                const Row& row = list_[r];
                const std::size_t n = gathered_len(row);
                for (std::size_t i = 0; i < n; ++i) {
                    width += std::min<std::uint64_t>(row.cells[i].width_class(), C_);
                }
            }
            needed =
                common::saturating_add(needed, std::max<std::uint64_t>(1, (width + C_ - 1) / C_));
            first = start;
        }
        return first;
    }

    /// Rewraps the lines from `first` on into new rows and returns them. `cursor`, `saved` and
    /// `top` start as the old line positions of the cursors and the view top and end as the new
    /// ones.
    std::vector<Row> run(std::uint64_t first, const Cursor& old_cursor, const Cursor& old_saved,
                         LineCursor& cursor, LineCursor& saved, std::uint64_t& top) {
        old_cursor_ = old_cursor;
        old_saved_ = old_saved;
        cursor_pos_ = cursor.position;
        saved_pos_ = saved.position;
        top_pos_ = top;
        if (top < first) {
            top = 0;  // the old view top was dropped by the budget
        }
        out_.reserve(list_.size() - first);
        std::uint64_t r = first;
        while (r < list_.size()) {
            std::uint64_t end = r;
            while (end < list_.size() && list_[end].wrapped) {
                ++end;
            }
            end = std::min<std::uint64_t>(end + 1, list_.size());
            pour_line(r, end, cursor, saved, top);
            r = end;
        }
        return std::move(out_);
    }

    /// For each old line position, the index of the rebuilt row it moved to (max: dropped).
    [[nodiscard]] std::vector<std::uint64_t>& chosen() noexcept { return chosen_; }

private:
    /// Gathers the cells of old rows [r, end), one logical line, and pours them into new rows.
    void pour_line(std::uint64_t r, std::uint64_t end, LineCursor& new_cursor,
                   LineCursor& new_saved, std::uint64_t& new_top) {
        gathered_.clear();
        row_offsets_.clear();
        std::optional<std::uint64_t> cursor_offset;
        std::optional<std::uint64_t> saved_offset;
        std::optional<std::uint64_t> top_offset;
        const std::uint64_t first_id = list_[r].id;
        for (std::uint64_t k = r; k < end; ++k) {
            Row& row = list_[k];
            const std::uint64_t before = gathered_.size();
            row_offsets_.push_back(before);
            std::size_t take = gathered_len(row);
            if (k == cursor_pos_) {
                const CursorInRow at = cursor_in_row(row, old_cursor_);
                cursor_offset = before + at.offset;
                take = std::max(take, at.needed);
            }
            if (k == saved_pos_) {
                const CursorInRow at = cursor_in_row(row, old_saved_);
                saved_offset = before + at.offset;
                take = std::max(take, at.needed);
            }
            if (k == top_pos_) {
                top_offset = before;
            }
            take = std::min(take, row.len());
            gathered_.insert(
                gathered_.end(), std::make_move_iterator(row.cells.begin()),
                std::make_move_iterator(row.cells.begin() + static_cast<std::ptrdiff_t>(take)));
            row.cells.clear();
        }

        // Pour the line into rows of width C; spacers are regenerated.
        const std::uint64_t C = C_;
        const std::uint64_t first_out = out_.size();
        starts_.clear();
        out_.push_back(new_row(first_id, C));
        starts_.push_back(0);
        std::uint64_t col = 0;
        bool cursor_placed = false;
        bool saved_placed = false;
        for (std::uint64_t i = 0; i < gathered_.size(); ++i) {
            Cell& c = gathered_[i];
            if (c.is_spacer()) {
                continue;
            }
            if (c.is_narrow()) {
                // Runs of narrow cells move in bulk; their width class stays as it is.
                if (col == C) {
                    finish_row(out_.back(), C, true, false);
                    out_.push_back(new_row(next_id_++, C));
                    starts_.push_back(i);
                    col = 0;
                }
                const std::uint64_t limit = std::min<std::uint64_t>(C - col, gathered_.size() - i);
                std::uint64_t k = 1;
                while (k < limit && gathered_[i + k].is_narrow()) {
                    ++k;
                }
                auto place_run = [&](const std::optional<std::uint64_t>& offset, bool& placed,
                                     LineCursor& target) {
                    if (offset && !placed && *offset >= i && *offset < i + k) {
                        target.position = out_.size() - 1;
                        target.col = col + (*offset - i);
                        target.pending_wrap = false;
                        placed = true;
                    }
                };
                place_run(cursor_offset, cursor_placed, new_cursor);
                place_run(saved_offset, saved_placed, new_saved);
                auto first = gathered_.begin() + static_cast<std::ptrdiff_t>(i);
                out_.back().cells.insert(
                    out_.back().cells.end(), std::make_move_iterator(first),
                    std::make_move_iterator(first + static_cast<std::ptrdiff_t>(k)));
                col += k;
                i += k - 1;
                continue;
            }
            const std::uint64_t w = std::min<std::uint64_t>(c.width_class(), C);
            if (col + w > C) {
                finish_row(out_.back(), C, true, col != C);
                out_.push_back(new_row(next_id_++, C));
                starts_.push_back(i);
                col = 0;
            }
            // A cursor on any column the character covered lands on the character.
            const std::uint64_t span = c.is_wide() ? 2 : 1;
            auto place = [&](const std::optional<std::uint64_t>& offset, bool& placed,
                             LineCursor& target) {
                if (offset && !placed && *offset >= i && *offset < i + span) {
                    target.position = out_.size() - 1;
                    target.col = col + std::min(*offset - i, w - 1);
                    target.pending_wrap = false;
                    placed = true;
                }
            };
            place(cursor_offset, cursor_placed, new_cursor);
            place(saved_offset, saved_placed, new_saved);
            c.style = (c.style & ~cell::word::WidthMask) | static_cast<std::uint32_t>(w)
                                                               << cell::word::WidthShift;
            Row& target = out_.back();
            target.cells.push_back(std::move(c));
            if (w == 2) {
                target.cells.push_back(Cell::spacer(target.cells.back()));
            }
            col += w;
        }
        auto place_after = [&](const std::optional<std::uint64_t>& offset, bool placed,
                               LineCursor& target) {
            if (offset && !placed) {
                target.position = out_.size() - 1;
                target.col = std::min(col, C - 1);
                target.pending_wrap = col == C;
            }
        };
        place_after(cursor_offset, cursor_placed, new_cursor);
        place_after(saved_offset, saved_placed, new_saved);
        finish_row(out_.back(), C, false, false);
        if (top_offset) {
            new_top = first_out + row_holding(starts_, *top_offset);
        }
        for (std::uint64_t k = r; k < end; ++k) {
            chosen_[k] = first_out + row_holding(starts_, row_offsets_[k - r]);
        }
    }

    std::vector<Row>& list_;
    std::vector<Row> out_;
    std::vector<std::uint64_t> chosen_;
    std::vector<Cell> gathered_;
    std::vector<std::uint64_t> row_offsets_;  // each old row's first-cell offset in its line
    std::vector<std::uint64_t> starts_;       // each new row's starting offset
    Cursor old_cursor_;
    Cursor old_saved_;
    std::uint64_t cursor_pos_ = 0;
    std::uint64_t saved_pos_ = 0;
    std::uint64_t top_pos_ = 0;
    std::uint64_t W_;
    std::uint64_t C_;
    std::uint64_t& next_id_;
};

/// Drops unoccupied rows below the cursor while there are more than `new_rows`, then rows more
/// than `new_rows` below the cursor's, and pads to `new_rows`; every row's markers then say
/// only what is known of rows built cell by cell.
void fit_rows(std::vector<Row>& list, std::uint64_t cursor_position, std::uint64_t new_rows,
              std::uint64_t cols, std::optional<Spare>& spare, std::uint64_t& next_id,
              RecordPool& pool) {
    while (list.size() > new_rows && cursor_position < list.size() - 1 &&
           row_unoccupied(list.back())) {
        list.pop_back();
    }
    if (list.size() > cursor_position + new_rows) {
        list.resize(cursor_position + new_rows);
    }
    while (list.size() < new_rows) {
        // The markers below say nothing of a tail: its cells are stored.
        list.push_back(build_blank(spare, next_id, cols, Color::default_bg(), pool));
        list.back().materialize_tail(cols);
    }
    for (Row& row : list) {
        row.may_have_extras = true;
        row.census.reset();
        row.blank_generation = row.generation - 1;
        row.blank_from = row.len();
        row.blank_from_generation = row.generation;
        row.narrow_to = 0;
        row.narrow_generation = row.generation;
        row.cost = 0;
    }
}

/// Where each old line position went: an old line keeps its place when the row it moved to
/// (by `chosen`, in `rebuilt` when rows were rewrapped, else its own old anchor) is still there.
std::vector<LineMapEntry> line_map(const AnchorTable& old_anchors, const AnchorTable& rebuilt,
                                   const AnchorTable& fresh,
                                   const std::vector<std::uint64_t>& chosen, bool rewrapped) {
    std::vector<LineMapEntry> map;
    map.reserve(old_anchors.anchors.size());
    for (std::uint64_t i = 0; i < old_anchors.anchors.size(); ++i) {
        LineMapEntry entry;
        const bool have = chosen[i] != std::numeric_limits<std::uint64_t>::max() &&
                          chosen[i] < rebuilt.anchors.size();
        if (have) {
            const Anchor& a = rewrapped ? rebuilt.anchors[chosen[i]] : old_anchors.anchors[i];
            if (auto it = fresh.positions.find(a); it != fresh.positions.end()) {
                entry = LineMapEntry{1, it->second};
            }
        }
        map.push_back(entry);
    }
    return map;
}

}  // namespace

ResizeResult Screen::resize_with_map(std::uint64_t new_cols, std::uint64_t new_rows, bool reflow) {
    if (!dimensions_valid(new_cols, new_rows)) {
        cell::fail_invariant(DimensionsError);
    }
    const AnchorTable old_anchors = row_anchors(scrollback, rows);
    const std::uint64_t S = scrollback.size();
    const std::uint64_t D = display_offset;
    const std::uint64_t V = S > D ? S - D : 0;
    const std::uint64_t W = cols;
    const std::uint64_t C = new_cols;
    const Cursor old_cursor = cursor;
    const Cursor old_saved = saved_cursor;
    const std::uint64_t cursor_pos = S + cursor.row;
    const std::uint64_t saved_pos = S + saved_cursor.row;

    // Every row, scrollback first, in one list while they are rebuilt.
    // Rows are rebuilt cell by cell: their tails are stored first.
    std::vector<Row> list;
    list.reserve(S + rows.size());
    for (Row& row : scrollback) {
        row.materialize_tail(row.len());
        list.push_back(std::move(row));
    }
    for (Row& row : rows) {
        row.materialize_tail(row.len());
        list.push_back(std::move(row));
    }
    scrollback.clear();
    rows.clear();
    scrollback_bytes = 0;
    cols = C;

    LineCursor new_cursor{cursor_pos, std::min(old_cursor.col, C - 1),
                          old_cursor.pending_wrap && C == W};
    LineCursor new_saved{saved_pos, std::min(old_saved.col, C - 1),
                         old_saved.pending_wrap && C == W};
    std::uint64_t new_top = V;
    const bool rewrapped = reflow && C != W && !list.empty();
    Rewrap rewrap(list, W, C, next_id);
    if (rewrapped) {
        const std::uint64_t keep = std::min({cursor_pos, saved_pos, list.size() - 1});
        const std::uint64_t first =
            rewrap.first_kept(keep, common::saturating_add(scrollback_limit, new_rows));
        list = rewrap.run(first, old_cursor, old_saved, new_cursor, new_saved, new_top);
    } else {
        for (std::uint64_t i = 0; i < list.size(); ++i) {
            cut_or_pad(list[i], C);
            rewrap.chosen()[i] = i;
        }
    }

    // The anchors of the rebuilt rows, taken before any of them is dropped.
    const AnchorTable rebuilt = row_anchors(std::span<const Row>(list));
    fit_rows(list, new_cursor.position, new_rows, C, spare, next_id, pool);

    // The rows above the screen go to the scrollback.
    const std::uint64_t E = list.size() > new_rows ? list.size() - new_rows : 0;
    display_offset = 0;
    for (std::uint64_t i = 0; i < E; ++i) {
        remember(std::move(list[i]));
    }
    reserve_rows(list.size() - E);
    for (std::uint64_t i = E; i < list.size(); ++i) {
        rows.push_back(std::move(list[i]));
    }
    list.clear();

    auto settle = [&](const LineCursor& c) {
        const std::int64_t row =
            static_cast<std::int64_t>(c.position) - static_cast<std::int64_t>(E);
        return Cursor{static_cast<std::uint64_t>(std::clamp<std::int64_t>(
                          row, 0, static_cast<std::int64_t>(new_rows) - 1)),
                      c.col, c.pending_wrap};
    };
    cursor = settle(new_cursor);
    saved_cursor = settle(new_saved);
    scroll_top = 0;
    scroll_bottom = new_rows;
    selection.reset();
    if (D == 0) {
        display_offset = 0;
    } else {
        const std::uint64_t back = E > new_top ? E - new_top : 0;
        display_offset = std::min<std::uint64_t>(back, scrollback.size());
    }

    // Columns the screen gains take the default stops.
    const std::vector<bool> defaults = make_default_tabs(C);
    tabs.resize(C, false);
    for (std::uint64_t i = std::min(W, C); i < C; ++i) {
        tabs[i] = defaults[i];
    }

    ResizeResult result;
    result.map =
        line_map(old_anchors, rebuilt, row_anchors(scrollback, rows), rewrap.chosen(), rewrapped);
    result.old_scrollback_len = S;
    const std::int64_t delta = static_cast<std::int64_t>(E) - static_cast<std::int64_t>(S);
    result.scrollback_delta = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        delta, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return result;
}

}  // namespace ombrix::screen
