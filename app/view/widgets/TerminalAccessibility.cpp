/*
 * Derives what assistive technology is told from snapshots alone: one announcement from a pair of
 * them, and one text range from two grid points. Neither function keeps state, and the snapshot's
 * textOffset does the mapping from cells to text.
 */
#include "app/view/widgets/TerminalAccessibility.h"

#include <algorithm>

namespace ombrix::app {

namespace {

// Two absent controls are equal and an absent one differs from any present one. Of two present
// ones only the owner and the agent flag count.
bool sameControl(const std::optional<ControlSummary>& a, const std::optional<ControlSummary>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->owner == b->owner && a->agent == b->agent;
}

std::optional<ChromeMark::Kind> markOf(const Snapshot& snapshot) {
    if (!snapshot.chrome || !snapshot.chrome->mark) return std::nullopt;
    return snapshot.chrome->mark->kind;
}

}  // namespace

std::optional<std::string> accessibilityAnnouncement(const Snapshot* previous,
                                                     const Snapshot& next) {
    if (!previous) return std::nullopt;
    // Checked first, so a snapshot that changes the control and also brings an error mark
    // announces the control change alone.
    if (!sameControl(previous->control, next.control)) {
        if (next.control && next.control->agent)
            return "Terminal input is controlled by " + next.control->owner +
                   ". Use Reclaim Terminal Control to take input back.";
        return "Terminal input returned to you. Running processes have not been stopped.";
    }
    using Kind = ChromeMark::Kind;
    const std::optional<Kind> before = markOf(*previous);
    const std::optional<Kind> after = markOf(next);
    if (after == Kind::Error && before != Kind::Error) return "Program reports an error.";
    // Idle is announced only straight after busy; a program whose first mark is idle stays silent.
    if (before == Kind::Busy && after == Kind::Idle) return "Program reports it is idle.";
    if (next.exited && !previous->exited) return "Terminal shell exited.";
    return std::nullopt;
}

std::optional<TextRange> selectedRange(const Snapshot* snapshot,
                                       const std::optional<SelectionPoint>& start,
                                       const std::optional<SelectionPoint>& end) {
    if (!snapshot || !start || !end) return std::nullopt;
    const std::int64_t a = snapshot->textOffset(start->row, start->col);
    const std::int64_t b = snapshot->textOffset(end->row, end->col);
    // The later point's cell is part of the selection; on a tie the end is the later one.
    const SelectionPoint& later = a > b ? *start : *end;
    // With the points at offsets 7 and 3 and the cell after the later one at 8, the range starts
    // at 3 and is 5 long, whichever way the user dragged.
    const std::int64_t exclusive = snapshot->textOffset(later.row, later.col + 1);
    const std::int64_t lower = std::min(a, b);
    return TextRange{lower, std::max<std::int64_t>(0, exclusive - lower)};
}

}  // namespace ombrix::app
