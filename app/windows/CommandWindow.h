// What the application's menus and the command palette ask of a terminal window: carry out a
// command on a pane, toggle the palette over it, select a tab.
#pragma once

#include "app/windows/NativeCommand.h"

class QWidget;

namespace ombrix::app {

/// Implemented by the terminal window; main thread only.
class CommandWindow {
public:
    virtual ~CommandWindow() = default;

    /// Carries out `command` on `target`, or on the window's own choice of pane when none is
    /// given (the searched pane while the find bar is edited, else the focused terminal, else
    /// the selected tab's first).
    virtual void perform(NativeCommand command, QWidget* target) = 0;
    /// Toggles the command palette over the window; nothing while a sheet shows.
    virtual void showPalette() = 0;
    /// Selects the tab at `index`; 8 means the last, an index past the last does nothing.
    virtual void selectTab(int index) = 0;
};

}  // namespace ombrix::app
