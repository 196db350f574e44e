// `ombrix-workspace relay`: connects a client's standard input and output to the workspace
// daemon, starting the daemon when none answers, and passes frames both ways unread.
#pragma once

#include <expected>
#include <string>

#include "engine/workspace/io.h"
#include "platform/pty.h"

namespace ombrix::workspace {

/// A failed connection attempt: the errno for the system's errors (0 for the host's own
/// refusals) and the sentence.
struct ConnectError {
    int err = 0;
    std::string sentence;
};

/// One connection attempt to the daemon's socket at `path`, with its peer checked ("workspace
/// daemon has a different owner"). The socket is close-on-exec and blocking.
[[nodiscard]] std::expected<pty::UniqueFd, ConnectError> connect(const std::string& path);

/// Relays until standard input ends between requests (success) or an error ends it. The rest of
/// a request must come within `rest_wait` of its first byte.
[[nodiscard]] std::expected<void, std::string> relay(
    const std::string& directory, const Now& now = uptime_now,
    std::chrono::milliseconds rest_wait = transfer_wait);

}  // namespace ombrix::workspace
