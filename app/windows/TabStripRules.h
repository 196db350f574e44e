// The tab strip's rules that need no display: the shortcut text of each chip, and the tab that
// a number or a step selects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ombrix::app {

/// The shortcut label of the chip at 1-based `position` of `count` tabs: "Ctrl+Shift+1" to
/// "Ctrl+Shift+8" for the first eight, "Ctrl+Shift+9" for the last of more than eight; empty
/// for a sole tab and for the ninth up to the one before the last.
[[nodiscard]] std::string chipShortcut(std::size_t position, std::size_t count);

/// The tab a numbered selection picks: `index` 8 means the last; none past the last tab.
[[nodiscard]] std::optional<std::size_t> numberedTab(int index, std::size_t count);

/// The tab `offset` places from `selected`, wrapping; none with fewer than two tabs.
[[nodiscard]] std::optional<std::size_t> adjacentTab(std::size_t selected, int offset,
                                                     std::size_t count);

/// What a double click on the title-bar row (or on a window's only chip) does.
enum class TitlebarDoubleClick { Zoom, Miniaturize, None };

}  // namespace ombrix::app
