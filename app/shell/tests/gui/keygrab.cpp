// Another X client holding a key combination, as a desktop's own shortcut would: grabs key code
// argv[1] with modifier mask argv[2] on the root, prints "held" or "refused N" (the X error
// code), and keeps a held grab until its standard input closes.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ombrix-keygrab KEYCODE MODIFIERS\n", stderr);
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fputs("no X display\n", stderr);
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const auto keycode = static_cast<xcb_keycode_t>(std::stoi(argv[1]));
    const auto modifiers = static_cast<std::uint16_t>(std::stoi(argv[2], nullptr, 0));
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_grab_key_checked(connection, 1, root, modifiers, keycode,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (error) {
        std::printf("refused %d\n", error->error_code);
        std::fflush(stdout);
        std::free(error);
        xcb_disconnect(connection);
        return 0;
    }
    std::puts("held");
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    xcb_disconnect(connection);
    return 0;
}
