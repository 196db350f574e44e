/*
 * Draws a terminal snapshot into a bitmap through Cairo and direct pixel writes, limited to the
 * damaged rows where that is possible. render checks the request, chooses between a whole frame,
 * an update of the kept bitmap and a patch, commits its state and then calls draw, which paints
 * from the ground up to the cursor. applyPatch replays a patch frame on the bitmap being shown.
 * What one render call remembers decides how much the next may leave out, so patches have to be
 * applied in the order they were rendered.
 */
#include "app/rendering/GridRasterizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/rendering/CellGlyphs.h"
#include "app/rendering/GlyphClusters.h"
#include "app/rendering/GlyphFonts.h"
#include "app/rendering/PixelWriter.h"
#include "app/rendering/ShapedText.h"

namespace ombrix::app {

namespace {

// Distance in points from the left and top edges of the frame to the grid.
constexpr double gridInset = 8;
constexpr int maxSide = 16384;
// The side limit alone would admit 16384 by 16384, about 268 million pixels; this bounds the
// product as well.
constexpr std::int64_t maxPixels = 33'554'432;
constexpr std::size_t glyphCacheLimit = 8192;
// Splits images by z into three groups: those below this value go under the cell backgrounds,
// those from here up to -1 go between backgrounds and text, and those from 0 up go over the text.
constexpr std::int64_t lowestBand = -1'073'741'824;

[[noreturn]] void limitsError() {
    throw OmbrixError("Terminal bitmap exceeds rendering limits");
}

/// A cell colour; one that is not three bytes draws opaque white.
RGB colorOf(const CellColor& color) {
    if (color.count != 3) return {255, 255, 255};
    return {color.bytes[0], color.bytes[1], color.bytes[2]};
}

bool sameColor(const CellColor& color, const RGB& rgb) {
    // A colour that is not three bytes equals nothing, so such a background is painted with
    // colorOf's white instead of being skipped as the ground.
    return color.count == 3 && color.bytes[0] == rgb[0] && color.bytes[1] == rgb[1] &&
           color.bytes[2] == rgb[2];
}

void setRGB(cairo_t* cr, double r, double g, double b) {
    cairo_set_source_rgb(cr, r, g, b);
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

}  // namespace

// Everything besides the snapshot's content that shapes the pixels. render compares it as a whole:
// any difference rules out partial redrawing and makes the fonts anew, so a new setting that
// affects drawing has to be added here.
struct GridRasterizer::Layout {
    int width = 0;
    int height = 0;
    double scale = 1;
    std::string fontName;
    std::string cjkFontName;
    double fontSize = 0;
    Size cell;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    RenderAppearance appearance;
    // The CJK font chosen by the preferred languages, or empty when none of them has one.
    std::string cascadeKey;

    friend bool operator==(const Layout&, const Layout&) = default;
};

/// The four faces by style index (0 regular, 1 bold, 2 italic, 3 bold italic) with their
/// cascades, the regular face without one, and the fallback faces opened so far.
struct GridRasterizer::Faces {
    std::array<std::shared_ptr<const Font>, 4> styled;
    std::shared_ptr<const Font> base;
    FallbackFonts fallbacks;
};

namespace {

/// Whether ink keeps a device pixel of distance from every edge of the cell, so it needs no
/// clip.
bool inside(const std::optional<Rect>& ink, const Rect& cell, double s) {
    if (!ink) return false;
    // At scale 1 with a cell from 10 to 20, ink from 11.2 to 18.5 passes horizontally, since 11 -
    // 1 >= 10 and 19 + 1 <= 20. Ink starting at 10.9 fails.
    return std::floor(s * ink->minX()) - 1 >= std::ceil(s * cell.minX()) &&
           std::floor(s * ink->minY()) - 1 >= std::ceil(s * cell.minY()) &&
           std::ceil(s * ink->maxX()) + 1 <= std::floor(s * cell.maxX()) &&
           std::ceil(s * ink->maxY()) + 1 <= std::floor(s * cell.maxY());
}

void strokeLine(cairo_t* cr, double x0, double x1, double y) {
    cairo_move_to(cr, x0, y);
    cairo_line_to(cr, x1, y);
    cairo_stroke(cr);
}

void underline(cairo_t* cr, std::uint8_t style, const Rect& rect, double baseline, RGB color) {
    // The save also keeps the dash pattern and line width from reaching later strokes.
    cairo_save(cr);
    setColor(cr, color);
    cairo_set_line_width(cr, 1);
    // With y pointing up this lies below the baseline; the one-point line covers baseline - 2 to
    // baseline - 1.
    const double y = baseline - 1.5;
    switch (style) {
    case 2:
        strokeLine(cr, rect.minX(), rect.maxX(), y);
        strokeLine(cr, rect.minX(), rect.maxX(), y - 2);
        break;
    case 3: {
        // One sine period per rectangle, in about one-point segments and at least four: a width of
        // 9 gives 9 segments. The wave starts and ends at its middle height, so neighbouring cells
        // connect.
        const int whole = static_cast<int>(rect.width);
        const int n = whole < 5 ? 4 : whole;
        for (int i = 0; i <= n; ++i) {
            const double x = rect.minX() + rect.width * i / n;
            const double wave = (y - 1) + std::sin(2 * std::numbers::pi * i / n);
            if (i == 0)
                cairo_move_to(cr, x, wave);
            else
                cairo_line_to(cr, x, wave);
        }
        cairo_stroke(cr);
        break;
    }
    case 4:
    case 5: {
        const double on = style == 4 ? 1 : 3;
        const double pattern[] = {on, 2};
        cairo_set_dash(cr, pattern, 2, 0);
        strokeLine(cr, rect.minX(), rect.maxX(), y);
        break;
    }
    // Style 1 and values without a case of their own become a single line.
    default: strokeLine(cr, rect.minX(), rect.maxX(), y); break;
    }
    cairo_restore(cr);
}

}  // namespace

GridRasterizer::GridRasterizer(Layer layer, bool batchesGlyphs, std::vector<std::string> languages)
    : passLayer(layer),
      batching(batchesGlyphs),
      preferred(std::move(languages)),
      masks(std::make_unique<GlyphMasks>()) {}

// Defined here, where Layout and Faces are complete types, so that the members owning them can be
// destroyed.
GridRasterizer::~GridRasterizer() = default;

void GridRasterizer::releaseFrames() {
    kept.reset();
    // Without a layout the next render draws a whole frame and also makes the fonts again, which
    // empties the glyph and mask caches.
    layout.reset();
    layerPasses.reset();
    lastCursorRow.reset();
    lastHadImages = false;
    patched = false;
}

// The request's snapshot must not be null. In the returned frame, an unset damage means the whole
// bitmap changed, while an empty range means that nothing did.
GridRasterizer::Frame GridRasterizer::render(const Request& request) {
    const Snapshot& snapshot = *request.snapshot;
    if (passLayer == Layer::All) layerPasses.reset();

    const double scale = request.scale;
    const Size size = request.size;
    // These tests come before any conversion to int, which is undefined for NaN and for values out
    // of range.
    if (!std::isfinite(scale) || scale <= 0 || !std::isfinite(size.width) ||
        !std::isfinite(size.height) || size.width < 0 || size.height < 0 ||
        !std::isfinite(request.cell.width) || !std::isfinite(request.cell.height) ||
        !std::isfinite(request.fontSize) || request.fontSize <= 0)
        limitsError();
    // Rounds up so that a partly covered last pixel is included: 100.5 points at scale 1.5 are
    // 150.75, hence 151 pixels. The limits are checked while the values are still doubles.
    const double pwReal = std::ceil(size.width * scale), phReal = std::ceil(size.height * scale);
    if (pwReal > maxSide || phReal > maxSide) limitsError();
    // An empty view still gets a bitmap of one pixel.
    const int pw = std::max(1, static_cast<int>(pwReal));
    const int ph = std::max(1, static_cast<int>(phReal));
    if (static_cast<std::int64_t>(pw) * ph > maxPixels) limitsError();

    std::string cascadeKey;
    // Stops at the first language with a font, the same choice preferredCJKFontNames makes for the
    // cascade.
    for (const std::string& language : preferred) {
        if (auto name = GlyphFonts::font(language)) {
            cascadeKey = *name;
            break;
        }
    }
    Layout next{pw,
                ph,
                scale,
                request.fontName,
                request.cjkFontName,
                request.fontSize,
                request.cell,
                snapshot.cols,
                snapshot.rows,
                request.appearance,
                cascadeKey};
    // Images can span many rows, so a frame that has them, or follows one that had them, is drawn
    // whole.
    const bool hasImages = passLayer == Layer::All && snapshot.images && !snapshot.images->empty();
    const bool sameLayout = layout && *layout == next;
    const std::int64_t rows = snapshot.rows;
    const double cellH = request.cell.height;
    // A cell height of 17.5 points gives 35 pixels at scale 2, which can count as aligned, but
    // 26.25 at scale 1.5, which cannot.
    const double rowPixels = scale * cellH;
    // Rows whose edges fall on whole pixel rows, as the scroll's move and patches need.
    const bool aligned = rowPixels > 0 && rowPixels == std::floor(rowPixels) &&
                         scale * gridInset == std::floor(scale * gridInset) &&
                         size.height * scale == ph &&
                         ph >= gridInset * scale + static_cast<double>(rows) * rowPixels;
    const bool patch = request.patch && passLayer == Layer::All;

    // Everything that can fail is made before any state changes.
    std::shared_ptr<Bitmap> bitmap;
    // Unset means draw everything; an empty set means there is nothing to draw. The steps below
    // keep the two apart.
    std::optional<std::set<std::int64_t>> damage;
    if (patch) {
        // A patch only describes changes against the frame before it, so that frame must have been
        // a patch of the same layout; otherwise this one carries the whole picture.
        if (patched && sameLayout && aligned && !hasImages && !lastHadImages)
            damage = request.damage;
    } else if (request.reuse && kept && sameLayout) {
        // The kept bitmap is drawn over in place. Even when everything must be redrawn, its
        // storage is used again.
        bitmap = kept;
        if (!hasImages && !lastHadImages) damage = request.damage;
    }
    std::unique_ptr<Faces> madeFaces;
    if (!(sameLayout && faces)) {
        madeFaces = std::make_unique<Faces>();
        for (std::uint8_t style = 0; style < 4; ++style) {
            const std::optional<FontFile> file =
                resolveFontFile(request.fontName, static_cast<FontStyle>(style));
            std::shared_ptr<const Font> face = file ? Font::open(*file, request.fontSize) : nullptr;
            if (!face) throw OmbrixError("No font is available to draw the terminal.");
            // The plain regular face supplies the descent and x-height used for every style, so
            // all text in a row shares one baseline.
            if (style == 0) madeFaces->base = face;
            madeFaces->styled[style] =
                GlyphFonts::cascadeFont(*face, request.cjkFontName, preferred);
        }
    }

    // The scroll's move, the rows to draw and the cursor row to remember.
    std::optional<std::int64_t> cursorBefore = lastCursorRow;
    std::int64_t scrolledRows = 0;
    if (request.scroll != 0) {
        // Moving pixels only works if the old picture is intact and rows sit on whole pixels.
        // Input-method text rules it out because it can reach beyond the cursor's cell, and
        // neither the old nor the new text is tracked by row.
        const bool fast = passLayer == Layer::All && request.scroll > 0 && request.scroll < rows &&
                          damage && !hasImages && !lastHadImages && request.composition.empty() &&
                          lastComposition.empty() && aligned;
        if (fast) {
            // The rows brought in at the bottom have no old pixels: with 24 rows and a scroll of 3
            // these are 21, 22 and 23.
            for (std::int64_t r = rows - request.scroll; r < rows; ++r) damage->insert(r);
            // Cells whose ink may leave their row are redrawn wherever they now are.
            for (const Cell& c : snapshot.cells) {
                if (c.italic || c.underline || c.strike.value_or(false) || !c.isPrintableASCII)
                    damage->insert(c.row);
            }
            std::erase_if(*damage, [rows](std::int64_t r) { return r < 0 || r >= rows; });
        }
        // When every row is to be drawn anyway, the move gains nothing. The test of fast comes
        // first because damage may be unset without it.
        if (!fast || static_cast<std::int64_t>(damage->size()) >= rows) {
            damage.reset();
        } else {
            scrolledRows = request.scroll;
            // The old cursor's pixels move with the content: from row 10 a scroll of 3 takes them
            // to row 7, which must be redrawn to erase them. From row 2 they have left the screen.
            if (cursorBefore)
                cursorBefore = *cursorBefore < request.scroll
                                   ? std::nullopt
                                   : std::optional(*cursorBefore - request.scroll);
        }
    }
    const bool cursorShown = snapshot.cursor.visible;
    // Both the row the cursor left and the row it is on now need drawing. The background layer has
    // no cursor and skips this.
    if (damage && passLayer != Layer::Background) {
        if (cursorBefore) damage->insert(*cursorBefore);
        if (cursorShown) damage->insert(snapshot.cursor.row);
    }
    // The cursor's row may lie outside the grid, and bandOf must not be given such a row.
    if (damage) std::erase_if(*damage, [rows](std::int64_t r) { return r < 0 || r >= rows; });

    // A patch holds the pixel rows from the first damaged row's to the last one's.
    const auto top = static_cast<int>(gridInset * scale);
    const auto step = static_cast<int>(rowPixels);
    // Pixel rows count down from the top. With top 16 and step 34, row 2 covers 84 up to but not
    // including 118. The result is exact only for aligned rows, which holds wherever it is used,
    // since patches with damage and scrolls both require alignment.
    auto bandOf = [&](std::int64_t row) {
        return PixelRows{top + static_cast<int>(row) * step,
                         top + static_cast<int>(row + 1) * step};
    };
    if (!damage && (patch || !bitmap)) {
        bitmap = Bitmap::create(pw, ph, scale);
    } else if (patch && !damage->empty()) {
        // The strip also spans undamaged rows between the first and last damaged ones; the frame's
        // bands tell which parts were really drawn.
        const int first = bandOf(*damage->begin()).first;
        bitmap = Bitmap::createRows(pw, ph, scale, first, bandOf(*damage->rbegin()).second - first);
    }
    // A missing bitmap is fine only when there is nothing to draw. Throwing here, before the
    // commit, leaves the remembered state as it was.
    if (!bitmap && !(damage && damage->empty())) limitsError();

    // Commit.
    if (madeFaces) {
        faces = std::move(madeFaces);
        // Cached glyphs and masks were made from the old faces and would show the old font or
        // size.
        glyphs.clear();
        masks->clear();
    }
    if (request.reuse && !patch) {
        // The frame handed out shares this bitmap, so a later render with reuse changes the pixels
        // the caller holds.
        kept = bitmap;
        layout = std::make_unique<Layout>(next);
    } else if (patch) {
        // The pixels live with whoever applies the patches, so only the layout is remembered. A
        // later render with reuse finds no kept bitmap and starts whole.
        kept.reset();
        layout = std::make_unique<Layout>(next);
    } else {
        kept.reset();
        // With nothing remembered, the next call draws whole and makes the faces again.
        layout.reset();
    }
    patched = patch;
    std::optional<Shift> shift;
    if (scrolledRows != 0) {
        // With top 16, step 34, 24 rows and a scroll of 3, the 714 pixel rows starting at 118 move
        // to 16.
        shift = Shift{top, top + static_cast<int>(scrolledRows) * step,
                      static_cast<int>(rows - scrolledRows) * step};
        if (!patch) {
            const auto stride = static_cast<std::size_t>(bitmap->stride());
            std::uint8_t* data = bitmap->data();
            // The two ranges usually overlap, which memmove allows and memcpy does not.
            std::memmove(data + static_cast<std::size_t>(shift->to) * stride,
                         data + static_cast<std::size_t>(shift->from) * stride,
                         static_cast<std::size_t>(shift->count) * stride);
            // Cairo has to be told when pixels change without going through it.
            bitmap->markDirty();
        }
    }
    lastCursorRow = cursorShown ? std::optional(snapshot.cursor.row) : std::nullopt;
    lastComposition = request.composition;
    lastHadImages = hasImages;

    Frame frame;
    frame.bitmap = bitmap;
    frame.scrolledRows = scrolledRows;
    // Only a patch passes the move on; in the kept bitmap it has already been made.
    if (patch) frame.shift = shift;
    // A scroll adds the rows it brings in, so empty damage also means that nothing moved. The
    // bitmap may be null here for a patch, hence the return before draw.
    if (damage && damage->empty()) {
        frame.damage = PixelRows{0, 0};
        frame.scrolledRows = 0;
        if (!patch) frame.shift.reset();
        return frame;
    }

    draw(request, *bitmap, damage);

    if (!damage) {
        frame.bands = {PixelRows{0, ph}};
        return frame;
    }
    if (patch) {
        // The set is in ascending order, so touching rows merge into one band: with top 16 and
        // step 34, rows 2, 3 and 7 give 84 to 152 and 254 to 288.
        for (std::int64_t row : *damage) {
            const PixelRows band = bandOf(row);
            if (!frame.bands.empty() && frame.bands.back().second == band.first)
                frame.bands.back().second = band.second;
            else
                frame.bands.push_back(band);
        }
    }
    if (scrolledRows != 0) {
        // After a move every row of the grid may look different, not only those that were drawn.
        frame.damage = PixelRows{top, top + static_cast<int>(rows) * step};
        return frame;
    }
    // One range from the first to the last damaged row, gaps included. It rounds outwards because
    // a reused bitmap need not have aligned rows: row 1 with 17.5-point cells at scale 1 spans
    // 25.5 to 43 and gives 25 to 43.
    const double m = static_cast<double>(*damage->begin());
    const double n = static_cast<double>(*damage->rbegin());
    const int lower =
        std::clamp(static_cast<int>(std::floor(scale * (cellH * m + gridInset))), 0, ph);
    const int upper =
        std::clamp(static_cast<int>(std::ceil(scale * (cellH * (n + 1) + gridInset))), lower, ph);
    frame.damage = PixelRows{lower, upper};
    return frame;
}

// Returns nothing and leaves the shown bitmap untouched when the patch was made for another size.
// Otherwise returns the pixel rows that changed, in ranges that may overlap.
std::optional<std::vector<GridRasterizer::PixelRows>> GridRasterizer::applyPatch(const Frame& frame,
                                                                                 Bitmap& shown) {
    const Bitmap* patch = frame.bitmap.get();
    if (patch && (patch->width() != shown.width() || patch->fullHeight() != shown.height() ||
                  shown.firstRow() != 0))
        return std::nullopt;
    std::vector<PixelRows> changed;
    const auto stride = static_cast<std::size_t>(shown.stride());
    std::uint8_t* pixels = shown.data();
    // The move must come before the bands are copied, because the bands are placed for the screen
    // after scrolling.
    if (frame.shift) {
        std::memmove(pixels + static_cast<std::size_t>(frame.shift->to) * stride,
                     pixels + static_cast<std::size_t>(frame.shift->from) * stride,
                     static_cast<std::size_t>(frame.shift->count) * stride);
        changed.push_back({frame.shift->to, frame.shift->to + frame.shift->count});
    }
    if (patch) {
        const auto patchStride = static_cast<std::size_t>(patch->stride());
        const std::uint8_t* source = frame.bitmap->data();
        for (const PixelRows& band : frame.bands) {
            for (int y = band.first; y < band.second; ++y) {
                // Bands count rows of the full frame, while the patch stores only its strip, so
                // its first row is subtracted on the source side.
                std::memcpy(pixels + static_cast<std::size_t>(y) * stride,
                            source + static_cast<std::size_t>(y - patch->firstRow()) * patchStride,
                            std::min(stride, patchStride));
            }
            changed.push_back(band);
        }
    }
    shown.markDirty();
    return changed;
}

void GridRasterizer::draw(const Request& request, Bitmap& bitmap,
                          const std::optional<std::set<std::int64_t>>& damage) {
    const Snapshot& snapshot = *request.snapshot;
    const RenderAppearance& appearance = request.appearance;
    const Size cell = request.cell;
    const Size size = request.size;
    const double scale = request.scale;
    const double top = size.height - gridInset;
    const Font& regular = *faces->base;
    cairo_t* cr = bitmap.context();
    cairo_save(cr);
    // A redrawn row matches a frame drawn whole.
    useUnhintedOutlines(cr);

    // Points with y up, so rows count down from the top: for a height of 600 and 17-point cells,
    // row 0 spans 575 to 592.
    auto cellRect = [&](std::int64_t row, std::int64_t col, double widthCells) {
        return Rect{gridInset + cell.width * static_cast<double>(col),
                    top - cell.height * static_cast<double>(row + 1), cell.width * widthCells,
                    cell.height};
    };
    auto baselineOf = [&](const Rect& r) { return r.minY() + regular.descent() + 2; };

    // 1. Ground, and the cells to draw.
    std::vector<Cell> selected;
    std::span<const Cell> cells = snapshot.cells;
    if (passLayer == Layer::All)
        setColor(cr, appearance.background);
    else
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // The separate layers are cleared to transparent, which needs SOURCE; painting transparent
    // with OVER would leave the old pixels in place.
    cairo_set_operator(cr, passLayer == Layer::All ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_SOURCE);
    if (damage) {
        for (std::int64_t row : *damage) {
            cairo_rectangle(cr, 0, top - cell.height * static_cast<double>(row + 1), size.width,
                            cell.height);
            // A row's cells run from its own index up to the next row's. As the damaged rows come
            // in ascending order, selected stays row-major, as GlyphClusters::merge needs.
            const std::size_t from = Snapshot::cellIndex(snapshot.cells, row);
            const std::size_t to = Snapshot::cellIndex(snapshot.cells, row + 1);
            selected.insert(selected.end(),
                            snapshot.cells.begin() + static_cast<std::ptrdiff_t>(from),
                            snapshot.cells.begin() + static_cast<std::ptrdiff_t>(to));
        }
        // Keeps the path for the fill and leaves the clip on until the end of draw, so later Cairo
        // drawing cannot touch undamaged rows.
        cairo_clip_preserve(cr);
        cairo_fill(cr);
        // selected is not changed after this, so the span stays valid.
        cells = selected;
    } else {
        cairo_rectangle(cr, 0, 0, size.width, size.height);
        cairo_fill(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

    // Images of one z band, ordered by z with ties in snapshot order, clipped to the grid.
    std::vector<const ImagePlacement*> placements;
    if (passLayer == Layer::All && snapshot.images) {
        for (const ImagePlacement& p : *snapshot.images) placements.push_back(&p);
        std::stable_sort(
            placements.begin(), placements.end(),
            [](const ImagePlacement* a, const ImagePlacement* b) { return a->z < b->z; });
    }
    auto drawImages = [&](std::int64_t low, std::int64_t high) {
        for (const ImagePlacement* p : placements) {
            if (p->z < low || p->z >= high) continue;
            const auto found = request.images.find(p->id);
            // An image the request does not supply is skipped.
            if (found == request.images.end()) continue;
            const ImagePlacement::Rect source = p->sourceRect();
            if (source.width <= 0 || source.height <= 0) continue;
            // Offsets and explicit sizes are in device pixels: 6 at scale 2 is 3 points. Without
            // an explicit size the image fills its cells less the offset.
            const double ox = static_cast<double>(p->ox.value_or(0)) / scale;
            const double oy = static_cast<double>(p->oy.value_or(0)) / scale;
            const double width = p->dw ? static_cast<double>(*p->dw) / scale
                                       : cell.width * static_cast<double>(p->cols) - ox;
            const double height = p->dh ? static_cast<double>(*p->dh) / scale
                                        : cell.height * static_cast<double>(p->rows) - oy;
            if (!(width > 0) || !(height > 0)) continue;
            const double x = gridInset + cell.width * static_cast<double>(p->col) + ox;
            // This is the bottom edge, since y points up.
            const double y = top - cell.height * static_cast<double>(p->row) - oy - height;
            // An image shown pixel for pixel is copied with the nearest filter, which avoids
            // blurring it; any other size is resampled.
            const bool exact = std::lround(scale * width) == std::lround(source.width) &&
                               std::lround(scale * height) == std::lround(source.height);
            cairo_save(cr);
            cairo_rectangle(cr, gridInset, top - static_cast<double>(snapshot.rows) * cell.height,
                            static_cast<double>(snapshot.cols) * cell.width,
                            static_cast<double>(snapshot.rows) * cell.height);
            cairo_clip(cr);
            // Image rows run downwards: map the source rectangle onto the destination flipped.
            cairo_translate(cr, x, y + height);
            cairo_scale(cr, width / source.width, -height / source.height);
            cairo_set_source_surface(cr, found->second.get(), -source.x, -source.y);
            cairo_pattern_set_filter(cairo_get_source(cr),
                                     exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BEST);
            cairo_rectangle(cr, 0, 0, source.width, source.height);
            cairo_fill(cr);
            cairo_restore(cr);
        }
    };

    drawImages(std::numeric_limits<std::int64_t>::min(), lowestBand);

    // Cell backgrounds; those on whole pixels straight into the bitmap.
    PixelWriter pixels(bitmap);
    if (passLayer != Layer::Foreground) {
        for (const Cell& c : cells) {
            const Rect r = cellRect(c.row, c.col, c.wide ? 2 : 1);
            std::optional<RGB> bytes;
            // Selection outranks a search match, and both outrank the cell's own background.
            if (c.selected) {
                bytes = appearance.selection;
            } else if (c.search) {
                pixels.release();
                if (c.activeSearch)
                    setRGB(cr, 0.62, 0.46, 0.12);
                else
                    setRGB(cr, 0.4, 0.32, 0.1);
            } else if (sameColor(c.bg, appearance.background)) {
                // The ground already shows this colour.
                continue;
            } else if (c.activeSearch) {
                pixels.release();
                setRGB(cr, 0.62, 0.46, 0.12);
            } else {
                bytes = colorOf(c.bg);
            }
            if (bytes) {
                // There is a box only if the rectangle falls on whole pixels; otherwise Cairo
                // fills it with smoothed edges.
                if (const auto box = pixels.box(r)) {
                    pixels.fill(*box, *bytes);
                    continue;
                }
                pixels.release();
                setColor(cr, *bytes);
            }
            fillRect(cr, r);
        }
    }
    pixels.release();

    drawImages(lowestBand, 0);

    if (passLayer != Layer::Background) {
        // Text.
        struct Batch {
            std::shared_ptr<const Font> font;
            RGB color;
            std::vector<cairo_glyph_t> glyphs;
        };
        std::map<std::pair<const Font*, std::uint32_t>, Batch> batches;
        for (const GlyphClusters::Drawn& drawn : GlyphClusters::merge(cells)) {
            if (GlyphClusters::isBlank(drawn.text)) continue;
            const Cell& c = *drawn.cell;
            const Rect r = cellRect(c.row, c.col, drawn.columns);
            const RGB fg = colorOf(c.fg);
            const std::u32string scalars = GlyphClusters::scalars(drawn.text);
            // These characters are drawn as shapes sized to the cell rather than taken from a
            // font.
            if (scalars.size() == 1 && isProceduralScalar(scalars[0])) {
                pixels.release();
                CellGlyphs::draw(scalars[0], r, scale, fg, cr);
                continue;
            }
            // Matches the index of Faces::styled: bold and italic together give 3.
            const std::uint8_t style =
                static_cast<std::uint8_t>((c.italic ? 2 : 0) + (c.bold ? 1 : 0));
            // Font name, size and scale are not in the key because they belong to the layout, and
            // a new layout empties this cache.
            auto key = std::make_pair(style, drawn.text);
            auto found = glyphs.find(key);
            if (found == glyphs.end()) {
                // At the limit both caches are emptied and refill as cells are drawn.
                if (glyphs.size() >= glyphCacheLimit) {
                    glyphs.clear();
                    masks->clear();
                }
                auto made = std::make_shared<const Glyph>(
                    faces->fallbacks.shapeCluster(faces->styled[style], drawn.text));
                found = glyphs.emplace(std::move(key), std::move(made)).first;
            }
            const Glyph& glyph = *found->second;
            const Point origin{r.minX(), baselineOf(r)};
            const std::optional<Rect> placedInk =
                glyph.ink ? std::optional(Rect{glyph.ink->x + origin.x, glyph.ink->y + origin.y,
                                               glyph.ink->width, glyph.ink->height})
                          : std::nullopt;
            // One blit of the glyph's mask, cut to its cell unless its ink keeps clear of the
            // edges; Cairo draws a glyph made of several, and those fitted into their cells.
            const GlyphMask* mask =
                batching && glyph.batchable ? masks->mask(glyph, scale) : nullptr;
            const bool clear = inside(placedInk, r, scale);
            // Ink clear of the edges needs no cutting, so the mask is written whole.
            if (mask && clear) {
                pixels.glyph(*mask, origin, fg);
                continue;
            }
            if (mask) {
                // Cutting a mask to its cell works on whole pixels only; without a box the glyph
                // falls through to Cairo's clip.
                if (const auto box = pixels.box(r)) {
                    pixels.glyph(*mask, origin, fg, box);
                    continue;
                }
            }
            if (batching && glyph.batchable && clear) {
                // The value for a malformed colour is one above the largest that three bytes can
                // hold, so it gets a batch apart from real white.
                const std::uint32_t key = c.fg.count == 3 ? c.fg.packed() : 0x1000000;
                Batch& batch = batches[{glyph.font.get(), key}];
                // The batch owns its font and copies the glyphs, so it outlives an emptying of the
                // glyph cache later in this loop.
                if (!batch.font) batch = {glyph.font, fg, {}};
                for (cairo_glyph_t g : glyph.glyphs)
                    batch.glyphs.push_back({g.index, g.x + origin.x, g.y + origin.y});
                continue;
            }
            pixels.release();
            cairo_save(cr);
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            cairo_clip(cr);
            setColor(cr, fg);
            useFont(cr, *glyph.font);
            // ASCII keeps its size and baseline and is merely clipped, so letters stay uniform.
            // Other text is shrunk or moved until its ink fits, and centred when it spans two
            // columns.
            if (isASCII(drawn.text)) {
                cairo_translate(cr, origin.x, origin.y);
            } else {
                const GlyphFonts::Placement placed = GlyphFonts::placement(
                    glyph.ink.value_or(Rect{}), r, origin.y, drawn.columns == 2);
                cairo_translate(cr, placed.origin.x, placed.origin.y);
                cairo_scale(cr, placed.scale, placed.scale);
            }
            cairo_show_glyphs(cr, glyph.glyphs.data(), static_cast<int>(glyph.glyphs.size()));
            cairo_restore(cr);
        }
        pixels.release();
        // Drawn after the loop without clips. That works because only glyphs whose ink stays clear
        // of their cell's edges were collected.
        for (auto& [key, batch] : batches) {
            setColor(cr, batch.color);
            useFont(cr, *batch.font);
            cairo_show_glyphs(cr, batch.glyphs.data(), static_cast<int>(batch.glyphs.size()));
        }

        // Underline and strike-through.
        for (const Cell& c : cells) {
            // Goes by single cells instead of joined units, so each cell under a joined emoji gets
            // its line in its own colours.
            const Rect r = cellRect(c.row, c.col, c.wide ? 2 : 1);
            const double baseline = baselineOf(r);
            if (c.underline)
                underline(cr, c.ustyle.value_or(1), r, baseline, colorOf(c.ucolor.value_or(c.fg)));
            if (c.strike.value_or(false)) {
                cairo_save(cr);
                setColor(cr, colorOf(c.fg));
                cairo_set_line_width(cr, 1);
                strokeLine(cr, r.minX(), r.maxX(), baseline + 0.5 * regular.xHeight());
                cairo_restore(cr);
            }
        }
    }

    drawImages(0, std::numeric_limits<std::int64_t>::max());

    // Cursor and input-method text.
    const Cursor& cursor = snapshot.cursor;
    // A cursor outside the damaged rows is left out, as the clip would hide it anyway.
    if (passLayer != Layer::Background && cursor.visible &&
        (!damage || damage->contains(cursor.row))) {
        const Rect r = cellRect(cursor.row, cursor.col, 1);
        const SRGBColor color = srgb(appearance.cursor);
        cairo_save(cr);
        switch (appearance.cursorStyle) {
        case CursorStyle::Outline:
            cairo_set_source_rgb(cr, color.red, color.green, color.blue);
            cairo_set_line_width(cr, 1);
            // The half-point inset keeps the one-point stroke inside the cell.
            cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1);
            cairo_stroke(cr);
            break;
        case CursorStyle::Block:
            // Translucent, so the text below stays readable. Its row has to be repainted first, or
            // repeated frames would deepen the colour.
            cairo_set_source_rgba(cr, color.red, color.green, color.blue, 0.55);
            fillRect(cr, r);
            break;
        case CursorStyle::Bar:
            cairo_set_source_rgb(cr, color.red, color.green, color.blue);
            fillRect(cr, {r.x, r.y, 2, r.height});
            break;
        case CursorStyle::Underline:
            cairo_set_source_rgb(cr, color.red, color.green, color.blue);
            // The rectangle starts at r.y, the bottom of the cell.
            fillRect(cr, {r.x, r.y, r.width, 2});
            break;
        }
        cairo_restore(cr);
        if (!request.composition.empty()) {
            // The regular face draws what it has; a character it lacks (a CJK syllable being
            // composed) comes from the first font of its cascade that has it, and the
            // characters of one font are shaped together.
            const std::string_view composition = request.composition;
            const double baseline = baselineOf(r);
            setColor(cr, appearance.foreground);
            double x = r.minX();
            // Draws one run and moves x on by its advance, so the runs follow one another and x
            // ends at the right edge of the text.
            auto draw = [&](const std::shared_ptr<const Font>& font, std::string_view run) {
                const Glyph text = shapeText(font, run);
                useFont(cr, *font);
                cairo_save(cr);
                cairo_translate(cr, x, baseline);
                cairo_show_glyphs(cr, text.glyphs.data(), static_cast<int>(text.glyphs.size()));
                cairo_restore(cr);
                x += text.advance;
            };
            std::shared_ptr<const Font> runFont;
            std::size_t runStart = 0;
            for (std::string_view character : text::characters(composition)) {
                // The characters are views into composition, so the pointer difference is the byte
                // offset.
                const std::size_t at =
                    static_cast<std::size_t>(character.data() - composition.data());
                std::shared_ptr<const Font> font =
                    faces->fallbacks.fontFor(faces->styled[0], GlyphClusters::scalars(character));
                // A change of font closes the run before this character: two Latin letters and a
                // Hangul syllable give two runs if the regular face lacks the syllable. The last
                // run is drawn after the loop.
                if (runFont && font != runFont) {
                    draw(runFont, composition.substr(runStart, at - runStart));
                    runStart = at;
                }
                runFont = std::move(font);
            }
            if (runFont) draw(runFont, composition.substr(runStart));
            // Spans all runs, marking the text as not yet committed.
            underline(cr, 1, {r.minX(), r.y, x - r.minX(), r.height}, baseline,
                      appearance.foreground);
        }
    }
    // Undoes the damage clip and the other drawing state, leaving the bitmap's context as it was
    // for the next render.
    cairo_restore(cr);
}

}  // namespace ombrix::app
