// Box-drawing, block and Braille characters drawn from whole-pixel geometry instead of a font,
// so that lines of neighbouring cells meet without gaps at every size and scale. Callers decide
// which cells come here (one scalar in U+2500–U+259F or U+2800–U+28FF) and clip nothing else.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>

#include "app/preferences/RenderAppearance.h"
#include "app/rendering/Geometry.h"

namespace ombrix::app {

/// The pixel grid of one cell. Geometry is worked out in device pixels from the cell's top-left
/// corner with y down, then mapped into the context's y-up points.
struct GlyphGrid {
    Rect rect;         ///< the cell in the context's points
    double scale = 1;  ///< device pixels per point
    int width = 1;     ///< max(1, round(rect.width × scale))
    int height = 1;    ///< max(1, round(rect.height × scale))
    int stroke = 1;    ///< light line thickness: max(1, round(rect.width × scale / 8))

    GlyphGrid(Rect rect, double scale);

    /// The context rectangle of pixel rectangle (x, y, w, h).
    Rect pixelRect(double x, double y, double w, double h) const;
    /// The context point of pixel point (x, y).
    Point pixelPoint(double x, double y) const;
};

/// Whether `scalar` is drawn here rather than from a font.
constexpr bool isProceduralScalar(char32_t scalar) {
    return (scalar >= 0x2500 && scalar <= 0x259F) || (scalar >= 0x2800 && scalar <= 0x28FF);
}

namespace BoxGlyphs {

/// The weight of one arm; a raw value above 3 makes no arm.
enum class Arm : std::uint8_t { None = 0, Light = 1, Heavy = 2, Double = 3 };

/// The four arms of a box-drawing character, as its Unicode name gives them.
struct Arms {
    Arm up = Arm::None;
    Arm down = Arm::None;
    Arm left = Arm::None;
    Arm right = Arm::None;

    friend constexpr bool operator==(const Arms&, const Arms&) = default;
};

/// Arms of U+2500–U+254B (the dashed U+2504–U+250B are all none: the dash rule draws them).
extern const std::array<Arms, 76> table;
/// Arms of U+2550–U+256C.
extern const std::array<Arms, 29> doubles;
/// Arms of U+2574–U+257F.
extern const std::array<Arms, 12> halves;

/// Draws U+2500–U+257F in the current source; nothing for other scalars. Does not clip.
void draw(char32_t scalar, const GlyphGrid& grid, cairo_t* cr);

}  // namespace BoxGlyphs

namespace BlockGlyphs {
/// Draws U+2580–U+259F in the current source; nothing for other scalars. Does not clip.
void draw(char32_t scalar, const GlyphGrid& grid, cairo_t* cr);
}  // namespace BlockGlyphs

namespace BrailleGlyphs {
/// The (column, row) of each pattern bit, bit 0 first.
inline constexpr std::array<std::array<int, 2>, 8> dots = {
    {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {0, 3}, {1, 3}}};
/// Draws U+2801–U+28FF in the current source; nothing for U+2800 and other scalars.
void draw(char32_t scalar, const GlyphGrid& grid, cairo_t* cr);
}  // namespace BrailleGlyphs

namespace CellGlyphs {
/// Draws one procedural scalar into the cell `rect` (points) in `color`, clipped to the cell;
/// the context's state is as before afterwards.
void draw(char32_t scalar, const Rect& rect, double scale, RGB color, cairo_t* cr);
}  // namespace CellGlyphs

}  // namespace ombrix::app
