#include "app/shell/GlobalShortcut.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

namespace {

constexpr int noConnection = -1;
constexpr xcb_keysym_t numLockKeysym = 0xff7f;

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

}  // namespace

GlobalShortcut::GlobalShortcut(xcb_connection_t* connection) : connection_(connection) {
    if (!connection_) return;
    if (const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data)
        root_ = screen->root;
}

GlobalShortcut::~GlobalShortcut() {
    if (key_) ungrab(*key_, numLock_);
    removeHandler();
}

void GlobalShortcut::configure(bool enabled, std::int64_t choice) {
    const std::optional<HotKey> wanted = hotKey(choice);
    if (!wanted) throw OmbrixError("Invalid quick terminal shortcut.");
    if (!enabled) {
        if (key_) ungrab(*key_, numLock_);
        key_.reset();
        selected_.reset();
        removeHandler();
        return;
    }
    if (key_ && selected_ == choice) return;
    if (!handler_) {
        if (!connection_ || root_ == 0 || !qApp)
            throw OmbrixError("Could not register the quick terminal event handler (" +
                              std::to_string(noConnection) + ").");
        qApp->installNativeEventFilter(this);
        handler_ = true;
    }
    const std::uint16_t numLock = numLockMask();
    if (const std::optional<int> status = grab(*wanted, numLock)) {
        if (!key_) removeHandler();
        throw OmbrixError("Quick terminal shortcut is unavailable or already in use (" +
                          std::to_string(*status) + "). Choose another shortcut.");
    }
    // Another choice is always another key combination, so the old grabs go without touching
    // the new ones.
    if (key_) ungrab(*key_, numLock_);
    key_ = wanted;
    numLock_ = numLock;
    selected_ = choice;
}

std::optional<int> GlobalShortcut::grab(const HotKey& key, std::uint16_t numLock) {
    std::optional<int> status;
    for (std::uint16_t modifiers : lockVariants(key.modifiers, numLock)) {
        const xcb_void_cookie_t cookie =
            xcb_grab_key_checked(connection_, 1, root_, modifiers, key.keycode, XCB_GRAB_MODE_ASYNC,
                                 XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            if (!status) status = error->error_code;
            std::free(error);
        }
    }
    if (status) ungrab(key, numLock);
    return status;
}

void GlobalShortcut::ungrab(const HotKey& key, std::uint16_t numLock) {
    // Releasing a variant this client never got leaves the other client's grab alone.
    for (std::uint16_t modifiers : lockVariants(key.modifiers, numLock))
        xcb_ungrab_key(connection_, key.keycode, root_, modifiers);
    xcb_flush(connection_);
}

std::uint16_t GlobalShortcut::numLockMask() const {
    // The modifier whose keys include one that produces Num_Lock.
    std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols(
        xcb_key_symbols_alloc(connection_), &xcb_key_symbols_free);
    if (!symbols) return modifierMask::usualNumLock;
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> numLock(
        xcb_key_symbols_get_keycode(symbols.get(), numLockKeysym), &std::free);
    ReplyPtr<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr),
        &std::free);
    if (!numLock || !map) return modifierMask::usualNumLock;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int i = 0; i < perModifier; ++i)
            for (const xcb_keycode_t* k = numLock.get(); *k != XCB_NO_SYMBOL; ++k)
                if (codes[modifier * perModifier + i] == *k)
                    return static_cast<std::uint16_t>(1U << modifier);
    return modifierMask::usualNumLock;
}

void GlobalShortcut::removeHandler() {
    if (!handler_) return;
    if (qApp) qApp->removeNativeEventFilter(this);
    handler_ = false;
}

bool GlobalShortcut::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!key_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7F;
    if (type != XCB_KEY_PRESS) return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // Only the grab reports keys on the root; the locks and the pointer's buttons may be held.
    constexpr std::uint16_t chord =
        modifierMask::shift | modifierMask::control | modifierMask::alt | XCB_MOD_MASK_4;
    if (key->event != root_ || key->detail != key_->keycode ||
        (key->state & chord) != key_->modifiers)
        return false;
    QMetaObject::invokeMethod(
        &pressContext_,
        [this] {
            if (onPress) onPress();
        },
        Qt::QueuedConnection);
    // Qt still sees the event: it takes the press's time as the user's latest, which the window
    // manager weighs when the quick terminal then asks to be activated; no window of Qt's is the
    // root, so nothing else happens with it.
    return false;
}

}  // namespace ombrix::app
