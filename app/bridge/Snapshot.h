// The screen of one pane as the engine reports it: grid, cells and row texts, the fields of a
// partial update, links, images, cursor, modes, scrollback, one-shot events, exit state and the
// pane's chrome, shell and program status; with the merge of partial snapshots and the check of
// frames that come from workspace hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/Cell.h"
#include "app/bridge/ChromeDocument.h"
#include "app/bridge/ControlSummary.h"
#include "app/bridge/ImagePlacement.h"
#include "app/bridge/ProgramStatus.h"
#include "app/bridge/ShellState.h"

namespace ombrix::app {

/// The header of a binary cell block that follows a snapshot's JSON.
struct CellsBinary {
    /// Layout version; only 1 is read.
    std::uint8_t version = 1;
    std::int64_t count = 0;
    std::int64_t bytes = 0;

    bool operator==(const CellsBinary&) const = default;
};

/// A value: copies are independent, safe to hand between threads. Cells lie in row-major order,
/// at most one per position (the engine writes them so; workspace frames are checked).
struct Snapshot {
    bool changed = true;
    /// The engine's revision of this screen; the next request names it as "since".
    std::uint64_t revision = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::string title;
    std::optional<ShellSummary> shell = {};
    std::optional<ControlSummary> control = {};
    std::optional<ProgramStatus> program_status = {};
    std::vector<Cell> cells = {};
    std::optional<CellsBinary> cells_binary = {};
    /// One per row in a full snapshot; one per dirty entry in a partial one.
    std::vector<std::string> lines = {};
    std::optional<bool> partial = {};
    std::optional<std::vector<std::int64_t>> dirty = {};
    /// Rows the content moved up since the base of a partial snapshot.
    std::optional<std::int64_t> shift = {};
    std::optional<std::vector<std::string>> links = {};
    std::optional<std::vector<ImagePlacement>> images = {};
    std::optional<bool> animating = {};
    Cursor cursor;
    bool bracketed_paste = false;
    bool app_cursor = false;
    bool mouse_mode = false;
    bool mouse_sgr = false;
    bool mouse_drag = false;
    bool mouse_motion = false;
    bool focus_reporting = false;
    bool alternate = false;
    std::optional<bool> alternate_scroll = {};
    std::optional<std::uint8_t> kitty_flags = {};
    std::int64_t offset = 0;
    std::int64_t history = 0;
    /// Clipboard writes not yet delivered, oldest first.
    std::vector<std::string> clipboard = {};
    std::optional<bool> bell = {};
    std::optional<std::string> error = {};
    bool exited = false;
    std::optional<std::uint32_t> exit_code = {};
    std::optional<ChromeDocument> chrome = {};

    /// Throws `DecodingError`; nothing partly decoded survives.
    [[nodiscard]] static Snapshot decode(const app_json::Value& value);
    /// The same keys in declaration order, absent members left out, cells compact.
    [[nodiscard]] app_json::Value encode() const;

    /// The lines joined by line feeds.
    [[nodiscard]] std::string text() const;
    /// Whether this is a partial snapshot.
    [[nodiscard]] bool isPartial() const noexcept { return partial.value_or(false); }

    /// The index of the first of `cells` at `row` or later (lower bound).
    [[nodiscard]] static std::size_t cellIndex(std::span<const Cell> cells,
                                               std::int64_t row) noexcept;

    /// The cells of `rows`, row by row in ascending order.
    [[nodiscard]] std::vector<Cell> cellsIn(std::span<const std::int64_t> rows) const;
    /// The target under a grid position (the right half of a wide linked character included),
    /// when `LinkPolicy` lets it be opened.
    [[nodiscard]] std::optional<std::string> hyperlink(std::int64_t row, std::int64_t col) const;
    /// The offset of a grid position in `text()`, in UTF-16 code units; a column without a cell
    /// counts one.
    [[nodiscard]] std::int64_t textOffset(std::int64_t row, std::int64_t col) const;
    /// Columns [lower, upper) of one row.
    struct ColumnRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const ColumnRange&) const = default;
    };
    /// The run of columns around `col` of the same kind (word, blank or other) that a double
    /// click selects, or the whole row with `wholeLine`.
    [[nodiscard]] ColumnRange selectionColumns(std::int64_t row, std::int64_t col,
                                               bool wholeLine) const;

    /// This (complete) snapshot with the partial snapshot `delta` applied, or nothing when the
    /// two do not fit together.
    [[nodiscard]] std::optional<Snapshot> applying(const Snapshot& delta) const;
    /// A copy with `carriedClipboard` before its own writes and the bell set when `carriedBell`.
    [[nodiscard]] Snapshot carrying(std::optional<bool> carriedBell,
                                    const std::vector<std::string>& carriedClipboard) const;
    /// The complete check of a frame from a workspace host; throws `OmbrixError`.
    void validateWorkspaceFrame() const;
    /// Removes the selection marks of every cell; copies nothing when none is selected.
    void clearSelectionMarks();

    bool operator==(const Snapshot&) const = default;
};

}  // namespace ombrix::app
