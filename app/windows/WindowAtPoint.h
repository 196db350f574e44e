// The client window the user sees at a global point, as the X window manager stacks its clients
// (EWMH `_NET_CLIENT_LIST_STACKING` with `_NET_FRAME_EXTENTS`), on Qt's own X connection.
#pragma once

#include <cstdint>
#include <optional>

#include <QPoint>

namespace ombrix::app {

/// The topmost client window whose frame holds `point`, on the current desktop or all, not
/// hidden, and not `skip`; none without an X connection or a window manager's list. Main thread.
[[nodiscard]] std::optional<std::uint32_t> clientWindowAt(QPoint point,
                                                          std::optional<std::uint32_t> skip);

}  // namespace ombrix::app
