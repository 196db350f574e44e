// A terminal view's grid geometry: the cell size a font gives, the grid of columns and rows a
// view size holds, the cell size in device pixels the engine places images with, the font-size
// steps and the cell under a point. Plain functions without Qt; the view caches and sends them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/rendering/Font.h"
#include "app/rendering/Geometry.h"

namespace ombrix::app::TerminalGeometry {

/// The grid's inset from the left and top (and right and bottom) of the view, in points.
inline constexpr double inset = 8;

/// A font setting opened at a size with the cell it gives.
struct FontLayout {
    /// The name and size asked for (not the fallback face or the clamped size), so that a cache
    /// keyed on them stays valid until the setting changes.
    std::string name;
    double size = 14;
    /// Nothing only when fontconfig knows no font at all.
    std::shared_ptr<const Font> font;
    /// Whole points: the advance of "M" rounded up (1...256) by ascent + descent + 4 rounded up
    /// (1...512).
    Size cell;
};

/// The layout of `name` at `size` points (not finite: 14; clamped to 9...36). A name no installed
/// font carries, and "System Monospaced", mean the system's monospaced font.
[[nodiscard]] FontLayout fontLayout(std::string_view name, double size);

/// Columns and rows of a grid.
struct Grid {
    int cols = 0;
    int rows = 0;

    friend bool operator==(const Grid&, const Grid&) = default;
};

/// The grid `bounds` (points) holds with cells of `cell` points: 2...512 columns, at least one
/// row and at most 256 rows and 32768 cells; nothing for a view 20 points or less either way.
[[nodiscard]] std::optional<Grid> grid(Size bounds, Size cell);

/// A cell's size in device pixels.
struct CellPixels {
    int width = 0;
    int height = 0;

    friend bool operator==(const CellPixels&, const CellPixels&) = default;
};

/// `cell` × `scale` rounded to nearest (halves away from zero), width 1...256, height 1...512.
[[nodiscard]] CellPixels cellPixels(Size cell, double scale);

/// The next font size: `delta` added to `current`, clamped to 9...36 (not a number: 9); nothing
/// means the preferences' `preferred` size.
[[nodiscard]] double changedFontSize(double current, std::optional<double> delta, double preferred);

/// A cell of the grid.
struct CellIndex {
    int row = 0;
    int col = 0;

    friend bool operator==(const CellIndex&, const CellIndex&) = default;
};

/// The cell under `point` (view coordinates, y down), clamped into `rows` × `cols`; 0 along an
/// axis whose cell size gives no finite index.
[[nodiscard]] CellIndex cellAt(Point point, Size cell, int rows, int cols);

}  // namespace ombrix::app::TerminalGeometry
