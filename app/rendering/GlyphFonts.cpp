/*
 * Chooses fallback fonts by language and fits glyphs into cell boxes. The locale variables become
 * language tags, the first tag with a CJK font puts that font ahead of the other defaults, and
 * cascadeFont turns the names into installed files followed by the system's fallback and the emoji
 * font. Order carries the meaning in these lists, so duplicates are dropped at their later place.
 * placement stands apart as plain arithmetic on rectangles.
 */
#include "app/rendering/GlyphFonts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/preferences/Fonts.h"

namespace ombrix::app::GlyphFonts {

namespace {

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values
    // that non-ASCII bytes can have as char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool isLanguage(std::string_view tag, std::string_view language) {
    // The hyphen test keeps to whole subtags: "ja" and "ja-jp" match "ja", but "jav" does not.
    return tag == language || (tag.size() > language.size() && tag.starts_with(language) &&
                               tag[language.size()] == '-');
}

void addOnce(std::vector<FontFile>& list, FontFile file) {
    if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(std::move(file));
}

}  // namespace

std::optional<std::string_view> font(std::string_view forLanguage) {
    const std::string tag = asciiLower(forLanguage);
    if (isLanguage(tag, "ja")) return "Hiragino Sans";
    if (isLanguage(tag, "ko")) return "Apple SD Gothic Neo";
    if (!isLanguage(tag, "zh")) return std::nullopt;
    // The order of these tests decides tags with both script and region: "zh-hans-hk" gets
    // PingFang SC, while "zh-hant-hk" reaches the "-hk" test before "-hant" and gets PingFang HK.
    if (tag.find("-hans") != std::string::npos) return "PingFang SC";
    if (tag.find("-hk") != std::string::npos) return "PingFang HK";
    for (std::string_view traditional : {"-hant", "-tw", "-mo"}) {
        if (tag.find(traditional) != std::string::npos) return "PingFang TC";
    }
    return "PingFang SC";
}

std::array<std::string_view, 5> preferredCJKFontNames(std::span<const std::string> languages) {
    for (const std::string& language : languages) {
        const std::optional<std::string_view> preferred = font(language);
        if (!preferred) continue;
        std::array<std::string_view, 5> names{*preferred};
        std::size_t next = 1;
        for (std::string_view name : defaultCJKFontNames) {
            // Fills exactly slots 1 to 4 because the preferred name is itself one of the five
            // defaults. A name returned by font() but absent from that list would push next past
            // the end of the array.
            if (name != *preferred) names[next++] = name;
        }
        return names;
    }
    return defaultCJKFontNames;
}

std::shared_ptr<const Font> cascadeFont(const Font& base, std::string_view cjkFontName,
                                        std::span<const std::string> languages) {
    std::vector<std::string_view> names;
    if (!cjkFontName.empty()) names.push_back(cjkFontName);
    for (std::string_view name : preferredCJKFontNames(languages)) names.push_back(name);

    std::vector<FontFile> cascade;
    std::vector<std::string_view> families;
    for (std::string_view name : names) {
        const std::string_view family = linuxFontName(name);
        // Several settings names can map to one Linux family; comparing families here looks each
        // one up once.
        if (std::find(families.begin(), families.end(), family) != families.end()) continue;
        families.push_back(family);
        if (std::optional<FontFile> file = familyFontFile(family)) addOnce(cascade, *file);
    }
    for (FontFile& file : fallbackFontFiles(base.file().family, languages))
        addOnce(cascade, std::move(file));
    if (std::optional<FontFile> emoji = emojiFontFile()) addOnce(cascade, std::move(*emoji));
    // The base font is tried before its cascade, so listing it again would be useless.
    std::erase(cascade, base.file());
    return base.withCascade(std::move(cascade));
}

Placement placement(Rect ink, Rect box, double baseline, bool centre) {
    ink = ink.standardized();
    box = box.standardized();
    double s = 1;
    if (ink.width > 0 && box.width > 0) s = std::min(1.0, box.width / ink.width);
    if (ink.height > 0 && box.height > 0) s = std::min(s, box.height / ink.height);
    // Written as a negation so that NaN is caught too.
    if (!(s > 0) || !std::isfinite(s)) return {{box.minX(), baseline}, 1};
    // For ink from 2 to 22 in a box from 0 to 10, s is 0.5 and x is 5 - 0.5 * 12 = -1, which puts
    // the scaled ink at 0 to 10.
    double x = centre || s < 1 ? box.midX() - s * ink.midX() : box.minX();
    if (x + s * ink.minX() < box.minX())
        x = box.minX() - s * ink.minX();
    else if (x + s * ink.maxX() > box.maxX())
        x = box.maxX() - s * ink.maxX();
    // The baseline is kept unless the scaled ink would cross the bottom or top of the box.
    double y = baseline;
    if (y + s * ink.minY() < box.minY())
        y = box.minY() - s * ink.minY();
    else if (y + s * ink.maxY() > box.maxY())
        y = box.maxY() - s * ink.maxY();
    return {{x, y}, s};
}

namespace {

/// "zh_TW.UTF-8@euro" as the tag "zh-TW"; empty for "C", "POSIX" and an empty entry.
std::string languageTag(std::string_view entry) {
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || entry == "C" || entry == "POSIX") return {};
    std::string tag(entry);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

}  // namespace

std::vector<std::string> preferredLanguages(std::string_view languageList,
                                            std::string_view locale) {
    std::vector<std::string> tags;
    auto add = [&](std::string_view entry) {
        std::string tag = languageTag(entry);
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    };
    // min turns "no colon found" into the end of the list, so the last entry is handled like the
    // others and start then passes the size. An empty list yields one empty entry, which add
    // drops.
    for (std::size_t start = 0; start <= languageList.size();) {
        const std::size_t end = std::min(languageList.find(':', start), languageList.size());
        add(languageList.substr(start, end - start));
        start = end + 1;
    }
    add(locale);
    return tags;
}

std::vector<std::string> systemPreferredLanguages() {
    auto variable = [](const char* name) -> std::string_view {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = variable(name);
        // A variable that is set but empty counts as unset, so the next name is tried.
        if (!locale.empty()) break;
    }
    return preferredLanguages(variable("LANGUAGE"), locale);
}

}  // namespace ombrix::app::GlyphFonts
