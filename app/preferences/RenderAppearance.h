// The cursor shape and the colours a terminal frame is painted with, shared by the preferences,
// the renderers and the views. Plain values without Qt or fontconfig; the themes fill them
// (TerminalTheme.h) and the renderers take them as they are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrix::app {

/// The cursor shape, in declaration order. Its stored form in preferences and profiles is its raw
/// value ("outline", "block", "bar", "underline").
enum class CursorStyle : std::uint8_t { Outline, Block, Bar, Underline };

/// Every case, in declaration order (the order of the cursor pickers).
inline constexpr std::array<CursorStyle, 4> allCursorStyles = {
    CursorStyle::Outline, CursorStyle::Block, CursorStyle::Bar, CursorStyle::Underline};

/// The stored raw value of a style.
constexpr std::string_view rawValue(CursorStyle style) {
    switch (style) {
    case CursorStyle::Outline: return "outline";
    case CursorStyle::Block: return "block";
    case CursorStyle::Bar: return "bar";
    case CursorStyle::Underline: return "underline";
    }
    return "outline";
}

/// The style whose raw value is exactly `raw` (case and spaces count: "Block" and "bar " are
/// none), else nothing.
constexpr std::optional<CursorStyle> cursorStyle(std::string_view raw) {
    for (CursorStyle style : allCursorStyles) {
        if (rawValue(style) == raw) return style;
    }
    return std::nullopt;
}

/// The label the settings show for a style.
constexpr std::string_view displayName(CursorStyle style) {
    switch (style) {
    case CursorStyle::Outline: return "Outline block";
    case CursorStyle::Block: return "Filled block";
    case CursorStyle::Bar: return "Vertical bar";
    case CursorStyle::Underline: return "Underline";
    }
    return "Outline block";
}

/// A colour as three bytes: red, green, blue.
using RGB = std::array<std::uint8_t, 3>;

/// The three bytes of a 0xRRGGBB number (bits above 23 are ignored).
constexpr RGB rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
            static_cast<std::uint8_t>(hex)};
}

/// An sRGB colour with components 0 to 1, as windows and renderers take it.
struct SRGBColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend constexpr bool operator==(const SRGBColor&, const SRGBColor&) = default;
};

/// A colour's bytes each divided by 255, alpha 1.
constexpr SRGBColor srgb(RGB bytes) {
    return {bytes[0] / 255.0, bytes[1] / 255.0, bytes[2] / 255.0, 1.0};
}

/// The colours and cursor shape the renderer paints with. Views compare appearances to skip
/// redrawing an unchanged one, so equality covers every field, the cursor style included.
struct RenderAppearance {
    RGB background;  ///< default cell background
    RGB cursor;      ///< cursor colour
    CursorStyle cursorStyle = CursorStyle::Outline;
    RGB selection;   ///< background of selected cells
    RGB foreground;  ///< default text colour, also of input-method text at the cursor

    /// The background as an sRGB colour.
    constexpr SRGBColor backgroundColor() const { return srgb(background); }

    friend constexpr bool operator==(const RenderAppearance&, const RenderAppearance&) = default;
};

}  // namespace ombrix::app
