// The one door every status of a terminal view passes through on its way to the pane's capsule:
// statuses said while an agent holds the input are rewritten to say so, and repeats are dropped.
// Plain logic without Qt; the view owns one and feeds it the snapshot's control summary.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/bridge/ControlSummary.h"
#include "app/view/PaneStatus.h"

namespace ombrix::app {

/// The status to show for `text` of `kind`: an agent or problem status while `control` says an
/// agent holds the input becomes an agent status naming it (a problem keeps its own text after
/// it); every other status keeps its text, with `display` or else the text as its short form.
[[nodiscard]] PaneStatus paneStatus(const std::string& text, PaneStatus::Kind kind,
                                    const std::optional<std::string>& display,
                                    const std::optional<ControlSummary>& control);

/// Remembers the last status handed on. Main thread.
class PaneStatusPublisher {
public:
    /// Hands `status` to `receiver` unless it repeats the last one handed on (unless `force`);
    /// without a receiver nothing is handed on or remembered.
    void publish(const PaneStatus& status, bool force,
                 const std::function<void(const PaneStatus&)>& receiver);

    [[nodiscard]] const std::optional<PaneStatus>& lastStatus() const { return last; }

private:
    std::optional<PaneStatus> last;
};

}  // namespace ombrix::app
