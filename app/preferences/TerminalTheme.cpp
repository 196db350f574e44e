/*
 * Holds the built-in colour themes and turns a chosen one into the colours the renderer paints
 * with and the JSON parameters of a request. An id is looked up in one fixed table, with "system"
 * first swapped for the dark or light theme by a shared flag. Colours a theme leaves unset are
 * omitted from the request but filled with defaults for painting.
 */
#include "app/preferences/TerminalTheme.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace ombrix::app {

namespace {

// The renderer's own colours, used where a theme has none.
constexpr std::uint32_t defaultBackground = 0x080A0D;
constexpr std::uint32_t defaultCursor = 0x99CCFF;
constexpr std::uint32_t defaultSelection = 0x334F7A;
constexpr std::uint32_t defaultForeground = 0xDAE2EF;

constexpr std::string_view darkId = "ombrix-dark";
constexpr std::string_view lightId = "ombrix-light";

// False until setSystemPrefersDark() is called, so "system" means the light theme up to then.
std::atomic<bool> prefersDark{false};

std::vector<TerminalTheme> builtInThemes() {
    return {
        {"system", "Match System (Ombrix Light or Dark)", {}, {}, {}, {}, {}},
        {std::string(darkId), "Ombrix Dark", {}, {}, {}, {}, {}},
        {std::string(lightId),
         "Ombrix Light",
         0x1F2328,
         0xFAFAFA,
         0x0969DA,
         0xB6D7FF,
         {0x24292F, 0xCF222E, 0x116329, 0x7D4E00, 0x0969DA, 0x8250DF, 0x1B7C83, 0x6E7781, 0x57606A,
          0xA40E26, 0x1A7F37, 0x633C01, 0x218BFF, 0xA475F9, 0x3192AA, 0x8C959F}},
        {"solarized-dark",
         "Solarized Dark",
         0x839496,
         0x002B36,
         0x93A1A1,
         0x174652,
         {0x073642, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5, 0x002B36,
          0xCB4B16, 0x586E75, 0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3}},
        {"high-contrast",
         "High Contrast",
         0xFFFFFF,
         0x000000,
         0xFFFF00,
         0x1F4FA8,
         {0x000000, 0xFF5555, 0x55FF55, 0xFFFF55, 0x6A8CFF, 0xFF55FF, 0x55FFFF, 0xE5E5E5, 0x7F7F7F,
          0xFF8080, 0x80FF80, 0xFFFF80, 0x9DB4FF, 0xFF80FF, 0x80FFFF, 0xFFFFFF}},
    };
}

}  // namespace

std::span<const TerminalTheme> TerminalTheme::all() {
    // Built once on first use and never changed, so references and spans handed out stay valid
    // while the program runs.
    static const std::vector<TerminalTheme> themes = builtInThemes();
    return themes;
}

const TerminalTheme& TerminalTheme::named(std::string_view id) {
    // Remembered during the search as the answer for an unknown id. The table must keep an entry
    // with darkId, or the dereference at the end would have no theme to point to.
    const TerminalTheme* dark = nullptr;
    for (const TerminalTheme& theme : all()) {
        if (theme.id == id) return theme;
        if (theme.id == darkId) dark = &theme;
    }
    return *dark;
}

const TerminalTheme& TerminalTheme::resolved(std::string_view id) {
    // Looked up directly, "system" would yield an entry without colours, which paints with the
    // dark defaults even when the system prefers light.
    if (id == "system") return named(systemPrefersDark() ? darkId : lightId);
    return named(id);
}

bool TerminalTheme::systemPrefersDark() {
    // Relaxed order is enough because the flag stands alone and no other data is published with
    // it.
    return prefersDark.load(std::memory_order_relaxed);
}

void TerminalTheme::setSystemPrefersDark(bool dark) {
    prefersDark.store(dark, std::memory_order_relaxed);
}

nlohmann::json TerminalTheme::request() const {
    nlohmann::json parameters = nlohmann::json::object();
    // Only colours the theme sets are sent, so for "ombrix-dark" the result is an empty object.
    // The selection colour is left out and is used in appearance() alone.
    if (foreground) parameters["foreground"] = *foreground;
    if (background) parameters["background"] = *background;
    if (cursor) parameters["cursor"] = *cursor;
    if (!ansi.empty()) parameters["ansi"] = ansi;
    return parameters;
}

RenderAppearance TerminalTheme::appearance(CursorStyle cursorStyle) const {
    // The values follow the field order of RenderAppearance. Four of them have the same type, so a
    // swapped pair would still compile and paint the wrong colours.
    return {rgb(background.value_or(defaultBackground)), rgb(cursor.value_or(defaultCursor)),
            cursorStyle, rgb(selection.value_or(defaultSelection)),
            rgb(foreground.value_or(defaultForeground))};
}

SRGBColor TerminalTheme::backgroundColor() const {
    // Uses the same default as appearance(), so both give the same background: 0x080A0D becomes
    // bytes 8, 10, 13, and red is 8 / 255, about 0.031.
    return srgb(rgb(background.value_or(defaultBackground)));
}

}  // namespace ombrix::app
