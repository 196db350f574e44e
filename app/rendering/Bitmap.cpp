#include "app/rendering/Bitmap.h"

namespace ombrix::app {

std::unique_ptr<Bitmap> Bitmap::create(int pixelWidth, int pixelHeight, double scale) {
    return createRows(pixelWidth, pixelHeight, scale, 0, pixelHeight);
}

std::unique_ptr<Bitmap> Bitmap::createRows(int pixelWidth, int pixelHeight, double scale,
                                           int firstRow, int rowCount) {
    if (pixelWidth <= 0 || pixelHeight <= 0 || !(scale > 0) || !std::isfinite(scale) ||
        firstRow < 0 || rowCount <= 0 || rowCount > pixelHeight - firstRow)
        return nullptr;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth, rowCount);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // The rows above the first held one are outside the surface: a whole number of device
    // pixels, so every pixel is drawn as in the whole bitmap.
    cairo_surface_set_device_offset(surface, 0, -firstRow);
    cairo_t* cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Device y grows downwards from the top row; the drawing space's y grows upwards from the
    // bottom edge, one unit per point.
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, scale, 0, 0, -scale, 0, pixelHeight);
    cairo_set_matrix(cr, &flip);
    return std::unique_ptr<Bitmap>(
        new Bitmap(surface, cr, pixelWidth, rowCount, scale, firstRow, pixelHeight));
}

Bitmap::Bitmap(cairo_surface_t* surface, cairo_t* cr, int width, int height, double scale,
               int firstRow, int fullHeight)
    : surface(surface),
      cr(cr),
      pixelWidth(width),
      pixelHeight(height),
      pointScale(scale),
      rowOffset(firstRow),
      wholeHeight(fullHeight) {}

Bitmap::~Bitmap() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

int Bitmap::stride() const {
    return cairo_image_surface_get_stride(surface);
}

std::span<const std::uint32_t> Bitmap::row(int y) const {
    cairo_surface_flush(surface);
    const std::uint8_t* bytes = cairo_image_surface_get_data(surface);
    return {
        reinterpret_cast<const std::uint32_t*>(bytes + static_cast<std::ptrdiff_t>(y) * stride()),
        static_cast<std::size_t>(pixelWidth)};
}

std::uint8_t* Bitmap::data() {
    cairo_surface_flush(surface);
    return cairo_image_surface_get_data(surface);
}

void Bitmap::markDirty() {
    cairo_surface_mark_dirty(surface);
}

void setColor(cairo_t* cr, RGB color) {
    const SRGBColor c = srgb(color);
    cairo_set_source_rgb(cr, c.red, c.green, c.blue);
}

void fillRect(cairo_t* cr, const Rect& rect) {
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr);
}

}  // namespace ombrix::app
