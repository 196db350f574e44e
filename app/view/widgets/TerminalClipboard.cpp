/*
 * Carries text between the terminal, the system clipboard and drags, asking the user first where
 * the preferences call for it. Clipboard pastes and drops meet in paste(text), which sends at once
 * or opens a sheet whose finished handler sends. Clipboard writes from snapshots wait in
 * pendingClipboard_, and clipboardPromptOpen_ holds back the next until the current one is
 * answered. The sheets do not block, so their handlers reach this object through alive_ and check
 * again whether it has stopped.
 */
#include "app/view/widgets/TerminalClipboard.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/view/ClipboardPolicy.h"
#include "app/view/DefaultTerminal.h"
#include "app/view/DropPolicy.h"

namespace ombrix::app {

namespace {

constexpr std::string_view reclaimBeforeDrop =
    "Reclaim terminal control before dropping files or text.";

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A window-modal message box on `window` with two buttons, the first the default and the one
/// of the rejecting role also the Escape key's, and a check box. Every text is plain: a program's
/// text may look like markup, and a message box would otherwise guess rich text and draw (or load)
/// it.
struct Sheet {
    // The box deletes itself on close and owns both buttons, so these pointers are good only until
    // then.
    QMessageBox* box;
    QPushButton* first;
    QPushButton* second;
};
Sheet makeSheet(QWidget& window, std::string_view message, std::string_view informative,
                std::string_view first, std::string_view second, std::string_view suppression,
                QMessageBox::ButtonRole firstRole, QMessageBox::ButtonRole secondRole) {
    auto* box = new QMessageBox(&window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->setText(qs(message));
    box->setInformativeText(qs(informative));
    QPushButton* firstButton = box->addButton(qs(first), firstRole);
    QPushButton* secondButton = box->addButton(qs(second), secondRole);
    box->setDefaultButton(firstButton);
    // For a paste the first button is the rejecting one, so Return and Escape both refuse. For a
    // clipboard write Return allows and Escape denies.
    box->setEscapeButton(firstRole == QMessageBox::RejectRole ? firstButton : secondButton);
    box->setCheckBox(new QCheckBox(qs(suppression), box));
    // The informative text has a label of its own, created when that text is set, so this loop has
    // to come after the texts.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    return {box, firstButton, secondButton};
}

}  // namespace

// alive_ is the sole strong reference to a pointer to this object. Sheet handlers hold weak ones,
// which expire with the object, so an answer given after its destruction does nothing.
TerminalClipboard::TerminalClipboard(QWidget& view, Callbacks callbacks)
    : view_(view),
      callbacks_(std::move(callbacks)),
      alive_(std::make_shared<TerminalClipboard*>(this)) {
    view_.setAcceptDrops(true);
    view_.installEventFilter(this);
}

// Drag and drop events are consumed even when the drop is refused, so the view's own handlers do
// not see them. A drag enter event derives from the move event, which lets both share one handler.
bool TerminalClipboard::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &view_) return false;
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: dragMoved(static_cast<QDragMoveEvent&>(*event)); return true;
    case QEvent::Drop: drop(static_cast<QDropEvent&>(*event)); return true;
    default: return false;
    }
}

TerminalClipboard::~TerminalClipboard() = default;

// Looks at direct children only, which is where makeSheet puts its boxes, and also finds
// window-modal dialogs opened by others.
QDialog* TerminalClipboard::attachedSheet(QWidget& window) {
    for (QDialog* dialog : window.findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) return dialog;
    }
    return nullptr;
}

// A hidden window counts as none, since a sheet on it could not be seen or answered.
QWidget* TerminalClipboard::window() const {
    QWidget* window = view_.window();
    return window && window->isVisible() ? window : nullptr;
}

void TerminalClipboard::copy(std::string_view selectedText) {
    if (selectedText.empty()) return;
    QGuiApplication::clipboard()->setText(qs(selectedText), QClipboard::Clipboard);
}

void TerminalClipboard::paste() {
    if (callbacks_.stopped()) return;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data && data->hasText()) {
        const std::string text = data->text().toStdString();
        if (ClipboardPolicy::acceptsText(text)) {
            paste(text);
            return;
        }
    }
    // Reached both when the clipboard has no text and when its text is not acceptable.
    callbacks_.publishNotice(ClipboardPolicy::pasteRefused);
}

void TerminalClipboard::paste(const std::string& text) {
    // Repeated here because a drop calls this overload directly, without the checks of paste().
    if (callbacks_.stopped() || !ClipboardPolicy::acceptsText(text)) return;
    QWidget* window = this->window();
    // An open sheet blocks even a paste that needs no confirmation. A missing window matters only
    // further down, once a question has to be asked.
    if (window) {
        if (QDialog* sheet = attachedSheet(*window)) {
            callbacks_.publishNotice(ClipboardPolicy::sheetOpen);
            sheet->raise();
            sheet->activateWindow();
            return;
        }
    }
    if (!callbacks_.preferences().confirmPaste || !ClipboardPolicy::needsPasteConfirmation(text)) {
        callbacks_.sendPaste(text);
        return;
    }
    if (!window) {
        callbacks_.publishNotice(ClipboardPolicy::noWindow);
        return;
    }
    using namespace ClipboardPolicy;
    const Sheet sheet =
        makeSheet(*window, pasteQuestion, pasteWarning, pasteCancel, pasteConfirm, pasteSuppression,
                  QMessageBox::RejectRole, QMessageBox::AcceptRole);
    // The sheet stays open while the program runs on, so the clipboard object or the window may be
    // gone when the answer comes.
    std::weak_ptr<TerminalClipboard*> alive = alive_;
    QPointer<QWidget> shownIn = window;
    QObject::connect(sheet.box, &QMessageBox::finished, sheet.box, [alive, shownIn, text, sheet] {
        const auto self = alive.lock();
        // Anything but the confirming button, including Escape, ends here with nothing sent and
        // the check box disregarded.
        if (!self || !shownIn || sheet.box->clickedButton() != sheet.second) return;
        TerminalClipboard& clipboard = **self;
        // The terminal may have stopped, or the view moved to another window, while the question
        // was open.
        if (clipboard.callbacks_.stopped() || clipboard.view_.window() != shownIn) {
            return;
        }
        if (sheet.box->checkBox()->isChecked()) {
            clipboard.storePreference(&TerminalPreferences::confirmPaste);
        }
        // Sent directly, as going through paste(text) could ask the same question again.
        clipboard.callbacks_.sendPaste(text);
    });
    sheet.box->open();
}

// Loads the stored preferences and changes one field, so the others keep their stored values. A
// failure is shown but not passed on, so the paste or write the user has just allowed still
// happens.
void TerminalClipboard::storePreference(bool TerminalPreferences::*field) {
    UserDefaults& defaults = callbacks_.preferenceDefaults();
    try {
        TerminalPreferences stored = TerminalPreferences::load(defaults);
        stored.*field = false;
        stored.save(defaults);
    } catch (const Error& error) {
        callbacks_.show(error.what());
    }
}

void TerminalClipboard::applySnapshotWrites(const std::vector<std::string>& writes) {
    // The last write replaces everything still waiting, since a later clipboard write overrides
    // the earlier ones: with "a" waiting, writes of "b" and "c" leave only "c". Without new writes
    // the call below still retries a request that was waiting for a window.
    if (!writes.empty()) pendingClipboard_ = {writes.back()};
    showClipboardRequest();
}

void TerminalClipboard::showClipboardRequest() {
    while (!callbacks_.stopped() && !clipboardPromptOpen_ && !pendingClipboard_.empty()) {
        if (!callbacks_.preferences().confirmClipboardWrite) {
            // With confirmation off, the newest request is written and the rest are dropped.
            const std::string text = std::move(pendingClipboard_.back());
            pendingClipboard_.clear();
            if (ClipboardPolicy::acceptsText(text)) writeClipboard(text);
            return;
        }
        QWidget* window = this->window();
        // Returns before anything leaves the queue, so the request waits for a later call when the
        // window is hidden or another sheet is open.
        if (!window || attachedSheet(*window)) return;
        std::string text = std::move(pendingClipboard_.front());
        pendingClipboard_.erase(pendingClipboard_.begin());
        // The request is already removed, so an unacceptable one is dropped and the loop goes on
        // to the next.
        if (!ClipboardPolicy::acceptsText(text)) continue;
        promptClipboardWrite(*window, std::move(text));
        return;
    }
}

void TerminalClipboard::promptClipboardWrite(QWidget& window, std::string text) {
    using namespace ClipboardPolicy;
    // Set before the sheet opens, so snapshots arriving meanwhile only replace the queue and open
    // no second prompt.
    clipboardPromptOpen_ = true;
    const Sheet sheet =
        makeSheet(window, writeQuestion, writeRequestText(text), writeAllow, writeDeny,
                  writeSuppression, QMessageBox::AcceptRole, QMessageBox::RejectRole);
    std::weak_ptr<TerminalClipboard*> alive = alive_;
    QObject::connect(sheet.box, &QMessageBox::finished, sheet.box, [alive, text, sheet] {
        const auto self = alive.lock();
        if (!self) return;
        TerminalClipboard& clipboard = **self;
        // Cleared whatever the answer, and before showClipboardRequest runs below; otherwise its
        // loop would not start and the queue would stay stuck.
        clipboard.clipboardPromptOpen_ = false;
        if (sheet.box->clickedButton() == sheet.first && !clipboard.callbacks_.stopped()) {
            if (sheet.box->checkBox()->isChecked()) {
                clipboard.storePreference(&TerminalPreferences::confirmClipboardWrite);
                clipboard.callbacks_.allowClipboardWrites();
            }
            clipboard.writeClipboard(text);
        }
        // Requests that arrived while the prompt was open get their turn now, after a denial as
        // well.
        clipboard.showClipboardRequest();
    });
    sheet.box->open();
}

void TerminalClipboard::writeClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(qs(text), QClipboard::Clipboard);
    callbacks_.publishNotice(ClipboardPolicy::copiedStatus(text));
}

// Judges by the latest snapshot, and says no when there is no snapshot or no control in it.
bool TerminalClipboard::agentHoldsControl() const {
    const Snapshot* snapshot = callbacks_.snapshot();
    return snapshot && snapshot->control && snapshot->control->agent;
}

std::optional<std::string> TerminalClipboard::dropText(const QMimeData& data) const {
    std::optional<std::string> plainText;
    if (data.hasText()) plainText = data.text().toStdString();
    const std::shared_ptr<TerminalSession> session = callbacks_.session();
    // A session with a workspace takes plain text only; a URI list is not looked at, so a drag
    // offering nothing else is refused.
    if (session && session->workspace()) {
        if (plainText && ClipboardPolicy::acceptsText(*plainText)) return plainText;
        return std::nullopt;
    }
    std::optional<std::string> uriList;
    if (data.hasFormat("text/uri-list")) uriList = data.data("text/uri-list").toStdString();
    const std::vector<DropPolicy::DropItem> items =
        DropPolicy::items(uriList, std::move(plainText));
    // The launch shell is passed along because the dropped items become text for that shell.
    return DropPolicy::text(items, DefaultTerminal::launchShell(callbacks_.shellPath()));
}

void TerminalClipboard::dragMoved(QDragMoveEvent& event) {
    // Refused from the start, so each early return below leaves the drag refused.
    event.ignore();
    if (callbacks_.stopped() || agentHoldsControl() ||
        !(event.possibleActions() & Qt::CopyAction) || !event.mimeData()) {
        return;
    }
    try {
        if (!dropText(*event.mimeData())) return;
    } catch (const Error&) {
        return;
    }
    event.setDropAction(Qt::CopyAction);
    event.accept();
}

void TerminalClipboard::drop(QDropEvent& event) {
    event.ignore();
    if (!event.mimeData() || !acceptDrop(*event.mimeData())) return;
    // Reporting a copy tells the drag's source to keep its data, even if it offered a move.
    event.setDropAction(Qt::CopyAction);
    event.accept();
}

bool TerminalClipboard::acceptDrop(const QMimeData& data) {
    if (callbacks_.stopped()) return false;
    const std::shared_ptr<TerminalSession> session = callbacks_.session();
    bool agent = false;
    // Without a workspace the session is asked for its current state, which may be newer than the
    // snapshot. If asking fails, the drop is refused instead of assuming that no agent is in
    // control.
    if (!session || session->workspace()) {
        agent = agentHoldsControl();
    } else {
        try {
            const ShellState state = session->shellState();
            agent = state.control && state.control->agent;
        } catch (const Error& error) {
            callbacks_.show(error.what());
            return false;
        }
    }
    if (agent) {
        callbacks_.show(std::string(reclaimBeforeDrop));
        return false;
    }
    std::optional<std::string> text;
    try {
        text = dropText(data);
    } catch (const Error& error) {
        callbacks_.show(error.what());
        return false;
    }
    if (!text) return false;
    view_.setFocus(Qt::OtherFocusReason);
    paste(*text);
    // True means the text was handed to paste, which may still be waiting for the user's
    // confirmation.
    return true;
}

}  // namespace ombrix::app
