/*
 * Turns a snapshot of terminal cells into textured quads for a GPU, plus the atlas tiles they need
 * uploaded, or returns nothing when the text cannot be drawn that way. `compose` derives the pixel
 * geometry, checks the content, commits fonts and layout, and has `build` choose the rows to
 * encode; `instances` then makes one row's quads. The encoded rows, the atlas and the last cursor
 * row persist between calls, so a small change re-encodes only a few rows. A frame with deferred
 * publication must be confirmed by `published()`; until then the next call redraws all rows and
 * offers the pending tiles again.
 */
#include "app/rendering/TextComposer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/rendering/CellGlyphs.h"
#include "app/rendering/GlyphClusters.h"
#include "app/rendering/GlyphFonts.h"
#include "app/rendering/TextEligibility.h"

namespace ombrix::app {

namespace {

constexpr double gridInset = 8;
constexpr float page = GlyphAtlas::pageSize;

// The finiteness test is needed because infinity equals its own floor and would otherwise count as
// whole.
bool whole(double value) {
    return std::isfinite(value) && value == std::floor(value);
}

double fraction(double value) {
    return value - std::floor(value);
}

/// The device colour of a generic-RGB colour, read back from a 1 × 1 bitmap as the CPU path
/// would draw it, so both paths agree to the byte.
std::array<float, 3> deviceRGB(double red, double green, double blue) {
    std::uint32_t pixel = 0;
    // The surface writes into the local `pixel`, which therefore has to outlive it. The paint is
    // opaque, so Cairo's premultiplied channels are the plain colour bytes when they are read
    // after the surface is gone.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(&pixel), CAIRO_FORMAT_ARGB32, 1, 1, 4);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, red, green, blue);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return {static_cast<float>((pixel >> 16) & 0xFF) / 255.0f,
            static_cast<float>((pixel >> 8) & 0xFF) / 255.0f,
            static_cast<float>(pixel & 0xFF) / 255.0f};
}

const std::array<float, 3>& searchColour() {
    static const std::array<float, 3> colour = deviceRGB(0.4, 0.32, 0.1);
    return colour;
}

const std::array<float, 3>& activeSearchColour() {
    static const std::array<float, 3> colour = deviceRGB(0.62, 0.46, 0.12);
    return colour;
}

std::array<float, 3> colourOf(const RGB& bytes) {
    return {bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f};
}

// The four zeros are the texture rectangle: a plain fill refers to no atlas tile.
TextInstance solid(float x, float y, float w, float h, const std::array<float, 3>& colour,
                   float alpha) {
    return {x, y, w, h, 0, 0, 0, 0, colour[0], colour[1], colour[2], alpha};
}

/// A pixel rectangle.
struct PixelRect {
    long x = 0;
    long y = 0;
    long width = 0;
    long height = 0;
};

/// A tile's quad at (x, y) cut to `bounds`, its texture rectangle moved and shrunk alike;
/// nothing when nothing is left.
std::optional<TextInstance> clipped(long x, long y, const GlyphAtlas::Entry& entry,
                                    const PixelRect& bounds, const std::array<float, 3>& colour) {
    // Works in pixels and moves the texture by the amount cut. A tile 12 wide at x = 10 in bounds
    // from 12 to 20 gives left 12, right 20 and width 8, with `u` advanced by 2 / page, so the
    // texels that remain keep their scale and place.
    const long left = std::max(x, bounds.x), top = std::max(y, bounds.y);
    const long right = std::min(x + entry.width, bounds.x + bounds.width);
    const long bottom = std::min(y + entry.height, bounds.y + bounds.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return TextInstance{static_cast<float>(left),
                        static_cast<float>(top),
                        static_cast<float>(right - left),
                        static_cast<float>(bottom - top),
                        entry.u + static_cast<float>(left - x) / page,
                        entry.v + static_cast<float>(top - y) / page,
                        static_cast<float>(right - left) / page,
                        static_cast<float>(bottom - top) / page,
                        colour[0],
                        colour[1],
                        colour[2],
                        1};
}

bool sameColour(const CellColor& color, const RGB& rgb) {
    return color.count == 3 && color.bytes[0] == rgb[0] && color.bytes[1] == rgb[1] &&
           color.bytes[2] == rgb[2];
}

// U+2800 is the braille pattern without dots; like a space it has no ink and gets no quad.
bool isBlankText(std::string_view text) {
    return text.empty() || text == " " || text == "\u2800";
}

// Bold is bit 0 and italic bit 1, so bold italic is 3. The number indexes the four faces
// `makeFonts` fills in the same order, and is part of the atlas keys.
std::uint8_t styleOf(const Cell& cell) {
    return static_cast<std::uint8_t>((cell.bold ? 1 : 0) + (cell.italic ? 2 : 0));
}

/// The one procedural scalar of a text, if that is all it holds.
std::optional<char32_t> proceduralScalar(std::string_view text) {
    // A cheap rejection before decoding: scalars from U+0800 to U+FFFF take three bytes in UTF-8.
    // Three ASCII characters have that length too, hence the count check after decoding.
    if (text.size() != 3) return std::nullopt;
    const std::u32string s = GlyphClusters::scalars(text);
    if (s.size() != 1 || !isProceduralScalar(s[0])) return std::nullopt;
    return s[0];
}

std::span<const Cell> rowCells(const Snapshot& snapshot, std::int64_t row) {
    const std::size_t from = Snapshot::cellIndex(snapshot.cells, row);
    const std::size_t to = Snapshot::cellIndex(snapshot.cells, row + 1);
    return std::span<const Cell>(snapshot.cells).subspan(from, to - from);
}

/// The pixel row of row `row`'s baseline.
long baselineRow(const TextGeometry& g, std::int64_t row) {
    // `y` is the cell's bottom edge in points, y up, and the baseline lies descent + 2 points
    // above it. With height 416, cell height 20, scale 2 (832 pixels) and descent 4, row 0 has y =
    // 388, and 832 - 2 * 394 puts its baseline at pixel row 44 from the top.
    const double y = g.size.height - gridInset - g.cell.height * static_cast<double>(row + 1);
    return static_cast<long>(std::floor(g.pixelHeight - g.scale * (y + g.descent + 2)));
}

}  // namespace

// The first preferred language that has a CJK font decides the key. It becomes part of every
// `Layout` that `compose` builds, next to the font names.
TextComposer::TextComposer(std::vector<std::string> preferred) : languages(std::move(preferred)) {
    for (const std::string& language : languages) {
        if (auto name = GlyphFonts::font(language)) {
            cascadeKey = *name;
            break;
        }
    }
}

GlyphAtlas::Face TextComposer::face(std::uint8_t style,
                                    const std::array<std::shared_ptr<const Font>, 4>& set) {
    // The face borrows a pointer to this composer's fallbacks, so all styles share the fallback
    // fonts already opened.
    return {set[style], &fallbacks};
}

// All or nothing: if one of the four styles cannot be resolved or opened there is no set. `base`
// keeps the regular font as opened, while `faces` hold the fonts with the CJK cascade applied.
std::optional<TextComposer::FontSet> TextComposer::makeFonts(const std::string& fontName,
                                                             double fontSize,
                                                             const std::string& cjkFontName) {
    FontSet set;
    for (std::uint8_t style = 0; style < 4; ++style) {
        const std::optional<FontFile> file =
            resolveFontFile(fontName, static_cast<FontStyle>(style));
        std::shared_ptr<const Font> font = file ? Font::open(*file, fontSize) : nullptr;
        if (!font) return std::nullopt;
        if (style == 0) set.base = font;
        set.faces[style] = GlyphFonts::cascadeFont(*font, cjkFontName, languages);
    }
    return set;
}

std::optional<TextFrame> TextComposer::compose(const Request& request) {
    const Snapshot& snapshot = *request.snapshot;
    // Images are drawn only on the bitmap paths.
    if (snapshot.images && !snapshot.images->empty()) {
        // Forgetting the row count makes the next eligibility scan read the whole snapshot instead
        // of only its damage, since this content was not scanned. The other early returns below
        // that reset it do so for the same reason.
        eligibleContentRows.reset();
        return std::nullopt;
    }

    // 1. Geometry.
    TextGeometry geometry;
    if (request.prevalidated) {
        // A supplied geometry is taken as it stands, and none of the checks in the other branch
        // are run on it.
        geometry = *request.prevalidated;
    } else {
        const double s = request.scale;
        const Size size = request.size, cell = request.cell;
        // The inset, the cell and the frame must all measure whole pixels, so that cell edges fall
        // on pixel edges: a cell 8.5 points wide passes at scale 2 (17 pixels) but not at scale 3
        // (25.5). The page limits make sure that a tile for a two-column cell can fit on one atlas
        // page.
        const bool valid = std::isfinite(s) && whole(s) && s >= 1 && s <= 3 && size.width > 0 &&
                           size.height > 0 && whole(gridInset * s) && whole(cell.width * s) &&
                           whole(cell.height * s) && whole(size.width * s) &&
                           whole(size.height * s) && cell.width > 0 && cell.height > 0 &&
                           roundedHalfAway(2 * cell.width * s) <= GlyphAtlas::pageSize &&
                           roundedHalfAway(cell.height * s) <= GlyphAtlas::pageSize;
        if (!valid) {
            eligibleContentRows.reset();
            return std::nullopt;
        }
        double descent = 0, xHeight = 0;
        // The font metrics depend on the name and size alone, so a change of window size or scale
        // reuses them without opening the font file again.
        if (layout && layout->fontName == request.fontName &&
            layout->fontSize == request.fontSize) {
            descent = layout->descent;
            xHeight = layout->xHeight;
        } else {
            const std::optional<FontFile> file =
                resolveFontFile(request.fontName, FontStyle::Regular);
            const std::shared_ptr<const Font> font =
                file ? Font::open(*file, request.fontSize) : nullptr;
            if (!font) {
                eligibleContentRows.reset();
                return std::nullopt;
            }
            descent = font->descent();
            xHeight = font->xHeight();
        }
        if (!std::isfinite(descent) || !std::isfinite(xHeight) || descent < 0 || xHeight < 0) {
            eligibleContentRows.reset();
            return std::nullopt;
        }
        geometry.cols = static_cast<int>(snapshot.cols);
        geometry.rows = static_cast<int>(snapshot.rows);
        geometry.cell = cell;
        geometry.scale = s;
        geometry.size = size;
        geometry.pixelWidth = std::max(1, static_cast<int>(std::ceil(size.width * s)));
        geometry.pixelHeight = std::max(1, static_cast<int>(std::ceil(size.height * s)));
        geometry.descent = descent;
        geometry.xHeight = xHeight;
        geometry.originPhase = fraction(gridInset * s);
        // This is the part of a pixel that `baselineRow` floors away for the first row. Rows are a
        // whole number of pixels apart, so the same phase holds for all of them and a glyph mask
        // can be reused from row to row.
        geometry.baselinePhase = fraction(
            geometry.pixelHeight - s * (size.height - gridInset - cell.height + descent + 2));
    }

    // 2. Layout and epoch.
    const Layout next{geometry.pixelWidth, geometry.pixelHeight, geometry.scale,   request.fontName,
                      request.cjkFontName, request.fontSize,     geometry.cell,    snapshot.cols,
                      snapshot.rows,       geometry.descent,     geometry.xHeight, cascadeKey};
    // The epoch adds the appearance to the layout. A new selection or cursor colour therefore
    // starts a new epoch, which redraws all rows, but does not make the layout stale, so fonts and
    // atlas tiles are kept.
    const Epoch nextEpoch{next, request.appearance};
    const bool sameEpoch = epoch && *epoch == nextEpoch;
    const bool stale = !layout || *layout != next || !fonts ||
                       snapshot.rows != static_cast<std::int64_t>(rows.size());

    // 3. Suspension and damage.
    bool retry = false;
    // Left empty, this means that all rows are redrawn. The request's damage is used only within
    // the same epoch and after a published frame, because only then do the stored rows match what
    // was last handed over.
    std::optional<std::set<std::int64_t>> damage;
    if (sameEpoch && isSuspended) {
        eligibleContentRows.reset();
        // A suspended composer refuses frames until the call that brings the count to
        // `suspensionFrames`, which tries again. A new epoch does not enter this branch and so
        // lifts the suspension at once.
        if (++suspendedFrames < suspensionFrames) return std::nullopt;
        suspendedFrames = 0;
        retry = true;
    } else if (sameEpoch && !recoveryPending) {
        damage = request.damage;
    }

    // 4. Fonts, and the eligibility scan with them.
    std::optional<FontSet> madeFonts;
    // Analyses cached in `atlas` belong to the current fonts. When the layout is stale, the scan
    // uses the new fonts with this temporary atlas, so a refusal leaves the composer's own fonts,
    // atlas and rows as they were.
    GlyphAtlas scanAtlas;
    if (stale) {
        madeFonts = makeFonts(request.fontName, request.fontSize, request.cjkFontName);
        if (!madeFonts) return std::nullopt;
    }
    if (!contentEligible(snapshot, damage, request.scroll, stale ? madeFonts->faces : fonts->faces,
                         stale ? scanAtlas : atlas))
        return std::nullopt;

    // 5. Commit.
    if (!sameEpoch) {
        // The composer's lasting state is replaced only from here on, once fonts and content have
        // passed.
        epoch = nextEpoch;
        rebuilds = 0;
    }
    // A retry gets a smaller allowance. In a new epoch `rebuilds` starts at 0 and the third
    // overflow suspends; from 1, one rebuild raises it to 2 and the second overflow suspends
    // again.
    if (retry) rebuilds = 1;
    isSuspended = false;
    suspendedFrames = 0;
    // A reset that was composed but not published is asked for again, since the receiver may still
    // hold tiles from before it.
    bool resetAtlas = resetPending;
    if (stale) {
        fonts = std::move(madeFonts);
        // Analyses and tiles were made for the previous fonts and scale, and the stored rows point
        // into that atlas, so they all have to go together.
        atlas.clearAnalyses();
        layout = next;
        atlas.reset();
        rows.assign(static_cast<std::size_t>(snapshot.rows), {});
        lastCursorRow.reset();
        resetPending = true;
        resetAtlas = true;
    }

    // Set before building and cleared only by `published()`. If the build fails, or a deferred
    // frame is not confirmed, the next call ignores its damage and redraws all rows.
    recoveryPending = true;
    atlas.exhausted = false;
    std::optional<TextFrame> frame =
        build(snapshot, damage, geometry, request.appearance, resetAtlas, request.scroll);
    // A fitted glyph the atlas had no room for would be missing from the frame: an overflow,
    // as when a row cannot be encoded.
    if (atlas.exhausted) frame.reset();
    if (!frame) {
        // Without an overflow an emptied atlas would not help, so the failure is final for this
        // frame.
        if (!atlas.exhausted) return std::nullopt;
        if (rebuilds > 1) {
            isSuspended = true;
            suspendedFrames = 0;
            return std::nullopt;
        }
        // A second attempt with an empty atlas needs room only for this snapshot's tiles, not for
        // those left from earlier content. The stored rows are dropped with it because their
        // texture coordinates refer to the discarded tiles, which is also why damage and scroll
        // are not passed on.
        ++rebuilds;
        atlas.reset();
        rows.assign(static_cast<std::size_t>(snapshot.rows), {});
        resetPending = true;
        frame = build(snapshot, std::nullopt, geometry, request.appearance, true, 0);
        if (!frame || atlas.exhausted) return std::nullopt;
    }

    frame->usesColourPage = !atlas.colourEntries.empty();
    // With deferred publication the uploads are copied and stay pending, so they are offered again
    // if the frame is not confirmed. Otherwise they are moved out and the frame counts as
    // published at once.
    if (request.deferPublication) {
        frame->uploads = atlas.pending;
        frame->colourUploads = atlas.colourPending;
    } else {
        frame->uploads = std::move(atlas.pending);
        frame->colourUploads = std::move(atlas.colourPending);
        published();
    }
    return frame;
}

// For a deferred frame, to be called only once the frame has been taken over: it discards the
// pending uploads and lets the next `compose` rely on damage again.
void TextComposer::published() {
    atlas.clearPending();
    resetPending = false;
    recoveryPending = false;
}

// With `layout` gone the next `compose` finds it stale and makes fonts, atlas and rows anew,
// asking for an atlas reset itself. That is why `resetPending` can be cleared here. The font set
// is held until that call replaces it.
void TextComposer::releaseFrames() {
    rows.clear();
    layout.reset();
    lastCursorRow.reset();
    eligibleContentRows.reset();
    epoch.reset();
    rebuilds = 0;
    suspendedFrames = 0;
    resetPending = false;
    recoveryPending = false;
    isSuspended = false;
    atlas.reset();
    atlas.clearAnalyses();
}

// Decides before anything is encoded whether the text can be drawn from tiles. Cells that are not
// plain must have an analysis of the kind their class calls for; one that does not refuses the
// whole frame.
bool TextComposer::contentEligible(const Snapshot& snapshot,
                                   const std::optional<std::set<std::int64_t>>& damage,
                                   std::int64_t scroll,
                                   const std::array<std::shared_ptr<const Font>, 4>& faces,
                                   GlyphAtlas& analysisAtlas) {
    const std::span<const Cell> cells = snapshot.cells;
    auto analysed = [&](const Cell& cell, std::string_view text) {
        return analysisAtlas.fittedAnalysis(styleOf(cell), text, face(styleOf(cell), faces)).kind;
    };
    using Kind = GlyphAtlas::FittedAnalysis::Kind;
    // Whether the cells [from, to) pass; a joined colour sequence is passed over whole.
    auto pass = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const Cell& cell = cells[i];
            // The common case, passed without classifying the cell or looking at a font.
            if (cell.isPrintableASCII && !cell.wide && !cell.underline) continue;
            switch (TextEligibility::classify(cell)) {
            case TextEligibility::Glyph::Plain: break;
            case TextEligibility::Glyph::Fitted: {
                const Kind kind = analysed(cell, cell.text);
                if (kind != Kind::Monochrome && kind != Kind::Blank) return false;
                break;
            }
            case TextEligibility::Glyph::Colour:
                if (analysed(cell, cell.text) != Kind::Colour) return false;
                break;
            case TextEligibility::Glyph::Other: {
                const auto join = TextEligibility::joinedColour(cells, i);
                if (!join || analysed(cell, join->text) != Kind::Colour) return false;
                // The loop's own increment follows: a sequence in cells 5 to 7 has `next` 8, so
                // `i` becomes 7 and the scan goes on at 8.
                i = join->next - 1;
                break;
            }
            }
        }
        return true;
    };
    // Only the damaged rows are read when the rest is known to pass: the last full scan succeeded
    // with this number of rows and nothing has scrolled. An unset `eligibleContentRows` compares
    // unequal and leads to the full scan.
    if (scroll == 0 && damage && eligibleContentRows == snapshot.rows) {
        for (std::int64_t row : *damage) {
            const std::size_t from = Snapshot::cellIndex(cells, row);
            if (!pass(from, Snapshot::cellIndex(cells, row + 1))) {
                eligibleContentRows.reset();
                return false;
            }
        }
        return true;
    }
    // Cleared first, so that a failed scan leaves no record of success behind.
    eligibleContentRows.reset();
    if (!pass(0, cells.size())) return false;
    eligibleContentRows = snapshot.rows;
    return true;
}

// Chooses the rows to encode, encodes them all, and only then updates the stored rows. A failure
// on the way leaves `rows` and `lastCursorRow` as they were, though tiles already packed stay in
// the atlas.
std::optional<TextFrame> TextComposer::build(const Snapshot& snapshot,
                                             const std::optional<std::set<std::int64_t>>& damage,
                                             const TextGeometry& geometry,
                                             const RenderAppearance& appearance, bool resetAtlas,
                                             std::int64_t scroll) {
    const std::int64_t count = snapshot.rows;
    const Cursor& cursor = snapshot.cursor;
    TextFrame frame;
    frame.rows = static_cast<int>(count);
    frame.resetAtlas = resetAtlas;

    // The rows to encode, and the stored rows as they will be (moved by a scroll).
    std::vector<std::int64_t> encode;
    std::optional<std::vector<std::vector<TextInstance>>> moved;
    auto everyRow = [&] {
        encode.clear();
        for (std::int64_t r = 0; r < count; ++r) encode.push_back(r);
    };
    auto extended = [&](std::set<std::int64_t> rowsToEncode) {
        // The cursor's quads are stored with its row, so that row is encoded even when its text
        // did not change. The set also leaves the result sorted, which the binary search in the
        // scroll branch requires.
        if (cursor.visible) rowsToEncode.insert(cursor.row);
        std::erase_if(rowsToEncode, [count](std::int64_t r) { return r < 0 || r >= count; });
        return std::vector<std::int64_t>(rowsToEncode.begin(), rowsToEncode.end());
    };

    if (resetAtlas) {
        // Procedural tiles are packed first.
        for (const Cell& cell : snapshot.cells) {
            if (cell.isPrintableASCII) continue;
            const std::optional<char32_t> scalar = proceduralScalar(cell.text);
            // The blank braille pattern is passed over because `instances` skips it as blank and
            // does not ask for its tile.
            if (scalar && *scalar != 0x2800 && !atlas.entry(*scalar, geometry)) return std::nullopt;
        }
        everyRow();
    } else if (damage && scroll > 0 && scroll < count) {
        // Stored rows can be reused only if the scroll moves them by whole pixels: 3 rows of 20
        // points at scale 2 are 120. The loop also checks that each floored baseline moves by
        // exactly that much, since rounding could put one a pixel off.
        const double h = geometry.cell.height * static_cast<double>(scroll) * geometry.scale;
        bool aligned = h > 0 && whole(h);
        for (std::int64_t k = 0; aligned && k < count - scroll; ++k)
            aligned = baselineRow(geometry, k + scroll) - static_cast<long>(h) ==
                      baselineRow(geometry, k);
        if (!aligned) {
            everyRow();
        } else {
            std::set<std::int64_t> rowsToEncode = *damage;
            // The rows uncovered at the bottom have no stored quads that fit: with 24 rows and a
            // scroll of 3 these are rows 21 to 23.
            for (std::int64_t r = count - scroll; r < count; ++r) rowsToEncode.insert(r);
            // The old cursor quads would travel with their row: a cursor drawn in row 10 lands in
            // row 7 after a scroll of 3, so row 7 is encoded afresh. A cursor row below `scroll`
            // has left the grid.
            if (lastCursorRow && *lastCursorRow >= scroll)
                rowsToEncode.insert(*lastCursorRow - scroll);
            encode = extended(std::move(rowsToEncode));
            // The shift is done on a copy and reads from `rows`, so the order of the moves does
            // not matter and the stored rows survive if encoding fails later.
            moved = rows;
            moved->resize(static_cast<std::size_t>(count));
            const auto shift = static_cast<float>(h);
            for (std::int64_t j = 0; j < count - scroll; ++j) {
                // This row is encoded afresh and replaced below, so shifting its old quads would
                // be wasted.
                if (std::binary_search(encode.begin(), encode.end(), j)) continue;
                const auto from = static_cast<std::size_t>(j + scroll);
                std::vector<TextInstance> row =
                    from < rows.size() ? rows[from] : std::vector<TextInstance>{};
                // Pixel rows count downwards, so text that scrolls up loses `shift`. The texture
                // coordinates stay valid because the atlas was not reset.
                for (TextInstance& instance : row) instance.destY -= shift;
                (*moved)[static_cast<std::size_t>(j)] = std::move(row);
                (*moved)[from].clear();
            }
        }
    } else if (damage && scroll == 0) {
        std::set<std::int64_t> rowsToEncode = *damage;
        // The row the cursor was last drawn in is encoded again to remove its quads, even if the
        // cursor is now hidden.
        if (lastCursorRow) rowsToEncode.insert(*lastCursorRow);
        encode = extended(std::move(rowsToEncode));
    } else {
        // Reached without damage, and for a scroll that is negative or at least as long as the
        // grid.
        everyRow();
    }

    std::vector<std::vector<TextInstance>> encoded;
    encoded.reserve(encode.size());
    for (std::int64_t r : encode) {
        std::optional<std::vector<TextInstance>> row =
            instances(r, rowCells(snapshot, r), geometry, appearance, cursor);
        if (!row) return std::nullopt;
        encoded.push_back(std::move(*row));
    }

    // Everything succeeded: store and hand over.
    if (moved) {
        for (std::size_t i = 0; i < encode.size(); ++i)
            (*moved)[static_cast<std::size_t>(encode[i])] = encoded[i];
        rows = std::move(*moved);
        // After a scroll all rows have changed place, so all are reported dirty and the content is
        // the complete set of stored rows.
        for (std::int64_t r = 0; r < count; ++r) frame.dirtyRows.push_back(static_cast<int>(r));
        frame.content = rows;
    } else {
        for (std::size_t i = 0; i < encode.size(); ++i) {
            const auto r = static_cast<std::size_t>(encode[i]);
            if (r < rows.size()) rows[r] = encoded[i];
            frame.dirtyRows.push_back(static_cast<int>(encode[i]));
        }
        // `content` runs parallel to `dirtyRows`: the quads at index i belong to the row listed at
        // index i.
        frame.content = std::move(encoded);
    }
    lastCursorRow = cursor.visible ? std::optional(cursor.row) : std::nullopt;
    return frame;
}

std::array<float, 3> TextComposer::deviceColor(const CellColor& color) {
    // A colour that does not have exactly three bytes becomes white.
    if (color.count != 3) return {1, 1, 1};
    return colourOf({color.bytes[0], color.bytes[1], color.bytes[2]});
}

// Appends one row's quads from back to front: backgrounds, glyphs, decorations, cursor. Nothing is
// returned when a tile the row needs cannot be had, and `build` then gives up the whole frame, so
// no partial row is stored.
std::optional<std::vector<TextInstance>> TextComposer::instances(std::int64_t row,
                                                                 std::span<const Cell> cells,
                                                                 const TextGeometry& g,
                                                                 const RenderAppearance& appearance,
                                                                 const Cursor& cursor) {
    if (!fonts) return std::nullopt;
    const double s = g.scale;
    auto pixelRect = [&](const Cell& cell, int columns) {
        // Left and bottom edge in points, y up; the result is in pixels from the top left. Column
        // 3 of 9-point cells at scale 2 starts at (27 + 8) * 2 = 70 and is 18 pixels wide, or 36
        // for two columns.
        const double x = g.cell.width * static_cast<double>(cell.col) + gridInset;
        const double y = g.size.height - gridInset - g.cell.height * static_cast<double>(row + 1);
        return PixelRect{
            roundedHalfAway(x * s), roundedHalfAway(g.pixelHeight - s * (y + g.cell.height)),
            roundedHalfAway(s * g.cell.width * columns), roundedHalfAway(s * g.cell.height)};
    };
    auto box = [](const PixelRect& p) {
        return std::array<float, 4>{static_cast<float>(p.x), static_cast<float>(p.y),
                                    static_cast<float>(p.width), static_cast<float>(p.height)};
    };
    std::vector<TextInstance> out;

    // Backgrounds.
    for (const Cell& cell : cells) {
        std::array<float, 3> colour;
        // Selection wins over a search match, and a match over the cell's own background. A cell
        // in the default background gets no quad at all.
        if (cell.selected) {
            colour = colourOf(appearance.selection);
        } else if (cell.search) {
            colour = cell.activeSearch ? activeSearchColour() : searchColour();
        } else if (sameColour(cell.bg, appearance.background)) {
            continue;
        } else {
            colour = cell.activeSearch ? activeSearchColour() : deviceColor(cell.bg);
        }
        const auto p = box(pixelRect(cell, cell.wide ? 2 : 1));
        out.push_back(solid(p[0], p[1], p[2], p[3], colour, 1));
    }

    // Glyphs.
    const long baseline = baselineRow(g, row);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        if (isBlankText(cell.text)) continue;
        const std::uint8_t style = styleOf(cell);
        const GlyphAtlas::Face glyphFace = face(style, fonts->faces);
        const int columns = cell.wide ? 2 : 1;
        const PixelRect p = pixelRect(cell, columns);
        if (cell.isPrintableASCII) {
            if (cell.fg.count != 3) return std::nullopt;
            // The key holds style and text but no colour, so one mask serves cells of all colours;
            // the quad supplies the tint.
            const GlyphAtlas::Key key = GlyphAtlas::Key::textKey(style, cell.text);
            std::optional<GlyphAtlas::Entry> entry;
            if (auto found = atlas.entries.find(key); found != atlas.entries.end()) {
                entry = found->second;
            } else {
                if (atlas.entries.size() > GlyphAtlas::entryLimit) {
                    // Marks the failure as an overflow, which makes `compose` empty the atlas and
                    // build again instead of giving up directly.
                    atlas.exhausted = true;
                    return std::nullopt;
                }
                std::optional<GlyphAtlas::Mask> mask =
                    atlas.rasterize(cell.text, glyphFace, cell.fg, g);
                if (!mask) return std::nullopt;
                entry = atlas.insert(std::move(*mask), key);
                if (!entry) return std::nullopt;
            }
            // The pixel that holds the glyph's origin. The tile's `dx` and `dy` are counted from
            // it and from the baseline row, and ink that reaches beyond the cell is cut off by
            // `clipped`.
            const long anchor = static_cast<long>(
                std::floor((g.cell.width * static_cast<double>(cell.col) + gridInset) * s));
            if (auto quad = clipped(anchor + entry->dx, baseline + entry->dy, *entry, p,
                                    deviceColor(cell.fg)))
                out.push_back(*quad);
            continue;
        }
        if (const std::optional<char32_t> scalar = proceduralScalar(cell.text)) {
            const std::optional<GlyphAtlas::Entry> entry = atlas.entry(*scalar, g);
            if (!entry) return std::nullopt;
            const auto colour = deviceColor(cell.fg);
            const auto q = box(p);
            // A procedural tile is laid over the cell's full rectangle with its full texture
            // rectangle, so it needs neither baseline nor clipping.
            out.push_back({q[0], q[1], q[2], q[3], entry->u, entry->v,
                           static_cast<float>(entry->width) / page,
                           static_cast<float>(entry->height) / page, colour[0], colour[1],
                           colour[2], 1});
            continue;
        }
        if (TextEligibility::fittedScalar(cell) ||
            (!cell.wide && TextEligibility::accent(cell.text))) {
            const std::optional<GlyphAtlas::Fitted> fitted =
                atlas.fittedEntry(style, cell.text, columns, cell.fg, glyphFace, g);
            if (fitted && fitted->entry) {
                // The offsets of a fitted tile count from the cell's top-left corner, not from the
                // baseline as for ASCII. Without an entry the cell is left without a quad and the
                // row goes on; `compose` notices a full atlas by `exhausted` after the build.
                const GlyphAtlas::Entry& entry = *fitted->entry;
                if (auto quad =
                        clipped(p.x + entry.dx, p.y + entry.dy, entry, p, deviceColor(cell.fg)))
                    out.push_back(*quad);
            }
            continue;
        }
        std::string text = cell.text;
        int span = columns;
        // A cell that is no colour cluster by itself must begin a sequence joined over several
        // cells. The sequence is drawn as one tile across `span` columns, and `i` moves to its
        // last cell so that its other cells are not drawn again.
        if (!TextEligibility::colourCluster(cell)) {
            const std::optional<GlyphClusters::Join> join = TextEligibility::joinedColour(cells, i);
            if (!join) return std::nullopt;
            text = join->text;
            span = join->columns;
            i = join->next - 1;
        }
        if (cell.fg.count != 3) return std::nullopt;
        const std::optional<GlyphAtlas::Entry> entry =
            atlas.colourEntry(style, text, span, cell.fg, glyphFace, g);
        if (!entry) return std::nullopt;
        const auto q = box(pixelRect(cell, span));
        // Colour tiles carry their own colours: the tint is zero and the last value is -1, which
        // sets them apart from the tinted masks and fills with their positive alpha.
        out.push_back({q[0], q[1], q[2], q[3], entry->u, entry->v,
                       static_cast<float>(entry->width) / page,
                       static_cast<float>(entry->height) / page, 0, 0, 0, -1});
    }

    // Decorations: the strip's middle column stretched over the cell.
    for (const Cell& cell : cells) {
        auto decorate = [&](GlyphAtlas::Decoration kind, const CellColor& colour) {
            const std::optional<GlyphAtlas::Entry> entry = atlas.decorationEntry(kind, g);
            // The texture coordinates below assume a strip three texels wide, so a tile of another
            // width is refused.
            if (!entry || entry->width != 3) return false;
            const auto q = box(pixelRect(cell, cell.wide ? 2 : 1));
            const auto c = deviceColor(colour);
            // Samples from 1.25 to 1.75, inside the middle texel column, so stretching the strip
            // over one or two cells does not reach its outer columns.
            out.push_back({q[0], q[1], q[2], q[3], entry->u + 1.25f / page, entry->v, 0.5f / page,
                           static_cast<float>(entry->height) / page, c[0], c[1], c[2], 1});
            return true;
        };
        // An underline takes its own colour if it has one, else the text's; a strike is drawn in
        // the text's colour.
        if (cell.underline &&
            !decorate(GlyphAtlas::Decoration::Underline, cell.ucolor.value_or(cell.fg)))
            return std::nullopt;
        if (cell.strike.value_or(false) && !decorate(GlyphAtlas::Decoration::Strike, cell.fg))
            return std::nullopt;
    }

    // Added last, after the text it is drawn over.
    if (cursor.visible && cursor.row == row) appendCursor(out, cursor, g, appearance);
    return out;
}

// Places the cursor over one cell, one column wide even on a wide character. `X` and `Y` are the
// cell's top-left corner in pixels from the top left of the frame.
void TextComposer::appendCursor(std::vector<TextInstance>& to, const Cursor& cursor,
                                const TextGeometry& g, const RenderAppearance& appearance) {
    const double s = g.scale;
    const double X = (g.cell.width * static_cast<double>(cursor.col) + gridInset) * s;
    const double Y = g.pixelHeight - s * (g.size.height - gridInset -
                                          g.cell.height * static_cast<double>(cursor.row));
    const std::array<float, 3> colour = colourOf(appearance.cursor);
    auto r = [](double v) { return static_cast<float>(roundedHalfAway(v)); };
    const float width = r(g.cell.width * s), height = r(g.cell.height * s);
    switch (appearance.cursorStyle) {
    case CursorStyle::Outline: {
        // One point thick, so 2 pixels at scale 2. The four strips overlap at the corners, which
        // does not show because they are opaque.
        const float t = r(s);
        to.push_back(solid(r(X), r(Y), width, t, colour, 1));
        to.push_back(solid(r(X), r(Y + (g.cell.height - 1) * s), width, t, colour, 1));
        to.push_back(solid(r(X), r(Y), t, height, colour, 1));
        to.push_back(solid(r(X + (g.cell.width - 1) * s), r(Y), t, height, colour, 1));
        break;
    }
    case CursorStyle::Block:
        // A single translucent quad, so the character beneath stays readable.
        to.push_back(solid(static_cast<float>(X), static_cast<float>(Y),
                           static_cast<float>(g.cell.width * s),
                           static_cast<float>(g.cell.height * s), colour, 0.55f));
        break;
    case CursorStyle::Bar: to.push_back(solid(r(X), r(Y), r(2 * s), height, colour, 1)); break;
    case CursorStyle::Underline:
        // The lowest two points of the cell: with a cell height of 20 at scale 2 the bar starts 36
        // pixels below `Y` and is 4 high.
        to.push_back(solid(r(X), r(Y + (g.cell.height - 2) * s), width, r(2 * s), colour, 1));
        break;
    }
}

}  // namespace ombrix::app
