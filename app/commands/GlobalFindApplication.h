// What find in all terminals asks of the application: its terminal windows and bringing a pane
// to the front. The application implements it and outlives the panel.
#pragma once

#include <vector>

namespace ombrix::app {

class TerminalView;
class TerminalWindow;

class GlobalFindApplication {
public:
    virtual ~GlobalFindApplication() = default;

    /// Every open terminal window, in the application's order.
    [[nodiscard]] virtual const std::vector<TerminalWindow*>& windows() const = 0;
    /// Selects the tab of `terminal`, brings its window to the front and gives it the focus.
    virtual void revealTerminal(TerminalView& terminal) = 0;
};

}  // namespace ombrix::app
