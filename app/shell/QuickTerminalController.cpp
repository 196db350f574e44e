#include "app/shell/QuickTerminalController.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "app/shell/AddressedPane.h"
#include "app/shell/QuickTerminalRules.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

/// Qt's X connection, or none on another platform.
xcb_connection_t* x11() {
    auto* native = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return native ? native->connection() : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* connection) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return screen ? screen->root : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

/// The root's `_NET_ACTIVE_WINDOW`; nothing when none is active or the property is missing.
std::optional<xcb_window_t> activeWindow(xcb_connection_t* connection) {
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, rootOf(connection), atom(connection, "_NET_ACTIVE_WINDOW"),
                         XCB_ATOM_WINDOW, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    const auto window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    if (window == XCB_WINDOW_NONE) return std::nullopt;
    return window;
}

/// Asks the window manager to activate another client's `window`. Source 2, the user's own
/// request (the hot key), which the window manager honours as it does a task bar's.
void requestActivation(xcb_connection_t* connection, xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(connection, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, rootOf(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

/// Puts `window`, not yet mapped, on every desktop, as the window manager reads it at the map.
void joinAllDesktops(xcb_connection_t* connection, xcb_window_t window) {
    constexpr std::uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                        atom(connection, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    xcb_flush(connection);
}

/// Our top-level widget whose X window is `window`.
QWidget* ourWindow(xcb_window_t window) {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->internalWinId() == window) return top;
    return nullptr;
}

/// Shows `window` in front with the focus, out of the panel when minimized.
void bringForward(QWidget& window) {
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace

QuickTerminalController::QuickTerminalController(MakeWindow makeWindow)
    : makeWindow_(std::move(makeWindow)), shortcut_(x11()) {
    // The shortcut dies with this controller, and its presses with it.
    shortcut_.onPress = [this] { toggle(); };
}

QuickTerminalController::~QuickTerminalController() = default;

TerminalWindow* QuickTerminalController::terminalWindow() const {
    return terminalWindow_;
}

bool QuickTerminalController::isVisible() const {
    return terminalWindow_ && terminalWindow_->isVisible();
}

void QuickTerminalController::windowRemoved(const TerminalWindow& window) {
    if (terminalWindow_ == &window) terminalWindow_ = nullptr;
}

void QuickTerminalController::show() {
    if (isVisible()) {
        bringForward(*terminalWindow_);
        return;
    }
    // The active window as the window manager has it, another client's included; without X,
    // our own active window.
    xcb_connection_t* connection = x11();
    previousWindow_ = connection ? nullptr : QApplication::activeWindow();
    previousApp_.reset();
    if (const auto active = connection ? activeWindow(connection) : std::nullopt) {
        if (QWidget* ours = ourWindow(*active)) {
            previousWindow_ = ours;
        } else {
            previousApp_ = *active;
        }
    }
    if (!terminalWindow_) {
        TerminalWindow& made = makeWindow_();
        terminalWindow_ = &made;
        QPointer<QuickTerminalController> self(this);
        made.quickDismiss = [self] {
            if (self) self->hide();
        };
        made.winId();
        made.windowHandle()->installEventFilter(this);
    }
    TerminalWindow& window = *terminalWindow_;
    if (connection) joinAllDesktops(connection, static_cast<xcb_window_t>(window.winId()));

    const QList<QScreen*> screens = QGuiApplication::screens();
    std::vector<QRect> frames;
    for (const QScreen* screen : screens) frames.push_back(screen->geometry());
    const auto under = screenAt(frames, QCursor::pos());
    if (QScreen* screen =
            under ? screens[static_cast<qsizetype>(*under)] : QGuiApplication::primaryScreen()) {
        placedFrame_ = quickTerminalFrame(screen->availableGeometry());
        place();
    }
    bringForward(window);
    // Shown again soon after a hide, before Qt gave up the hidden window as its focus window, the
    // window manager's focus brings no change that would make it Qt's active window again.
    if (QGuiApplication::focusWindow() == window.windowHandle() && !window.isActiveWindow())
        QApplication::setActiveWindow(&window);
    if (TerminalView* pane = addressedPane(window)) {
        pane->setFocus();
        pane->poll();
    }
}

void QuickTerminalController::place() {
    TerminalWindow& window = *terminalWindow_;
    placedMargins_ = window.windowHandle() ? window.windowHandle()->frameMargins() : QMargins();
    window.setGeometry(placedFrame_->marginsRemoved(placedMargins_));
}

bool QuickTerminalController::eventFilter(QObject* watched, QEvent* event) {
    // The first exposure after a map comes once the window manager has framed the window: a
    // frame that differs from the one placed with is accounted for again.
    if (event->type() == QEvent::Expose && terminalWindow_ && placedFrame_ &&
        watched == terminalWindow_->windowHandle() &&
        terminalWindow_->windowHandle()->frameMargins() != placedMargins_)
        place();
    return QObject::eventFilter(watched, event);
}

void QuickTerminalController::hide() {
    if (!isVisible()) return;
    terminalWindow_->hide();
    if (previousWindow_) {
        bringForward(*previousWindow_);
    } else if (previousApp_) {
        if (xcb_connection_t* connection = x11()) requestActivation(connection, *previousApp_);
    }
    previousWindow_ = nullptr;
    previousApp_.reset();
}

void QuickTerminalController::toggle() {
    if (isVisible()) {
        hide();
        return;
    }
    try {
        show();
    } catch (const std::exception& error) {
        if (onError) onError(error);
    }
}

}  // namespace ombrix::app
