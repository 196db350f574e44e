// The terminal view's pointer and clipboard sides, attached to the view: what they read of the
// pane and how they reach its engine, input road and status.
#include "app/view/widgets/TerminalView.h"

#include <QAccessible>

#include <algorithm>

#include "app/bridge/OmbrixError.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/TerminalClipboard.h"
#include "app/view/widgets/TerminalPointerInput.h"

namespace ombrix::app {

// Connects the pane's pointer and clipboard helpers to the view through callbacks that work on its
// live state, so snapshot, settings and session are looked up at each call and later changes are
// seen. Text from both helpers leaves through one `send`, which differs only in its paste flag;
// other engine work goes through `write` and `terminalRequest`. Copying joins the two sides: the
// pointer helper supplies the selected text and the clipboard helper takes it, so both must exist
// before `copy` runs.
void TerminalView::attachPointerAndClipboard() {
    // Gives a pointer into the view's own optional, null before the first snapshot. It must not be
    // kept across a poll, since applying a new snapshot replaces what it points to.
    const auto snapshot = [this]() -> const Snapshot* { return snapshot_ ? &*snapshot_ : nullptr; };
    const auto stopped = [this] { return stopped_; };
    const auto show = [this](const std::string& sentence) { this->show(OmbrixError(sentence)); };
    // The last argument is false because neither pasted text nor text from the pointer side is
    // passed as an automatic report.
    const auto send = [this](std::string_view text, bool paste) {
        this->send(std::string(text), paste, false);
    };
    pointerInput_ = std::make_unique<TerminalPointerInput>(
        *this,
        TerminalPointerInput::Callbacks{
            .snapshot = snapshot,
            .stopped = stopped,
            .cellAt =
                [this](QPointF point) {
                    // Before the first snapshot the grid counts as one row and one column, so the
                    // lookup still has a cell to work with.
                    const int rows = snapshot_ ? int(snapshot_->rows) : 1;
                    const int cols = snapshot_ ? int(snapshot_->cols) : 1;
                    const TerminalGeometry::CellIndex cell =
                        TerminalGeometry::cellAt({point.x(), point.y()}, cellSize(), rows, cols);
                    return TerminalPointerInput::GridCell{cell.row, cell.col};
                },
            .cellHeight = [this] { return cellSize().height; },
            .write = [this](auto work) { write(std::move(work)); },
            .request =
                [this](std::string_view operation, app_json::Value members, auto done) {
                    terminalRequest(operation, std::move(members), std::move(done));
                },
            .sendText = [send](std::string_view text) { send(text, false); },
            .poll = [this] { poll(); },
            .show = show,
            .clearSelectionMarks =
                [this] {
                    // With no selected cell the frame on screen is already right, so no redraw is
                    // asked for.
                    if (!snapshot_ || std::none_of(snapshot_->cells.begin(), snapshot_->cells.end(),
                                                   [](const Cell& c) { return c.selected; })) {
                        return;
                    }
                    snapshot_->clearSelectionMarks();
                    // The marks are edited in the held snapshot and no new one is fetched, so the
                    // damage record is reset and a full, not image-only, redraw requested here.
                    gridDamage_ = GridDamage{};
                    redraw(false);
                },
            .selectedTextChanged =
                [this] {
                    QAccessibleEvent event(this, QAccessible::TextSelectionChanged);
                    QAccessible::updateAccessibility(&event);
                },
            .openLink = {},
        });
    clipboard_ = std::make_unique<TerminalClipboard>(
        *this, TerminalClipboard::Callbacks{
                   .stopped = stopped,
                   .snapshot = snapshot,
                   .session = [this] { return session_; },
                   .sendPaste = [send](std::string_view text) { send(text, true); },
                   .publishNotice =
                       [this](std::string_view text) {
                           // Forced, so that the same notice twice in a row is published twice
                           // instead of being dropped as a repeat.
                           publishStatus(std::string(text), PaneStatus::Kind::Notice, std::nullopt,
                                         true);
                       },
                   .show = show,
                   .shellPath = [this] { return shellPath_; },
                   .preferences = [this]() -> const TerminalPreferences& { return preferences_; },
                   .allowClipboardWrites = [this] { preferences_.confirmClipboardWrite = false; },
                   .preferenceDefaults = [this]() -> UserDefaults& {
                       return preferenceDefaults_ ? *preferenceDefaults_ : UserDefaults::standard();
                   },
               });
    onCopy = [this] { copy(); };
    onPaste = [this] { paste(); };
}

void TerminalView::copy() {
    clipboard_->copy(pointerInput_->selectedText());
}

void TerminalView::paste() {
    clipboard_->paste();
}

}  // namespace ombrix::app
