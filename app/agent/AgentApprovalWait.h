// Waiting for a person's answer to an approval alert shown as a sheet: the countdown line
// "Time to respond: N s" refreshed every quarter second, the deadline, the request becoming
// invalid, the window closing, and the mapping of the button pressed to an answer. Also the
// cool-down rule that spaces two sheets on one window. The hub's approval flow builds on it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app {

class AgentAlert;

struct AgentApprovalWait {
    /// How a sheet ended, in this order.
    enum class Answer { Allow, AlwaysAllow, Deny, Expired, Unanswered };

    /// The identifier of the second button of the three-button form (Allow Once, Always Allow,
    /// Deny).
    static constexpr const char* alwaysAllowIdentifier = "AgentPermissionAlwaysAllow";
    /// The countdown's refresh interval, seconds.
    static constexpr double countdownInterval = 0.25;

    /// Seconds of `clock`'s uptime.
    [[nodiscard]] static double seconds(const dispatch::TimerClock& clock);

    /// "Time to respond: " and the whole seconds left until `deadline` (rounded up, never
    /// below 0), then " s".
    [[nodiscard]] static std::string countdownText(double deadline, double now);

    /// Shows `alert` as a sheet on `window` and resumes with the answer; never throws except
    /// `CancellationError`. The deadline is `deadline` when given, else now + `timeout` (uptime
    /// seconds on `clock`, whose timers also drive the wait). An answer at or after the
    /// deadline is `Expired`; `valid` failing, the window closing or an aborted sheet give
    /// `Unanswered`. Ending from here aborts the sheet (-1001); the first outcome stands.
    /// `raisesSheet` brings the sheet forward; `showsCountdown` adds the countdown line under
    /// the alert's accessory view. The caller owns the alert and deletes it afterwards.
    [[nodiscard]] static Task<Answer> answer(AgentAlert& alert, QWidget& window, double timeout,
                                             dispatch::TimerClock& clock,
                                             std::optional<double> deadline, bool raisesSheet,
                                             bool showsCountdown, std::function<bool()> valid);

    /// Per window, the uptime from which it may show its next sheet.
    using ReadyTimes = std::map<const QWidget*, double>;
    /// Starts `window`'s cool-down: drops the entries that are not after `now`, then sets the
    /// window's to `now` + `interval`.
    static void coolDown(ReadyTimes& readyTimes, const QWidget* window, double now,
                         double interval);
};

}  // namespace ombrix::app
