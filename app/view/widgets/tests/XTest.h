// Test support: real key and pointer events on the X server the tests' application uses, sent
// through the XTEST extension; keys by key code (evdev + 8), which reaches keys the server's
// keymap has no keysym for (F13 to F20).
#pragma once

#include <cstdint>
#include <initializer_list>

struct xcb_connection_t;

namespace ombrix::app::testing {

/// Evdev codes of the keys the road tests press.
namespace evdev {
inline constexpr std::uint8_t escape = 1, digit1 = 2, backspace = 14, i = 23, o = 24, h = 35,
                              tab = 15, q = 16, returnKey = 28, controlLeft = 29, a = 30,
                              shiftLeft = 42, z = 44, c = 46, v = 47, b = 48, n = 49,
                              shiftRight = 54, altLeft = 56, space = 57, capsLock = 58, f1 = 59,
                              f11 = 87, f12 = 88, keypad5 = 76, keypadEnter = 96, controlRight = 97,
                              altRight = 100, home = 102, up = 103, pageUp = 104, left = 105,
                              right = 106, end = 107, down = 108, pageDown = 109, insert = 110,
                              deleteKey = 111, superLeft = 125, f13 = 183;
}  // namespace evdev

/// A connection of its own to $DISPLAY. Every call waits until the server has handled it.
class XTest {
public:
    XTest();
    ~XTest();
    XTest(const XTest&) = delete;
    XTest& operator=(const XTest&) = delete;

    [[nodiscard]] bool connected() const { return connection != nullptr; }

    void press(std::uint8_t evdevCode);
    void release(std::uint8_t evdevCode);
    /// Presses `modifiers` in order, taps `key`, and releases them in reverse order.
    void tap(std::uint8_t key, std::initializer_list<std::uint8_t> modifiers = {});

    /// Moves the pointer to a point of the screen.
    void movePointer(int x, int y);
    /// Pointer buttons: 1 left, 2 middle, 3 right, 4 and 5 a wheel notch up and down.
    void pressButton(std::uint8_t button);
    void releaseButton(std::uint8_t button);
    void click(std::uint8_t button);

private:
    void send(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0);

    xcb_connection_t* connection = nullptr;
};

}  // namespace ombrix::app::testing
