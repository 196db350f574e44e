/*
 * Converts pane widths to shares of their sum and shares back to divider positions, so a split can
 * be laid out at another width.
 */
#include "app/windows/PaneShares.h"

#include <algorithm>
#include <numeric>

namespace ombrix::app {

// Widths 300, -20 and 100 give 0.75, 0 and 0.25.
std::vector<double> fractions(const std::vector<double>& widths) {
    if (widths.empty()) return {};
    std::vector<double> result;
    result.reserve(widths.size());
    double sum = 0;
    for (double w : widths) sum += std::max(w, 0.0);
    for (double w : widths)
        result.push_back(sum > 0 ? std::max(w, 0.0) / sum
                                 : 1.0 / static_cast<double>(widths.size()));
    return result;
}

std::optional<std::vector<double>> dividerPositions(const std::vector<double>& shares,
                                                    std::size_t count, double width) {
    const double sum = std::accumulate(shares.begin(), shares.end(), 0.0);
    if (shares.size() < 2 || shares.size() != count || !(sum > 0)) return std::nullopt;
    std::vector<double> positions;
    double total = 0;
    // Dividing by the sum lets shares add up to anything: 1, 2, 1 over 800 gives 200 and 600. The
    // last pane has no divider after it.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        total += shares[i] / sum;
        positions.push_back(width * total);
    }
    return positions;
}

}  // namespace ombrix::app
