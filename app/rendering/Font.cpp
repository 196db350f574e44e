/*
 * Turns font requests into files through fontconfig, then opens those files as faces that
 * FreeType, Cairo and HarfBuzz share. Each public lookup goes through one process-wide store of
 * answers and runs its uncached helper when the key is new. Opening a font takes a file from such
 * a lookup, finds or creates its shared face, and builds a HarfBuzz font scaled to the requested
 * size. The answers and the open faces have separate locks, and the answers' lock is not held
 * while fontconfig is being asked.
 */
#include "app/rendering/Font.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <hb-ot.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "app/preferences/Fonts.h"

namespace ombrix::app {

namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// Copies the strings out because fontconfig's pointers belong to `match` and die with it. A
// pattern without a file path gives nothing; a missing index stays 0 and a missing family becomes
// empty. Other pattern properties, such as a request for synthetic emboldening, are dropped here.
std::optional<FontFile> fileOf(FcPattern* match) {
    FcChar8* path = nullptr;
    FcChar8* family = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &path) != FcResultMatch) return std::nullopt;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    FcPatternGetString(match, FC_FAMILY, 0, &family);
    return FontFile{reinterpret_cast<const char*>(path), index,
                    family ? reinterpret_cast<const char*>(family) : ""};
}

// Returns fontconfig's nearest face, which may belong to another family, so a caller that needs
// the family itself must check for it.
std::optional<FontFile> match(std::string_view family, FontStyle style) {
    Pattern pattern(FcPatternCreate());
    if (!pattern) return std::nullopt;
    // fontconfig reads up to a terminating null, which a string_view does not promise.
    const std::string name(family);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    const bool bold = style == FontStyle::Bold || style == FontStyle::BoldItalic;
    const bool italic = style == FontStyle::Italic || style == FontStyle::BoldItalic;
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern.get(), FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // Both substitutions must come before the match: the first applies the configuration's rules
    // and aliases, the second fills in properties still unset.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern found(FcFontMatch(nullptr, pattern.get(), &result));
    if (!found) return std::nullopt;
    return fileOf(found.get());
}

/// Answers of fontconfig kept for the life of the process: its configuration is built once and
/// never rescanned here, so the same question always has the same answer, and every pane (and
/// both text paths) asks the same few questions. Each asks for the full list of installed
/// fonts or a sort of all of them, which costs milliseconds a time.
class Answers {
public:
    // Looks `key` up in `answers` and calls `make` only on a miss. An empty result is stored too,
    // so a failed lookup is not repeated. The answer is returned by value, copied while the lock
    // is still held.
    template <class Value, class Key, class Make>
    Value get(std::map<Key, Value>& answers, const Key& key, Make make) {
        {
            std::lock_guard lock(mutex);
            if (const auto it = answers.find(key); it != answers.end()) return it->second;
        }
        // Runs unlocked, so a slow query does not hold up other threads. Two threads may therefore
        // compute the same key at once; try_emplace keeps the first value stored, and both return
        // that one.
        Value value = make();
        std::lock_guard lock(mutex);
        return answers.try_emplace(key, std::move(value)).first->second;
    }

    // Keyed by the name as requested, before any replacement by "monospace", so two names that are
    // not installed get separate entries with the same face.
    std::map<std::pair<std::string, FontStyle>, std::optional<FontFile>> resolved;
    std::map<std::string, std::optional<FontFile>> families;
    std::map<int, std::optional<FontFile>> emoji;
    std::map<std::pair<std::string, std::vector<std::string>>, std::vector<FontFile>> fallbacks;

private:
    std::mutex mutex;
};

// Allocated once and never freed, so threads still running during program exit can go on using it.
Answers& answers() {
    static Answers* kept = new Answers;
    return *kept;
}

std::optional<FontFile> resolveUncached(std::string_view name, FontStyle style) {
    const std::string_view family =
        name == systemMonospacedFontName || !isFontInstalled(name) ? "monospace" : name;
    std::optional<FontFile> regular = match(family, FontStyle::Regular);
    if (!regular || style == FontStyle::Regular) return regular;
    // fontconfig answers a style the family lacks with another family's face, or asks for
    // synthetic emboldening; either way the family's regular face stands in.
    std::optional<FontFile> styled = match(family, style);
    // Compares with the family of the regular answer, not with the requested name: "monospace" is
    // an alias, and the face found for it carries its real family name.
    if (!styled || styled->family != regular->family) return regular;
    return styled;
}

std::optional<FontFile> emojiUncached() {
    Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>("emoji")));
    if (!pattern) return std::nullopt;
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern found(FcFontMatch(nullptr, pattern.get(), &result));
    if (!found) return std::nullopt;
    return fileOf(found.get());
}

std::vector<FontFile> fallbacksUncached(const std::string& family,
                                        std::span<const std::string> languages) {
    std::vector<FontFile> files;
    Pattern pattern(FcPatternCreate());
    if (!pattern) return files;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    for (const std::string& language : languages) {
        // Repeated adds append, so the languages keep the caller's order of preference.
        FcPatternAddString(pattern.get(), FC_LANG,
                           reinterpret_cast<const FcChar8*>(language.c_str()));
    }
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // FcTrue trims the list, leaving out fonts that add no characters beyond those of the fonts
    // before them.
    FcFontSet* sorted = FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result);
    if (!sorted) return files;
    for (int i = 0; i < sorted->nfont; ++i) {
        std::optional<FontFile> file = fileOf(sorted->fonts[i]);
        if (file && std::find(files.begin(), files.end(), *file) == files.end())
            files.push_back(std::move(*file));
    }
    FcFontSetDestroy(sorted);
    return files;
}

}  // namespace

std::optional<FontFile> resolveFontFile(std::string_view name, FontStyle style) {
    Answers& kept = answers();
    return kept.get(kept.resolved, std::pair(std::string(name), style),
                    [&] { return resolveUncached(name, style); });
}

std::optional<FontFile> familyFontFile(std::string_view family) {
    Answers& kept = answers();
    return kept.get(kept.families, std::string(family), [&]() -> std::optional<FontFile> {
        if (!isFontInstalled(family)) return std::nullopt;
        return match(family, FontStyle::Regular);
    });
}

std::optional<FontFile> emojiFontFile() {
    Answers& kept = answers();
    return kept.get(kept.emoji, 0, emojiUncached);
}

std::vector<FontFile> fallbackFontFiles(std::string_view family,
                                        std::span<const std::string> languages) {
    Answers& kept = answers();
    // The order of the languages is part of the key, so the same tags in another order are a
    // separate question.
    auto key = std::pair(std::string(family),
                         std::vector<std::string>(languages.begin(), languages.end()));
    return kept.get(kept.fallbacks, key, [&] { return fallbacksUncached(key.first, languages); });
}

/// What one face file holds open, shared by every size of it.
struct Font::Face {
    FontFile file;
    FT_Face ft = nullptr;
    hb_face_t* hb = nullptr;
    cairo_font_face_t* cairo = nullptr;
    unsigned unitsPerEm = 1000;

    ~Face() {
        if (cairo) cairo_font_face_destroy(cairo);  // releases `ft` through its user data
        if (hb) hb_face_destroy(hb);
    }
};

namespace {

// Guards the FreeType library and the face cache; recursive because dropping a half-made face
// inside the cache releases its FreeType face through Cairo.
std::recursive_mutex freetypeLock;

// A failed initialisation is remembered as null and not retried, so every later attempt to open a
// new face fails as well.
FT_Library library() {
    static FT_Library shared = [] {
        FT_Library made = nullptr;
        if (FT_Init_FreeType(&made) != 0) return static_cast<FT_Library>(nullptr);
        return made;
    }();
    return shared;
}

// Cairo identifies user data by the key's address; its contents do not matter.
const cairo_user_data_key_t faceKey{};

// Cairo calls this when the last reference to its font face goes, which can be later than the end
// of `Face` if Cairo objects still hold one. It takes the lock itself because that can happen on
// any thread.
void releaseFace(void* face) {
    std::lock_guard lock(freetypeLock);
    FT_Done_Face(static_cast<FT_Face>(face));
}

std::shared_ptr<Font::Face> openFace(const FontFile& file) {
    std::lock_guard lock(freetypeLock);
    // Faces stay open while any font uses them; a collection of CJK faces is large to reopen.
    // Never destroyed: a background job may still open a face while the program exits.
    static auto& cache = *new std::map<std::pair<std::string, int>, std::weak_ptr<Font::Face>>;
    const auto key = std::make_pair(file.path, file.index);
    // An unknown key inserts an empty weak pointer, which fails to lock just as an expired one
    // does; both go on to open the file.
    if (auto kept = cache[key].lock()) return kept;
    FT_Library ft = library();
    if (!ft) return nullptr;
    auto face = std::make_shared<Font::Face>();
    face->file = file;
    if (FT_New_Face(ft, file.path.c_str(), file.index, &face->ft) != 0) return nullptr;
    face->cairo = cairo_ft_font_face_create_for_ft_face(face->ft, FT_LOAD_COLOR);
    // Success hands ownership of the FreeType face to the Cairo face. On failure no release
    // callback is attached, so both are released by hand, and `cairo` is cleared to keep the
    // destructor from destroying it again.
    if (cairo_font_face_set_user_data(face->cairo, &faceKey, face->ft, releaseFace) !=
        CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(face->cairo);
        face->cairo = nullptr;
        FT_Done_Face(face->ft);
        return nullptr;
    }
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(file.path.c_str());
    if (!blob) return nullptr;
    face->hb = hb_face_create(blob, static_cast<unsigned>(file.index));
    // The HarfBuzz face holds its own reference to the blob, so this drops only the local one.
    hb_blob_destroy(blob);
    face->unitsPerEm = std::max(1u, hb_face_get_upem(face->hb));
    cache[key] = face;
    return face;
}

}  // namespace

std::shared_ptr<const Font> Font::open(const FontFile& file, double size) {
    if (!std::isfinite(size) || size <= 0) return nullptr;
    std::shared_ptr<Face> face = openFace(file);
    if (!face) return nullptr;
    return std::shared_ptr<const Font>(new Font(std::move(face), size, {}));
}

// `shared` has been moved from by the time `hbFont` is built, so the initialiser reads the member
// `face`. That relies on `face` being declared before `hbFont`.
Font::Font(std::shared_ptr<Face> shared, double size, std::vector<FontFile> cascade)
    : face(std::move(shared)),
      hbFont(hb_font_create(face->hb)),
      pointSize(size),
      fallbacks(std::move(cascade)) {
    // Scale is in 1/64 point: size 12 gives 768, and a metric of 576 read back at that scale is 9
    // points.
    const int units = static_cast<int>(std::lround(size * 64));
    hb_font_set_scale(hbFont.get(), units, units);
    auto metric = [&](hb_ot_metrics_tag_t tag) {
        hb_position_t value = 0;
        // When the font has no value for a metric, HarfBuzz supplies an estimate, so the result
        // need not be checked.
        hb_ot_metrics_get_position_with_fallback(hbFont.get(), tag, &value);
        return value / 64.0;
    };
    ascender = metric(HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
    // HarfBuzz measures upwards from the baseline, so a descender is normally negative: -192
    // becomes a descent of 3 points.
    descender = -metric(HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
    xheight = metric(HB_OT_METRICS_TAG_X_HEIGHT);
}

// Shares the open face, so no file is read again; only a new HarfBuzz font is made, and this
// object keeps its own cascade.
std::shared_ptr<const Font> Font::withCascade(std::vector<FontFile> cascade) const {
    return std::shared_ptr<const Font>(new Font(face, pointSize, std::move(cascade)));
}

const FontFile& Font::file() const {
    return face->file;
}

cairo_font_face_t* Font::cairoFace() const {
    return face->cairo;
}

bool Font::covers(char32_t scalar) const {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(hbFont.get(), scalar, &glyph);
}

// Takes the nominal glyph's own advance without shaping, so kerning and ligatures play no part:
// 461 units give about 7.2 points.
double Font::advance(char32_t scalar) const {
    hb_codepoint_t glyph = 0;
    if (!hb_font_get_nominal_glyph(hbFont.get(), scalar, &glyph)) return 0;
    return hb_font_get_glyph_h_advance(hbFont.get(), glyph) / 64.0;
}

}  // namespace ombrix::app
