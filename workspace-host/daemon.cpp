#include "workspace-host/daemon.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/workspace/registry.h"
#include "engine/workspace/workspace.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/thread.h"
#include "workspace-host/relay.h"

namespace ombrix::workspace {

namespace {

using pty::UniqueFd;

constexpr std::string_view directory_name = ".ombrix-workspaces-v1";

std::expected<void, std::string> os_failure() {
    return std::unexpected(os::error_text(errno));
}

/// A wait that tests give the program in place of a long one of its own, as `name` followed by
/// 1 to `longest` milliseconds: "serve --test-request-wait-ms=N" for the minute after which the
/// daemon ends a quiet connection (the app's heartbeat tests), "relay --test-transfer-wait-ms=N"
/// for the 20 s the rest of a request may take (the stalled relay's test). Test-only: not in the
/// usage line, and nothing users configure reaches them; the app starts the relay, and the relay
/// the daemon, without them.
std::optional<std::chrono::milliseconds> test_wait(std::string_view option, std::string_view name,
                                                   std::chrono::milliseconds longest) {
    if (!option.starts_with(name)) return std::nullopt;
    const std::string_view digits = option.substr(name.size());
    unsigned milliseconds = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), milliseconds);
    if (error != std::errc() || end != digits.data() + digits.size() || milliseconds == 0 ||
        std::chrono::milliseconds(milliseconds) > longest)
        return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

void write_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::expected<std::string, std::string> workspace_directory() {
    std::string path;
    if (const char* dir = std::getenv("OMBRIX_WORKSPACE_DIR")) {
        path = dir;
    } else if (const char* home = std::getenv("HOME")) {
        path = home;
        if (!path.empty() && path.back() != '/') path += '/';
        path += directory_name;
    } else {
        return std::unexpected(std::string("HOME is unavailable"));
    }
    if (path.empty() || path.front() != '/')
        return std::unexpected(std::string("workspace socket directory must be absolute"));
    return path;
}

void raise_descriptor_allowance() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        write_stderr("workspace descriptor allowance remains limited: " + os::error_text(errno) +
                     "\n");
        return;
    }
    const rlim_t target = std::min<rlim_t>(limit.rlim_max, descriptor_allowance);
    if (limit.rlim_cur >= target) return;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        write_stderr("workspace descriptor allowance remains limited: " + os::error_text(errno) +
                     "\n");
    }
}

/// Opens and locks `owner.lock`; the descriptor holds the lock for the life of the process.
std::expected<UniqueFd, std::string> take_ownership(const std::string& directory) {
    const std::string path = directory + "/owner.lock";
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return std::unexpected(os::error_text(errno));
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return std::unexpected(os::error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
        return std::unexpected(std::string("invalid workspace lock file"));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(os::error_text(errno));
    return lock;
}

/// Removes a socket a dead daemon left behind; anything else at the path is refused.
std::expected<void, std::string> remove_stale_socket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return os_failure();
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(std::string("invalid workspace socket file"));
    if (::unlink(path.c_str()) != 0) return os_failure();
    return {};
}

std::expected<UniqueFd, std::string> listen_on(const std::string& path) {
    auto address = socket_address(path);
    if (!address) return std::unexpected(os::error_text(address.error()));
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return std::unexpected(os::error_text(errno));
    // Accepted connections get it from here: a first frame written between the accept and a
    // setsockopt on the connection would carry no writer.
    if (!process::pass_credentials(listener.get())) return std::unexpected(os::error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return std::unexpected(os::error_text(errno));
    // The kernel caps the backlog at its own largest value.
    if (::listen(listener.get(), std::numeric_limits<int>::max()) != 0)
        return std::unexpected(os::error_text(errno));
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(os::error_text(errno));
    return listener;
}

/// Gives an accepted connection its thread, or closes it.
void admit(UniqueFd connection, const std::shared_ptr<Table>& table,
           const std::shared_ptr<std::atomic<unsigned>>& clients,
           std::chrono::milliseconds request_wait) {
    if (!peer_is_owner(connection.get()) || clients->load() >= max_clients) return;
    clients->fetch_add(1);
    try {
        std::thread([connection = std::move(connection), table, clients, request_wait]() mutable {
            (void)thread::set_current_name("workspace-client");
            try {
                (void)serve_client(std::move(connection), table, uptime_now, request_wait);
            } catch (...) {
                // A connection that ran out of memory ends; the daemon and its workspaces stay.
            }
            clients->fetch_sub(1);
        }).detach();
    } catch (...) {
        // The thread could not start; the lambda (and the connection with it) is gone.
        clients->fetch_sub(1);
    }
}

}  // namespace

std::expected<sockaddr_un, int> socket_address(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    if (path.size() > max_socket_path) return std::unexpected(ENAMETOOLONG);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    return address;
}

std::expected<void, std::string> private_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_failure();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_failure();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        return std::unexpected(
            std::string("workspace directory must be owned by this user with mode 0700"));
    }
    return {};
}

bool peer_is_owner(int socket) {
    const auto peer = process::peer_credentials(socket);
    return peer && peer->uid == ::geteuid();
}

std::expected<void, std::string> serve(const std::string& directory,
                                       std::chrono::milliseconds request_wait) {
    raise_descriptor_allowance();
    if (auto checked = private_directory(directory); !checked) return checked;
    auto lock = take_ownership(directory);
    if (!lock) return std::unexpected(std::move(lock.error()));

    // Only the holder of the lock may remove the socket, so two daemons never remove each
    // other's.
    const std::string path = directory + "/session.sock";
    if (auto address = socket_address(path); !address)
        return std::unexpected(os::error_text(address.error()));
    if (auto removed = remove_stale_socket(path); !removed) return removed;
    auto listener = listen_on(path);
    if (!listener) return std::unexpected(std::move(listener.error()));

    const auto table = std::make_shared<Table>();
    const auto clients = std::make_shared<std::atomic<unsigned>>(0);
    for (;;) {
        UniqueFd connection(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            write_stderr("workspace connection accept: " + os::error_text(errno) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        admit(std::move(connection), table, clients, request_wait);
    }
}

std::expected<void, std::string> run(std::span<const char* const> args) {
    // Writing to a peer that went away must fail, not end the daemon or the relay.
    std::signal(SIGPIPE, SIG_IGN);
    auto directory = workspace_directory();
    if (!directory) return std::unexpected(std::move(directory.error()));
    const std::string_view word = args.size() == 1 ? std::string_view(args[0]) : "";
    if (args.size() == 2 && std::string_view(args[0]) == "serve") {
        if (const auto wait = test_wait(args[1], "--test-request-wait-ms=", request_wait))
            return serve(*directory, *wait);
    }
    if (args.size() == 2 && std::string_view(args[0]) == "relay") {
        if (const auto wait = test_wait(args[1], "--test-transfer-wait-ms=", transfer_wait))
            return relay(*directory, uptime_now, *wait);
    }
    if (word == "--help") {
        std::fwrite(usage_line.data(), 1, usage_line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return {};
    }
    if (word == "serve") return serve(*directory);
    if (word == "relay") return relay(*directory);
    return std::unexpected(std::string("usage: ombrix-workspace serve | relay"));
}

}  // namespace ombrix::workspace
