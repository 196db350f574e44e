/*
 * Asks the X server for the window manager's list of client windows and works out which one lies
 * under a point. The atoms come first, then the stacking list and the current desktop, then five
 * questions for each client. The answers become DesktopWindow records in stacking order, and
 * windowAt makes the choice from them. Requests are sent in batches before their replies are read,
 * and each reply passes through answer(), which owns the memory. When the connection, the atoms or
 * the list cannot be had, the result is none.
 */
#include "app/windows/WindowAtPoint.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "app/windows/TabDrag.h"

namespace ombrix::app {

namespace {

// XCB allocates replies with malloc, so they are released with free and not with delete.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

/// Takes a reply and drops its error: a client that went away meanwhile answers with one, which
/// must not reach Qt's own error handler as a fault.
template <typename Reply, typename Cookie>
Owned<Reply> answer(xcb_connection_t* connection, Cookie cookie,
                    Reply* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* error = nullptr;
    Reply* reply = read(connection, cookie, &error);
    std::free(error);
    return Owned<Reply>(reply, &std::free);
}

// The values index both atomNames and the array from internAtoms, so the names must stay in this
// order and AtomCount must stay last.
enum Atom { Stacking, FrameExtents, WmDesktop, CurrentDesktop, WmState, WmStateHidden, AtomCount };

constexpr std::array<std::string_view, AtomCount> atomNames = {
    "_NET_CLIENT_LIST_STACKING", "_NET_FRAME_EXTENTS", "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",      "_NET_WM_STATE",      "_NET_WM_STATE_HIDDEN"};

// Sends all the requests before reading, which costs one round trip instead of six. The 0 asks the
// server to create a name it does not know yet, so an absent window manager does not make this
// fail. One failed reply discards the whole set.
std::optional<std::array<xcb_atom_t, AtomCount>> internAtoms(xcb_connection_t* connection) {
    std::array<xcb_intern_atom_cookie_t, AtomCount> cookies{};
    for (std::size_t i = 0; i < AtomCount; ++i)
        cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(atomNames[i].size()),
                                     atomNames[i].data());
    std::array<xcb_atom_t, AtomCount> atoms{};
    bool complete = true;
    // Every reply is read, so that none is left waiting on the connection.
    for (std::size_t i = 0; i < AtomCount; ++i) {
        const auto reply = answer(connection, cookies[i], &xcb_intern_atom_reply);
        if (reply) {
            atoms[i] = reply->atom;
        } else {
            complete = false;
        }
    }
    if (!complete) return std::nullopt;
    return atoms;
}

// Reads from the start of the property without deleting it. The limit counts 32-bit units, so 4
// means at most 16 bytes.
xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, std::uint32_t longs) {
    return xcb_get_property(connection, 0, window, property, type, 0, longs);
}

/// The 32-bit values of a property reply; empty when it is missing or of another form.
std::vector<std::uint32_t> values(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    const auto reply = answer(connection, cookie, &xcb_get_property_reply);
    // A property that is not set answers with format 0, so it ends here as an empty list.
    if (!reply || reply->format != 32) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes hold three values.
    const int length = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(data, data + std::max(length, 0));
}

/// Enough for any stacking list a desktop holds.
constexpr std::uint32_t listLongs = 1 << 16;

}  // namespace

std::optional<std::uint32_t> clientWindowAt(QPoint point, std::optional<std::uint32_t> skip) {
    // The interface is null when Qt runs on a platform other than X11, such as Wayland, and the
    // search then ends with none.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) return std::nullopt;
    const auto atoms = internAtoms(connection);
    if (!atoms) return std::nullopt;
    const xcb_window_t root = screen->root;
    const auto stackingCookie =
        askProperty(connection, root, (*atoms)[Stacking], XCB_ATOM_WINDOW, listLongs);
    const auto currentCookie =
        askProperty(connection, root, (*atoms)[CurrentDesktop], XCB_ATOM_CARDINAL, 1);
    // Both replies are read before the empty check, so an early return leaves neither waiting on
    // the connection.
    const std::vector<std::uint32_t> clients = values(connection, stackingCookie);
    const std::vector<std::uint32_t> current = values(connection, currentCookie);
    if (clients.empty()) return std::nullopt;

    // Every question goes out before the first answer is read: one round trip for the list.
    struct Pending {
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t extents;
        xcb_get_property_cookie_t desktop;
        xcb_get_property_cookie_t state;
    };
    std::vector<Pending> pending;
    pending.reserve(clients.size());
    // The client's own corner is translated to root coordinates, because the position in its
    // geometry is relative to its parent, often the window manager's frame. pending[i] belongs to
    // clients[i], and the loop below relies on that.
    for (const std::uint32_t client : clients)
        pending.push_back(
            {xcb_translate_coordinates(connection, client, root, 0, 0),
             xcb_get_geometry(connection, client),
             askProperty(connection, client, (*atoms)[FrameExtents], XCB_ATOM_CARDINAL, 4),
             askProperty(connection, client, (*atoms)[WmDesktop], XCB_ATOM_CARDINAL, 1),
             askProperty(connection, client, (*atoms)[WmState], XCB_ATOM_ATOM, 64)});
    std::vector<DesktopWindow> stacking;
    stacking.reserve(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // All five replies are read before the client can be skipped; otherwise a vanished client
        // would leave some unread.
        const auto origin = answer(connection, pending[i].origin, &xcb_translate_coordinates_reply);
        const auto geometry = answer(connection, pending[i].geometry, &xcb_get_geometry_reply);
        const std::vector<std::uint32_t> extents = values(connection, pending[i].extents);
        const std::vector<std::uint32_t> desktop = values(connection, pending[i].desktop);
        const std::vector<std::uint32_t> state = values(connection, pending[i].state);
        // A client gone meanwhile answers with errors; it is not under the point.
        if (!origin || !geometry) continue;
        QRect frame(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        // The extents come as left, right, top, bottom, while adjust takes left, top, right,
        // bottom. A client of 800 by 600 at (100, 130) with extents 2, 2, 28, 2 gets a frame of
        // 804 by 630 at (98, 102). Without four values the bare client area is used.
        if (extents.size() == 4)
            frame.adjust(-static_cast<int>(extents[0]), -static_cast<int>(extents[2]),
                         static_cast<int>(extents[1]), static_cast<int>(extents[3]));
        // A client that names no desktop counts as being on all of them, so it can still be found.
        // Skipped clients leave no gap, and the list keeps the server's order from bottom to top.
        stacking.push_back({clients[i], frame, desktop.empty() ? allDesktops : desktop.front(),
                            std::ranges::find(state, (*atoms)[WmStateHidden]) != state.end()});
    }
    // If the current desktop is not published, the first one, number 0, is assumed.
    return windowAt(stacking, point, current.empty() ? 0 : current.front(), skip);
}

}  // namespace ombrix::app
