// The quick terminal's system-wide hot key: passive grabs of one key combination on the X root
// window (every Caps/Num Lock variant or none), read by a native event filter on Qt's
// connection. What a press does is the owner's callback.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/shell/QuickTerminalRules.h"

struct xcb_connection_t;

namespace ombrix::app {

/// Main thread only; the connection must outlive it.
class GlobalShortcut final : public QAbstractNativeEventFilter {
public:
    /// Grabs on `connection`, Qt's own; without one (another platform) every registration fails
    /// at the handler step.
    explicit GlobalShortcut(xcb_connection_t* connection);
    /// Releases the grabs and takes the filter out.
    ~GlobalShortcut() override;
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    /// Registers the hot key of `choice` (0 to 2) when `enabled`, replacing the one registered
    /// only once the new one is held; else releases it. Throws OmbrixError: "Invalid quick
    /// terminal shortcut.", "Could not register the quick terminal event handler (-1)." without
    /// an X connection, "Quick terminal shortcut is unavailable or already in use (N). Choose
    /// another shortcut." with the X error code (10 when another client holds it); a failure
    /// keeps the registration as it was.
    void configure(bool enabled, std::int64_t choice);

    /// The registered choice.
    [[nodiscard]] const std::optional<std::int64_t>& selected() const { return selected_; }
    /// Whether the native event filter is installed.
    [[nodiscard]] bool hasHandler() const { return handler_; }

    /// Called on the main loop after a press of the registered hot key.
    std::function<void()> onPress;

    /// Hands a press of the registered hot key on to `onPress`; consumes nothing.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    /// Grabs every lock variant of `key` (Num Lock as `numLock`); on a failure releases what it
    /// took and returns the X error code.
    [[nodiscard]] std::optional<int> grab(const HotKey& key, std::uint16_t numLock);
    void ungrab(const HotKey& key, std::uint16_t numLock);
    [[nodiscard]] std::uint16_t numLockMask() const;
    void removeHandler();

    xcb_connection_t* connection_;
    std::uint32_t root_ = 0;
    /// The held grab.
    std::optional<HotKey> key_;
    /// The Num Lock mask `key_` was grabbed with.
    std::uint16_t numLock_ = 0;
    std::optional<std::int64_t> selected_;
    bool handler_ = false;
    /// Presses are handed on from here, past the event filter, so that `onPress` may wait on
    /// the X server; gone with the shortcut, so that no late press reaches a dead owner.
    QObject pressContext_;
};

}  // namespace ombrix::app
