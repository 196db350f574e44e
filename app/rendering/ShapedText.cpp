#include "app/rendering/ShapedText.h"

#include <hb-ot.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "app/base/text.h"
#include "app/rendering/GlyphClusters.h"

namespace ombrix::app {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

/// Whether the cluster is shown as emoji: a scalar with emoji presentation by default, or the
/// emoji variation selector after one with text presentation.
bool wantsEmojiPresentation(const std::u32string& scalars) {
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return c == 0xFE0F ||
               u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
    });
}

}  // namespace

ShapedText shapeText(std::shared_ptr<const Font> font, std::string_view text) {
    ShapedText shaped;
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer);
    // No ligatures: each cell shows its own character.
    static const hb_feature_t features[] = {{HB_TAG('l', 'i', 'g', 'a'), 0, 0, ~0u},
                                            {HB_TAG('c', 'l', 'i', 'g'), 0, 0, ~0u},
                                            {HB_TAG('c', 'a', 'l', 't'), 0, 0, ~0u}};
    hb_shape(font->shaper(), buffer, features, 3);
    const bool leftToRight = hb_buffer_get_direction(buffer) == HB_DIRECTION_LTR;
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    std::vector<std::optional<Rect>> inks(count);
    double x = 0;
    // The pen position and advance of the last glyph that advances, the base of the marks
    // that follow it.
    std::optional<std::pair<double, double>> base;
    for (unsigned i = 0; i < count; ++i) {
        double gx = x + positions[i].x_offset / 64.0;
        const double gy = positions[i].y_offset / 64.0;
        hb_glyph_extents_t extents{};
        std::optional<Rect> box;
        if (hb_font_get_glyph_extents(font->shaper(), infos[i].codepoint, &extents) &&
            extents.width != 0 && extents.height != 0) {
            box = Rect{gx + extents.x_bearing / 64.0, gy + extents.y_bearing / 64.0,
                       extents.width / 64.0, extents.height / 64.0}
                      .standardized();
        }
        // A zero-width glyph whose ink starts at or after the end of its base was not attached
        // to it (the font positions only the first diacritic, say): it would stand beside the
        // base and widen the cluster's ink. It goes where the font's own attachment puts a
        // single mark, on the base's origin.
        if (leftToRight && positions[i].x_advance == 0 && base && box &&
            box->midX() >= base->first + base->second) {
            const double shift = base->first - x;
            gx += shift;
            box->x += shift;
            shaped.movedMarks = true;
        }
        shaped.glyphs.push_back({infos[i].codepoint, gx, gy});
        inks[i] = box;
        if (positions[i].x_advance != 0) base = std::pair{x, positions[i].x_advance / 64.0};
        x += positions[i].x_advance / 64.0;
    }
    hb_buffer_destroy(buffer);
    std::optional<Rect> ink;
    for (const std::optional<Rect>& box : inks) {
        if (!box) continue;
        if (!ink) {
            ink = box;
            continue;
        }
        const double minX = std::min(ink->minX(), box->minX());
        const double minY = std::min(ink->minY(), box->minY());
        ink = Rect{minX, minY, std::max(ink->maxX(), box->maxX()) - minX,
                   std::max(ink->maxY(), box->maxY()) - minY};
    }
    shaped.ink = ink;
    shaped.advance = x;
    shaped.batchable = isASCII(text) && !shaped.glyphs.empty();
    shaped.font = std::move(font);
    return shaped;
}

bool hasColourGlyphs(const Font& font) {
    hb_face_t* face = hb_font_get_face(font.shaper());
    return hb_ot_color_has_png(face) || hb_ot_color_has_layers(face) || hb_ot_color_has_svg(face);
}

std::shared_ptr<const Font> FallbackFonts::fontFor(const std::shared_ptr<const Font>& face,
                                                   const std::u32string& scalars) {
    auto coversAll = [&](const Font& font) {
        return std::all_of(scalars.begin(), scalars.end(),
                           [&](char32_t c) { return font.covers(c); });
    };
    auto open = [&](const FontFile& file) -> const std::shared_ptr<const Font>& {
        std::shared_ptr<const Font>& font = opened[{file.path, file.index, face->size()}];
        if (!font) font = Font::open(file, face->size());
        return font;
    };
    // Emoji come from a colour font even where a text font earlier in the cascade (or the face
    // itself) has a monochrome outline for them.
    if (wantsEmojiPresentation(scalars) && !hasColourGlyphs(*face)) {
        for (const FontFile& file : face->cascade()) {
            const std::shared_ptr<const Font>& font = open(file);
            if (!font || !hasColourGlyphs(*font)) continue;
            // The variation selector picks the presentation; a font need not map it.
            if (std::all_of(scalars.begin(), scalars.end(),
                            [&](char32_t c) { return c == 0xFE0F || font->covers(c); }))
                return font;
        }
    }
    if (coversAll(*face)) return face;
    std::shared_ptr<const Font> firstCovering;
    for (const FontFile& file : face->cascade()) {
        const std::shared_ptr<const Font>& font = open(file);
        if (!font) continue;
        if (coversAll(*font)) return font;
        if (!firstCovering && !scalars.empty() && font->covers(scalars[0])) firstCovering = font;
    }
    return firstCovering ? firstCovering : face;
}

ShapedText FallbackFonts::shapeCluster(const std::shared_ptr<const Font>& face,
                                       std::string_view text) {
    ShapedText shaped = shapeText(fontFor(face, GlyphClusters::scalars(text)), text);
    if (!shaped.movedMarks) return shaped;
    // A precomposed letter draws the diacritics as its designer stacked them; overstruck marks
    // would sit on top of each other.
    const std::string composed = text::nfc(text);
    const std::u32string scalars = GlyphClusters::scalars(composed);
    if (scalars.size() != 1) return shaped;
    std::shared_ptr<const Font> font = fontFor(face, scalars);
    if (!font->covers(scalars[0])) return shaped;
    return shapeText(std::move(font), composed);
}

void useFont(cairo_t* cr, const Font& font) {
    cairo_set_font_face(cr, font.cairoFace());
    // The drawing space has y up; glyphs are designed with y down in Cairo's terms.
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, font.size(), 0, 0, -font.size(), 0, 0);
    cairo_set_font_matrix(cr, &matrix);
}

void useUnhintedOutlines(cairo_t* cr) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

}  // namespace ombrix::app
