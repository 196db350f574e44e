// What a terminal window does with each native command, which pane a command acts on, focus
// moves between panes and the command palette over the window; and the rules these follow:
// wrapping pane moves, and the chrome colour with its light or dark appearance.
#pragma once

#include <QColor>
#include <QPalette>
#include <QPointer>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/windows/CommandPalette.h"
#include "app/windows/NativeCommand.h"

class QWidget;

namespace ombrix::app::windowCommands {

/// The index `offset` (+1 or −1) away from `index` among `count` panes, wrapping both ways;
/// nothing with fewer than two panes.
[[nodiscard]] std::optional<std::size_t> adjacentPane(std::size_t index, int offset,
                                                      std::size_t count);

/// Whether a background reads as dark: the relative luminance of its linearised sRGB
/// components is below 0.18. A colour that has no sRGB form counts as dark.
[[nodiscard]] bool isDark(const QColor& colour);

/// Calls the keyboard focus widget's slot `slot` ("copy()"), the way an edit command reaches
/// a text field; false when there is no focus widget or it has no such slot.
bool sendToFocusWidget(const char* slot);

/// Shows `window` full screen, or back as it was.
void toggleFullScreen(QWidget* window);

/// The window palette for chrome of `background`: a light or dark appearance by `isDark`,
/// with the window's background in that colour.
[[nodiscard]] QPalette chromePalette(const QColor& background);

}  // namespace ombrix::app::windowCommands

namespace ombrix::app {

class WindowFind;

/// One per terminal window, main thread only. Terminals are the window's terminal widgets.
class WindowCommands {
public:
    /// What the commands need of their window; the terminal window implements it.
    class Window {
    public:
        virtual ~Window() = default;
        /// The terminals of the selected tab, left to right.
        [[nodiscard]] virtual std::vector<QWidget*> selectedTerminals() const = 0;
        /// The terminal that holds the window's keyboard focus, if one does.
        [[nodiscard]] virtual QWidget* focusedTerminalWidget() const = 0;
        /// True for a window of a persistent workspace.
        [[nodiscard]] virtual bool isWorkspaceWindow() const = 0;
        /// The window's widget.
        [[nodiscard]] virtual QWidget* widget() = 0;

        /// A tab after the selected one with the inherited profile, in the current pane's folder;
        /// throws the failure's sentence as `OmbrixError`.
        virtual void newTab() = 0;
        /// A pane appended to the selected tab with the inherited profile; returns its terminal.
        /// Throws as `newTab`.
        virtual QWidget* addPane() = 0;
        virtual void closeTerminal(QWidget* terminal) = 0;
        virtual void copy(QWidget* terminal) = 0;
        virtual void paste(QWidget* terminal) = 0;
        /// Adds `delta` points to the terminal's font size within 9 to 36, or without one
        /// restores the size of its own settings; then lays its grid out and redraws it.
        virtual void changeFont(QWidget* terminal, std::optional<double> delta) = 0;
        virtual void selectAdjacentTab(int offset) = 0;
        virtual void reclaimControl(QWidget* terminal) = 0;
        /// Types the terminal's agent conversation's resume command into it; throws the
        /// refusal's sentence as `OmbrixError`.
        virtual void resumeAgent(QWidget* terminal) = 0;
        /// Restarts the terminal's pane in its place (asking first while its program runs).
        virtual void restartTerminal(QWidget* terminal) = 0;
        /// The veils and tab titles after a focus move.
        virtual void refreshPaneFocus() = 0;
        /// The application's own commands with this window as anchor; false when the
        /// application does not carry `command` out or is gone.
        virtual bool performAppCommand(NativeCommand command) = 0;
        /// A new palette whose chosen command runs through `execute`.
        [[nodiscard]] virtual std::unique_ptr<CommandPalette> makePalette(
            CommandPalette::Execute execute) = 0;
        /// True while a sheet is attached to the window.
        [[nodiscard]] virtual bool showsSheet() const = 0;
        /// Shows `sentence` in an alert over the window.
        virtual void showAlert(const std::string& sentence) = 0;
        /// The background of the terminal's colours, when it has one.
        [[nodiscard]] virtual std::optional<QColor> terminalBackground(QWidget* terminal) const = 0;
    };

    /// The largest number of panes a tab holds.
    static constexpr std::size_t maxPanes = 8;
    static constexpr const char* workspaceRefusal = "Open a separate window for a new terminal.";

    WindowCommands(Window& window, WindowFind& find);
    ~WindowCommands();
    WindowCommands(const WindowCommands&) = delete;
    WindowCommands& operator=(const WindowCommands&) = delete;

    /// `given`, else the searched pane while the find bar is edited, else the focused terminal,
    /// else the selected tab's first terminal, else none.
    [[nodiscard]] QWidget* commandTarget(QWidget* given) const;
    /// The focused terminal for focus moves and chrome: the one holding the focus, the searched
    /// pane while the find bar is edited, the selected tab's first, or none.
    [[nodiscard]] QWidget* focusedTerminal() const;

    /// Carries `command` out on `target` (or the command target); a command that needs a pane
    /// does nothing without one; failures are shown in an alert.
    void perform(NativeCommand command, QWidget* target);
    /// Focuses the pane `offset` away from `from` (or the focused terminal), wrapping.
    void focusAdjacentPane(int offset, QWidget* from);
    /// Toggles the palette over the window: nothing while a sheet shows; a palette that shows
    /// is dismissed with the focus restored; otherwise a new one runs its command on the pane
    /// that is the command target now.
    void showPalette();
    /// Colours the window's chrome with the focused terminal's background (the dark theme's
    /// without one) and gives it the light or dark palette of that colour; nothing when the
    /// colour is the one applied last.
    void refreshChrome();
    /// The colour applied last; none before the first `refreshChrome`.
    [[nodiscard]] const std::optional<QColor>& chromeBackground() const {
        return chromeBackground_;
    }

    /// The palette last presented, if any.
    [[nodiscard]] CommandPalette* palette() const { return palette_.get(); }

private:
    Window& window_;
    WindowFind& find_;
    std::unique_ptr<CommandPalette> palette_;
    std::optional<QColor> chromeBackground_;
    /// Lets a palette's callback find out whether this object still exists.
    std::shared_ptr<WindowCommands*> self_;
};

}  // namespace ombrix::app
