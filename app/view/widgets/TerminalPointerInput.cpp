/*
 * Routes a terminal view's mouse and wheel events either to the program as mouse reports or to the
 * view's own selection, links and scrolling. The press picks the route, and a record kept for each
 * button makes the drags and the release follow it. Selection requests go out one at a time, with
 * the newest range waiting behind the one in flight. Replies find the object through a weak
 * reference, so they may arrive after it is gone.
 */
#include "app/view/widgets/TerminalPointerInput.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <cmath>
#include <variant>

#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/MouseEncoding.h"
#include "app/view/WheelScroll.h"

namespace ombrix::app {

namespace {

/// The report's button number of a Qt button: left 0, right 2, any other 1.
int buttonNumber(Qt::MouseButton button) {
    if (button == Qt::LeftButton) return MouseEncoding::leftButton;
    if (button == Qt::RightButton) return MouseEncoding::rightButton;
    return MouseEncoding::middleButton;
}

// Alt has no bit here, so it is left out even when it is held during the drag or release of a
// reported press.
int modifierBits(Qt::KeyboardModifiers modifiers) {
    int bits = 0;
    if (modifiers & Qt::ShiftModifier) bits |= MouseEncoding::shiftBit;
    if (modifiers & Qt::ControlModifier) bits |= MouseEncoding::controlBit;
    return bits;
}

/// Alt keeps the pointer to the view's own selection and scrolling.
bool altHeld(Qt::KeyboardModifiers modifiers) {
    return modifiers & Qt::AltModifier;
}

app_json::Value byteList(std::string_view bytes) {
    app_json::Value list = app_json::Value::array();
    // Plain `char` may be signed: without the cast, byte 0xE2 could be listed as -30 instead of
    // 226.
    for (const char c : bytes) list.push_back(static_cast<unsigned char>(c));
    return list;
}

}  // namespace

TerminalPointerInput::TerminalPointerInput(QWidget& view, Callbacks callbacks)
    : view_(view),
      callbacks_(std::move(callbacks)),
      alive_(std::make_shared<TerminalPointerInput*>(this)) {
    if (!callbacks_.openLink) {
        callbacks_.openLink = [](const std::string& url) {
            // One URL, handed to the desktop as it is; no shell sees it.
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
        };
    }
    // Without tracking, Qt sends moves only while a button is down, and programs that ask for
    // plain motion would get none.
    view_.setMouseTracking(true);
    view_.installEventFilter(this);
}

bool TerminalPointerInput::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &view_) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt delivers the second press of a double click as this type in place of a press, so both
    // count as presses and `clickCount` does the counting.
    case QEvent::MouseButtonDblClick: press(static_cast<QMouseEvent&>(*event)); return true;
    case QEvent::MouseMove: move(static_cast<QMouseEvent&>(*event)); return true;
    case QEvent::MouseButtonRelease: release(static_cast<QMouseEvent&>(*event)); return true;
    case QEvent::Wheel: wheel(static_cast<QWheelEvent&>(*event)); return true;
    default: return false;
    }
}

bool TerminalPointerInput::reporting() const {
    const Snapshot* snapshot = callbacks_.snapshot();
    return snapshot && snapshot->mouse_mode;
}

void TerminalPointerInput::press(QMouseEvent& event) {
    const int button = buttonNumber(event.button());
    if (button != MouseEncoding::leftButton) {
        // Other buttons do nothing in the view itself, so the result does not matter here.
        beginMouseReporting(event, button);
        return;
    }
    view_.setFocus(Qt::MouseFocusReason);
    // Counted before the link and reporting branches, so that left presses they take still belong
    // to the click series.
    const int clicks = clickCount(event);
    const Snapshot* snapshot = callbacks_.snapshot();
    const GridCell cell = callbacks_.cellAt(event.position());
    // A link under Ctrl+click wins over the program's mouse reporting; without a link the press
    // goes on as usual.
    if ((event.modifiers() & Qt::ControlModifier) && snapshot) {
        if (const auto url = snapshot->hyperlink(cell.row, cell.col)) {
            // Drops a record left by an earlier press, so that this click's release is not
            // reported.
            mousePressReports_.erase(button);
            callbacks_.openLink(*url);
            return;
        }
    }
    if (beginMouseReporting(event, button)) return;
    clearSelection();
    selectionStart_ = cell;
    selectionEnd_.reset();
    // Asked for again because callbacks have run since the first pointer was taken.
    snapshot = callbacks_.snapshot();
    if (clicks >= 2 && snapshot) {
        // The upper column is exclusive while the selection's end is inclusive: a word in columns
        // 4 to 7 comes back as 4 and 8, and ends at 7. Two clicks pass false as the last argument,
        // three or more pass true.
        const auto [lower, upper] = snapshot->selectionColumns(cell.row, cell.col, clicks >= 3);
        selectionStart_ = GridCell{cell.row, lower};
        selectionEnd_ = GridCell{cell.row, upper - 1};
        updateSelection();
    }
}

int TerminalPointerInput::clickCount(const QMouseEvent& event) {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const std::uint64_t time = event.timestamp();
    const QPointF offset = event.position() - lastClickPosition_;
    const bool again =
        clicks_ > 0 && time >= lastClickTime_ &&
        time - lastClickTime_ <= std::uint64_t(hints->mouseDoubleClickInterval()) &&
        std::abs(offset.x()) + std::abs(offset.y()) <= hints->mouseDoubleClickDistance();
    // Each click is measured from the one before, not from the first: with an interval of 400 ms,
    // clicks at 1000, 1300 and 1600 count 1, 2 and 3.
    clicks_ = again ? clicks_ + 1 : 1;
    lastClickTime_ = time;
    lastClickPosition_ = event.position();
    return clicks_;
}

bool TerminalPointerInput::beginMouseReporting(const QMouseEvent& event, int button) {
    mousePressReports_.erase(button);
    // Counts as handled, so that a stopped view starts no selection.
    if (callbacks_.stopped()) return true;
    if (!reporting() || altHeld(event.modifiers())) return false;
    auto report = std::make_shared<MousePressReport>();
    const bool sent = reportMouse(event.position(), event.modifiers(), button, false, report, true);
    // A press that could not be encoded leaves a null entry: the button still belongs to the
    // program, so dragging selects nothing, but its drags and release stay silent.
    mousePressReports_[button] = sent ? report : nullptr;
    return true;
}

void TerminalPointerInput::move(QMouseEvent& event) {
    if (callbacks_.stopped()) return;
    const Qt::MouseButtons buttons = event.buttons();
    if (buttons & Qt::LeftButton) {
        // Tests for the entry, not for a live record, so that a null entry also keeps the drag
        // from selecting.
        if (mousePressReports_.contains(MouseEncoding::leftButton)) {
            continueMouseReporting(event, MouseEncoding::leftButton);
            return;
        }
        const GridCell cell = callbacks_.cellAt(event.position());
        if (!selectionStart_) {
            // No selection was begun by this press, for example after a Ctrl+click on a link.
            // While the program reads the mouse, the drag must not start one.
            if (reporting() && !altHeld(event.modifiers())) return;
            selectionStart_ = cell;
        }
        selectionEnd_ = cell;
        updateSelection();
        return;
    }
    if (buttons & Qt::RightButton) {
        continueMouseReporting(event, MouseEncoding::rightButton);
        return;
    }
    if (buttons != Qt::NoButton) {
        continueMouseReporting(event, MouseEncoding::middleButton);
        return;
    }
    const Snapshot* snapshot = callbacks_.snapshot();
    if (snapshot && snapshot->mouse_motion && !altHeld(event.modifiers())) {
        // Belongs to no press, so no record decides whether it is sent.
        reportMouse(event.position(), event.modifiers(), MouseEncoding::motionCode, false, nullptr,
                    false);
    }
}

void TerminalPointerInput::continueMouseReporting(const QMouseEvent& event, int button) {
    const auto tracked = mousePressReports_.find(button);
    if (tracked == mousePressReports_.end() || !tracked->second) return;
    const Snapshot* snapshot = callbacks_.snapshot();
    // Programs that asked only for clicks get no drags.
    if (!snapshot || !snapshot->mouse_drag) return;
    reportMouse(event.position(), event.modifiers(), button + MouseEncoding::dragOffset, false,
                tracked->second, false);
}

void TerminalPointerInput::release(QMouseEvent& event) {
    const int button = buttonNumber(event.button());
    const auto tracked = mousePressReports_.find(button);
    if (tracked == mousePressReports_.end()) return;
    // Moved out first, because the erase destroys the entry. The local share keeps the record
    // alive for the release report.
    const TrackedMousePress press = std::move(tracked->second);
    mousePressReports_.erase(tracked);
    if (press) reportMouse(event.position(), event.modifiers(), button, true, press, false);
}

bool TerminalPointerInput::reportMouse(QPointF position, Qt::KeyboardModifiers modifiers, int code,
                                       bool release, const TrackedMousePress& press,
                                       bool startsPress) {
    if (callbacks_.stopped() || !reporting()) return false;
    // Not null here, since `reporting()` has just required a snapshot.
    const Snapshot* snapshot = callbacks_.snapshot();
    const GridCell cell = callbacks_.cellAt(position);
    std::optional<std::string> bytes = MouseEncoding::encode(
        code, cell.row, cell.col, release, snapshot->mouse_sgr, modifierBits(modifiers));
    if (!bytes) return false;
    writeReport(std::move(*bytes), press, startsPress);
    return true;
}

void TerminalPointerInput::writeReport(std::string bytes, TrackedMousePress press,
                                       bool startsPress) {
    // The closure owns the bytes and a share of the press record, so it can still run after the
    // button's entry is gone.
    callbacks_.write([bytes = std::move(bytes), press = std::move(press),
                      startsPress](TerminalSession& session) {
        // Read when the write runs, not when it is queued, so the press's own write has to run
        // before those of its drags and release.
        if (press && !startsPress && !press->accepted) return;
        try {
            (void)session.call("input_bytes", {{"bytes", byteList(bytes)}});
            if (press && startsPress) press->accepted = true;
        } catch (const std::exception&) {
            // A refused press (an agent holds the pane) silences its drags and release.
        }
    });
}

void TerminalPointerInput::reportingEnded() {
    // Set to null rather than erased: nothing more is sent for the press, and a left drag still
    // under way does not turn into a selection.
    for (auto& [button, press] : mousePressReports_) press = nullptr;
}

void TerminalPointerInput::clearSelection() {
    const bool hadSelection =
        !selectedText_.empty() || selectionStart_.has_value() || selectionEnd_.has_value();
    // Makes an answer still on its way stale, so that it cannot bring the old text back.
    // `selectionInFlight_` stays set until that answer arrives, and a new selection waits behind
    // it.
    ++selectionRequest_;
    pendingSelection_.reset();
    selectionStart_.reset();
    selectionEnd_.reset();
    selectedText_.clear();
    callbacks_.clearSelectionMarks();
    // Skipped when there was nothing to clear, so that plain clicks send no change notice.
    if (hadSelection) callbacks_.selectedTextChanged();
}

void TerminalPointerInput::updateSelection() {
    if (!selectionStart_ || !selectionEnd_ || callbacks_.stopped()) return;
    if (selectionInFlight_) {
        // Overwrites an earlier waiting range: a drag over many cells during one request leads to
        // a single further request, for the last range.
        pendingSelection_ = {*selectionStart_, *selectionEnd_};
        return;
    }
    selectCells(*selectionStart_, *selectionEnd_);
}

void TerminalPointerInput::selectCells(GridCell start, GridCell end) {
    selectionInFlight_ = true;
    // `selectionAnswered` compares this number with the newest one to tell whether its answer
    // still counts.
    const std::uint64_t tag = ++selectionRequest_;
    std::weak_ptr<TerminalPointerInput*> alive = alive_;
    callbacks_.request("select",
                       {{"start_row", start.row},
                        {"start_col", start.col},
                        {"end_row", end.row},
                        {"end_col", end.col}},
                       [alive, tag](RequestResult result) {
                           if (const auto self = alive.lock()) {
                               (*self)->selectionAnswered(tag, std::move(result));
                           }
                       });
}

void TerminalPointerInput::selectionAnswered(std::uint64_t tag, RequestResult result) {
    selectionInFlight_ = false;
    // A newer range is waiting, so this answer is dropped, even if it is an error, and the newer
    // range is asked for.
    if (pendingSelection_) {
        const auto [start, end] = *pendingSelection_;
        pendingSelection_.reset();
        if (!callbacks_.stopped()) selectCells(start, end);
        return;
    }
    // The selection was cleared while the request was out.
    if (tag != selectionRequest_) return;
    if (!result) {
        callbacks_.show(result.error());
        return;
    }
    app_json::Value reply;
    try {
        reply = app_json::parse(result->view(), app_json::TopLevel::Container);
    } catch (const DecodingError& error) {
        callbacks_.show(error.what());
        return;
    }
    if (!reply.is_object()) {
        callbacks_.show("The selection reply is not a JSON object.");
        return;
    }
    const auto text = reply.find("text");
    // A reply without a string here counts as an empty selection, not as a failure.
    selectedText_ = text != reply.end() && text->is_string() ? text->get<std::string>() : "";
    callbacks_.selectedTextChanged();
    callbacks_.poll();
}

void TerminalPointerInput::wheel(QWheelEvent& event) {
    if (callbacks_.stopped()) return;
    int lines = 0;
    int reports = 0;
    if (!event.pixelDelta().isNull()) {
        const double delta = event.pixelDelta().y();
        // A purely sideways movement scrolls nothing.
        if (delta == 0) return;
        lines = WheelScroll::scrollLines(delta, callbacks_.cellHeight(), scrollRemainder_);
        // A touchpad reports a line at a time.
        reports = lines;
    } else {
        // A notch is 120 eighths of a degree and scrolls the desktop's lines per notch; a
        // program reading the mouse gets one report a notch.
        const double notches = event.angleDelta().y() / 120.0;
        if (notches == 0) return;
        // An angle of 240 is two notches: at three lines a notch, 6 goes in here for the lines and
        // 2 below for the reports.
        lines = WheelScroll::coarseLines(notches * QApplication::wheelScrollLines());
        reports = WheelScroll::coarseLines(notches);
    }
    const QPointF position = event.position();
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    const WheelScroll::Action action =
        WheelScroll::action(callbacks_.snapshot(), altHeld(modifiers), lines, reports);
    // The action settles who gets the wheel: the program as mouse reports, the program as typed
    // arrow text, or the engine's own scrolling.
    if (const auto* reports = std::get_if<WheelScroll::Reports>(&action)) {
        for (int i = 0; i < reports->count; ++i) {
            // Sent without a press record, so a refused button press does not silence the wheel.
            reportMouse(position, modifiers, reports->code, false, nullptr, false);
        }
    } else if (const auto* arrows = std::get_if<WheelScroll::Arrows>(&action)) {
        callbacks_.sendText(arrows->text);
    } else if (const auto* scroll = std::get_if<WheelScroll::Scroll>(&action)) {
        std::weak_ptr<TerminalPointerInput*> alive = alive_;
        callbacks_.request("scroll", {{"lines", scroll->lines}}, [alive](RequestResult result) {
            // The view may have closed before the answer came; then neither the error nor the poll
            // has anywhere to go.
            const auto self = alive.lock();
            if (!self) return;
            if (!result) {
                (*self)->callbacks_.show(result.error());
                return;
            }
            (*self)->callbacks_.poll();
        });
    }
}

}  // namespace ombrix::app
