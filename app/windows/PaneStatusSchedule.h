// Which of the statuses a terminal view published its pane's capsule shows now, with the hold
// times of transient notices and failures and the short display of a changed terminal size.
#pragma once

#include <optional>
#include <string>

#include "app/view/PaneStatus.h"

namespace ombrix::app {

/// A value; times are seconds of uptime. Main thread only, like the pane that holds it.
struct PaneStatusSchedule {
    /// A notice stays this long over a steady status.
    static constexpr double noticeHold = 4.0;
    /// A failure stays this long.
    static constexpr double failureHold = 6.0;
    /// A changed size shows this long.
    static constexpr double geometryHold = 1.2;

    /// What to show: the status (none hides the capsule's look) and the label text.
    struct Shown {
        std::optional<PaneStatus> shown;
        std::string label;
    };

    /// The last geometry, program, agent or problem status.
    std::optional<PaneStatus> steady;
    /// The last notice or failure; kept after its hold ends, but no longer shown.
    std::optional<PaneStatus> held;
    double heldUntil = 0;
    double geometryUntil = 0;
    /// The text of the last geometry status; the first one is only recorded.
    std::optional<std::string> lastGeometry;

    void receive(const PaneStatus& status, double now);
    [[nodiscard]] Shown current(double now) const;
    /// When `current` changes by itself next, strictly after `now`; none while an agent or a
    /// problem is steady.
    [[nodiscard]] std::optional<double> nextChange(double now) const;
};

}  // namespace ombrix::app
