/*
 * Reduces a wheel delta to a signed line count and picks one action for it. The line functions
 * accept a pixel or a line delta, and the pixel one carries what it did not use through the
 * caller's `remainder`. `action` then tests the mouse mode, the alternate screen and the viewport
 * in that order, and the first match decides. No state is kept here between calls.
 */
#include "app/view/WheelScroll.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/bridge/Snapshot.h"
#include "app/view/MouseEncoding.h"

namespace ombrix::app::WheelScroll {

int scrollLines(double delta, double cellHeight, double& remainder) {
    if (!std::isfinite(delta) || !std::isfinite(cellHeight) || cellHeight <= 0) return 0;
    const double total = delta + remainder;
    const double lines = std::trunc(total / cellHeight);
    if (!std::isfinite(lines)) {
        remainder = 0;
        return 0;
    }
    // With a cell height of 20, a delta of 50 and a remainder of 5, the total of 55 gives 2 lines
    // and keeps 15. Past the clamp, `fmod` drops the surplus whole lines, so the next event does
    // not replay them.
    const double clamped = std::clamp(lines, double(-maxLines), double(maxLines));
    remainder = std::fmod(total - cellHeight * clamped, cellHeight);
    return static_cast<int>(clamped);
}

int coarseLines(double delta) {
    if (!std::isfinite(delta) || delta == 0) return 0;
    if (delta > 0) return std::max(1, static_cast<int>(std::trunc(std::min(delta, 1000.0))));
    return std::min(-1, static_cast<int>(std::trunc(std::max(delta, -1000.0))));
}

Action action(const Snapshot* snapshot, bool altHeld, int lines, int reports) {
    const int steps = std::min(std::abs(lines), maxSteps);
    if (snapshot && snapshot->mouse_mode && !altHeld) {
        if (reports == 0) return {};
        return Reports{reports > 0 ? MouseEncoding::wheelUpCode : MouseEncoding::wheelDownCode,
                       std::min(std::abs(reports), maxSteps)};
    }
    if (snapshot && snapshot->alternate && !altHeld) {
        if (!snapshot->alternate_scroll.value_or(true) || lines == 0) return {};
        // SS3 in application cursor mode, CSI otherwise, as the cursor keys themselves.
        std::string key = snapshot->app_cursor ? "\x1bO" : "\x1b[";
        key += lines > 0 ? 'A' : 'B';
        std::string text;
        for (int i = 0; i < steps; ++i) text += key;
        return Arrows{std::move(text)};
    }
    if (lines == 0) return {};
    return Scroll{lines};
}

}  // namespace ombrix::app::WheelScroll
