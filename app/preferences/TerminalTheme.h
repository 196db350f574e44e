// The five built-in colour themes: their colours for the engine's "theme" operation, for the
// renderer (RenderAppearance) and for the window chrome. Stored preferences and profiles name a
// theme by its id; the "system" choice is resolved by whoever uses it, at the moment of use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/preferences/RenderAppearance.h"

namespace ombrix::app {

/// One built-in colour theme. Colours are 0xRRGGBB; an absent colour, or an empty palette, means
/// the engine's and the renderer's own.
struct TerminalTheme {
    std::string id;    ///< stable identifier, stored in preferences and profiles
    std::string name;  ///< display name in the theme pickers
    std::optional<std::uint32_t> foreground;
    std::optional<std::uint32_t> background;
    std::optional<std::uint32_t> cursor;
    std::optional<std::uint32_t> selection;  ///< drawn by the renderer only
    std::vector<std::uint32_t> ansi;         ///< palette entries 0 to 15, or empty

    /// The built-in themes in picker order: "system", "ombrix-dark", "ombrix-light",
    /// "solarized-dark", "high-contrast". Built once; valid for the life of the process.
    static std::span<const TerminalTheme> all();

    /// The theme with exactly this id (case-sensitive), else "ombrix-dark". "system" gives the
    /// colourless "system" entry: resolving it is `resolved`'s job.
    static const TerminalTheme& named(std::string_view id);

    /// The theme a stored id stands for now: for "system", "ombrix-dark" while the system
    /// appearance is dark and "ombrix-light" otherwise; any other id as `named` gives it.
    static const TerminalTheme& resolved(std::string_view id);

    /// Whether the system appearance is dark, as last reported by the desktop; false until the
    /// first report. Safe from any thread.
    static bool systemPrefersDark();
    /// Records the desktop's appearance (the portal's "color-scheme" 1 is dark).
    static void setSystemPrefersDark(bool dark);

    /// The parameters of the engine's "theme" operation: "foreground", "background" and "cursor"
    /// for the colours the theme has, "ansi" when it has a palette; never "selection". The caller
    /// adds "op" and "id". Empty for "ombrix-dark" (the engine's own colours).
    nlohmann::json request() const;

    /// The renderer's colours for this theme with the given cursor style; each colour the theme
    /// leaves out takes the renderer's default.
    RenderAppearance appearance(CursorStyle cursorStyle) const;

    /// The background as an sRGB colour (the renderer's default background when it has none).
    SRGBColor backgroundColor() const;

    friend bool operator==(const TerminalTheme&, const TerminalTheme&) = default;
};

}  // namespace ombrix::app
