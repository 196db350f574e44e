// The pane that window-wide actions address in a terminal window.
#pragma once

namespace ombrix::app {

class TerminalView;
class TerminalWindow;

/// The terminal with the focus in `window`, else the first pane of its selected tab; nothing in
/// a window without panes.
[[nodiscard]] TerminalView* addressedPane(const TerminalWindow& window);

}  // namespace ombrix::app
