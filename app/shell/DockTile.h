// The app's presence in the desktop panel: a tray icon whose menu is built anew each time it is
// shown (new window, new tab, a profile's window, the quick terminal, the pending approval and
// the Agent Overview, then Quit), and the launcher badge counting the approvals waiting.
#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/shell/DockMenu.h"

class QMenu;
class QSystemTrayIcon;

namespace ombrix::app {

class OmbrixApplication;
class ProfileMenu;
class TerminalWindow;
class UserDefaults;

/// The app's icon, compiled in: the tray's and every window's (the desktop entry names the same
/// picture installed beside the programs).
QIcon applicationIcon();

/// Main thread only; owned by the application, which outlives it. Without a tray host on the
/// desktop there is no icon and no menu; the badge is sent all the same.
class DockTile final : public QObject {
    Q_OBJECT
public:
    /// The launcher entry the badge updates belong to.
    static constexpr const char* launcherEntry = "application://com.vantor.ombrix.desktop";
    /// The object the badge's `com.canonical.Unity.LauncherEntry.Update` signals come from.
    static constexpr const char* launcherPath = "/com/vantor/ombrix/LauncherEntry";

    /// `bus` carries the badge; `defaults` hold the profiles the submenu lists.
    DockTile(OmbrixApplication& app, const QDBusConnection& bus, const UserDefaults& defaults);
    ~DockTile() override;

    /// Shows `count` on the launcher badge (none below 1); a count that leaves the label as it
    /// is sends nothing. The menu is rebuilt on a later turn of the loop.
    void showPendingApprovals(int count);
    [[nodiscard]] const dock::Badge& badge() const { return badge_; }

    /// The tray's menu, as the last build left it.
    [[nodiscard]] QMenu& menu() { return *menu_; }
    /// Builds the menu anew from the approvals waiting now.
    void rebuildMenu();

    /// The menu's actions.
    void newWindowFromDock();
    void newTabFromDock();
    void showPendingAgentApproval();
    void showAgentOverviewFromDock();

    /// Shows or hides the quick terminal; unset, its entry is disabled.
    std::function<void()> toggleQuickTerminal;

    /// The application's terminal windows, frontmost first; windows the desktop does not list
    /// (hidden ones) follow in the order they were created.
    [[nodiscard]] std::vector<TerminalWindow*> orderedWindows() const;

private:
    OmbrixApplication& app_;
    QDBusConnection bus_;
    const UserDefaults& defaults_;
    dock::Badge badge_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    /// The profile submenu's delegate, made on first use and kept.
    std::unique_ptr<ProfileMenu> profileMenu_;
    /// Its submenu, a child of `menu_`.
    QMenu* profiles_ = nullptr;
};

}  // namespace ombrix::app
