/*
 * Carries workspace requests from standard input to the daemon's socket and replies back to
 * standard output, one pair at a time. `relay` checks the directory, obtains a socket through
 * `connect_or_start`, makes its descriptors non-blocking and then loops over the frames. The errno
 * kept in `ConnectError` decides the path: an absent daemon is started and polled for, while other
 * failures end the relay. A request is forwarded only after the previous reply was written, so
 * replies need no matching.
 */
#include "workspace-host/relay.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/thread.h"
#include "workspace-host/daemon.h"

namespace ombrix::workspace {

namespace {

using namespace std::chrono_literals;
using pty::UniqueFd;

// With pauses of 25 ms, 3 s leave room for at most about 120 attempts.
constexpr auto start_wait = 3s;
constexpr auto start_poll = 25ms;

// ENOENT means no socket file exists; ECONNREFUSED means one exists but nobody listens on it, as
// after a daemon died. Only these two justify starting a daemon.
bool no_daemon(int err) {
    return err == ENOENT || err == ECONNREFUSED;
}

std::expected<std::string, std::string> own_executable() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os::error_text(errno));
    // `readlink` cuts a long path silently and adds no NUL, so a result that fills the buffer may
    // be incomplete and is refused.
    if (static_cast<std::size_t>(n) >= buffer.size())
        return std::unexpected(os::error_text(ENAMETOOLONG));
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

/// Starts `serve` as a detached daemon in a session of its own, its standard streams on the
/// null device and without the agent token, and reaps it on a thread of its own.
std::expected<void, std::string> start_daemon() {
    auto executable = own_executable();
    if (!executable) return std::unexpected(std::move(executable.error()));

    std::vector<std::string> env = pty::current_environment();
    pty::unset_env(env, "OMBRIX_AGENT_TOKEN");
    // These pointers refer to the strings in `env`, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string serve_word = "serve";
    char* argv[] = {executable->data(), serve_word.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int err = ::posix_spawn_file_actions_init(&actions); err != 0)
        return std::unexpected(os::error_text(err));
    if (int err = ::posix_spawnattr_init(&attributes); err != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(os::error_text(err));
    }
    // The first error skips the remaining steps but still reaches both destroy calls. The
    // posix_spawn functions return their error number, so errno is not consulted here.
    int err = 0;
    for (int fd = 0; fd < 3 && err == 0; ++fd)
        err = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    if (err == 0) err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (err == 0) err = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return std::unexpected(os::error_text(err));

    try {
        std::thread([pid] {
            (void)thread::set_current_name("workspace-starter");
            int status = 0;
            // This blocks until the daemon ends, and only an interrupted wait is repeated. Without
            // it, a daemon that exits early would stay a zombie while the relay runs.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Unwatched, the daemon runs on; it is reaped when this relay exits.
    }
    return {};
}

std::expected<UniqueFd, std::string> connect_or_start(const std::string& path, const Now& now) {
    auto connected = connect(path);
    if (connected) return std::move(*connected);
    if (!no_daemon(connected.error().err))
        return std::unexpected(std::move(connected.error().sentence));
    // Two relays may both get here and start a daemon each. The one that fails to lock
    // `owner.lock` exits, and both relays can connect to the other.
    if (auto started = start_daemon(); !started) return std::unexpected(started.error());

    const auto deadline = now() + start_wait;
    for (;;) {
        connected = connect(path);
        if (connected) return std::move(*connected);
        // Checked after the attempt, so at least one follows the start, and a time-out reports the
        // last connection error.
        if (!no_daemon(connected.error().err) || now() >= deadline)
            return std::unexpected(std::move(connected.error().sentence));
        std::this_thread::sleep_for(start_poll);
    }
}

std::expected<void, std::string> add_nonblocking(int fd) {
    // The existing flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(os::error_text(errno));
    return {};
}

}  // namespace

std::expected<UniqueFd, ConnectError> connect(const std::string& path) {
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(ConnectError{address.error(), os::error_text(address.error())});
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(ConnectError{errno, os::error_text(errno)});
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return std::unexpected(ConnectError{errno, os::error_text(errno)});
    // EPERM is not among the errors of `no_daemon`, so a foreign peer ends the relay instead of
    // leading to a second daemon.
    if (!peer_is_owner(socket.get()))
        return std::unexpected(ConnectError{EPERM, "workspace daemon has a different owner"});
    return socket;
}

std::expected<void, std::string> relay(const std::string& directory, const Now& now,
                                       std::chrono::milliseconds rest_wait) {
    if (auto checked = private_directory(directory); !checked) return checked;
    auto daemon = connect_or_start(directory + "/session.sock", now);
    if (!daemon) return std::unexpected(std::move(daemon.error()));
    if (auto switched = set_nonblocking(daemon->get()); !switched) return switched;
    if (auto switched = add_nonblocking(STDIN_FILENO); !switched) return switched;
    if (auto switched = add_nonblocking(STDOUT_FILENO); !switched) return switched;

    for (;;) {
        // The first byte may take `request_wait`; once it has come, the rest is held to
        // `rest_wait`.
        auto request =
            read_frame(STDIN_FILENO, max_request_frame, request_wait, now, nullptr, rest_wait);
        if (!request) return std::unexpected(std::move(request.error()));
        // An empty result is the end of input between two requests, the normal way to finish.
        if (!*request) return {};
        if (auto sent = write_frame(daemon->get(), **request, now); !sent) return sent;
        auto reply = read_frame(daemon->get(), max_reply_frame, transfer_wait, now);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // The same end on the daemon's side is an error, since a reply is still owed.
        if (!*reply) return std::unexpected(std::string("workspace daemon disconnected"));
        if (auto sent = write_frame(STDOUT_FILENO, **reply, now); !sent) return sent;
    }
}

}  // namespace ombrix::workspace
