// Points, sizes and rectangles in the renderers' y-up point space, with the rounding rule the
// glyph geometry uses. Plain values; the bitmap wrapper (Bitmap.h) maps them to device pixels.
#pragma once

#include <algorithm>
#include <cmath>

namespace ombrix::app {

/// A point; in drawing space y grows upwards.
struct Point {
    double x = 0;
    double y = 0;

    friend constexpr bool operator==(const Point&, const Point&) = default;
};

/// A width and a height.
struct Size {
    double width = 0;
    double height = 0;

    friend constexpr bool operator==(const Size&, const Size&) = default;
};

/// A rectangle by its origin (the corner with the smallest coordinates once standardised) and
/// its size; a negative size extends the other way until `standardized()`.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    constexpr double minX() const { return std::min(x, x + width); }
    constexpr double maxX() const { return std::max(x, x + width); }
    constexpr double minY() const { return std::min(y, y + height); }
    constexpr double maxY() const { return std::max(y, y + height); }
    constexpr double midX() const { return (minX() + maxX()) / 2; }
    constexpr double midY() const { return (minY() + maxY()) / 2; }

    /// The same rectangle with a non-negative width and height.
    constexpr Rect standardized() const {
        return {minX(), minY(), maxX() - minX(), maxY() - minY()};
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

/// Rounds to the nearest integer, halves away from zero.
inline long roundedHalfAway(double value) {
    return std::lround(value);
}

}  // namespace ombrix::app
