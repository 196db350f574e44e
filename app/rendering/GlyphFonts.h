// Which fonts are tried for characters the terminal font lacks, with Chinese, Japanese and
// Korean chosen by the preferred languages, and how a glyph is shrunk and placed into its cell
// box. Shared by both text paths. Font names in the lists are the settings' names; the Linux
// family of each comes from the preferences' font map.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/rendering/Font.h"
#include "app/rendering/Geometry.h"

namespace ombrix::app::GlyphFonts {

/// The CJK fonts in their default order.
inline constexpr std::array<std::string_view, 5> defaultCJKFontNames = {
    "PingFang SC", "PingFang TC", "PingFang HK", "Hiragino Sans", "Apple SD Gothic Neo"};

/// The CJK font a language tag asks for (case-insensitive): Japanese, Korean and the Chinese
/// scripts and regions; nothing for any other language.
std::optional<std::string_view> font(std::string_view forLanguage);

/// The font of the first language that has one, then the other default CJK fonts in order; the
/// default list when no language has a font.
std::array<std::string_view, 5> preferredCJKFontNames(std::span<const std::string> languages);

/// `base` with its fallback list: the user's CJK font (when installed), the preferred CJK
/// fonts that are installed, each once, then fontconfig's sorted fallback for the languages and
/// the emoji family, each file once.
std::shared_ptr<const Font> cascadeFont(const Font& base, std::string_view cjkFontName,
                                        std::span<const std::string> languages);

/// Where a line of text is drawn so that its ink fits `box`: the line origin and the shrink
/// factor (never above 1). In points with y up; `centre` centres it horizontally.
struct Placement {
    Point origin;
    double scale = 1;

    friend bool operator==(const Placement&, const Placement&) = default;
};
Placement placement(Rect ink, Rect box, double baseline, bool centre);

/// Language tags from a `LANGUAGE` list ("ja:en_US") then a locale ("zh_TW.UTF-8" becomes
/// "zh-TW"); "C" and "POSIX" name no language; each tag once.
std::vector<std::string> preferredLanguages(std::string_view languageList, std::string_view locale);

/// The process's preferred languages, from `LANGUAGE` and then `LC_ALL`, `LC_MESSAGES` or
/// `LANG` (the first that is set).
std::vector<std::string> systemPreferredLanguages();

}  // namespace ombrix::app::GlyphFonts
