/*
 * Holds the rules for moving tabs as free functions that keep no state: they take positions and
 * facts and return a decision, and the caller carries it out. During a drag, the band tests tell
 * whether the pointer is over a strip, and the index functions turn its x into a place in the row.
 * On release, `windowAt` can find the window under the pointer and `planDrop` chooses what happens
 * to the tab. The tab menu's entries and the placing of new windows are decided here too.
 */
#include "app/windows/TabDrag.h"

#include <algorithm>
#include <cmath>

namespace ombrix::app {

namespace {

/// How far from the quick terminal's strip middle a drag still reorders.
constexpr double quickBandReach = 37;
// The insertion band grows by these on each side, so a drop that narrowly misses the bar still
// counts.
constexpr double insertionReachX = 12;
constexpr double insertionReachY = 16;
/// A new window's top edge lies this far above the drop point.
constexpr int newWindowAbove = 40;
constexpr int newWindowLeftAtMost = 120;
/// A new window from the menu sits this far right and down from its source.
constexpr int menuWindowOffset = 30;

}  // namespace

bool isTabDrag(QPointF press, QPointF point) {
    // Straight-line distance: 3 across and 4 down count as 5, and reaching the threshold exactly
    // is enough.
    return std::hypot(point.x() - press.x(), point.y() - press.y()) >= tabDragThreshold;
}

bool allowsTabReorder(const TabMoveFacts& facts) {
    return !facts.closing && !facts.sheet && !facts.modal && facts.terminationIdle;
}

bool allowsTabTransfer(const TabMoveFacts& facts) {
    // Builds on the reorder rule, so a tab that may be transferred may also be reordered.
    return !facts.workspace && !facts.quickTerminal && allowsTabReorder(facts);
}

bool isInReorderBand(QPointF point, const QRectF& frame, const QRectF& band, bool quickTerminal) {
    // Measured from the band's middle, not its edges, so the pointer may be above or below the
    // frame and still reorder.
    if (quickTerminal)
        return point.x() >= frame.left() && point.x() <= frame.right() &&
               std::abs(point.y() - band.center().y()) <= quickBandReach;
    // Right and bottom edges are excluded, so a point on the border between two adjoining windows
    // belongs to one of them only. `QRectF::contains` would count it for both.
    const bool inFrame = point.x() >= frame.left() && point.x() < frame.right() &&
                         point.y() >= frame.top() && point.y() < frame.bottom();
    return inFrame && point.y() >= band.top() && point.y() < band.bottom();
}

std::optional<std::size_t> reorderIndex(const std::vector<double>& chipRights, double x) {
    if (chipRights.empty()) return std::nullopt;
    // The first chip whose right edge lies beyond x. With edges 100, 200 and 300, x 100 gives 1,
    // and x 350 falls back to the last chip, 2.
    const auto past = std::ranges::find_if(chipRights, [x](double right) { return right > x; });
    if (past == chipRights.end()) return chipRights.size() - 1;
    return static_cast<std::size_t>(past - chipRights.begin());
}

bool isInInsertionBand(QPointF point, const QRectF& bar) {
    const QRectF grown =
        bar.adjusted(-insertionReachX, -insertionReachY, insertionReachX, insertionReachY);
    return point.x() >= grown.left() && point.x() < grown.right() && point.y() >= grown.top() &&
           point.y() < grown.bottom();
}

std::size_t insertionIndex(const std::vector<double>& chipMiddles, double x) {
    // Counts gaps, not chips, so the result may equal the number of chips, meaning after the last.
    // With middles 50 and 150, x 60 gives 1 and x 200 gives 2.
    const auto past = std::ranges::find_if(chipMiddles, [x](double middle) { return middle > x; });
    return static_cast<std::size_t>(past - chipMiddles.begin());
}

std::size_t restoredIndex(std::size_t index, std::size_t count) {
    // The empty case comes first because `count - 1` would wrap around: index 5 among 3 tabs
    // becomes 2, and among none 0.
    return count == 0 ? 0 : std::min(index, count - 1);
}

DropPlan planDrop(bool canTransfer, bool allowsReorder, DropTarget target, bool inBand,
                  std::size_t tabCount) {
    // Whatever does not move the tab elsewhere ends the same way: a reorder within the row
    // stands, anything else puts the tab back.
    const DropAction settle = allowsReorder && inBand ? DropAction::Keep : DropAction::Restore;
    // Without permission to transfer, the target no longer matters. The second action of every
    // plan is `Keep` or `Restore`, never a move.
    if (!canTransfer) return {settle, settle};
    switch (target) {
    case DropTarget::Nothing: return {DropAction::NewWindow, settle};
    case DropTarget::Source:
        if (inBand) return {DropAction::Keep, DropAction::Keep};
        // A window's only tab dropped onto its own terminal area stays.
        if (tabCount >= 2) return {DropAction::NewWindow, settle};
        // Reached only outside the band, so `settle` is `Restore` here.
        return {settle, settle};
    case DropTarget::TerminalWindow: return {DropAction::Transfer, settle};
    case DropTarget::Other: return {settle, settle};
    }
    return {settle, settle};
}

QPoint newWindowOrigin(const QRect& source, std::optional<QPoint> point, const QRect& screen) {
    QPoint origin = source.topLeft() + QPoint(menuWindowOffset, menuWindowOffset);
    // For a source 800 wide and a drop at (500, 300), the origin is (380, 260): 120 left, as half
    // the width is more, and 40 up.
    if (point)
        origin = QPoint(point->x() - std::min(source.width() / 2, newWindowLeftAtMost),
                        point->y() - newWindowAbove);
    if (screen.isEmpty()) return origin;
    // Kept on the screen where it fits; a window larger than the screen keeps its top-left
    // corner (and so its title bar) on it.
    origin.setX(std::max(std::min(origin.x(), screen.right() + 1 - source.width()), screen.left()));
    // `bottom()` of a `QRect` is one less than top plus height, hence the 1. On a screen 1080 high
    // starting at 0, a window 600 high wanted at 860 moves up to 480.
    origin.setY(
        std::max(std::min(origin.y(), screen.bottom() + 1 - source.height()), screen.top()));
    return origin;
}

std::vector<TabMenuEntry> tabMenuEntries(std::optional<std::size_t> index, std::size_t count,
                                         bool canTransfer) {
    std::vector<std::size_t> own;
    std::vector<std::size_t> others;
    std::vector<std::size_t> right;
    // A missing or outdated index leaves `own` empty; its entries are still listed, but disabled.
    if (index && *index < count) own.push_back(*index);
    for (std::size_t i = 0; i < count; ++i) {
        // An empty optional equals no number, so without an index every tab counts as another one.
        if (index == i) continue;
        others.push_back(i);
        if (index && i > *index) right.push_back(i);
    }
    std::vector<TabMenuEntry> entries;
    entries.push_back({TabMenuEntry::Kind::MoveToNewWindow, "Move Tab to New Window", own,
                       canTransfer && !own.empty()});
    auto close = [&entries](const char* title, std::vector<std::size_t> tabs) {
        // Read before `tabs` is moved into the entry, which would leave nothing to test.
        const bool enabled = !tabs.empty();
        entries.push_back({TabMenuEntry::Kind::Close, title, std::move(tabs), enabled});
    };
    close("Close Tab", own);
    close("Close Other Tabs", std::move(others));
    close("Close Tabs to the Right", std::move(right));
    return entries;
}

std::string closeTabsTitle(const std::string& entry, std::size_t count) {
    return count == 1 ? "Close Tab?" : entry + "?";
}

std::optional<std::uint32_t> windowAt(const std::vector<DesktopWindow>& stacking, QPoint point,
                                      std::uint32_t current, std::optional<std::uint32_t> skip) {
    // Walks from the end, so where frames overlap the later entry wins. Hidden windows and those
    // on other desktops are passed over and do not cover the ones beneath.
    for (auto window = stacking.rbegin(); window != stacking.rend(); ++window) {
        // With an empty `skip` this comparison is false for every id, so no window is left out.
        if (window->id == skip || window->hidden) continue;
        if (window->desktop != current && window->desktop != allDesktops) continue;
        if (window->frame.contains(point)) return window->id;
    }
    return std::nullopt;
}

}  // namespace ombrix::app
