/*
 * Decides cell by cell whether text can come from atlas tiles. The classifier settles printable
 * ASCII, blanks and procedural scalars first, then tries a scaled glyph, a letter with a diacritic
 * and a colour cluster, and gives up if none fits. A sequence spread over several cells is judged
 * separately, over the whole run, by the joined test. No state is kept, so each test decodes the
 * text it is given afresh.
 */
#include "app/rendering/TextEligibility.h"

#include <unicode/uchar.h>

#include "app/rendering/CellGlyphs.h"

namespace ombrix::app::TextEligibility {

namespace {

bool hasEmojiPresentation(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}
// Broader than emoji presentation: digits, # and * have this property too, as do symbols shown as
// text by default.
bool isEmoji(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
}
bool isRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}
bool isVariationSelector(char32_t c) {
    return c >= 0xFE00 && c <= 0xFE0F;
}
bool isSkinTone(char32_t c) {
    return c >= 0x1F3FB && c <= 0x1F3FF;
}
bool hasThreeBytes(const CellColor& color) {
    return color.count == 3;
}
bool isStruck(const Cell& cell) {
    return cell.strike.value_or(false);
}
/// Underlined in a style other than single.
bool hasFancyUnderline(const Cell& cell) {
    // A missing style counts as single.
    return cell.underline && cell.ustyle && *cell.ustyle != 1;
}

}  // namespace

std::optional<char32_t> fittedScalar(const Cell& cell) {
    if (hasFancyUnderline(cell)) return std::nullopt;
    const std::u32string s = GlyphClusters::scalars(cell.text);
    // The size counts bytes, so one-byte ASCII stops here, while U+00E9, two bytes but one scalar,
    // goes on.
    if (s.size() != 1 || cell.text.size() < 2) return std::nullopt;
    const char32_t c = s[0];
    if (isProceduralScalar(c)) return std::nullopt;
    if (cell.wide && (cell.underline || isStruck(cell))) return std::nullopt;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isSkinTone(c) || (c >= 0xE0100 && c <= 0xE01EF) ||
        isVariationSelector(c) || c == 0x200D || isRegionalIndicator(c))
        return std::nullopt;
    // Refuses only scalars that default to colour. U+2764 defaults to text and gets past this
    // test; followed by U+FE0F it is two scalars and already failed above.
    if (hasEmojiPresentation(c)) return std::nullopt;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR: return std::nullopt;
    default: return c;
    }
}

std::optional<std::pair<char32_t, char32_t>> accent(std::string_view text) {
    const std::u32string s = GlyphClusters::scalars(text);
    if (s.size() != 2) return std::nullopt;
    const char32_t base = s[0], mark = s[1];
    if (mark < 0x300 || mark > 0x36F || mark == 0x34F) return std::nullopt;
    // The emoji test matters even for letters: U+2139 is a lowercase letter and an emoji.
    if (!u_hasBinaryProperty(static_cast<UChar32>(base), UCHAR_ALPHABETIC) || isEmoji(base))
        return std::nullopt;
    switch (u_charType(static_cast<UChar32>(base))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER: return std::make_pair(base, mark);
    default: return std::nullopt;
    }
}

bool colourCluster(const Cell& cell) {
    if (GlyphClusters::isBlank(cell.text)) return false;
    const std::u32string s = GlyphClusters::scalars(cell.text);
    if (s.size() > 8) return false;
    bool colour = false;
    for (char32_t c : s) {
        if (c == 0x200D || isRegionalIndicator(c)) return false;
        // One marker is enough to make the cluster colour: in the keycap 1, U+FE0F, U+20E3 the
        // digit adds nothing, but the other two do.
        colour = colour || hasEmojiPresentation(c) || isVariationSelector(c) || c == 0x20E3 ||
                 isSkinTone(c);
    }
    return colour;
}

Glyph classify(const Cell& cell) {
    if (cell.underline) {
        if (hasFancyUnderline(cell) || cell.wide) return Glyph::Other;
        if (cell.isPrintableASCII) return Glyph::Plain;
    }
    // Must precede the blank test, which would otherwise pass a wide struck blank as Plain.
    if (cell.wide && isStruck(cell) && !cell.underline) return Glyph::Other;
    if (!cell.wide && !cell.underline && cell.isPrintableASCII) return Glyph::Plain;
    if (GlyphClusters::isBlank(cell.text)) return Glyph::Plain;
    if (!cell.wide) {
        const std::u32string s = GlyphClusters::scalars(cell.text);
        if (s.size() == 1 && isProceduralScalar(s[0])) return Glyph::Plain;
    }
    // deviceColor turns a colour without exactly three bytes into white, so such cells are not
    // accepted here.
    if (hasThreeBytes(cell.fg)) {
        if (fittedScalar(cell) || (!cell.wide && accent(cell.text))) return Glyph::Fitted;
        if (colourCluster(cell)) return Glyph::Colour;
    }
    return Glyph::Other;
}

std::optional<GlyphClusters::Join> joinedColour(std::span<const Cell> cells, std::size_t at) {
    std::optional<GlyphClusters::Join> join = GlyphClusters::joined(cells, at, 8);
    if (!join || join->columns != 2) return std::nullopt;
    // Each cell of the run carries its own style, so one decorated cell rejects the whole
    // sequence.
    for (std::size_t i = at; i < join->next; ++i) {
        const Cell& cell = cells[i];
        if (cell.underline || isStruck(cell) || !hasThreeBytes(cell.fg)) return std::nullopt;
    }
    const std::u32string s = GlyphClusters::scalars(join->text);
    // Flags must be accepted before the loop, which rejects regional indicators.
    if (s.size() == 2 && isRegionalIndicator(s[0]) && isRegionalIndicator(s[1])) return join;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        const bool afterEmoji = i > 0 && isEmoji(s[i - 1]);
        if (c == 0xFE0F) {
            if (!afterEmoji) return std::nullopt;
        } else if (c == 0x200D) {
            // A joiner needs an emoji before it and something after it: U+1F469 U+200D U+1F4BB
            // passes, but without the last scalar it fails.
            if (!afterEmoji || i + 1 == s.size()) return std::nullopt;
        } else if (!isEmoji(c) || isRegionalIndicator(c) || c < 0x80) {
            // The ASCII bound is needed because digits, # and * count as emoji.
            return std::nullopt;
        }
    }
    return join;
}

}  // namespace ombrix::app::TextEligibility
