// Paces a pane's snapshot polls: a stream of refresh requests becomes calls of one action spaced
// at least an interval apart, with at most one pending timer. Also the pane's pacing rules (the
// interval by visibility and focus, the backup timer's period, when fast polling is wanted); the
// view that feeds it wakes, timer ticks and display-link ticks lives above.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/timer.h"

namespace ombrix::app {

/// Throttles `perform` to at most one call per `interval()` seconds. Owned by one thread, the
/// main one: its fired calls run on the main queue, which must be bound before the first request
/// that has to wait. Stopping (also done by the destructor) is final, and no call queued before
/// it performs afterwards.
class FrameRefresh final {
public:
    /// The minimum spacing between two calls of the action, in seconds; asked at every request.
    using Interval = std::function<double()>;
    using Perform = std::function<void()>;

    /// Reads its time from `clock` and waits on timers of that clock.
    FrameRefresh(Interval interval, Perform perform,
                 dispatch::TimerClock& clock = dispatch::system_timer_clock());
    ~FrameRefresh();
    FrameRefresh(const FrameRefresh&) = delete;
    FrameRefresh& operator=(const FrameRefresh&) = delete;

    /// Performs now when the interval since the last call has passed; otherwise makes sure a
    /// call comes when it has, keeping a pending call that comes at least as early. Nothing once
    /// stopped.
    void request();

    /// Drops the pending call, if any, and refuses all further requests.
    void stop();

    [[nodiscard]] bool stopped() const;

    /// When the pending call fires, in seconds of the clock; nothing when none is pending.
    [[nodiscard]] std::optional<double> deadline() const;

    /// The scheduler's fields, shared weakly with its fired calls (implementation).
    struct State;

private:
    std::shared_ptr<State> state_;
};

/// What decides a pane's refresh interval.
struct PaneRefresh {
    /// The pane can be seen (not hidden, not in a minimised or covered window).
    bool visible = false;
    /// The pane has the keyboard focus in the active window.
    bool focused = false;
    /// Seconds since the person last typed into the pane or focused it.
    double sinceLocalInteraction = 0;
};

/// A pane's refresh interval in seconds: 0 (a poll per wake) when visible and focused or typed
/// into within the last 0.1 s, 1/30 when only visible, 0.25 when not visible.
[[nodiscard]] double paneRefreshInterval(const PaneRefresh& pane);

/// The period of a pane's backup timer, which polls even when no wake arrives: 1 s, or 0.25 s
/// for a pane whose terminal runs in the workspace host (it has no wake pipe).
enum class PaneSession { Local, Workspace };
[[nodiscard]] dispatch::Uptime::duration backupTimerPeriod(PaneSession session);

/// Whether the pane polls at the display's rate: while its snapshot animates, or for one second
/// after a change when it has no wake pipe to tell it of the next one.
[[nodiscard]] bool wantsFastPolling(bool animating, bool hasWakeSource, double sinceLastChange);

}  // namespace ombrix::app
