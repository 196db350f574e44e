#include "app/view/widgets/KeyboardLayout.h"

#include <xcb/xcb.h>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <QGuiApplication>
#include <QKeyEvent>

#include "platform/log.h"

namespace ombrix::app {

namespace {

/// A US layout; nothing (and a logged sentence) without xkb's data files.
std::optional<KeyModel> usLayout() {
    std::expected<KeyModel, std::string> model = KeyModel::fromNames({});
    if (model) return std::move(*model);
    log::error("keyboard", model.error());
    return std::nullopt;
}

KittyModifiers modifiersOf(Qt::KeyboardModifiers held) {
    KittyModifiers out;
    if (held & Qt::ShiftModifier) out |= KittyModifiers::shift;
    if (held & Qt::ControlModifier) out |= KittyModifiers::ctrl;
    if (held & Qt::AltModifier) out |= KittyModifiers::alt;
    if (held & Qt::MetaModifier) out |= KittyModifiers::super;
    return out;
}

}  // namespace

KeyboardLayout::KeyboardLayout(std::optional<KeyModel> model) : model(std::move(model)) {}

KeyboardLayout::KeyboardLayout(xcb_connection_t* connection) : connection(connection) {
    readKeymap();
    if (!connection) return;
    // Qt asks for these too; asking again on the same connection only adds what is missing.
    constexpr std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr std::uint16_t allMapParts = 0xFF;
    xcb_xkb_select_events(connection, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, allMapParts,
                          allMapParts, nullptr);
    // A held key's repeats come as presses alone, without a release before each. Qt tells the
    // release of a repeat from a real one only by the press queued behind it, which a loaded
    // machine may not have read yet: the key then seemed to go up and down again.
    constexpr std::uint32_t detectableRepeat = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_discard_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, detectableRepeat,
                                             detectableRepeat, 0, 0, 0)
                        .sequence);
    if (const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
        xkb && xkb->present) {
        xkbEvent = xkb->first_event;
    }
}

KeyboardLayout::~KeyboardLayout() = default;

KeyboardLayout& KeyboardLayout::shared() {
    static KeyboardLayout* layout = [] {
        auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11) return new KeyboardLayout(usLayout());
        auto* made = new KeyboardLayout(x11->connection());
        qGuiApp->installNativeEventFilter(made);
        return made;
    }();
    return *layout;
}

void KeyboardLayout::readKeymap() {
    std::expected<KeyModel, std::string> read = KeyModel::fromX11(connection);
    if (read) {
        model = std::move(*read);
        return;
    }
    if (connection) log::error("keyboard", read.error());
    if (!model) model = usLayout();
}

bool KeyboardLayout::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!xkbEvent || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != *xkbEvent) return false;
    // Every XKB event carries its own type in the second byte.
    const std::uint8_t type = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event)->xkbType;
    if (type == XCB_XKB_NEW_KEYBOARD_NOTIFY || type == XCB_XKB_MAP_NOTIFY) stale = true;
    return false;
}

KeyEvent KeyboardLayout::event(const QKeyEvent& event) {
    if (stale) {
        stale = false;
        readKeymap();
    }
    if (model && event.nativeScanCode() != 0) {
        return model->event(event.nativeScanCode(), event.nativeModifiers());
    }
    const std::u32string text = event.text().toStdU32String();
    return KeyEvent{std::nullopt, modifiersOf(event.modifiers()), text, text};
}

}  // namespace ombrix::app
