// The app's font layer: the one rule that turns a font setting into a font file (fontconfig),
// and an opened font at a size with its metrics, its shaper (HarfBuzz), its Cairo face
// (FreeType through cairo-ft) and the fallback files tried for characters it lacks. Serves both
// text paths and the view's cell geometry. Sizes are points; a point is a logical pixel.
#pragma once

#include <cairo.h>
#include <hb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app {

/// A face's style, also its index among a renderer's four faces.
enum class FontStyle : std::uint8_t { Regular = 0, Bold = 1, Italic = 2, BoldItalic = 3 };

/// One face of one font file, as fontconfig names it.
struct FontFile {
    std::string path;
    int index = 0;       ///< face index inside a collection file
    std::string family;  ///< the face's first family name

    friend bool operator==(const FontFile&, const FontFile&) = default;
};

/// The face a font setting stands for. "System Monospaced" and a name that no installed font
/// carries mean fontconfig's "monospace", so that cell size and drawing always agree. A bold or
/// italic face is the same family's when it has one, else the regular face (never synthesised).
/// Nothing only when fontconfig knows no font at all.
std::optional<FontFile> resolveFontFile(std::string_view name, FontStyle style);

/// The regular face of a family, for fallback lists; nothing when no face of that family is
/// installed (fontconfig's substitute does not count).
std::optional<FontFile> familyFontFile(std::string_view family);

/// The face fontconfig gives a request for the "emoji" family (colour emoji are offered to no
/// other request); nothing when it gives none.
std::optional<FontFile> emojiFontFile();

/// fontconfig's fallback order for `family` and the language tags, each file once.
std::vector<FontFile> fallbackFontFiles(std::string_view family,
                                        std::span<const std::string> languages);

/// An opened face at a size, with the files to fall back on. Immutable and shareable across
/// threads; Cairo and HarfBuzz objects it hands out live as long as it.
class Font {
public:
    /// The face of `file` at `size` points with no fallback; nothing when the size is not
    /// finite and positive or the file cannot be read.
    static std::shared_ptr<const Font> open(const FontFile& file, double size);

    /// This face and size with `cascade` as its fallback list.
    std::shared_ptr<const Font> withCascade(std::vector<FontFile> cascade) const;

    const FontFile& file() const;
    double size() const { return pointSize; }
    /// Ascent above and descent below the baseline (both positive) and the x-height, in points.
    double ascent() const { return ascender; }
    double descent() const { return descender; }
    double xHeight() const { return xheight; }
    /// Horizontal advance of `scalar` in points, 0 when the face lacks it.
    double advance(char32_t scalar) const;
    /// Whether the face has a glyph for `scalar`.
    bool covers(char32_t scalar) const;

    /// The fallback files, in the order they are tried.
    const std::vector<FontFile>& cascade() const { return fallbacks; }

    /// Cairo's face for this file (size is set on the context).
    cairo_font_face_t* cairoFace() const;
    /// HarfBuzz's font at this size; positions come out in 1/64 point.
    hb_font_t* shaper() const { return hbFont.get(); }

    struct Face;

private:
    Font(std::shared_ptr<Face> face, double size, std::vector<FontFile> cascade);

    struct HbFontDeleter {
        void operator()(hb_font_t* font) const { hb_font_destroy(font); }
    };

    std::shared_ptr<Face> face;
    std::unique_ptr<hb_font_t, HbFontDeleter> hbFont;
    double pointSize;
    double ascender = 0;
    double descender = 0;
    double xheight = 0;
    std::vector<FontFile> fallbacks;
};

}  // namespace ombrix::app
