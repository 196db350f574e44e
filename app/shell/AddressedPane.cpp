/*
 * Falls back in steps, so a window without keyboard focus still yields a pane; no selected tab or
 * an empty split gives null.
 */
#include "app/shell/AddressedPane.h"

#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

TerminalView* addressedPane(const TerminalWindow& window) {
    if (TerminalView* focused = window.focusedTerminal()) return focused;
    if (const auto selected = window.selectedTab()) {
        const auto panes = window.panes(window.tabs()[*selected].split);
        if (!panes.empty()) return &panes.front()->terminal();
    }
    return nullptr;
}

}  // namespace ombrix::app
