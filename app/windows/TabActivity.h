// What a tab's activity mark shows, decided from what its panes report (program status records,
// the chrome a program publishes, agent activity reports) and the tab's bell and finished marks;
// and the working, finished and rung marks each tab keeps between refreshes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/view/AgentActivityReport.h"

namespace ombrix::app {

/// One of seven states; two `Working` values are equal when their sprite frames are.
struct TabActivity {
    enum class Kind { Working, None, Finished, Bell, Blocked, ReportedError, ReportedDone };

    TabActivity() = default;
    /// A state without a sprite (`Working` draws the accent dot).
    TabActivity(Kind kind) : kind(kind) {}  // NOLINT: a kind is an activity
    TabActivity(Kind kind, std::vector<std::uint8_t> pixels, std::int64_t width,
                std::int64_t height)
        : kind(kind), pixels(std::move(pixels)), width(width), height(height) {}

    Kind kind = Kind::None;
    /// For `Working`: one RGBA frame of the program's sprite, `width` × `height` pixels; empty
    /// draws the accent dot.
    std::vector<std::uint8_t> pixels;
    std::int64_t width = 0;
    std::int64_t height = 0;

    /// The spoken name; empty for `None` only.
    [[nodiscard]] std::string_view accessibilityName() const;

    friend bool operator==(const TabActivity&, const TabActivity&) = default;
};

/// What one pane of a tab contributes.
struct TabActivityPane {
    /// None until the pane's first snapshot.
    const Snapshot* snapshot = nullptr;
    /// The state of the pane's agent activity report, when it has one.
    std::optional<AgentActivityReport::State> agent;
};

/// The urgency of a program status record's state: "blocked" 0 … "idle" 4, anything else 5.
[[nodiscard]] int statusUrgency(std::string_view state);

/// True when the snapshot's program still runs and its chrome shows progress or a busy mark.
[[nodiscard]] bool isBusyChrome(const Snapshot* snapshot);

/// The activity of a tab with these panes (left to right).
[[nodiscard]] TabActivity tabActivity(const std::vector<TabActivityPane>& panes, bool belled,
                                      bool finished, bool reduceMotion);

/// The working, finished and rung marks of a window's tabs, keyed by the tab's identity (its
/// split view), never by its index. Main thread only.
class TabMarks {
public:
    using Tab = const void*;

    [[nodiscard]] bool isBelled(Tab tab) const { return belled_.contains(tab); }
    [[nodiscard]] bool isFinished(Tab tab) const { return finished_.contains(tab); }
    [[nodiscard]] bool isWorking(Tab tab) const { return working_.contains(tab); }

    /// A bell rang in the tab while the user was not looking at it.
    void ring(Tab tab) { belled_.insert(tab); }
    /// Re-evaluates whether the tab is busy: a tab that stops being busy while not in view
    /// earns the finished mark; one that becomes busy again loses it.
    void updateWorking(Tab tab, const std::vector<TabActivityPane>& panes, bool inView);
    /// The user looked at the tab: its finished and bell marks go; returns whether one did.
    bool acknowledge(Tab tab);
    /// The tab closed.
    void forget(Tab tab);
    /// The tab moved to the window of `other`: its marks go with it.
    void moveTo(Tab tab, TabMarks& other);

private:
    std::set<Tab> working_;
    std::set<Tab> finished_;
    std::set<Tab> belled_;
};

}  // namespace ombrix::app
