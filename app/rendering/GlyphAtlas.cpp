/*
 * Turns glyphs into tiles on two CPU-side pages, one for coverage and one for colour, and queues
 * their pixels for upload. The entry methods that serve single cells follow one path: look up a
 * key, check the entry limit, draw on a throwaway Cairo canvas, claim room on a page's shelves,
 * then record the tile and its pending pixels together. Natural-size text is split instead:
 * `rasterize` only returns a mask, which `insert` places under the key it is given. Text layouts
 * are cached apart from tiles, in points, so they outlive a `reset`. A refusal for lack of room or
 * entries sets `exhausted`, which stays set until `reset`.
 */
#include "app/rendering/GlyphAtlas.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "app/rendering/Bitmap.h"
#include "app/rendering/CellGlyphs.h"
#include "app/rendering/GlyphClusters.h"
#include "app/rendering/GlyphFonts.h"
#include "app/rendering/TextEligibility.h"

namespace ombrix::app {

namespace {

/// A Cairo image of one tile whose drawing space has y up in points of `scale` pixels, like the
/// CPU bitmap's, so glyphs rasterise alike on both paths.
class Canvas {
public:
    // The matrix maps a point (x, y) to pixel (scale · x, height − scale · y), so y = 0 is the
    // image's bottom edge. With scale 2 and height 40, the point (3, 5) lands at pixel (6, 30).
    Canvas(cairo_format_t format, int width, int height, double scale)
        : surface(cairo_image_surface_create(format, width, height)), cr(cairo_create(surface)) {
        cairo_matrix_t flip;
        cairo_matrix_init(&flip, scale, 0, 0, -scale, 0, height);
        cairo_set_matrix(cr, &flip);
        useUnhintedOutlines(cr);
    }
    ~Canvas() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // A copy would destroy the same surface and context a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Cairo's constructors report failure through an object in an error state, not a null pointer,
    // so each user of a canvas asks here before drawing. An image of a refused size shows up this
    // way too.
    bool valid() const {
        return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
               cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    }
    cairo_t* context() const { return cr; }

    /// The pixels, `bytesPerPixel` a pixel, rows top to bottom without padding.
    std::vector<std::uint8_t> pixels(int bytesPerPixel) const {
        // Cairo may hold back drawing, so it has to be flushed before the bytes are read directly.
        cairo_surface_flush(surface);
        const int width = cairo_image_surface_get_width(surface);
        const int height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const std::uint8_t* data = cairo_image_surface_get_data(surface);
        // Cairo pads rows to its own stride: a 3-pixel A8 row takes 4 bytes, of which 3 are
        // copied. `bytesPerPixel` must match the canvas format, 1 for A8 and 4 for ARGB32, or the
        // rows are cut wrongly.
        const auto row = static_cast<std::size_t>(width * bytesPerPixel);
        std::vector<std::uint8_t> out(row * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y)
            std::memcpy(out.data() + row * static_cast<std::size_t>(y), data + y * stride, row);
        return out;
    }

private:
    // Declared before `cr` because members are initialised in this order and the context is
    // created from the surface.
    cairo_surface_t* surface;
    cairo_t* cr;
};

// `at` is added in user space, so it is in points (y up) and goes through whatever scale and
// translation the context holds at the time.
void showGlyphs(cairo_t* cr, const ShapedText& line, Point at) {
    useFont(cr, *line.font);
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(line.glyphs.size());
    for (const cairo_glyph_t& g : line.glyphs) glyphs.push_back({g.index, g.x + at.x, g.y + at.y});
    cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
}

// Reads three bytes unconditionally; the entry points that take a `CellColor` turn away a `count`
// other than 3 before this is reached.
RGB bytesOf(const CellColor& color) {
    return {color.bytes[0], color.bytes[1], color.bytes[2]};
}

bool finite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
           std::isfinite(r.height);
}

// Mixes the running seed into each step, so the order of the calls matters: the same values hashed
// in another order give another result.
template <typename T>
void hashInto(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

// The page size is a power of two, so the division is exact in a float: column 512 becomes 0.25.
GlyphAtlas::Entry entryAt(std::pair<int, int> at, int width, int height, int dx, int dy) {
    return {static_cast<float>(at.first) / GlyphAtlas::pageSize,
            static_cast<float>(at.second) / GlyphAtlas::pageSize,
            width,
            height,
            dx,
            dy};
}

}  // namespace

GlyphAtlas::Key GlyphAtlas::Key::textKey(std::uint8_t style, std::string_view text) {
    Key key;
    key.kind = Kind::Text;
    key.style = style;
    key.text = text;
    return key;
}

// Kind, style, columns and colour take separate bit ranges of the seed, starting at bits 0, 8, 16
// and 24. Fields left out of the hash still count in `operator==`, so leaving them out can cost a
// collision but never a wrong match.
std::size_t GlyphAtlas::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t seed = static_cast<std::size_t>(key.kind) | (std::size_t{key.style} << 8) |
                       (std::size_t{key.columns} << 16) | (std::size_t{key.fg} << 24);
    hashInto(seed, key.text);
    if (!key.scalars.empty()) hashInto(seed, key.scalars);
    // Only cell keys fill in a size and scale; the other kinds built here leave them at zero.
    if (key.kind == Key::Kind::Cell) {
        hashInto(seed, (std::uint64_t{key.width} << 32) | key.height);
        hashInto(seed, key.scale);
    }
    return seed;
}

std::size_t GlyphAtlas::LineKeyHash::operator()(const LineKey& key) const noexcept {
    std::size_t seed = key.style;
    hashInto(seed, key.scalars);
    return seed;
}

// Tiles fill the current shelf, the rows from `top` to `bottom`, from left to right. From empty, a
// 10×20 tile opens shelf 0–20 at x = 0, a 10×15 one follows at x = 10, and a 10×30 one is too
// tall, so it opens shelf 20–50 at x = 0. A shelf once left is not revisited, and its spare room
// stays unused until the page is emptied.
std::optional<std::pair<int, int>> GlyphAtlas::Shelves::allocate(int w, int h) {
    if (w < 1 || w > pageSize || h < 1 || h > pageSize) return std::nullopt;
    int newTop = 0, newBottom = 0, x = 0;
    if (cursorX != 0 && cursorX + w <= pageSize) {
        if (top + h <= bottom) {
            newTop = top;
            newBottom = bottom;
            x = cursorX;
        } else {
            newTop = bottom;
            newBottom = bottom + h;
        }
    } else {
        // An empty shelf takes the height of its first tile.
        newTop = cursorX + w > pageSize ? bottom : top;
        newBottom = newTop + h;
    }
    // Checked before any state changes, so after a tall tile is refused a lower one may still fit.
    if (newBottom > pageSize) return std::nullopt;
    top = newTop;
    bottom = newBottom;
    cursorX = x + w;
    return std::pair{x, newTop};
}

// Does not look for an existing tile or check the entry limit; callers do both first. Inserting a
// key again points it at the new tile, while the old tile's area stays taken.
std::optional<GlyphAtlas::Entry> GlyphAtlas::insert(Mask mask, const Key& key) {
    const std::optional<std::pair<int, int>> at = coverageShelves.allocate(mask.width, mask.height);
    if (!at) {
        exhausted = true;
        return std::nullopt;
    }
    const Entry made = entryAt(*at, mask.width, mask.height, mask.dx, mask.dy);
    entries[key] = made;
    pending.push_back({at->first, at->second, mask.width, mask.height, std::move(mask.coverage)});
    return made;
}

// Unlike the other coverage keys built here, this one carries the pixel size and scale, so tiles
// for different cell sizes can coexist. A cell 8.4 points wide at scale 2 is 16.8 pixels and gets
// a 17-pixel tile.
std::optional<GlyphAtlas::Entry> GlyphAtlas::entry(char32_t scalar, const TextGeometry& geometry) {
    if (!isProceduralScalar(scalar)) return std::nullopt;
    const long w = roundedHalfAway(geometry.cell.width * geometry.scale);
    const long h = roundedHalfAway(geometry.cell.height * geometry.scale);
    Key key;
    key.kind = Key::Kind::Cell;
    key.scalars = std::u32string(1, scalar);
    key.width = static_cast<std::uint32_t>(std::max(1L, w));
    key.height = static_cast<std::uint32_t>(std::max(1L, h));
    key.scale = static_cast<std::uint32_t>(geometry.scale);
    // The lookup comes before the limit check, so tiles already made are still served when the
    // dictionary is full.
    if (auto found = entries.find(key); found != entries.end()) return found->second;
    if (entries.size() > entryLimit) {
        exhausted = true;
        return std::nullopt;
    }
    // Leaves `exhausted` alone, since a tile larger than the page would not fit an empty one
    // either.
    if (w > pageSize || h > pageSize) return std::nullopt;
    const int width = static_cast<int>(key.width), height = static_cast<int>(key.height);
    Canvas canvas(CAIRO_FORMAT_A8, width, height, geometry.scale);
    if (!canvas.valid()) return std::nullopt;
    // An A8 surface stores only alpha, so the white has no effect on the tile.
    CellGlyphs::draw(scalar, {0, 0, geometry.cell.width, geometry.cell.height}, geometry.scale,
                     {255, 255, 255}, canvas.context());
    return insert({width, height, 0, 0, canvas.pixels(1)}, key);
}

std::optional<std::u32string> GlyphAtlas::boundedScalars(std::string_view text) {
    std::u32string s = GlyphClusters::scalars(text);
    if (s.size() > maxScalars) return std::nullopt;
    return s;
}

// Stores nothing and reads no cache, so each call lays out and draws the text again.
// `face.fallbacks` must not be null.
std::optional<GlyphAtlas::Mask> GlyphAtlas::rasterize(std::string_view text, const Face& face,
                                                      const CellColor& fg,
                                                      const TextGeometry& geometry) {
    const std::optional<std::u32string> scalars = boundedScalars(text);
    if (!scalars || fg.count != 3) return std::nullopt;
    const ShapedText line = shapeText(face.fallbacks->fontFor(face.font, *scalars), text);
    if (!line.ink || !finite(*line.ink) || line.ink->width <= 0 || line.ink->height <= 0)
        return std::nullopt;
    const Rect ink = *line.ink;
    const double s = geometry.scale;
    Mask mask;
    // The tile starts two pixels before the pixel the ink begins in. With phase 0.25, scale 2, and
    // ink from 0.5 points that is 7.2 wide, the ink spans pixels 1.25 to 15.65; `dx` is −1 and the
    // width 15 + 6 = 21, so the tile spans −1 to 20. The rows work alike, measured down from the
    // baseline.
    mask.dx = static_cast<int>(std::floor(geometry.originPhase + s * ink.minX())) - 2;
    mask.dy = static_cast<int>(std::floor(geometry.baselinePhase - s * ink.maxY())) - 2;
    // The cap crops a mask larger than the page instead of refusing it.
    mask.width =
        static_cast<int>(std::min<double>(pageSize, std::max(1.0, std::ceil(s * ink.width) + 6)));
    mask.height =
        static_cast<int>(std::min<double>(pageSize, std::max(1.0, std::ceil(s * ink.height) + 6)));
    Canvas canvas(CAIRO_FORMAT_A8, mask.width, mask.height, s);
    if (!canvas.valid()) return std::nullopt;
    setColor(canvas.context(), bytesOf(fg));
    // The pen falls on the exact sub-pixel position of the cell's origin and baseline.
    showGlyphs(canvas.context(), line,
               {(geometry.originPhase - mask.dx) / s,
                (mask.dy - geometry.baselinePhase + mask.height) / s});
    mask.coverage = canvas.pixels(1);
    return mask;
}

// A default result means `Unsupported` with no line. A colour font's glyphs without ink are
// reported that way too, not as `Blank`, so they are not mistaken for a space.
GlyphAtlas::FittedAnalysis GlyphAtlas::analyse(std::string_view text, const Face& face) {
    ShapedText line = face.fallbacks->shapeCluster(face.font, text);
    if (line.glyphs.empty()) return {};
    const bool colour = hasColourGlyphs(*line.font);
    if (!line.ink) {
        return {colour ? FittedAnalysis::Kind::Unsupported : FittedAnalysis::Kind::Blank, nullptr};
    }
    if (!finite(*line.ink)) return {};
    // Copied out before `line` is moved into the shared result.
    const Rect ink = line.ink->standardized();
    return {colour ? FittedAnalysis::Kind::Colour : FittedAnalysis::Kind::Monochrome,
            std::make_shared<const FittedLine>(FittedLine{std::move(line), ink})};
}

// The key holds the style but not the font, so after a font change the old layouts keep being
// returned until `clearAnalyses`. A full cache is no failure: the analysis is still returned, only
// not kept, and `exhausted` is not set.
GlyphAtlas::FittedAnalysis GlyphAtlas::fittedAnalysis(std::uint8_t style, std::string_view text,
                                                      const Face& face) {
    if (text.empty()) return {};
    std::optional<std::u32string> scalars = boundedScalars(text);
    if (!scalars) return {};
    LineKey key{style, std::move(*scalars)};
    if (auto found = analyses.find(key); found != analyses.end()) return found->second;
    FittedAnalysis analysis = analyse(text, face);
    if (analyses.size() <= entryLimit) analyses.emplace(std::move(key), analysis);
    return analysis;
}

// Scales and places the ink in the cell box, then draws only the part of the box the ink touches,
// with two pixels of margin cut off at the box's edges.
std::optional<GlyphAtlas::Mask> GlyphAtlas::rasterizeFitted(const FittedLine& fitted,
                                                            const CellColor& fg,
                                                            const TextGeometry& geometry,
                                                            int columns) {
    const Rect box{0, 0, geometry.cell.width * columns, geometry.cell.height};
    const GlyphFonts::Placement placed =
        GlyphFonts::placement(fitted.ink, box, geometry.descent + 2, columns == 2);
    const double k = placed.scale;
    const Rect ink{placed.origin.x + k * fitted.ink.minX(), placed.origin.y + k * fitted.ink.minY(),
                   k * fitted.ink.width, k * fitted.ink.height};
    if (!finite(ink) || !std::isfinite(k) || !std::isfinite(placed.origin.x) ||
        !std::isfinite(placed.origin.y))
        return std::nullopt;
    const double s = geometry.scale;
    const long W = roundedHalfAway(box.width * s);
    const long H = roundedHalfAway(geometry.cell.height * s);
    // Columns run from the left and rows from the top. In a 16×32-pixel box at scale 2, ink from
    // (1, 3) to (6.5, 12) points gives columns 0–15 and rows 6–28: a 15×22 tile with offset (0,
    // 6).
    const long x0 = std::max(0L, static_cast<long>(std::floor(s * ink.minX())) - 2);
    const long x1 = std::min(W, static_cast<long>(std::ceil(s * ink.maxX())) + 2);
    const long y0 = std::max(0L, static_cast<long>(std::floor(H - s * ink.maxY())) - 2);
    const long y1 = std::min(H, static_cast<long>(std::ceil(H - s * ink.minY())) + 2);
    // Ink that lies wholly outside the box leaves nothing to draw.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    Mask mask{static_cast<int>(x1 - x0),
              static_cast<int>(y1 - y0),
              static_cast<int>(x0),
              static_cast<int>(y0),
              {}};
    Canvas canvas(CAIRO_FORMAT_A8, mask.width, mask.height, s);
    if (!canvas.valid()) return std::nullopt;
    cairo_t* cr = canvas.context();
    // Moves the cell so that the tile's bottom-left corner falls on the canvas origin. In the
    // example above, row 28 of 32 is 2 points above the cell's bottom, so the cell shifts down by
    // 2.
    cairo_translate(cr, -static_cast<double>(x0) / s, -static_cast<double>(H - y1) / s);
    // The clip is set while units are still cell points; after the placement transform the same
    // rectangle would be shifted and scaled.
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    cairo_translate(cr, placed.origin.x, placed.origin.y);
    cairo_scale(cr, k, k);
    setColor(cr, bytesOf(fg));
    showGlyphs(cr, fitted.line, {0, 0});
    mask.coverage = canvas.pixels(1);
    return mask;
}

// There are three outcomes: no value when the text is refused, a `Fitted` without an entry for a
// blank glyph, and one with a tile. The key holds neither geometry nor font, so a tile made for
// one keeps answering for another until `reset`.
std::optional<GlyphAtlas::Fitted> GlyphAtlas::fittedEntry(std::uint8_t style, std::string_view text,
                                                          int columns, const CellColor& fg,
                                                          const Face& face,
                                                          const TextGeometry& geometry) {
    if (fg.count != 3 || (columns != 1 && columns != 2)) return std::nullopt;
    // Coverage is the same in every colour: one tile serves them all.
    Key key;
    key.style = style;
    key.columns = static_cast<std::uint8_t>(columns);
    const std::u32string scalars = GlyphClusters::scalars(text);
    if (scalars.size() == 1) {
        key.kind = Key::Kind::Fitted;
        key.scalars = scalars;
    } else if (const auto pair = TextEligibility::accent(text); pair && columns == 1) {
        key.kind = Key::Kind::Accent;
        key.columns = 1;
        key.scalars = {pair->first, pair->second};
    } else {
        return std::nullopt;
    }
    if (auto found = entries.find(key); found != entries.end()) return Fitted{found->second};
    const FittedAnalysis analysis = fittedAnalysis(style, text, face);
    // Blanks take no tile or dictionary entry; the cached analysis answers the next request.
    if (analysis.kind == FittedAnalysis::Kind::Blank) return Fitted{};
    if (analysis.kind != FittedAnalysis::Kind::Monochrome) return std::nullopt;
    if (entries.size() > entryLimit) {
        exhausted = true;
        return std::nullopt;
    }
    std::optional<Mask> mask = rasterizeFitted(*analysis.line, fg, geometry, columns);
    if (!mask) return std::nullopt;
    std::optional<Entry> made = insert(std::move(*mask), key);
    if (!made) return std::nullopt;
    return Fitted{made};
}

// Colour tiles have their own dictionary, shelves and upload queue, so they use no coverage room,
// but both pages share the `exhausted` flag. The text colour is drawn into the pixels and is
// therefore part of the key.
std::optional<GlyphAtlas::Entry> GlyphAtlas::colourEntry(std::uint8_t style, std::string_view text,
                                                         int columns, const CellColor& fg,
                                                         const Face& face,
                                                         const TextGeometry& geometry) {
    if (fg.count != 3 || (columns != 1 && columns != 2)) return std::nullopt;
    std::optional<std::u32string> scalars = boundedScalars(text);
    if (!scalars) return std::nullopt;
    Key key;
    key.kind = Key::Kind::Colour;
    key.style = style;
    key.columns = static_cast<std::uint8_t>(columns);
    key.fg = fg.packed();
    key.scalars = std::move(*scalars);
    if (auto found = colourEntries.find(key); found != colourEntries.end()) return found->second;
    const FittedAnalysis analysis = fittedAnalysis(style, text, face);
    if (analysis.kind != FittedAnalysis::Kind::Colour) return std::nullopt;
    if (colourEntries.size() > entryLimit) {
        exhausted = true;
        return std::nullopt;
    }
    const double s = geometry.scale;
    const Rect box{0, 0, geometry.cell.width * columns, geometry.cell.height};
    // Rounds the whole box, not each column: two 8.3-point cells at scale 2 make 33.2, so 33
    // pixels, where two rounded cells would make 34.
    const long W = roundedHalfAway(box.width * s);
    const long H = roundedHalfAway(box.height * s);
    if (W < 1 || W > pageSize || H < 1 || H > pageSize) return std::nullopt;
    const int width = static_cast<int>(W), height = static_cast<int>(H);
    Canvas canvas(CAIRO_FORMAT_ARGB32, width, height, s);
    if (!canvas.valid()) return std::nullopt;
    cairo_t* cr = canvas.context();
    const FittedLine& fitted = *analysis.line;
    const GlyphFonts::Placement placed =
        GlyphFonts::placement(fitted.ink, box, geometry.descent + 2, columns == 2);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    cairo_translate(cr, placed.origin.x, placed.origin.y);
    cairo_scale(cr, placed.scale, placed.scale);
    setColor(cr, bytesOf(fg));
    showGlyphs(cr, fitted.line, {0, 0});
    // Room is claimed only after drawing, so a failed canvas uses up none of the page.
    const std::optional<std::pair<int, int>> at = colourShelves.allocate(width, height);
    if (!at) {
        exhausted = true;
        return std::nullopt;
    }
    const Entry made = entryAt(*at, width, height, 0, 0);
    colourEntries[std::move(key)] = made;
    // Cairo's ARGB32 is premultiplied and stored in native byte order, which on a little-endian
    // machine puts the bytes in B, G, R, A order.
    colourPending.push_back({at->first, at->second, width, height, canvas.pixels(4)});
    return made;
}

// The decoration's value goes in the key's `style` field; its own kind keeps it apart from face
// styles. Like fitted tiles, the strip stays as first drawn until `reset`.
std::optional<GlyphAtlas::Entry> GlyphAtlas::decorationEntry(Decoration decoration,
                                                             const TextGeometry& geometry) {
    Key key;
    key.kind = Key::Kind::Decoration;
    key.style = static_cast<std::uint8_t>(decoration);
    if (auto found = entries.find(key); found != entries.end()) return found->second;
    if (entries.size() > entryLimit) {
        exhausted = true;
        return std::nullopt;
    }
    const double s = geometry.scale;
    const long height = std::max(1L, roundedHalfAway(geometry.cell.height * s));
    if (height > pageSize) return std::nullopt;
    Canvas canvas(CAIRO_FORMAT_A8, 3, static_cast<int>(height), s);
    if (!canvas.valid()) return std::nullopt;
    cairo_t* cr = canvas.context();
    // The same baseline height the fitted glyphs are placed with, in points above the cell's
    // bottom. With descent 4 and x-height 7 it is 6, so the underline is centred at 4.5 and the
    // strike at 9.5.
    const double baseline = geometry.descent + 2;
    const double y =
        decoration == Decoration::Underline ? baseline - 1.5 : baseline + geometry.xHeight / 2;
    setColor(cr, {255, 255, 255});
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, 0, y);
    // 3 / s points is exactly the strip's three pixels at any scale.
    cairo_line_to(cr, 3 / s, y);
    cairo_stroke(cr);
    return insert({3, static_cast<int>(height), 0, 0, canvas.pixels(1)}, key);
}

// Entries, uploads and shelves have to go together: an entry kept would point at room that is
// handed out again, and an old upload could overwrite a new tile.
void GlyphAtlas::reset() {
    entries.clear();
    colourEntries.clear();
    clearPending();
    coverageShelves = {};
    colourShelves = {};
    exhausted = false;
}

// Call this once the pixels have been taken over: the entries stay, and a later lookup finds the
// tile without queueing its pixels again.
void GlyphAtlas::clearPending() {
    pending.clear();
    colourPending.clear();
}

}  // namespace ombrix::app
