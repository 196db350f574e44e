// What the workspace menu actions need of the application: its terminal windows as workspace
// windows, the key window, the quit state, and a new workspace window for a session. The
// application implements it; everything runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/bridge/WorkspaceTarget.h"

namespace ombrix::app {

class TerminalSession;

class WorkspaceApplication {
public:
    /// One terminal window as the workspace actions see it.
    struct Window {
        QPointer<QWidget> window;
        /// The workspace the window shows; absent for an ordinary window.
        std::optional<WorkspaceTarget> workspace;
        /// The session of the window's focused pane (its first responder when that is a
        /// terminal view, else the first pane of the selected tab); empty without one.
        std::shared_ptr<TerminalSession> session;
    };

    virtual ~WorkspaceApplication() = default;

    /// Every terminal window, in order of creation.
    [[nodiscard]] virtual std::vector<Window> terminalWindows() = 0;
    /// The key window when it is a terminal window.
    [[nodiscard]] virtual std::optional<Window> keyTerminalWindow() = 0;
    /// True once a quit is being confirmed or carried out.
    [[nodiscard]] virtual bool terminating() const = 0;

    /// Makes a window whose one pane adopts `session` and takes its target, appends it to the
    /// windows, shows it key and in front, and polls its pane once. Throws the window's
    /// creation error, leaving no window.
    virtual void showWorkspaceTerminal(std::shared_ptr<TerminalSession> session) = 0;
    /// Shows `window`, key and in front.
    virtual void bringToFront(QWidget* window) = 0;
    /// Closes `window` as its close button would, without asking.
    virtual void closeWindow(QWidget* window) = 0;

protected:
    WorkspaceApplication() = default;
};

}  // namespace ombrix::app
