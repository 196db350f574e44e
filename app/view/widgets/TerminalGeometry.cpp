/*
 * Works out a terminal grid's cell size, column and row counts and font size, and maps a point
 * back to a cell. A font setting becomes a cell in whole points, which then sizes the grid, the
 * device pixels and the hit test. Odd measurements fall back to fixed values before they are
 * turned into integers.
 */
#include "app/view/widgets/TerminalGeometry.h"

#include <algorithm>
#include <cmath>

namespace ombrix::app::TerminalGeometry {

namespace {

constexpr double minFontSize = 9;
constexpr double maxFontSize = 36;
constexpr int minCols = 2;
constexpr int maxCols = 512;
constexpr int maxRows = 256;
constexpr int maxCells = 32768;

/// A measured extent as whole points: 1 below 1, else capped and rounded up.
double wholePoints(double value, double cap) {
    // NaN would slip past this test, so callers replace non-finite measurements first.
    if (value < 1) return 1;
    return std::ceil(std::min(value, cap));
}

int clampedPixels(double points, double scale, int cap) {
    const double pixels = points * scale;
    if (!std::isfinite(pixels)) return 1;
    // The 1e9 limit comes before rounding so that the result fits a long; 9 points at scale 1.5
    // are 13.5 pixels and give 14.
    return static_cast<int>(std::clamp<long>(roundedHalfAway(std::min(pixels, 1e9)), 1, cap));
}

int index(double value, double size, int count) {
    const double at = value / size;
    if (!std::isfinite(at)) return 0;
    // The inner max keeps the clamp's bounds in order when `count` is 0.
    return static_cast<int>(std::clamp(at, 0.0, static_cast<double>(std::max(count - 1, 0))));
}

}  // namespace

FontLayout fontLayout(std::string_view name, double size) {
    double points = std::isfinite(size) ? size : 14;
    points = std::clamp(points, minFontSize, maxFontSize);

    std::shared_ptr<const Font> font;
    if (const auto file = resolveFontFile(name, FontStyle::Regular))
        font = Font::open(*file, points);

    double advance = font ? font->advance(U'M') : 0;
    // Without a usable face, 14 points give an advance of 8.4, so a cell 9 wide.
    if (!std::isfinite(advance) || advance <= 0) advance = points * 0.6;
    // The faces carry no line gap of their own: a line is ascent and descent, plus the four
    // points of breathing room every row gets.
    double height = font ? font->ascent() + font->descent() + 4 : 0;
    if (!std::isfinite(height) || height <= 0) height = points + 4;

    return {std::string(name),
            size,
            std::move(font),
            {wholePoints(advance, 256), wholePoints(height, 512)}};
}

std::optional<Grid> grid(Size bounds, Size cell) {
    // Written as negated comparisons so that NaN is refused too.
    if (!(bounds.width > 20) || !(bounds.height > 20)) return std::nullopt;
    const double across = (bounds.width - 2 * inset) / cell.width;
    const int cols = std::isfinite(across)
                         ? static_cast<int>(std::clamp(across, double{minCols}, double{maxCols}))
                         : minCols;
    const double down = (bounds.height - 2 * inset) / cell.height;
    if (!std::isfinite(down) || down < 1) return Grid{cols, 1};
    // Columns are settled first and rows give way: 512 columns leave 32768 / 512 = 64 rows.
    const int rows = static_cast<int>(
        std::min({down, static_cast<double>(maxCells / cols), static_cast<double>(maxRows)}));
    return Grid{cols, rows};
}

CellPixels cellPixels(Size cell, double scale) {
    return {clampedPixels(cell.width, scale, 256), clampedPixels(cell.height, scale, 512)};
}

double changedFontSize(double current, std::optional<double> delta, double preferred) {
    if (!delta) return preferred;
    const double size = current + *delta;
    // The clamp would let NaN through.
    if (std::isnan(size)) return minFontSize;
    return std::clamp(size, minFontSize, maxFontSize);
}

CellIndex cellAt(Point point, Size cell, int rows, int cols) {
    return {index(point.y - inset, cell.height, rows), index(point.x - inset, cell.width, cols)};
}

}  // namespace ombrix::app::TerminalGeometry
