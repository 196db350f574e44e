// The CPU drawing surface: a Cairo image of premultiplied ARGB32 pixels (blue, green, red,
// alpha in memory) whose drawing space is y-up points, so the renderers' formulas apply as
// written. Owns its pixels; single-threaded like the Cairo context it wraps.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <span>

#include "app/preferences/RenderAppearance.h"
#include "app/rendering/Geometry.h"

namespace ombrix::app {

class Bitmap {
public:
    /// A bitmap of `pixelWidth` × `pixelHeight` device pixels, cleared to transparent, whose
    /// drawing space has its origin at the bottom left in points of `scale` pixels each.
    /// Nothing when the size is not positive or Cairo cannot allocate it.
    static std::unique_ptr<Bitmap> create(int pixelWidth, int pixelHeight, double scale);
    /// The pixel rows [`firstRow`, `firstRow` + `rowCount`) of such a bitmap and nothing else:
    /// drawing space and pixels are the whole bitmap's, so what is drawn there comes out as it
    /// would in those rows of the whole one. Nothing for rows outside it.
    static std::unique_ptr<Bitmap> createRows(int pixelWidth, int pixelHeight, double scale,
                                              int firstRow, int rowCount);

    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    /// The context to draw with, in y-up points; valid as long as the bitmap.
    cairo_t* context() const { return cr; }
    /// The pixels held: `height()` rows from `firstRow()` of a bitmap `fullHeight()` rows high.
    int width() const { return pixelWidth; }
    int height() const { return pixelHeight; }
    int firstRow() const { return rowOffset; }
    int fullHeight() const { return wholeHeight; }
    double scale() const { return pointScale; }
    /// The Cairo image underneath, for drawing this bitmap elsewhere or saving it.
    cairo_surface_t* cairoSurface() const { return surface; }
    /// Bytes from one pixel row to the next.
    int stride() const;

    /// Row `y` (0 = the top row in memory, `firstRow()` of the whole) of 32-bit pixels, after
    /// finishing pending drawing. Valid until the next drawing call.
    std::span<const std::uint32_t> row(int y) const;
    /// The whole pixel memory, for moving rows in place; call `markDirty()` afterwards.
    std::uint8_t* data();
    /// Tells Cairo that the pixel memory was changed behind its back.
    void markDirty();

private:
    Bitmap(cairo_surface_t* surface, cairo_t* cr, int width, int height, double scale, int firstRow,
           int fullHeight);

    cairo_surface_t* surface;
    cairo_t* cr;
    int pixelWidth;
    int pixelHeight;
    double pointScale;
    int rowOffset;
    int wholeHeight;
};

/// Sets the context's source to an opaque colour of three bytes.
void setColor(cairo_t* cr, RGB color);

/// Fills a rectangle (points) with the current source.
void fillRect(cairo_t* cr, const Rect& rect);

}  // namespace ombrix::app
