// The pointer side of a terminal view: presses, drags, releases, motion and the wheel become
// mouse reports when the program asked for them, and otherwise the cell selection the engine
// keeps, a Ctrl+click on a link, or scrolling. It takes the view's pointer events as their event
// filter; the view supplies its geometry, input queue and engine requests through `Callbacks`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QObject>
#include <QPointF>

#include "app/base/app_json.h"
#include "app/bridge/Data.h"

class QMouseEvent;
class QWheelEvent;
class QWidget;

namespace ombrix::app {

struct Snapshot;
class TerminalSession;

/// Lives on the main thread with its view; every event and callback runs there except the work
/// items handed to `Callbacks::write`, which run on the pane's input queue.
class TerminalPointerInput final : public QObject {
public:
    /// A grid position, 0-based.
    struct GridCell {
        std::int64_t row = 0;
        std::int64_t col = 0;
        bool operator==(const GridCell&) const = default;
    };
    /// One engine request's outcome: the reply data or the error's sentence.
    using RequestResult = std::expected<Data, std::string>;

    struct Callbacks {
        /// The screen the view shows; null before the first snapshot.
        std::function<const Snapshot*()> snapshot;
        /// The view has been shut down: it sends nothing any more.
        std::function<bool()> stopped;
        /// The cell under a point of the view, clamped to the grid.
        std::function<GridCell(QPointF)> cellAt;
        /// The height of one cell in the view's coordinates.
        std::function<double()> cellHeight;
        /// Runs `work` on the pane's input queue after the input handed over before it.
        std::function<void(std::function<void(TerminalSession&)> work)> write;
        /// Sends one engine request ("select", "scroll"); `done` runs on the main thread.
        std::function<void(std::string_view operation, app_json::Value members,
                           std::function<void(RequestResult)> done)>
            request;
        /// Types `text` as keys would (not as a paste, not a report).
        std::function<void(std::string_view text)> sendText;
        /// Fetches the next snapshot.
        std::function<void()> poll;
        /// Shows a failure in the pane's status.
        std::function<void(const std::string& sentence)> show;
        /// Removes the selection marks of the shown snapshot and redraws, when it has any.
        std::function<void()> clearSelectionMarks;
        /// The selected text changed (for accessibility).
        std::function<void()> selectedTextChanged;
        /// Opens a link; the default hands it to the desktop.
        std::function<void(const std::string& url)> openLink;
    };

    /// Takes `view`'s pointer events from now on (mouse tracking is turned on for motion
    /// reports); `view` outlives this object.
    TerminalPointerInput(QWidget& view, Callbacks callbacks);

    /// Reporting ended while buttons were down: their drags and releases send nothing.
    void reportingEnded();
    /// Forgets the selection (and hides the engine's marks of it).
    void clearSelection();

    /// The selected text as the engine answered it; empty without a selection.
    [[nodiscard]] const std::string& selectedText() const noexcept { return selectedText_; }
    /// Where the selection began (assistive technology reads its range).
    [[nodiscard]] const std::optional<GridCell>& selectionStart() const noexcept {
        return selectionStart_;
    }
    /// The end of the selection; while there is none the view hides the engine's marks.
    [[nodiscard]] const std::optional<GridCell>& selectionEnd() const noexcept {
        return selectionEnd_;
    }
    /// The part of precise wheel deltas not yet scrolled, in the view's coordinates.
    [[nodiscard]] double scrollRemainder() const noexcept { return scrollRemainder_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// A press and a double click (which Qt sends in place of the second press).
    void press(QMouseEvent& event);
    void move(QMouseEvent& event);
    void release(QMouseEvent& event);
    void wheel(QWheelEvent& event);

    /// A press that went out as a report; `accepted` is set and read on the input queue once
    /// the engine took the press, and drags and the release go out only then.
    struct MousePressReport {
        std::atomic<bool> accepted = false;
    };
    /// A press taken by the report path: reported (with its report) or suppressed (null).
    using TrackedMousePress = std::shared_ptr<MousePressReport>;

    bool beginMouseReporting(const QMouseEvent& event, int button);
    void continueMouseReporting(const QMouseEvent& event, int button);
    bool reportMouse(QPointF position, Qt::KeyboardModifiers modifiers, int code, bool release,
                     const TrackedMousePress& press, bool startsPress);
    void writeReport(std::string bytes, TrackedMousePress press, bool startsPress);
    void updateSelection();
    void selectCells(GridCell start, GridCell end);
    void selectionAnswered(std::uint64_t tag, RequestResult result);
    /// The click count of a left press: one more than the last within the double-click time
    /// and distance of the desktop's style hints, else 1.
    int clickCount(const QMouseEvent& event);
    [[nodiscard]] bool reporting() const;

    QWidget& view_;
    Callbacks callbacks_;
    /// Presses of buttons 0 (left), 1 (middle or other) and 2 (right) on the report path.
    std::map<int, TrackedMousePress> mousePressReports_;
    std::optional<GridCell> selectionStart_;
    std::optional<GridCell> selectionEnd_;
    std::string selectedText_;
    std::uint64_t selectionRequest_ = 0;
    bool selectionInFlight_ = false;
    std::optional<std::pair<GridCell, GridCell>> pendingSelection_;
    double scrollRemainder_ = 0;
    /// The last left press, for click counts.
    std::uint64_t lastClickTime_ = 0;
    QPointF lastClickPosition_;
    int clicks_ = 0;
    /// Lets completions that outlive this object find it gone.
    std::shared_ptr<TerminalPointerInput*> alive_;
};

}  // namespace ombrix::app
