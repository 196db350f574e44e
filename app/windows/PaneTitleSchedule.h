// The rate limit on the window titles a program sets for its pane: at most two changes reach the
// tab strip in any one second; faster titles wait as one pending title.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombrix::app {

/// A value; times are seconds of uptime. Main thread only, like the pane that holds it.
struct PaneTitleSchedule {
    /// What `receive` did with a title.
    struct Outcome {
        enum class Kind { ShowNow, Unchanged, Deferred };
        Kind kind = Kind::Unchanged;
        /// For `Deferred`: when the pending title may be shown.
        double until = 0;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    /// The title last passed on.
    std::optional<std::string> shown;
    /// The newest title held back by the limit.
    std::optional<std::string> pending;
    std::optional<double> pendingUntil;
    /// Times of the latest shown changes, oldest first; never more than two.
    std::vector<double> recent;

    [[nodiscard]] Outcome receive(const std::string& title, double now);
    /// Shows the pending title when there is one that differs from `shown`; returns whether it did.
    bool flush(double now);

private:
    void show(const std::string& title, double now);
    void forgetOlderThanASecond(double now);
};

}  // namespace ombrix::app
