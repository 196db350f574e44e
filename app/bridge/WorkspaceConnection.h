// The transport to one workspace host, as the pane sessions use it; the workspace client
// implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/app_json.h"

namespace ombrix::app {

/// One connection to a workspace host. Exchanges run one at a time under `io`; the socket and
/// the helper process that may carry it are guarded by `state`. Any thread but the main one may
/// exchange; `state` is taken only briefly and never while `io` is awaited.
class WorkspaceConnection {
public:
    /// Largest request of protocol version 1 and of version 2, in serialised bytes.
    static constexpr std::size_t maxRequestBytesV1 = 1'048'576;
    static constexpr std::size_t maxRequestBytesV2 = 32'768;
    /// Largest image the "image" exchange carries, in bytes.
    static constexpr std::size_t maxPixelBytes = 33'554'432;

    virtual ~WorkspaceConnection() = default;
    WorkspaceConnection(const WorkspaceConnection&) = delete;
    WorkspaceConnection& operator=(const WorkspaceConnection&) = delete;

    /// Held for the whole of one exchange.
    std::mutex io;
    /// Guards the socket and the helper process.
    std::mutex state;

    /// With `state` held: shuts the socket down both ways, forgets it and ends the helper process
    /// if it still runs; nothing when the socket is already gone.
    virtual void closeSocketLocked() = 0;

    /// With `state` held: the socket while the transport lives; nothing once it was closed, once
    /// the helper process stopped, or when the peer is found gone (the socket is then closed).
    [[nodiscard]] virtual std::optional<int> connectedSocket() = 0;

    /// Adds "version" to `request`, sends it as one frame and returns one reply of at most
    /// `limit` bytes, holding `io`. Throws "Workspace transport requires an asynchronous
    /// request." on the main thread (sending nothing), "Workspace request is too large." past
    /// the version's request limit, and the connection's own errors for transport failures.
    [[nodiscard]] virtual std::string exchange(const app_json::Value& request, std::size_t limit,
                                               int version) = 0;

    /// The `count` pixel bytes of image `image` by an "image" exchange; nothing for a count
    /// outside 1 to `maxPixelBytes`, a failed exchange or a reply that is not a 0 byte followed
    /// by exactly `count` bytes.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> pixels(std::uint32_t image,
                                                                          std::size_t count) = 0;

protected:
    WorkspaceConnection() = default;
};

}  // namespace ombrix::app
