// The keyboard layout key events are read in: on X11 the X server's keymap (xkbcommon-x11),
// read again whenever the server announces a new keyboard or keymap; elsewhere a US layout.
// A Qt key event becomes the view's key event through it.
#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <optional>

#include "app/view/Key.h"
#include "app/view/KeyModel.h"

class QKeyEvent;
struct xcb_connection_t;

namespace ombrix::app {

/// Lives on the main thread; every call comes from there.
class KeyboardLayout : public QAbstractNativeEventFilter {
public:
    /// Reads events with `model` (never changed), or by Qt's text alone without one.
    explicit KeyboardLayout(std::optional<KeyModel> model);
    /// Reads events with the keymap of the X server on `connection`, following its changes
    /// while installed as the application's native event filter; a US layout when the keymap
    /// cannot be read. The server sends the connection a held key's repeats as presses alone.
    explicit KeyboardLayout(xcb_connection_t* connection);
    ~KeyboardLayout() override;

    /// The app's layout: the X server's on the xcb platform (the filter installed), a US layout
    /// on any other.
    [[nodiscard]] static KeyboardLayout& shared();

    /// The view's form of `event`: by its X11 key code and state when it has them, else by
    /// Qt's text and modifiers (no key by position) when not, or when no keymap could be read.
    [[nodiscard]] KeyEvent event(const QKeyEvent& event);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void readKeymap();

    xcb_connection_t* connection = nullptr;
    /// The keymap; nothing only when none could be read or compiled.
    std::optional<KeyModel> model;
    /// The first event code of the XKB extension on the connection.
    std::optional<std::uint8_t> xkbEvent;
    /// The server announced a new keymap; it is read before the next event.
    bool stale = false;
};

}  // namespace ombrix::app
