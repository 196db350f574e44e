// The window title made from the selected tab's label, and the stable form of a program's title
// (the spinner glyphs it animates at either end removed).
#pragma once

#include <string>
#include <string_view>

namespace ombrix::app::TabTitle {

/// U+1F514 BELL and one space: marks a tab that rang while nobody looked.
inline constexpr std::string_view bellMark = "\xF0\x9F\x94\x94 ";
/// The label of a tab whose program set no title, and the name after the dash.
inline constexpr std::string_view appName = "Ombrix";

/// "Ombrix" for the untitled label, else "<label> — Ombrix"; the bell mark in front when `bell`.
[[nodiscard]] std::string window(std::string_view title, bool bell);

/// `title` without the runs of spinner glyphs, white space and U+FE0F at its start and its end
/// that hold at least one spinner glyph; unchanged when there are none. Invalid UTF-8 is
/// returned unchanged.
[[nodiscard]] std::string stable(std::string_view title);

}  // namespace ombrix::app::TabTitle
