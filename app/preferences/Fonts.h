// The machine's fonts as the preferences see them (through fontconfig's list of installed
// fonts): the one test that a font name is installed, the names that stand for macOS fonts, and
// the font lists of the settings window's pickers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app {

/// The terminal-font choice that stands for the system's monospaced font; it needs no lookup.
inline constexpr std::string_view systemMonospacedFontName = "System Monospaced";

/// Whether a font of this name is installed: the name, lower-cased without spaces, equals the
/// family, full name or PostScript name of an installed font so normalised. fontconfig's
/// substitute for an unknown name never counts; an empty name is never installed.
bool isFontInstalled(std::string_view name);

/// The font installed on Linux in place of a macOS font name, or the name itself when it has no
/// counterpart ("PingFang SC" is "Noto Sans CJK SC").
std::string_view linuxFontName(std::string_view name);

/// The terminal-font list: "System Monospaced", then the family of every installed font that
/// fontconfig marks monospaced (spacing mono, or dual for CJK monospace) and that draws text
/// from outlines (no colour emoji font), once, with "Menlo", "Monaco" and "Courier" where
/// installed, sorted by code point. Asks fontconfig on every call.
std::vector<std::string> availableFonts();

/// The CJK-font list: the installed ones of the Linux counterparts of the macOS CJK fonts, in
/// their fixed order. It never holds the automatic choice (an empty name).
std::vector<std::string> availableCJKFonts();

/// Font lists handed to the settings window when it is created, so that it need not ask the
/// system.
struct SettingsFontChoices {
    std::vector<std::string> monospaced;  ///< terminal-font choices
    std::vector<std::string> cjk;         ///< CJK-font choices

    friend bool operator==(const SettingsFontChoices&, const SettingsFontChoices&) = default;
};

/// The terminal-font picker's entries: the injected list, else `availableFonts()`, with `name`
/// put first when the list lacks it, so the current choice is always selectable.
std::vector<std::string> fontChoices(const std::optional<SettingsFontChoices>& choices,
                                     std::string_view name);

/// The CJK-font picker's entries (without the automatic choice, which the picker adds): the
/// injected list, else `availableCJKFonts()`, with a non-empty `cjkFont` put first when the list
/// lacks it.
std::vector<std::string> cjkChoices(const std::optional<SettingsFontChoices>& choices,
                                    std::string_view cjkFont);

}  // namespace ombrix::app
