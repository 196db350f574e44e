// What Cairo would draw as whole pixels, written straight into a bitmap's memory: opaque fills of
// rectangles whose edges lie on pixel edges, and glyphs as cached coverage masks composited at
// the pixel Cairo rounds a glyph's origin to. Each comes out exactly as Cairo draws it, at the
// cost of one pixman call instead of Cairo's path, clip and compositor setup (which for a batch
// of glyphs spans every pixel between its first and last glyph). Single-threaded, like the
// bitmap it writes.
#pragma once

#include <pixman.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "app/preferences/RenderAppearance.h"
#include "app/rendering/Bitmap.h"
#include "app/rendering/Geometry.h"
#include "app/rendering/ShapedText.h"

namespace ombrix::app {

/// A rectangle of device pixels of a bitmap's memory.
struct PixelBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

/// A glyph's coverage, one byte a pixel, and where its top-left pixel lies from the pixel its
/// origin is rounded to.
struct GlyphMask {
    struct Unref {
        void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
    };
    std::unique_ptr<pixman_image_t, Unref> coverage;  ///< null for a glyph without ink
    int dx = 0;
    int dy = 0;
    int width = 0;
    int height = 0;
};

/// The masks of shaped texts at one scale, made on first use with Cairo itself (the same scaled
/// font and options the bitmap draws with) so they hold Cairo's own glyph images.
class GlyphMasks {
public:
    /// The mask of `text`, or nothing when it is not one glyph at its origin with ink (the
    /// glyph must then be drawn by Cairo). Valid until `clear()`.
    const GlyphMask* mask(const ShapedText& text, double scale);
    void clear() { masks.clear(); }
    std::size_t size() const { return masks.size(); }

private:
    std::unordered_map<const ShapedText*, std::optional<GlyphMask>> masks;
};

/// Direct writes into one bitmap while it is drawn. Cairo's pending drawing is finished before
/// the first write, and Cairo is told of the writes by `release()`, which must come before Cairo
/// draws into the bitmap again (and runs at the latest when the writer goes).
class PixelWriter {
public:
    explicit PixelWriter(Bitmap& bitmap);
    ~PixelWriter();
    PixelWriter(const PixelWriter&) = delete;
    PixelWriter& operator=(const PixelWriter&) = delete;

    /// The device pixels of `rect` (points, y up, in the bitmap's drawing space) when its edges
    /// are whole pixels, and it lies in the bitmap's memory.
    std::optional<PixelBox> box(const Rect& rect) const;
    /// Fills the box with the opaque colour, as Cairo fills such a rectangle.
    void fill(const PixelBox& box, RGB color);
    /// Composites `mask` for a glyph whose origin is at `origin` (points) in `color`, as
    /// Cairo shows that glyph: the origin rounded to a pixel, the mask laid there, cut to
    /// `clip` when given (as a clip to that box cuts it).
    void glyph(const GlyphMask& mask, Point origin, RGB color,
               const std::optional<PixelBox>& clip = std::nullopt);
    /// Tells Cairo about the pixels written since the last release.
    void release();

private:
    pixman_image_t* target();
    pixman_image_t* solid(RGB color);

    Bitmap& bitmap;
    pixman_image_t* image = nullptr;
    bool written = false;
    std::map<std::uint32_t, pixman_image_t*> solids;
};

}  // namespace ombrix::app
