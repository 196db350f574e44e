// `ombrix-workspace`: the command line, the private workspace directory, and the per-user daemon
// (`serve`) that keeps named workspaces alive: ownership lock, listening socket, and the accept
// loop that gives each connection of the owner its own thread.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/workspace/io.h"

namespace ombrix::workspace {

inline constexpr std::string_view usage_line = "Usage: ombrix-workspace serve | relay";
/// Most bytes of a socket path the host accepts.
inline constexpr std::size_t max_socket_path = 103;
/// Connections served at once; one more is closed without a reply.
inline constexpr unsigned max_clients = 80;
/// Open descriptors the daemon asks for (or the hard limit, when lower).
inline constexpr unsigned long descriptor_allowance = 768;

/// The program: the workspace directory (`OMBRIX_WORKSPACE_DIR`, else `HOME` joined with
/// ".ombrix-workspaces-v1"), resolved before the command line, then exactly one word: "--help",
/// "serve" or "relay" (tests alone add a second one that shortens a wait: "serve
/// --test-request-wait-ms=N", "relay --test-transfer-wait-ms=N"). `args` excludes the program
/// name. Returns only on an error or when the command is done; "serve" returns only with a
/// start-up error.
[[nodiscard]] std::expected<void, std::string> run(std::span<const char* const> args);

/// Creates `path` with mode 0700 when it is missing (its parent must exist), then requires a
/// directory of this user with exactly mode 0700, changing nothing on a mismatch.
[[nodiscard]] std::expected<void, std::string> private_directory(const std::string& path);

/// The address of the socket at `path`, or the errno of a path no socket can have (a NUL byte,
/// or more than `max_socket_path` bytes).
[[nodiscard]] std::expected<sockaddr_un, int> socket_address(const std::string& path);

/// Whether the peer of a connected Unix socket runs as this process's effective user.
[[nodiscard]] bool peer_is_owner(int socket);

/// Starts the daemon in `directory` and serves until the process is ended; returns only an error
/// of its start-up. Each connection waits `request_wait` for the first byte of every request.
[[nodiscard]] std::expected<void, std::string> serve(
    const std::string& directory, std::chrono::milliseconds request_wait = workspace::request_wait);

}  // namespace ombrix::workspace
