// The shares of a tab's width its side-by-side panes take: read from their widths, and turned
// into the widths a split view gives them.
#pragma once

#include <optional>
#include <vector>

namespace ombrix::app {

/// Each pane's part of the summed widths (negative widths count as 0); equal parts when the sum
/// is not above 0; empty for no panes.
[[nodiscard]] std::vector<double> fractions(const std::vector<double>& widths);

/// The divider positions, from the left, that give `count` panes of a `width`-wide split view
/// the given shares; none (nothing to change) unless there are at least two shares, one per pane,
/// and their sum is above 0.
[[nodiscard]] std::optional<std::vector<double>> dividerPositions(const std::vector<double>& shares,
                                                                  std::size_t count, double width);

}  // namespace ombrix::app
