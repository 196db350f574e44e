// Draws a snapshot's cell grid on the CPU into one premultiplied ARGB32 bitmap, or into the
// background or foreground bitmap of a layered frame: backgrounds, selection and search,
// images in three z bands, text with fallback fonts, procedural glyphs, underlines, strike,
// the cursor and input-method text. With reuse only damaged rows are redrawn into the kept
// bitmap, and a scroll moves its pixels; as patches, only they are drawn, into a bitmap of just
// those rows that the caller lays over its own copy of the frame (after the scroll's move).
// One pane's raster queue uses a rasteriser; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/preferences/RenderAppearance.h"
#include "app/rendering/Bitmap.h"
#include "app/rendering/Font.h"
#include "app/rendering/Geometry.h"
#include "app/rendering/ImageStore.h"
#include "app/rendering/ShapedText.h"

namespace ombrix::app {

class GlyphMasks;

class GridRasterizer {
public:
    enum class Layer { All, Background, Foreground };

    /// A half-open range of pixel rows, counted from the top row of the bitmap's memory.
    using PixelRows = std::pair<int, int>;

    /// Pixel rows to move up in a copy of the previous frame: `count` rows from `from` to `to`.
    struct Shift {
        int to = 0;
        int from = 0;
        int count = 0;
        friend bool operator==(const Shift&, const Shift&) = default;
    };

    struct Frame {
        /// The bitmap; a patch frame's holds only the rows of `bands` (`Bitmap::firstRow()` on)
        /// and is null when nothing was drawn.
        std::shared_ptr<Bitmap> bitmap;
        /// The pixel rows that changed; nothing means the whole bitmap.
        std::optional<PixelRows> damage;
        /// Text rows the content was moved up by, 0 when not moved.
        std::int64_t scrolledRows = 0;
        /// A patch frame: the move to make first, then the pixel rows to take from `bitmap`
        /// (ascending, disjoint). A whole frame has no shift and one band of every row.
        std::optional<Shift> shift;
        std::vector<PixelRows> bands;
    };

    struct LayeredFrame {
        std::shared_ptr<Bitmap> background;
        std::shared_ptr<Bitmap> foreground;
        /// Union of both passes' rows; nothing when either is whole.
        std::optional<PixelRows> damage;
    };

    /// What one frame is drawn from.
    struct Request {
        const Snapshot* snapshot = nullptr;
        /// Text rows to redraw; nothing means every row.
        std::optional<std::set<std::int64_t>> damage;
        /// Text rows the content moved up since this rasteriser's previous frame.
        std::int64_t scroll = 0;
        Size size;         ///< the bitmap in points
        double scale = 1;  ///< device pixels per point
        std::string fontName;
        double fontSize = 12;
        std::string cjkFontName;
        Size cell;                ///< one cell in points
        std::string composition;  ///< input-method text at the cursor, "" for none
        /// Decoded images by id; drawn only by an `All` rasteriser.
        std::map<std::uint32_t, ImageSurface> images;
        /// Keep the bitmap and draw only damaged rows into it next time.
        bool reuse = false;
        /// Keep no bitmap: draw only the damaged rows into one of just those rows, for a caller
        /// that lays them (and the scroll's move) over its own copy of the previous frame, and
        /// asks for no damage (a whole frame) after any frame it did not lay in. Frames are
        /// whole when the rows' edges are not whole pixels.
        bool patch = false;
        RenderAppearance appearance;
    };

    /// The two passes of the layered path, kept by the main rasteriser for the view.
    struct LayerPasses {
        std::unique_ptr<GridRasterizer> background;
        std::unique_ptr<GridRasterizer> foreground;
    };

    /// `languages` choose the CJK fallback fonts (the process's preferred languages).
    GridRasterizer(Layer layer, bool batchesGlyphs, std::vector<std::string> languages);
    ~GridRasterizer();

    /// Draws one frame. Throws `OmbrixError` "Terminal bitmap exceeds rendering limits" for a
    /// bitmap above 16384 pixels a side or 33,554,432 pixels, a size or scale that is not
    /// finite and positive, or a bitmap that cannot be made; the kept bitmap, fonts and caches
    /// are then as before.
    Frame render(const Request& request);

    /// Lays a patch frame (one with damage) over `shown`, a whole bitmap of the previous frame:
    /// the shift's move, then the bands' rows. Returns the pixel rows that changed, or nothing
    /// (and `shown` as it was) when `shown` has another size than the patch's frame.
    static std::optional<std::vector<PixelRows>> applyPatch(const Frame& frame, Bitmap& shown);

    /// Drops the kept bitmap, layout and layer passes; keeps fonts' files and the glyph cache
    /// only until the next frame remakes them.
    void releaseFrames();

    Layer layer() const { return passLayer; }
    bool batchesGlyphs() const { return batching; }
    const std::vector<std::string>& languages() const { return preferred; }

    /// The layered path's passes; the view creates, stores and renders them.
    std::optional<LayerPasses> layerPasses;

    struct Layout;
    using Glyph = ShapedText;
    struct Faces;

private:
    void draw(const Request& request, Bitmap& bitmap,
              const std::optional<std::set<std::int64_t>>& rows);

    Layer passLayer;
    bool batching;
    std::vector<std::string> preferred;
    std::shared_ptr<Bitmap> kept;
    std::unique_ptr<Layout> layout;
    std::unique_ptr<Faces> faces;
    std::map<std::pair<std::uint8_t, std::string>, std::shared_ptr<const Glyph>> glyphs;
    /// The glyph masks of `glyphs`' texts, emptied with them.
    std::unique_ptr<GlyphMasks> masks;
    std::optional<std::int64_t> lastCursorRow;
    std::string lastComposition;
    bool lastHadImages = false;
    /// The last frame was a patch frame of `layout`: the caller holds what it drew.
    bool patched = false;
};

}  // namespace ombrix::app
