// The clipboard side of a terminal view: copying the selection, pasting with its size check and
// confirmation, a program's clipboard writes with their prompt, and drops of files and text.
// Sheets are window-modal message boxes opened with `open()` whose texts are all plain text.
// It takes the view's drag and drop events as their event filter; the view supplies its state
// and its ways to type and to tell the person through `Callbacks`.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QDialog;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QWidget;

namespace ombrix::app {

struct Snapshot;
struct TerminalPreferences;
class TerminalSession;
class UserDefaults;

/// Lives on the main thread with its view; sheet completions find it through a weak reference.
class TerminalClipboard final : public QObject {
public:
    struct Callbacks {
        /// The view has been shut down: it sends nothing any more.
        std::function<bool()> stopped;
        /// The screen the view shows; null before the first snapshot.
        std::function<const Snapshot*()> snapshot;
        std::function<std::shared_ptr<TerminalSession>()> session;
        /// Types `text` as a paste (bracketed when the program asked for it).
        std::function<void(std::string_view text)> sendPaste;
        /// Shows a notice in the pane's status, even over another status.
        std::function<void(std::string_view text)> publishNotice;
        /// Shows a failure in the pane's status.
        std::function<void(const std::string& sentence)> show;
        /// The pane's shell path.
        std::function<std::string()> shellPath;
        /// The view's preferences.
        std::function<const TerminalPreferences&()> preferences;
        /// Turns the view's own clipboard-write confirmation off at once (before the stored
        /// preferences reach it).
        std::function<void()> allowClipboardWrites;
        /// Where the preferences are loaded from and saved to.
        std::function<UserDefaults&()> preferenceDefaults;
    };

    /// Takes `view`'s drag and drop events from now on; `view` outlives this object.
    TerminalClipboard(QWidget& view, Callbacks callbacks);
    ~TerminalClipboard() override;
    TerminalClipboard(const TerminalClipboard&) = delete;
    TerminalClipboard& operator=(const TerminalClipboard&) = delete;

    /// Puts `selectedText` on the clipboard; nothing without a selection.
    void copy(std::string_view selectedText);
    /// Pastes the clipboard's text.
    void paste();
    /// Pastes one text: refused over 64 KiB or with NUL, blocked by an open sheet, confirmed
    /// first when it holds controls and the preferences ask for that.
    void paste(const std::string& text);

    /// A snapshot's clipboard writes (oldest first): the last replaces those still pending;
    /// then the pending write is handled.
    void applySnapshotWrites(const std::vector<std::string>& writes);
    /// Handles the program's pending clipboard writes: copied at once, or one prompt at a time.
    void showClipboardRequest();
    /// Puts `text` on the clipboard and says so.
    void writeClipboard(const std::string& text);
    [[nodiscard]] bool clipboardPromptOpen() const noexcept { return clipboardPromptOpen_; }

    /// A drop: accepted when its text was pasted; refusals are shown.
    void drop(QDropEvent& event);
    /// What a drop of `data` types, or nothing; throws `OmbrixError` with the refusal.
    [[nodiscard]] std::optional<std::string> dropText(const QMimeData& data) const;

    /// The window-modal dialog open on `window`, if any: what blocks another sheet there.
    [[nodiscard]] static QDialog* attachedSheet(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// A drag entering or moving over the view: accepted with the copy action when its drop
    /// would type text.
    void dragMoved(QDragMoveEvent& event);
    /// The view's window when it is shown; nothing when the view is in none.
    [[nodiscard]] QWidget* window() const;
    bool acceptDrop(const QMimeData& data);
    [[nodiscard]] bool agentHoldsControl() const;
    void promptClipboardWrite(QWidget& window, std::string text);
    /// Loads, changes and saves the stored preferences; a failed save is shown.
    void storePreference(bool TerminalPreferences::*field);

    QWidget& view_;
    Callbacks callbacks_;
    std::vector<std::string> pendingClipboard_;
    bool clipboardPromptOpen_ = false;
    std::shared_ptr<TerminalClipboard*> alive_;
};

}  // namespace ombrix::app
