// The hub's approval sheets: which are on screen, the windows held for one, whether a window may
// show one now, the wait for the person's answer under the request's deadline and the cool-down
// between two sheets of a window.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/agent/AgentApprovalWait.h"
#include "app/agent/AgentRequests.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app {

class AgentAlert;
class TerminalView;

/// Main thread only, like the hub that owns it.
class AgentApprovalSheets {
public:
    using Answer = AgentApprovalWait::Answer;

    /// One approval sheet on screen.
    struct Presented {
        QPointer<QWidget> window;
        QPointer<AgentAlert> sheet;
        QPointer<TerminalView> terminal;
        /// From a local process over the socket, not from the desktop action.
        bool local = false;
        /// Uptime seconds when it was shown.
        double shownAt = 0;
    };

    /// An approval sheet's alert: its window owns it and may take it along when it closes;
    /// otherwise it goes once the sheet has ended, however it ended.
    struct Alert {
        QPointer<AgentAlert> alert;
        ~Alert();
    };

    /// What it needs of the hub.
    struct Context {
        /// Uptime seconds on the hub's clock.
        std::function<double()> now;
        /// Whether request `id` of `origin` may still act on `pane`: the hub serves the origin
        /// and the pane is still the request's.
        std::function<bool(const std::string& id, const AgentRequests::Origin& origin,
                           const TerminalView& pane)>
            current;
        /// Brings a sheet's pane forward in its window before the sheet is raised.
        std::function<void(TerminalView& pane)> revealPane;
    };

    /// Pause after an approval before the next may start in the same window, in seconds.
    static constexpr double cooldownInterval = 3.0;
    /// An approval sheet is shown only while at least this much time is left, in seconds.
    static constexpr double minimumReviewTime = 10.0;

    /// The waits run on `clock`.
    AgentApprovalSheets(Context context, dispatch::TimerClock& clock);
    ~AgentApprovalSheets();
    AgentApprovalSheets(const AgentApprovalSheets&) = delete;
    AgentApprovalSheets& operator=(const AgentApprovalSheets&) = delete;

    /// Approval sheets on screen, by request id; the request's flow removes its entry.
    [[nodiscard]] const std::map<std::string, Presented>& presented() const { return presented_; }
    /// Records a sheet the caller showed itself.
    void present(const std::string& id, Presented sheet) { presented_[id] = std::move(sheet); }
    /// The request's flow ended: its entry goes.
    void forget(const std::string& id) { presented_.erase(id); }
    /// A request holds the place for its sheet in `window`, or no longer does.
    void reserve(const QWidget* window) { reserved_.insert(window); }
    void release(const QWidget* window) { reserved_.erase(window); }
    [[nodiscard]] bool reserved(const QWidget* window) const { return reserved_.contains(window); }
    /// A sheet is on screen or a window is held for one.
    [[nodiscard]] bool busy() const { return !presented_.empty() || !reserved_.empty(); }
    /// The uptime before which no new approval may start in `window`; none after no sheet.
    [[nodiscard]] std::optional<double> readyTime(const QWidget* window) const;

    /// Whether a new approval may start in `window` at uptime `now`: nobody holds it, it has
    /// no sheet, its cool-down is over, and it is visible unless no approval is on screen.
    [[nodiscard]] bool windowFree(QWidget* window, double now) const;
    /// Shows `alert` for request `id` as a sheet on `window` and waits (with the countdown)
    /// until the person answers before `deadline`; `onShown` runs once it is recorded in
    /// `presented`. Returns `Allow`, `AlwaysAllow` or `Deny`; throws `QueueEnd` (cancelled or
    /// expired), the hidden-window `OmbrixError` or the cancellation error. Leaves the
    /// `presented` entry and the cool-down to the caller.
    [[nodiscard]] Task<Answer> showSheet(AgentAlert& alert, std::string id, QWidget& window,
                                         TerminalView& terminal, AgentRequests::Origin origin,
                                         double deadline, std::function<void()> onShown = {});
    /// Starts `window`'s cool-down of `cooldownInterval`.
    void coolDown(const QWidget* window);
    /// Ends the sheet of request `id` (-1001) while it is attached to its window.
    void endSheet(const std::string& id);
    /// Ends the sheets on screen (of local processes only when `localOnly`) with -1001.
    void endAll(bool localOnly);

    /// The sheet and its window exist and the window's attached sheet is that sheet.
    [[nodiscard]] static bool isLive(const Presented& approval);
    /// Brings a live sheet forward with its pane; false when it is no longer on screen.
    bool reveal(const Presented& approval);
    /// Whether the pane with engine session id `session` has a live sheet.
    [[nodiscard]] bool hasLive(std::uint64_t session) const;
    /// Brings forward the oldest live sheet, of the pane with engine session id `session` when
    /// given; only the first candidate is tried.
    bool revealOldest(std::optional<std::uint64_t> session);

    /// Brings `window` and the app forward.
    static void raise(QWidget& window);
    /// The pane's window, or null while it has none.
    [[nodiscard]] static QWidget* windowOf(TerminalView& view);

private:
    Context context_;
    dispatch::TimerClock& clock_;
    std::map<std::string, Presented> presented_;
    /// Windows in which a request holds the place for its sheet.
    std::set<const QWidget*> reserved_;
    /// Per window, the uptime before which no new approval may start there.
    AgentApprovalWait::ReadyTimes readyTimes_;
    /// What a running wait holds weakly; reset first when the sheets go.
    std::shared_ptr<AgentApprovalSheets*> life_;
};

}  // namespace ombrix::app
