#include "app/shell/DockTile.h"

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstdlib>

#include "app/shell/AgentShell.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/ProfileMenu.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

/// The overview entry's attention image: a filled speech bubble with an exclamation mark.
QIcon attentionIcon() {
    if (QIcon::hasThemeIcon(QStringLiteral("dialog-warning")))
        return QIcon::fromTheme(QStringLiteral("dialog-warning"));
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(3, 3, 26, 20), 8, 8);
    bubble.moveTo(9, 21);
    bubble.lineTo(7, 29);
    bubble.lineTo(16, 22);
    painter.fillPath(bubble, QColor(0xE0, 0x8A, 0x1E));
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(16, 7), QPointF(16, 14));
    painter.drawPoint(QPointF(16, 19));
    return QIcon(pixmap);
}

/// The X clients from bottom to top, as the window manager stacks them; empty without one.
std::vector<quint32> stackingOrder() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return {};
    xcb_connection_t* connection = x11->connection();
    static constexpr char name[] = "_NET_CLIENT_LIST_STACKING";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
    if (!atom) return {};
    const xcb_atom_t property = atom->atom;
    free(atom);
    if (property == XCB_ATOM_NONE) return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, property, XCB_ATOM_WINDOW, 0, 4096),
        nullptr);
    if (!reply) return {};
    std::vector<quint32> clients;
    if (reply->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        clients.assign(ids, ids + count);
    }
    free(reply);
    return clients;
}

}  // namespace

QIcon applicationIcon() {
    // Read once: the window icon, the tray and every dialog share it, and reading it loads the
    // image plugin and decodes the picture. Never destroyed: it would outlive the application.
    static const QIcon* icon = new QIcon(QStringLiteral(":/ombrix/shell/com.vantor.ombrix.png"));
    return *icon;
}

DockTile::DockTile(OmbrixApplication& app, const QDBusConnection& bus, const UserDefaults& defaults)
    : app_(app), bus_(bus), defaults_(defaults), menu_(std::make_unique<QMenu>()) {
    connect(menu_.get(), &QMenu::aboutToShow, this, &DockTile::rebuildMenu);
    // A first build for hosts that read the menu without announcing it; not here, where the
    // application is still being made.
    QMetaObject::invokeMethod(this, &DockTile::rebuildMenu, Qt::QueuedConnection);
    tray_ = std::make_unique<QSystemTrayIcon>(applicationIcon());
    tray_->setToolTip(QStringLiteral("Ombrix"));
    tray_->setContextMenu(menu_.get());
    tray_->show();
}

DockTile::~DockTile() = default;

void DockTile::showPendingApprovals(int count) {
    // The menu follows too, for panels that read it without announcing it; on a later turn, as
    // the change may come from one of the menu's own actions, which the rebuild deletes.
    QMetaObject::invokeMethod(this, &DockTile::rebuildMenu, Qt::QueuedConnection);
    if (!badge_.show(count)) return;
    // The launcher protocol of the desktop panels: the count and whether it shows.
    QDBusMessage update = QDBusMessage::createSignal(
        QString::fromLatin1(launcherPath), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"));
    const bool visible = badge_.label().has_value();
    update << QString::fromLatin1(launcherEntry)
           << QVariantMap{{QStringLiteral("count"), qint64(visible ? count : 0)},
                          {QStringLiteral("count-visible"), visible}};
    bus_.send(update);
}

void DockTile::rebuildMenu() {
    using A = dock::MenuEntry::Action;
    // The last build's actions go with it; the profile submenu stays and refills when it opens.
    menu_->clear();
    AgentShell& agent = app_.agentShell();
    const int pending = app_.agentRequests().humanApprovalCount();
    for (const dock::MenuEntry& entry : dock::menuEntries(pending)) {
        if (entry.action == A::Separator) {
            menu_->addSeparator();
            continue;
        }
        if (entry.action == A::NewWindowWithProfile) {
            if (!profileMenu_) {
                profileMenu_ =
                    std::make_unique<ProfileMenu>(app_, ProfileMenu::Kind::Window, true, defaults_);
                profiles_ = new QMenu(qs(entry.title), menu_.get());
                profiles_->setObjectName(QStringLiteral("dock-new-window-with-profile"));
                profileMenu_->attach(profiles_);
            }
            menu_->addMenu(profiles_);
            continue;
        }
        QAction* item = menu_->addAction(qs(entry.title));
        switch (entry.action) {
        case A::NewWindow:
            connect(item, &QAction::triggered, this, &DockTile::newWindowFromDock);
            break;
        case A::NewTab: connect(item, &QAction::triggered, this, &DockTile::newTabFromDock); break;
        case A::ToggleQuickTerminal:
            item->setEnabled(static_cast<bool>(toggleQuickTerminal));
            connect(item, &QAction::triggered, this, [this] {
                if (toggleQuickTerminal) toggleQuickTerminal();
            });
            break;
        case A::ShowPendingApproval:
            connect(item, &QAction::triggered, this, &DockTile::showPendingAgentApproval);
            break;
        case A::AgentOverview:
            if (entry.attention) item->setIcon(attentionIcon());
            item->setEnabled(agent.hasAgentOverview());
            connect(item, &QAction::triggered, this, &DockTile::showAgentOverviewFromDock);
            break;
        case A::NewWindowWithProfile:
        case A::Separator: break;
        }
    }
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Quit Ombrix"));
    connect(quit, &QAction::triggered, this, [this] { app_.quit(); });
}

// Bringing a window forward activates the app; the alert of a failure comes forward itself.
void DockTile::newWindowFromDock() {
    app_.newWindow();
}

std::vector<TerminalWindow*> DockTile::orderedWindows() const {
    std::vector<TerminalWindow*> ordered;
    const std::vector<quint32> stacking = stackingOrder();
    for (auto id = stacking.rbegin(); id != stacking.rend(); ++id)
        for (TerminalWindow* window : app_.windows())
            if (window->isVisible() && window->winId() == *id) ordered.push_back(window);
    for (TerminalWindow* window : app_.windows())
        if (std::ranges::find(ordered, window) == ordered.end()) ordered.push_back(window);
    return ordered;
}

void DockTile::newTabFromDock() {
    const std::vector<TerminalWindow*> ordered = orderedWindows();
    const std::optional<std::size_t> target = dock::newTabTarget(app_.windowFacts(ordered));
    if (!target) {
        app_.newWindow();
        return;
    }
    TerminalWindow* window = ordered[*target];
    try {
        window->newTab(window->inheritedProfile(), true);
    } catch (const std::exception& error) {
        OmbrixApplication::showAlert(error);
        return;
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void DockTile::showPendingAgentApproval() {
    if (app_.agentRequests().showPendingApproval(std::nullopt)) return;
    showAgentOverviewFromDock();
}

void DockTile::showAgentOverviewFromDock() {
    app_.activate();
    app_.agentShell().showAgentOverview();
}

}  // namespace ombrix::app
