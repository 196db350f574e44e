// The rules a terminal window's commands follow that need no window: the adjacent pane with
// wrapping, the font size steps, and the chrome colour with its light or dark appearance.
#pragma once

#include <QColor>
#include <QPalette>

#include <cstddef>
#include <optional>

namespace ombrix::app::windowCommands {

/// The font sizes the font commands step within, in points.
inline constexpr double minFontSize = 9;
inline constexpr double maxFontSize = 36;

/// The index `offset` (+1 or −1) away from `index` among `count` panes, wrapping both ways;
/// nothing with fewer than two panes.
[[nodiscard]] std::optional<std::size_t> adjacentPane(std::size_t index, int offset,
                                                      std::size_t count);

/// `size` moved by `delta` points and kept within 9 to 36.
[[nodiscard]] double steppedFontSize(double size, int delta);

/// Whether a background reads as dark: the relative luminance of its linearised sRGB
/// components is below 0.18. A colour that has no sRGB form counts as dark.
[[nodiscard]] bool isDark(const QColor& colour);

/// The window palette for chrome of `background`: a light or dark appearance by `isDark`,
/// with the window's background in that colour.
[[nodiscard]] QPalette chromePalette(const QColor& background);

}  // namespace ombrix::app::windowCommands
