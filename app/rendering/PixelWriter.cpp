/*
 * Writes opaque rectangles and tinted glyph masks with pixman straight into the memory of a bitmap
 * that Cairo also draws on. `GlyphMasks` has Cairo render a glyph once, crops it to its covered
 * pixels and caches it; `PixelWriter` converts points to pixels and fills or composites there. The
 * two libraries must take turns: the first write after a `release` flushes Cairo, and `release`
 * has to run before Cairo uses the bitmap again.
 */
#include "app/rendering/PixelWriter.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ombrix::app {

namespace {

// Exact, with no tolerance. The finite test is needed because infinity equals its own floor.
bool whole(double value) {
    return std::isfinite(value) && value == std::floor(value);
}

/// Cairo's rounding of a glyph position to a pixel: halves upwards.
int roundedUp(double value) {
    // Differs from `std::round` below zero: -2.5 becomes -2, not -3, which matters for origins
    // left of or above the bitmap.
    return static_cast<int>(std::floor(value + 0.5));
}

}  // namespace

// Null means this text has no mask. The cache is keyed by the text's address alone, so masks must
// be emptied before their texts go away or another scale is used.
const GlyphMask* GlyphMasks::mask(const ShapedText& text, double scale) {
    if (auto found = masks.find(&text); found != masks.end())
        return found->second ? &*found->second : nullptr;
    // The empty slot goes in first, so each early return below is remembered as a failure and not
    // tried again.
    std::optional<GlyphMask>& made = masks[&text];
    if (text.glyphs.size() != 1 || text.glyphs[0].x != 0 || text.glyphs[0].y != 0 || !text.ink ||
        !text.font || !std::isfinite(scale) || scale <= 0)
        return nullptr;
    // The glyph drawn alone with its origin on a whole pixel, with room around its ink: Cairo
    // puts its glyph image where it puts it in the bitmap, less the rounded origin.
    const Rect ink = *text.ink;
    // Ink is in points with y upwards, pixels run downwards, hence the swapped and negated y
    // edges. At scale 2, ink x 0.3 to 5.2 and y -1.2 to 7.6 gives left 0, right 11, top -16,
    // bottom 3.
    const double left = std::floor(scale * ink.minX()), right = std::ceil(scale * ink.maxX());
    const double top = std::floor(-scale * ink.maxY()), bottom = std::ceil(-scale * ink.minY());
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) ||
        !std::isfinite(bottom) || right - left > 4096 || bottom - top > 4096)
        return nullptr;
    // Places the origin so that two spare pixels surround the ink on every side. In the example
    // above it lies at (2, 18) in a surface of 15 × 23.
    const int ox = 2 - static_cast<int>(left), oy = 2 - static_cast<int>(top);
    const int width = static_cast<int>(right - left) + 4;
    const int height = static_cast<int>(bottom - top) + 4;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, scale, 0, 0, -scale, ox, oy);
    cairo_set_matrix(cr, &matrix);
    useUnhintedOutlines(cr);
    useFont(cr, *text.font);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    const cairo_glyph_t glyph{text.glyphs[0].index, 0, 0};
    cairo_show_glyphs(cr, &glyph, 1);
    cairo_destroy(cr);
    // Pending drawing must reach memory before the bytes are read below.
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }

    // Only the pixels with coverage are kept: the rest would leave the bitmap as it is.
    const std::uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The bounds start inverted, so a glyph without coverage leaves them empty; `x1` and `y1` are
    // exclusive.
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (data[y * stride + x] == 0) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x + 1);
            y1 = std::max(y1, y + 1);
        }
    }
    GlyphMask mask;
    // A blank glyph skips this block and is cached as a mask without coverage, which `glyph`
    // ignores; that is a success, unlike null.
    if (x1 > x0 && y1 > y0) {
        mask.width = x1 - x0;
        mask.height = y1 - y0;
        // Offset from the rounded origin to the first kept column: with `ox` 2 and `x0` 3 it is 1,
        // so an origin at column 40 puts the mask at 41.
        mask.dx = x0 - ox;
        mask.dy = y0 - oy;
        mask.coverage.reset(
            pixman_image_create_bits(PIXMAN_a8, mask.width, mask.height, nullptr, 0));
        if (!mask.coverage) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        auto* out = reinterpret_cast<std::uint8_t*>(pixman_image_get_data(mask.coverage.get()));
        const int outStride = pixman_image_get_stride(mask.coverage.get());
        // Copied row by row because pixman chose its own stride for the cropped image.
        for (int y = y0; y < y1; ++y)
            std::memcpy(out + (y - y0) * outStride, data + y * stride + x0,
                        static_cast<std::size_t>(mask.width));
    }
    cairo_surface_destroy(surface);
    made = std::move(mask);
    return &*made;
}

PixelWriter::PixelWriter(Bitmap& target) : bitmap(target) {}

PixelWriter::~PixelWriter() {
    // Marks any outstanding writes on the bitmap, which must therefore outlive the writer.
    release();
    for (auto& [colour, image] : solids) pixman_image_unref(image);
    if (image) pixman_image_unref(image);
}

// Gives a box only when all edges fall on whole pixels and it lies fully inside the bitmap;
// nothing is clipped or rounded. At scale 2 in a whole bitmap 100 rows high, a rectangle at (3,
// 10) of 5 × 4 points becomes x 6, y 72, 10 × 8 pixels. If the bitmap's first row is 40, y is 32.
std::optional<PixelBox> PixelWriter::box(const Rect& rect) const {
    // The drawing space's transform (Bitmap): x · scale across, scale · -y + (the whole
    // bitmap's height less the first row held) down. Cairo adds the rectangle's extents as
    // device distances to its first corner.
    const double s = bitmap.scale();
    const double x = s * rect.x, w = s * rect.width;
    const double y = -s * rect.y + static_cast<double>(bitmap.fullHeight() - bitmap.firstRow());
    const double h = s * rect.height;
    if (!whole(x) || !whole(w) || !whole(y) || !whole(h) || w < 0 || h < 0) return std::nullopt;
    const PixelBox box{static_cast<int>(x), static_cast<int>(y - h), static_cast<int>(w),
                       static_cast<int>(h)};
    if (box.x < 0 || box.y < 0 || box.x + box.width > bitmap.width() ||
        box.y + box.height > bitmap.height())
        return std::nullopt;
    return box;
}

// The image aliases the bitmap's memory. While `written` is set, further calls skip the flush, so
// Cairo must not draw until `release` has run.
pixman_image_t* PixelWriter::target() {
    if (!image) {
        image = pixman_image_create_bits(PIXMAN_a8r8g8b8, bitmap.width(), bitmap.height(),
                                         reinterpret_cast<std::uint32_t*>(bitmap.data()),
                                         bitmap.stride());
    } else if (!written) {
        // Cairo may have drawn since the last release.
        cairo_surface_flush(bitmap.cairoSurface());
    }
    written = true;
    return image;
}

pixman_image_t* PixelWriter::solid(RGB color) {
    const std::uint32_t key = (std::uint32_t{color[0]} << 16) | (color[1] << 8) | color[2];
    pixman_image_t*& found = solids[key];
    if (!found) {
        // Cairo's solid source of such a colour: its bytes widened to 16 bits, opaque.
        const pixman_color_t c{static_cast<std::uint16_t>(color[0] * 257),
                               static_cast<std::uint16_t>(color[1] * 257),
                               static_cast<std::uint16_t>(color[2] * 257), 0xFFFF};
        // Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes exactly
        // 0xFFFF. A null result is tried again at the next use of the colour.
        found = pixman_image_create_solid_fill(&c);
    }
    return found;
}

// Overwrites without blending. `pixman_fill` does not clip, so the box must lie inside the bitmap,
// as those from `box` do.
void PixelWriter::fill(const PixelBox& box, RGB color) {
    pixman_image_t* into = target();
    if (!into || box.width <= 0 || box.height <= 0) return;
    const std::uint32_t pixel =
        0xFF000000u | (std::uint32_t{color[0]} << 16) | (std::uint32_t{color[1]} << 8) | color[2];
    // The stride is passed in 32-bit words, not bytes.
    pixman_fill(pixman_image_get_data(into), pixman_image_get_stride(into) / 4, 32, box.x, box.y,
                box.width, box.height, pixel);
}

void PixelWriter::glyph(const GlyphMask& mask, Point origin, RGB color,
                        const std::optional<PixelBox>& clip) {
    if (!mask.coverage) return;
    const double s = bitmap.scale();
    // Rounds the origin first and then adds the mask's whole-pixel offset, so one cached mask
    // serves every position.
    const int x = roundedUp(s * origin.x) + mask.dx;
    const int y =
        roundedUp(-s * origin.y + static_cast<double>(bitmap.fullHeight() - bitmap.firstRow())) +
        mask.dy;
    int left = x, top = y, right = x + mask.width, bottom = y + mask.height;
    if (clip) {
        left = std::max(left, clip->x);
        top = std::max(top, clip->y);
        right = std::min(right, clip->x + clip->width);
        bottom = std::min(bottom, clip->y + clip->height);
        if (right <= left || bottom <= top) return;
    }
    pixman_image_t* into = target();
    pixman_image_t* source = solid(color);
    if (!into || !source) return;
    // Blends the colour by coverage. The mask offset skips what the clip cut off: with `x` 10 and
    // a clip starting at 13, reading begins at mask column 3.
    pixman_image_composite32(PIXMAN_OP_OVER, source, mask.coverage.get(), into, 0, 0, left - x,
                             top - y, left, top, right - left, bottom - top);
}

// Does nothing if nothing was written. Clearing `written` makes the next `target` flush Cairo
// again; the pixman image is kept for reuse.
void PixelWriter::release() {
    if (!written) return;
    bitmap.markDirty();
    written = false;
}

}  // namespace ombrix::app
