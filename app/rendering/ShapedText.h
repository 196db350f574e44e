// One text shaped in one font (HarfBuzz, no ligatures) as Cairo glyphs with its ink bounds, the
// fallback font that draws it, and the Cairo settings both text paths draw glyphs with, so a
// glyph looks the same in a CPU bitmap and in a glyph-atlas tile. Positions are points, y up.
#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/rendering/Font.h"
#include "app/rendering/Geometry.h"

namespace ombrix::app {

/// A shaped text: its font, glyphs relative to the line origin, the ink bounds (nothing when
/// no glyph has ink), the advance and whether it may join a batch (ASCII shaped into at least
/// one glyph).
struct ShapedText {
    std::shared_ptr<const Font> font;
    std::vector<cairo_glyph_t> glyphs;
    std::optional<Rect> ink;
    double advance = 0;  ///< the line's width in points
    bool batchable = false;
    /// Whether a combining mark that the font left beside its base (a zero-width glyph whose
    /// ink the font did not attach) was moved over the base's origin.
    bool movedMarks = false;
};

/// `text` shaped in `font` without ligatures. A zero-width mark glyph that the font leaves to
/// the right of its base (no mark-to-mark positioning for a second diacritic, say) is drawn
/// from the base's origin instead, as a terminal overstrikes a combining character.
ShapedText shapeText(std::shared_ptr<const Font> font, std::string_view text);

/// Whether the font draws colour glyphs (bitmap or layered colour tables).
bool hasColourGlyphs(const Font& font);

/// The fallback faces of a set of fonts, opened on first use and kept. Single-threaded.
class FallbackFonts {
public:
    /// The first of `face` and its cascade that has every scalar of `scalars`, else the first
    /// that has the first scalar, else `face` itself; for a cluster shown as emoji, a colour
    /// font of the cascade that has them all comes first.
    std::shared_ptr<const Font> fontFor(const std::shared_ptr<const Font>& face,
                                        const std::u32string& scalars);

    /// One cell's cluster shaped in the font `fontFor` picks. When that font leaves a mark
    /// beside its base, the cluster's canonical composition is drawn instead if it is one
    /// character that a font of the cascade has (picked the same way); otherwise the marks
    /// stay moved over their base.
    ShapedText shapeCluster(const std::shared_ptr<const Font>& face, std::string_view text);

private:
    std::map<std::tuple<std::string, int, double>, std::shared_ptr<const Font>> opened;
};

/// Sets `font` on a context whose drawing space has y up.
void useFont(cairo_t* cr, const Font& font);

/// Unhinted outlines at unrounded positions: a glyph looks the same wherever it is drawn.
void useUnhintedOutlines(cairo_t* cr);

}  // namespace ombrix::app
