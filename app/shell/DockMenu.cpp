/*
 * Turns the number of waiting approvals into menu entries and a badge label, and a list of windows
 * into the index where a new tab goes, all as plain values.
 */
#include "app/shell/DockMenu.h"

namespace ombrix::app::dock {

std::string dockOverviewTitle(int pending) {
    if (pending <= 0) return "Agent Overview";
    return "Agent Overview \u2014 " + std::to_string(pending) + " waiting for approval";
}

std::vector<MenuEntry> menuEntries(int pending) {
    using A = MenuEntry::Action;
    std::vector<MenuEntry> entries = {
        {A::NewWindow, "New Window"},
        {A::NewTab, "New Tab"},
        {A::NewWindowWithProfile, "New Window with Profile"},
        {A::Separator, ""},
        {A::ToggleQuickTerminal, "Toggle Quick Terminal"},
    };
    if (pending >= 1) entries.push_back({A::ShowPendingApproval, "Show Pending Approval"});
    entries.push_back({A::AgentOverview, dockOverviewTitle(pending), pending >= 1});
    return entries;
}

bool Badge::show(int count) {
    std::optional<std::string> label;
    if (count >= 1) label = std::to_string(count);
    // Zero and negative counts both give no label, so 0 after -1 is no change, while 2 after 1 is.
    if (label == label_) return false;
    label_ = std::move(label);
    return true;
}

std::optional<std::size_t> newTabTarget(const std::vector<WindowFacts>& windows) {
    std::optional<std::size_t> hidden;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const WindowFacts& window = windows[i];
        if (window.workspace) continue;
        if (window.visible) return i;
        // Only remembered, since a visible window further back still wins over a hidden one.
        if (!hidden && !window.quick) hidden = i;
    }
    return hidden;
}

}  // namespace ombrix::app::dock
