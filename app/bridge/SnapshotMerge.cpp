// The operations on whole snapshots: merging a partial snapshot onto its base, carrying held
// one-shot events, checking a workspace frame, and dropping selection marks.
#include <algorithm>
#include <unordered_map>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/Snapshot.h"

namespace ombrix::app {
namespace {

// Bounds of a frame from a workspace host, the engine's own limits.
constexpr std::int64_t maxCols = 512;
constexpr std::int64_t maxRows = 256;
// Tighter than the two side limits together: a grid of 512 columns may have at most 64 rows.
constexpr std::int64_t maxGridCells = 32'768;
constexpr std::int64_t maxHistory = 20'000;
constexpr std::int64_t minCursorRow = -256;
constexpr std::int64_t maxCursorRow = 20'256;
constexpr std::size_t maxPlacements = 4352;
constexpr std::int64_t maxImageSide = 32'768;
// Limits the area beside the sides: an image 32,768 pixels wide may be at most 256 high.
constexpr std::int64_t maxImagePixels = 8'388'608;
constexpr std::int64_t maxPlacementCells = 32'768;
constexpr std::int64_t maxPlacementPosition = 32'768;
// Room for four different images of the largest area.
constexpr std::int64_t maxFramePixels = 33'554'432;

bool within(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
}

// Checks each placement by itself, then counts each image id once towards the frame's pixel
// budget, however often it is placed.
void validateImages(const std::vector<ImagePlacement>& images) {
    if (images.size() > maxPlacements) throw OmbrixError("Too many workspace image placements.");
    std::unordered_map<std::uint32_t, const ImagePlacement*> first;
    std::int64_t pixels = 0;
    for (const ImagePlacement& p : images) {
        // The sides are bounded before they are multiplied, so the product stays within 2^30 and
        // cannot overflow.
        if (!within(p.w, 1, maxImageSide) || !within(p.h, 1, maxImageSide) ||
            p.w * p.h > maxImagePixels || !within(p.cols, 1, maxPlacementCells) ||
            !within(p.rows, 1, maxPlacementCells) ||
            !within(p.row, -maxPlacementPosition, maxPlacementPosition) ||
            !within(p.col, -maxPlacementPosition, maxPlacementPosition))
            throw OmbrixError("Invalid workspace image geometry.");
        // The first placement of an id becomes the reference; later ones must agree in `gen`, `w`
        // and `h` and skip the sum. The pointers stay valid because the list does not change
        // during the loop.
        const auto [known, added] = first.try_emplace(p.id, &p);
        if (!added) {
            const ImagePlacement& seen = *known->second;
            if (seen.gen != p.gen || seen.w != p.w || seen.h != p.h)
                throw OmbrixError("Inconsistent workspace image metadata.");
            continue;
        }
        pixels += p.w * p.h;
        if (pixels > maxFramePixels) throw OmbrixError("Workspace image budget exceeded.");
    }
}

}  // namespace

// All checks come before any building, so a misfit costs no copy. `delta.lines[i]` is the text of
// row `dirty[i]`, which is why both lists must have the same length. The revisions are not
// compared here.
std::optional<Snapshot> Snapshot::applying(const Snapshot& delta) const {
    const std::int64_t r = rows;
    if (!delta.dirty || delta.cols != cols || delta.rows != rows) return std::nullopt;
    if (static_cast<std::int64_t>(lines.size()) != r) return std::nullopt;
    const std::vector<std::int64_t>& dirtyRows = *delta.dirty;
    if (delta.lines.size() != dirtyRows.size()) return std::nullopt;
    if (!std::all_of(dirtyRows.begin(), dirtyRows.end(),
                     [&](std::int64_t d) { return d >= 0 && d < r; }))
        return std::nullopt;
    const std::int64_t s = delta.shift.value_or(0);
    // An absent shift means 0, but an explicit one must lie between 1 and `rows - 1`.
    if (delta.shift && (s < 1 || s > r - 1)) return std::nullopt;
    // Rows that scroll in at the bottom have no content in the base, so the delta must supply
    // them: with 24 rows and a shift of 2, rows 22 and 23 must be dirty.
    for (std::int64_t row = r - s; row < r; ++row) {
        if (std::find(dirtyRows.begin(), dirtyRows.end(), row) == dirtyRows.end())
            return std::nullopt;
    }

    // Starting from the delta makes every field not set below the delta's own, the `partial`,
    // `dirty` and `shift` marks included.
    Snapshot merged = delta;
    merged.lines = lines;
    // Removing `s` lines at the top and adding `s` blank ones keeps one line per row. The blanks
    // are placeholders that the dirty rows then overwrite; `max` keeps a negative `cols` from
    // turning into a huge length.
    if (s > 0) {
        merged.lines.erase(merged.lines.begin(), merged.lines.begin() + s);
        merged.lines.insert(
            merged.lines.end(), static_cast<std::size_t>(s),
            std::string(static_cast<std::size_t>(std::max<std::int64_t>(cols, 0)), ' '));
    }
    for (std::size_t i = 0; i < dirtyRows.size(); ++i)
        merged.lines[static_cast<std::size_t>(dirtyRows[i])] = delta.lines[i];

    if (!dirtyRows.empty()) {
        // The walk below passes the base once from top to bottom, so it needs ascending rows, and
        // a repeated row would append its cells twice.
        std::vector<std::int64_t> ordered = dirtyRows;
        std::sort(ordered.begin(), ordered.end());
        ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

        // `o` is the next base cell not yet used; it starts behind the rows that scrolled off.
        std::size_t o = cellIndex(cells, s);
        std::vector<Cell> out;
        out.reserve(cells.size() - o + delta.cells.size());
        const auto moveUp = [&](std::size_t from, std::size_t to) {
            const std::size_t at = out.size();
            out.insert(out.end(), cells.begin() + static_cast<std::ptrdiff_t>(from),
                       cells.begin() + static_cast<std::ptrdiff_t>(to));
            if (s == 0) return;
            for (std::size_t i = at; i < out.size(); ++i) out[i].row -= s;
        };
        // Row `row` of the result was row `e` in the base. Each step copies the untouched cells
        // before it, takes the delta's cells for it and skips the base's. With 4 rows, shift 1 and
        // dirty rows 0 and 3, base row 1 is skipped, base rows 2 and 3 become 1 and 2, and rows 0
        // and 3 come from the delta. Delta cells in rows not marked dirty are left out.
        for (const std::int64_t row : ordered) {
            const std::int64_t e = row + s;
            const std::size_t keptEnd = std::max(o, cellIndex(cells, e));
            moveUp(o, keptEnd);
            const std::size_t from = cellIndex(delta.cells, row);
            const std::size_t to = cellIndex(delta.cells, row + 1);
            out.insert(out.end(), delta.cells.begin() + static_cast<std::ptrdiff_t>(from),
                       delta.cells.begin() + static_cast<std::ptrdiff_t>(to));
            o = std::max(o, cellIndex(cells, e + 1));
        }
        moveUp(o, cells.size());
        merged.cells = std::move(out);
    } else {
        // Without dirty rows the shift is 0, as the check above demands the scrolled-in rows, so
        // the base cells keep their positions.
        merged.cells = cells;
    }
    // The header would describe the delta's cell block, not the merged cells.
    merged.cells_binary.reset();
    // A delta that says nothing about animation leaves the base's value standing.
    if (!merged.animating) merged.animating = animating;
    return merged;
}

Snapshot Snapshot::carrying(std::optional<bool> carriedBell,
                            const std::vector<std::string>& carriedClipboard) const {
    Snapshot copy = *this;
    copy.clipboard = carriedClipboard;
    copy.clipboard.insert(copy.clipboard.end(), clipboard.begin(), clipboard.end());
    // A carried bell can only set the mark; false or absent leaves this snapshot's own bell as it
    // is.
    if (carriedBell.value_or(false)) copy.bell = true;
    return copy;
}

void Snapshot::validateWorkspaceFrame() const {
    const std::size_t dirtyCount = dirty ? dirty->size() : 0;
    // The order matters: both sides are bounded before `cols * rows` is formed, and `history`
    // before it serves as the limit for `offset`. A partial frame needs a dirty list with one line
    // per entry, a full one a line per row.
    const bool frameOK =
        within(cols, 2, maxCols) && within(rows, 1, maxRows) && cols * rows <= maxGridCells &&
        within(history, 0, maxHistory) && within(offset, 0, history) &&
        within(cursor.row, minCursorRow, maxCursorRow) && within(cursor.col, 0, cols - 1) &&
        static_cast<std::int64_t>(cells.size()) <= cols * rows &&
        static_cast<std::int64_t>(lines.size()) <= rows &&
        static_cast<std::int64_t>(dirtyCount) <= rows &&
        (!dirty || std::all_of(dirty->begin(), dirty->end(),
                               [&](std::int64_t d) { return d >= 0 && d < rows; })) &&
        (isPartial() ? dirty && lines.size() == dirty->size()
                     : static_cast<std::int64_t>(lines.size()) == rows);
    if (!frameOK) throw OmbrixError("Invalid workspace screen snapshot.");

    std::int64_t previous = -1;
    for (const Cell& cell : cells) {
        if (!within(cell.row, 0, rows - 1) || !within(cell.col, 0, cols - 1) ||
            cell.fg.count != 3 || cell.bg.count != 3 || (cell.ucolor && cell.ucolor->count != 3))
            throw OmbrixError("Invalid workspace screen cell.");
        // Row-major position: with 80 columns, row 2, column 5 is 165. Demanding a strict increase
        // rejects duplicates as well as disorder and gives `cellIndex` the order it needs;
        // starting at -1 lets position 0 pass.
        const std::int64_t position = cell.row * cols + cell.col;
        if (position <= previous) throw OmbrixError("Workspace cells are out of order.");
        previous = position;
    }
    if (images) validateImages(*images);
}

void Snapshot::clearSelectionMarks() {
    if (std::none_of(cells.begin(), cells.end(), [](const Cell& c) { return c.selected; })) return;
    for (Cell& cell : cells) cell = cell.clearingSelection();
}

}  // namespace ombrix::app
