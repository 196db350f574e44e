// What one turn of the wheel does on a pane: lines from a precise or a coarse delta, and then
// wheel reports to a mouse-reporting program, arrow keys on the alternate screen, or a scroll of
// the engine's viewport. Values only; the view's pointer input carries the action out.
#pragma once

#include <string>
#include <variant>

namespace ombrix::app {

struct Snapshot;

namespace WheelScroll {

/// The most lines one event scrolls, either way.
inline constexpr int maxLines = 1000;
/// The most wheel reports or arrow keys one event sends.
inline constexpr int maxSteps = 10;

/// Whole lines of a precise (pixel) `delta` with what `remainder` kept from earlier deltas,
/// clamped to ±`maxLines`; `remainder` keeps the rest. A non-finite delta or a cell height that
/// is not a positive finite number gives 0 and leaves `remainder`.
[[nodiscard]] int scrollLines(double delta, double cellHeight, double& remainder);

/// Whole lines of a coarse delta in lines: at least one either way, at most `maxLines`; 0 for a
/// zero or non-finite delta. Positive is up.
[[nodiscard]] int coarseLines(double delta);

/// Send `count` wheel reports of `code` (up or down) at the pointer's cell.
struct Reports {
    int code = 0;
    int count = 0;
    bool operator==(const Reports&) const = default;
};
/// Send `text` (arrow keys) as typed input.
struct Arrows {
    std::string text;
    bool operator==(const Arrows&) const = default;
};
/// Move the viewport `lines` up (positive) or down.
struct Scroll {
    int lines = 0;
    bool operator==(const Scroll&) const = default;
};
using Action = std::variant<std::monostate, Reports, Arrows, Scroll>;

/// The action of one wheel event on the screen `snapshot` shows (none yet when null), with
/// `altHeld` keeping the wheel to the viewport: `lines` (positive up) move the viewport or
/// become arrow keys on the alternate screen; a program that reads the mouse gets `reports`
/// wheel reports instead (positive up; one a notch, as other terminals send them, so that the
/// program scrolls by its own step).
[[nodiscard]] Action action(const Snapshot* snapshot, bool altHeld, int lines, int reports);

}  // namespace WheelScroll
}  // namespace ombrix::app
