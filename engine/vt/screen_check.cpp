// The whole-structure check that tests and debug builds run after every step.
#include "engine/vt/screen.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace ombrix::screen {

namespace {

// A blank on an RGB background must hold a record, since that colour is compared through the
// record's full_style. On any other background the style word alone must match and a record is a
// mismatch.
bool is_blank_on(const Cell& c, Color bg) {
    if (c.codepoint != 32 || !c.is_unwritten_narrow()) {
        return false;
    }
    if (!bg.is_rgb()) {
        return !c.extras && c.style == Cell::blank(bg).style;
    }
    if (!c.extras || c.style != cell::word::blank_on(cell::word::IndexExtras) ||
        !c.extras->combining.empty() || c.extras->link) {
        return false;
    }
    // Only bg departs from the default style, so a record with any further attribute set fails the
    // comparison.
    cell::Style expected;
    expected.bg = bg;
    return c.extras->full_style == expected;
}

std::string where(const char* what, std::uint64_t position) {
    return std::string(what) + " at line position " + std::to_string(position);
}

// Returns the first fault found, or an empty string for a sound row. The length test comes first
// because the later loops take row.len() as the width of the screen.
std::string check_row(const Row& row, std::uint64_t cols, std::uint64_t position) {
    if (row.len() != cols) {
        return where("row length differs from the screen width", position);
    }
    // Cells as readers see them; only records are looked for in the storage itself.
    const CellView cells = row.view();
    for (std::size_t i = 0; i < row.len(); ++i) {
        const Cell& c = cells[i];
        if (c.width_class() == 3) {
            return where("width class 3", position);
        }
        // The bounds test runs first so that the last column never reads past the row: in an
        // 80-column row a wide cell at 79 is a fault, as its spacer would need column 80.
        if (c.is_wide() && (i + 1 >= row.len() || !cells[i + 1].is_spacer())) {
            return where("wide cell without its spacer", position);
        }
        // The mirror of the test above; together they pair cells one to one. With a wide cell at 4
        // and spacers at 5 and 6, column 6 fails because column 5 is not wide.
        if (c.is_spacer() && (i == 0 || !cells[i - 1].is_wide())) {
            return where("spacer without its wide cell", position);
        }
        // The flag binds one way: it may stay set on a row without records, but must not be clear
        // while a cell holds one.
        if (row.cells[i].extras && !row.may_have_extras) {
            return where("record in a row that may not have extras", position);
        }
        if (i >= cells.stored() && row.cells[i].extras) {
            return where("record in the unstored tail", position);
        }
    }
    if (row.census) {
        const Census& census = *row.census;
        // The count is bounded before it is used to index the records.
        if (census.count > Census::MaxRecords) {
            return where("census lists too many records", position);
        }
        // Costs are read through the cells: a listed record that no cell holds may be gone.
        std::uint64_t bytes = 0;
        for (std::uint8_t k = 0; k < census.count; ++k) {
            auto holder = std::find_if(row.cells.begin(), row.cells.end(), [&](const Cell& c) {
                return c.extras.get() == census.records[k];
            });
            if (holder == row.cells.end()) {
                return where("census lists a record that no cell holds", position);
            }
            // The sum runs over census entries, not cells, so a record listed once, shared by
            // three cells and costing 40, adds 40 rather than 120.
            bytes += holder->extras->cost();
        }
        if (bytes != census.bytes) {
            return where("census bytes do not add up", position);
        }
        // The reverse direction: the loop above proves that listed records are held, this one that
        // held records are listed. The bound is exclusive, so a bound of 10 allows records in
        // columns 0 to 9.
        for (std::size_t i = 0; i < row.len(); ++i) {
            const CellExtras* record = row.cells[i].extras.get();
            if (record == nullptr) {
                continue;
            }
            if (i >= census.bound) {
                return where("record past the census bound", position);
            }
            if (std::find(census.records.begin(), census.records.begin() + census.count, record) ==
                census.records.begin() + census.count) {
                return where("record missing from the census", position);
            }
        }
    }
    if (row.is_pristine() && !std::all_of(cells.begin(), cells.end(), [&](const Cell& c) {
            return is_blank_on(c, row.blank);
        })) {
        return where("pristine row holds a non-blank cell", position);
    }
    // blank_from means something only while the tail is current. It may equal the row length,
    // which is an empty tail.
    if (row.blank_tail_current()) {
        if (row.blank_from > row.len()) {
            return where("blank tail beyond the row", position);
        }
        for (std::size_t i = row.blank_from; i < row.len(); ++i) {
            if (!is_blank_on(cells[i], row.blank)) {
                return where("blank tail holds a non-blank cell", position);
            }
        }
    }
    if (row.narrow_prefix_current()) {
        // Unlike blank_from, a narrow_to beyond the row is tolerated and cut to its length.
        for (std::size_t i = 0; i < std::min<std::uint64_t>(row.narrow_to, row.len()); ++i) {
            if (!cells[i].is_narrow()) {
                return where("narrow prefix holds a wide cell", position);
            }
        }
    }
    return {};
}

}  // namespace

std::string Screen::check_invariants() const {
    if (!dimensions_valid(cols, rows.size())) {
        return "dimensions out of range";
    }
    // A scrollback exactly at its limit passes; a limit of zero allows no rows at all.
    if (scrollback_limit == 0 ? !scrollback.empty() : scrollback.size() > scrollback_limit) {
        return "scrollback longer than its limit";
    }
    std::uint64_t bytes = 0;
    for (const Row& row : scrollback) {
        bytes += row.cost;
    }
    // This compares the running total with the costs stored on the rows; it does not recompute a
    // row's cost from its cells.
    if (bytes != scrollback_bytes) {
        return "scrollback costs do not add up: " + std::to_string(bytes) +
               " != " + std::to_string(scrollback_bytes);
    }
    if (scrollback_bytes > ScrollbackByteBudget) {
        return "scrollback over its byte budget";
    }
    // One set serves both loops, so an id is unique across scrollback and screen together.
    // Selection anchors look rows up by id and would be ambiguous otherwise.
    std::unordered_set<std::uint64_t> ids;
    std::uint64_t position = 0;
    for (const Row& row : scrollback) {
        if (!ids.insert(row.id).second) {
            return where("duplicate row id", position);
        }
        if (auto fault = check_row(row, cols, position); !fault.empty()) {
            return fault;
        }
        ++position;
    }
    // The position carries on from the scrollback: with 100 rows there, the first visible row is
    // reported as 100.
    for (std::size_t r = 0; r < rows.size(); ++r, ++position) {
        const Row& row = rows[r];
        if (!ids.insert(row.id).second) {
            return where("duplicate row id", position);
        }
        // Costs are totalled over the scrollback alone, so a visible row must carry none.
        if (row.cost != 0) {
            return where("visible row with a cost", position);
        }
        if (auto fault = check_row(row, cols, position); !fault.empty()) {
            return fault;
        }
    }
    if (cursor.row >= rows.size() || cursor.col >= cols || saved_cursor.row >= rows.size() ||
        saved_cursor.col >= cols) {
        return "cursor outside the screen";
    }
    // The region is half open: on 24 rows, 0 to 24 is the full screen, and equal ends are rejected
    // as empty.
    if (scroll_top >= scroll_bottom || scroll_bottom > rows.size()) {
        return "scroll region outside the screen";
    }
    if (tabs.size() != cols) {
        return "tab stops do not match the width";
    }
    if (display_offset > scrollback.size()) {
        return "display offset beyond the scrollback";
    }
    if (pool.size() > RecordPool::Capacity) {
        return "record pool over capacity";
    }
    for (const auto& record : pool.records()) {
        // A pooled record must be held by the pool alone and carry no old state, or reusing it
        // could change a cell that still shares it.
        if (!record.unique() || !record->is_reset()) {
            return "pooled record shared or not reset";
        }
    }
    if (keyboard_stack.size() > KeyboardStackDepth) {
        return "keyboard stack too deep";
    }
    // Only the columns are checked. An anchor whose row id no longer resolves is allowed, and
    // resolve_selection then yields nothing.
    if (selection && (selection->start_col >= cols || selection->end_col >= cols)) {
        return "selection column beyond the width";
    }
    return {};
}

}  // namespace ombrix::screen
