// The status a terminal view publishes for its pane's capsule; the pane decides what to show
// and for how long.
#pragma once

#include <string>

namespace ombrix::app {

/// One status of a pane, compared memberwise.
struct PaneStatus {
    /// What the status is about, in the order the capsule ranks them.
    enum class Kind {
        Geometry,  ///< the terminal's size after a change
        Program,   ///< a status the running program reports about itself; unverified
        Agent,     ///< an agent holds the pane's input
        Problem,   ///< a lasting fault of the pane (software rendering, a terminal error)
        Notice,    ///< transient information
        Failure,   ///< transient failure
    };

    /// The full sentence; the tooltip of agent statuses and of problems whose `display` differs.
    std::string text;
    Kind kind = Kind::Notice;
    /// The short text the capsule shows; the same as `text` when there is no shorter form.
    std::string display;

    friend bool operator==(const PaneStatus&, const PaneStatus&) = default;
};

}  // namespace ombrix::app
