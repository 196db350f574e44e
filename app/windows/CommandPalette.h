// What a terminal window needs of the command palette it shows over itself; the palette is
// built above the windows and handed to the window by the application.
#pragma once

#include <functional>

#include "app/windows/NativeCommand.h"

class QWidget;

namespace ombrix::app {

/// One presentation of the palette: presented once, dismissed for good. Main thread only.
class CommandPalette {
public:
    /// Runs a chosen command; called after the palette closed and its window is active again.
    using Execute = std::function<void(NativeCommand)>;

    virtual ~CommandPalette() = default;

    /// Shows the palette over `window` and focuses its query.
    virtual void present(QWidget* window) = 0;
    /// Hides the palette for good; with `restoreFocus` its window becomes active again. A
    /// second call does nothing.
    virtual void dismiss(bool restoreFocus) = 0;
    /// A sheet is beginning on the window: the palette goes without refocusing it.
    virtual void sheetWillBegin() = 0;
    [[nodiscard]] virtual bool dismissed() const = 0;
    [[nodiscard]] virtual bool isVisible() const = 0;
};

}  // namespace ombrix::app
