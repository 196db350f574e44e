// The quick terminal: one terminal window that a system-wide hot key shows over the upper half
// of the screen under the pointer, on every desktop, and hides again, its shells still running,
// giving the focus back to the window that had it. The window itself is the application's.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "app/settings/SettingsServices.h"
#include "app/shell/GlobalShortcut.h"

class QWidget;

namespace ombrix::app {

class TerminalWindow;

/// Main thread only; owned by the application, which outlives the windows it makes.
class QuickTerminalController final : public QObject, public QuickTerminalHotKey {
public:
    /// Creates the quick terminal's window, added to the application's windows but not shown;
    /// throws the window's OmbrixError.
    using MakeWindow = std::function<TerminalWindow&()>;

    /// The hot key is grabbed on Qt's X connection (none on another platform).
    explicit QuickTerminalController(MakeWindow makeWindow);
    ~QuickTerminalController() override;

    [[nodiscard]] GlobalShortcut& shortcut() { return shortcut_; }
    /// The quick terminal's window once made, hidden or not.
    [[nodiscard]] TerminalWindow* terminalWindow() const;
    [[nodiscard]] bool isVisible() const;
    /// The application dropped `window`: when it is the quick terminal's, the next show makes a
    /// new one.
    void windowRemoved(const TerminalWindow& window);

    /// Brings a visible quick terminal to the front where it is; otherwise remembers the active
    /// window, makes the window on the first call, places it over the upper half of the screen
    /// under the pointer, on every desktop, and gives its pane the focus. Throws the window's
    /// OmbrixError.
    void show();
    /// Puts the window away (its tabs and shells stay) and activates the window that was active
    /// at the show, ours or another client's; nothing while hidden.
    void hide() override;
    /// Hides a visible quick terminal, else shows it; a failure goes to `onError`.
    void toggle();

    /// The hot key of Settings' Apply and of the launch.
    void configure(bool enabled, std::int64_t choice) override {
        shortcut_.configure(enabled, choice);
    }

    /// Told of a show that failed from the hot key or a toggle.
    std::function<void(const std::exception&)> onError;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Gives the window `placedFrame_` as its frame, with the decoration it has now.
    void place();

    MakeWindow makeWindow_;
    GlobalShortcut shortcut_;
    QPointer<TerminalWindow> terminalWindow_;
    /// Active when the quick terminal was last shown: one of our windows, or another client's X
    /// window.
    QPointer<QWidget> previousWindow_;
    std::optional<std::uint32_t> previousApp_;
    /// The frame the last show computed, and the decoration it was applied with: the window
    /// manager adds the decoration only once the window is mapped.
    std::optional<QRect> placedFrame_;
    QMargins placedMargins_;
};

}  // namespace ombrix::app
