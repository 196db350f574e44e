// The rules of the app's panel presence, apart from any display: the entries of the tray icon's
// menu for a number of approvals waiting, the Agent Overview entry's title, when the launcher
// badge changes, and which window the menu's "New Tab" goes to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/WindowChoice.h"

namespace ombrix::app::dock {

/// One entry of the tray menu, before "Quit Ombrix".
struct MenuEntry {
    enum class Action {
        NewWindow,
        NewTab,
        /// A submenu listing the profiles, each opening a new window.
        NewWindowWithProfile,
        Separator,
        ToggleQuickTerminal,
        ShowPendingApproval,
        AgentOverview,
    };
    Action action;
    /// Empty for the separator.
    std::string title;
    /// The overview entry while approvals wait: it shows the attention image.
    bool attention = false;
};

/// "Agent Overview" with nothing waiting, else "Agent Overview — N waiting for approval".
[[nodiscard]] std::string dockOverviewTitle(int pending);

/// The menu's entries in order: six with nothing waiting, seven ("Show Pending Approval" before
/// the overview) while approvals wait.
[[nodiscard]] std::vector<MenuEntry> menuEntries(int pending);

/// The launcher badge: the count in decimal while at least one approval waits, else none.
class Badge {
public:
    /// Takes a new count; true when the label changed and the launcher must be told.
    bool show(int count);
    [[nodiscard]] const std::optional<std::string>& label() const { return label_; }

private:
    std::optional<std::string> label_;
};

/// The window "New Tab" adds its tab to, among `windows` in front-to-back order: the first
/// visible window that is not a workspace's; with none visible, the first such window that is
/// not the quick terminal's; none when only the quick terminal's or workspace windows remain.
[[nodiscard]] std::optional<std::size_t> newTabTarget(const std::vector<WindowFacts>& windows);

}  // namespace ombrix::app::dock
