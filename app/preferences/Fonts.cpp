#include "app/preferences/Fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>

namespace ombrix::app {

namespace {

struct MappedFontName {
    std::string_view macOS;
    std::string_view linux;
};

// The macOS fonts that stored settings and the renderer's defaults name, and the font that
// stands for each here. The CJK pickers offer exactly these counterparts, in this order.
constexpr std::array<MappedFontName, 6> mappedFontNames = {{
    {"PingFang SC", "Noto Sans CJK SC"},
    {"PingFang TC", "Noto Sans CJK TC"},
    {"PingFang HK", "Noto Sans CJK HK"},
    {"Hiragino Sans", "Noto Sans CJK JP"},
    {"Apple SD Gothic Neo", "Noto Sans CJK KR"},
    {"Songti SC", "Noto Serif CJK SC"},
}};

// CJK fonts that are installed under the same name on both systems, after the mapped ones.
constexpr std::array<std::string_view, 2> sharedCJKFontNames = {"Sarasa Mono SC",
                                                                "Noto Sans Mono CJK SC"};

struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetDeleter {
    void operator()(FcObjectSet* objects) const { FcObjectSetDestroy(objects); }
};
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;

/// Every installed font with the given properties filled in; null when fontconfig fails.
FontSet listFonts(std::initializer_list<const char*> properties) {
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(FcObjectSetCreate());
    if (!pattern || !objects) return nullptr;
    for (const char* property : properties)
        if (!FcObjectSetAdd(objects.get(), property)) return nullptr;
    return FontSet(FcFontList(nullptr, pattern.get(), objects.get()));
}

/// A font a terminal can draw its text with: one advance for every glyph (or two widths, for
/// the monospaced CJK fonts whose ideographs take two cells), drawn from outlines. A colour
/// emoji font is marked monospaced too, but draws no text; character-cell bitmap fonts come in
/// a few pixel sizes only.
bool isTerminalFont(FcPattern* font) {
    int spacing = FC_PROPORTIONAL;
    FcBool outline = FcFalse;
    FcBool colour = FcFalse;
    if (FcPatternGetInteger(font, FC_SPACING, 0, &spacing) != FcResultMatch) return false;
    if (spacing != FC_MONO && spacing != FC_DUAL) return false;
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) return false;
    return FcPatternGetBool(font, FC_COLOR, 0, &colour) != FcResultMatch || !colour;
}

/// The name lower-cased (fontconfig's Unicode case folding) with every space removed.
std::string normalised(const FcChar8* name) {
    std::unique_ptr<FcChar8, decltype(&FcStrFree)> lower(FcStrDowncase(name), &FcStrFree);
    if (!lower) return {};
    std::string text(reinterpret_cast<const char*>(lower.get()));
    std::erase(text, ' ');
    return text;
}

}  // namespace

bool isFontInstalled(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    const std::string wanted =
        normalised(reinterpret_cast<const FcChar8*>(std::string(name).c_str()));
    if (wanted.empty()) return false;
    FontSet fonts = listFonts({FC_FAMILY, FC_FULLNAME, FC_POSTSCRIPT_NAME});
    if (!fonts) return false;
    for (int i = 0; i < fonts->nfont; ++i) {
        for (const char* property : {FC_FAMILY, FC_FULLNAME, FC_POSTSCRIPT_NAME}) {
            FcChar8* value = nullptr;
            // Each property may hold several names (one per language); any of them counts.
            for (int n = 0;
                 FcPatternGetString(fonts->fonts[i], property, n, &value) == FcResultMatch; ++n) {
                if (normalised(value) == wanted) return true;
            }
        }
    }
    return false;
}

std::string_view linuxFontName(std::string_view name) {
    for (const MappedFontName& mapped : mappedFontNames) {
        if (mapped.macOS == name) return mapped.linux;
    }
    return name;
}

std::vector<std::string> availableFonts() {
    std::set<std::string> families;
    if (FontSet fonts = listFonts({FC_FAMILY, FC_SPACING, FC_OUTLINE, FC_COLOR})) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            if (!isTerminalFont(fonts->fonts[i])) continue;
            // The first family is the font's own; later ones are localised or style-named
            // aliases ("JetBrains Mono Medium") that would list one family several times.
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
                families.emplace(reinterpret_cast<const char*>(family));
        }
    }
    for (std::string_view classic : {"Menlo", "Monaco", "Courier"}) {
        if (isFontInstalled(classic)) families.emplace(classic);
    }
    // std::string orders UTF-8 bytes, which is code-point order.
    std::vector<std::string> list{std::string(systemMonospacedFontName)};
    list.insert(list.end(), families.begin(), families.end());
    return list;
}

std::vector<std::string> availableCJKFonts() {
    std::vector<std::string> list;
    auto add = [&](std::string_view name) {
        if (isFontInstalled(name)) list.emplace_back(name);
    };
    for (const MappedFontName& mapped : mappedFontNames) add(mapped.linux);
    for (std::string_view name : sharedCJKFontNames) add(name);
    return list;
}

namespace {

/// `list` with `name` put first unless it is already listed.
std::vector<std::string> withChoice(std::vector<std::string> list, std::string_view name) {
    if (std::ranges::find(list, name) != list.end()) return list;
    list.emplace(list.begin(), name);
    return list;
}

}  // namespace

std::vector<std::string> fontChoices(const std::optional<SettingsFontChoices>& choices,
                                     std::string_view name) {
    return withChoice(choices ? choices->monospaced : availableFonts(), name);
}

std::vector<std::string> cjkChoices(const std::optional<SettingsFontChoices>& choices,
                                    std::string_view cjkFont) {
    std::vector<std::string> list = choices ? choices->cjk : availableCJKFonts();
    // Automatic (empty) is the picker's own entry.
    if (cjkFont.empty()) return list;
    return withChoice(std::move(list), cjkFont);
}

}  // namespace ombrix::app
