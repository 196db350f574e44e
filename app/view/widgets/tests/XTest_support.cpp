/*
 * Turns key, button and motion calls into fake input requests on the first screen's root window.
 * Each request is followed by a round trip, so calls take effect in the order made. Taps and
 * clicks are built from single presses and releases, and without a connection they do nothing.
 */
#include "app/view/widgets/tests/XTest.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <vector>

namespace ombrix::app::testing {

XTest::XTest() {
    // Never null, even on failure: the error has to be asked for, and the failed object still has
    // to be disconnected.
    xcb_connection_t* made = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(made)) {
        xcb_disconnect(made);
        return;
    }
    connection = made;
}

XTest::~XTest() {
    if (connection) xcb_disconnect(connection);
}

void XTest::send(std::uint8_t type, std::uint8_t detail, int x, int y) {
    if (!connection) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_test_fake_input(connection, type, detail, XCB_CURRENT_TIME, root,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    // A round trip: the server has handled the event when the answer comes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void XTest::press(std::uint8_t evdevCode) {
    // Evdev 30 becomes key code 38; a code above 247 would wrap around in eight bits.
    send(XCB_KEY_PRESS, static_cast<std::uint8_t>(evdevCode + 8));
}

void XTest::release(std::uint8_t evdevCode) {
    send(XCB_KEY_RELEASE, static_cast<std::uint8_t>(evdevCode + 8));
}

void XTest::tap(std::uint8_t key, std::initializer_list<std::uint8_t> modifiers) {
    for (std::uint8_t m : modifiers) press(m);
    press(key);
    release(key);
    const std::vector<std::uint8_t> held(modifiers);
    for (auto it = held.rbegin(); it != held.rend(); ++it) release(*it);
}

void XTest::movePointer(int x, int y) {
    // For motion, detail 0 means absolute coordinates.
    send(XCB_MOTION_NOTIFY, 0, x, y);
}

void XTest::pressButton(std::uint8_t button) {
    send(XCB_BUTTON_PRESS, button);
}

void XTest::releaseButton(std::uint8_t button) {
    send(XCB_BUTTON_RELEASE, button);
}

void XTest::click(std::uint8_t button) {
    pressButton(button);
    releaseButton(button);
}

}  // namespace ombrix::app::testing
