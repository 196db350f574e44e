// One connection of the workspace daemon: its framed, strictly alternating version-1 requests
// (hello, list, create, attach, call, image, end) and their replies. The table and the sessions
// behind them are the registry's; the descriptor work is the io module's.
//
// Threads: `serve_client` runs on the connection's own thread and owns its socket; connections
// share only the table and the engine sessions.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/graphics.h"
#include "engine/core/request.h"
#include "engine/core/wire.h"
#include "engine/workspace/io.h"
#include "engine/workspace/registry.h"
#include "platform/pty.h"

namespace ombrix::workspace {

/// The protocol version of every version-1 request and of every reply.
inline constexpr std::uint32_t protocol_version = 1;
/// Largest image a client may ask for, in bytes.
inline constexpr std::uint64_t max_image_bytes = 33'554'432;

/// Whether "call" lets an engine operation through: snapshot, input, input_bytes, resize,
/// scroll, cell_size, select, find, program_chrome and theme, by their request positions.
[[nodiscard]] bool workspace_operation(const request::Request& request) noexcept;

/// A reply inside the daemon: envelope bytes, or an image's shared pixels (sent as 0x00 and the
/// pixels without a copy).
using Response = std::variant<wire::Reply, graphics::Pixels>;

/// Answers one version-1 request body. `attachment` is the connection's hold on a workspace,
/// changed by create, attach and end.
[[nodiscard]] Response handle_action(std::string_view body, std::optional<Attachment>& attachment,
                                     const std::shared_ptr<Table>& table);

/// Serves one accepted connection until the peer closes it between frames (success) or a frame,
/// time-out or socket error ends it. Every request's first byte must come within
/// `request_wait`. Closes the socket and detaches its workspace before it returns. Once a
/// connection's first frame opened the local approval channel, a frame written by any other
/// process than the app that wrote that one is refused and ends the connection.
[[nodiscard]] std::expected<void, std::string> serve_client(
    pty::UniqueFd socket, std::shared_ptr<Table> table, const Now& now = uptime_now,
    std::chrono::milliseconds request_wait = workspace::request_wait);

}  // namespace ombrix::workspace
