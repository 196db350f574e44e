// The rules of moving tabs that need no display: when a window lets its tabs move, where a
// dragged or dropped tab lands, what a drop does, where a tab's new window goes, the chip menu's
// entries, and which desktop window is under a point. All points are global (screen) points.
#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::app {

/// A chip's press becomes a drag once the pointer is this far from it (Euclidean, points).
inline constexpr double tabDragThreshold = 4;

[[nodiscard]] bool isTabDrag(QPointF press, QPointF point);

/// What decides whether a window's tabs may move now.
struct TabMoveFacts {
    bool closing = false;
    /// A sheet is attached to the window.
    bool sheet = false;
    /// The application shows a modal window.
    bool modal = false;
    /// The application is neither confirming nor carrying out a quit.
    bool terminationIdle = true;
    bool workspace = false;
    bool quickTerminal = false;
};

/// Tabs may be reordered within the window.
[[nodiscard]] bool allowsTabReorder(const TabMoveFacts& facts);
/// Tabs may leave or enter the window: never a workspace's or the quick terminal's.
[[nodiscard]] bool allowsTabTransfer(const TabMoveFacts& facts);

/// Where dragging reorders. `band` is the title-bar row (for the quick terminal its tab strip);
/// only its vertical extent counts. The quick terminal: within the frame's horizontal extent
/// (edges included) and at most 37 points above or below the band's middle; any other window:
/// inside the frame, at or below the band's top and above its bottom.
[[nodiscard]] bool isInReorderBand(QPointF point, const QRectF& frame, const QRectF& band,
                                   bool quickTerminal);

/// The index a dragged tab takes with the pointer at `x`: the first chip whose right edge lies
/// right of it, else the last; none without chips.
[[nodiscard]] std::optional<std::size_t> reorderIndex(const std::vector<double>& chipRights,
                                                      double x);

/// Whether a tab dropped at the point enters the window whose title-bar row is `bar`: inside it
/// grown by 12 points left and right and 16 above and below.
[[nodiscard]] bool isInInsertionBand(QPointF point, const QRectF& bar);

/// The index a tab dropped at `x` enters: before the first chip whose middle lies right of it,
/// else after the last.
[[nodiscard]] std::size_t insertionIndex(const std::vector<double>& chipMiddles, double x);

/// An index from before a drag, within the `count` tabs there are now (0 for none).
[[nodiscard]] std::size_t restoredIndex(std::size_t index, std::size_t count);

/// What is under a dropped tab.
enum class DropTarget {
    /// The desktop, another application, or a window of ours the user does not see.
    Nothing,
    /// The tab's own window.
    Source,
    /// Another terminal window of the application.
    TerminalWindow,
    /// A window of ours that is no terminal window.
    Other,
};

enum class DropAction {
    /// The tab gets a window of its own at the point.
    NewWindow,
    /// Into the terminal window under the point.
    Transfer,
    /// The live reorder stands.
    Keep,
    /// Back to its index and selection from before the press.
    Restore,
};

/// What a drop does, and what follows when a new window or a transfer fails.
struct DropPlan {
    DropAction action;
    DropAction fallback;

    friend bool operator==(const DropPlan&, const DropPlan&) = default;
};

/// `inBand`: the point is in the source's reorder band; `tabCount`: the source's tabs.
[[nodiscard]] DropPlan planDrop(bool canTransfer, bool allowsReorder, DropTarget target,
                                bool inBand, std::size_t tabCount);

/// The top-left of a tab's new window, sized as the `source` frame: with its top edge 40 points
/// above the drop point and its left edge at most 120 points (half the width when that is less)
/// left of it; without a point 30 right and 30 down from the source; then moved into `screen`
/// as far as it fits, its top-left corner first.
[[nodiscard]] QPoint newWindowOrigin(const QRect& source, std::optional<QPoint> point,
                                     const QRect& screen);

/// One entry of a chip's menu: the tabs it acts on, as indices, taken when the menu is built.
struct TabMenuEntry {
    enum class Kind { MoveToNewWindow, Close };
    Kind kind;
    std::string title;
    std::vector<std::size_t> tabs;
    bool enabled;
};

/// "Move Tab to New Window" (enabled when the tab may be transferred), then "Close Tab", "Close
/// Other Tabs" and "Close Tabs to the Right", each enabled when its list is not empty. `index`
/// is the tab's (none when it is no longer in the window) among `count`.
[[nodiscard]] std::vector<TabMenuEntry> tabMenuEntries(std::optional<std::size_t> index,
                                                       std::size_t count, bool canTransfer);

/// The confirmation title of a close entry over `count` tabs: "Close Tab?" for one, else the
/// entry's title followed by "?".
[[nodiscard]] std::string closeTabsTitle(const std::string& entry, std::size_t count);

/// A client window as the window manager stacks it.
struct DesktopWindow {
    std::uint32_t id = 0;
    /// With the window manager's frame.
    QRect frame;
    /// 0xFFFFFFFF: on all desktops.
    std::uint32_t desktop = 0;
    bool hidden = false;
};

inline constexpr std::uint32_t allDesktops = 0xFFFFFFFF;

/// The topmost window (last in `stacking`, bottom to top) whose frame holds the point, on the
/// `current` desktop or on all, and not hidden; `skip` never counts.
[[nodiscard]] std::optional<std::uint32_t> windowAt(const std::vector<DesktopWindow>& stacking,
                                                    QPoint point, std::uint32_t current,
                                                    std::optional<std::uint32_t> skip);

}  // namespace ombrix::app
