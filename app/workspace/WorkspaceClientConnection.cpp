/*
 * Carries length-framed JSON requests and replies over one stream socket whose far end is either a
 * child process on a socket pair or the daemon itself. The child constructor fills `socket_` and
 * `process_`, the direct one only `socket_`, and later calls tell the two kinds apart by that.
 * Requests meet in `exchange`, which holds `io` for the whole round trip but takes `state` only to
 * pick up the socket or to close it, so a close from another thread needn't wait for a reply. A
 * transport failure ends the connection for good, because a stream cut inside a frame has no point
 * to resume from.
 */
#include "app/workspace/WorkspaceClientConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "app/bridge/CoreBridge.h"
#include "app/bridge/OmbrixError.h"
#include "app/workspace/WorkspaceTargetRules.h"
#include "platform/dispatch.h"
#include "platform/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace ombrix::app {
namespace {

constexpr const char* sshProgram = "/usr/bin/ssh";
constexpr const char* helperMissing =
    "The Ombrix workspace helper is missing. Use the bundled Ombrix app.";
constexpr const char* timedOut = "Workspace request timed out.";
constexpr const char* transportClosed = "Workspace transport closed.";
constexpr const char* cannotVerify =
    "Cannot verify the local workspace daemon against the bundled helper.";
constexpr const char* notInstalledHelper =
    "Local workspace approval requires the installed Ombrix workspace helper.";
constexpr const char* incompatible =
    "Incompatible workspace protocol. Install a matching Ombrix workspace helper.";

/// A failure inside an exchange's I/O, before the disconnect message is added.
struct TransportFailure {
    // Points at a string literal, so it stays valid while the exception unwinds.
    const char* message;
};

/// The child's whole environment as "KEY=value" entries, never with the agent trust token.
std::vector<std::string> childEnvironment(
    const std::optional<WorkspaceClientConnection::Environment>& given) {
    const std::string_view token = agent_ipc::LocalSocket::trustTokenEnvironmentKey;
    std::vector<std::string> entries;
    if (given) {
        for (const auto& [key, value] : *given) {
            // Whole keys are compared, so a variable whose name merely begins with the token's
            // name is kept.
            if (key != token) entries.push_back(key + "=" + value);
        }
        return entries;
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // Only the text before the first '=' is the name: "A=B=C" is compared as "A". An entry
        // without '=' makes `find` return npos, and `substr` then compares the whole entry.
        if (text.substr(0, text.find('=')) != token) entries.emplace_back(text);
    }
    return entries;
}

/// Waits up to five seconds for an ended child to exit, then kills it, and reaps it.
void reapEventually(pid_t pid) {
    // A pidfd becomes readable when its process exits, which lets `poll` wait with a time limit
    // that `waitpid` does not offer. Where the call fails, the child is killed at once instead, so
    // the wait below still ends.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) {
        pollfd entry{handle, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, 5000);
        } while (ready < 0 && errno == EINTR);
        ::close(handle);
        // Zero means the five seconds ran out. The pid still belongs to the child here, because an
        // ended process keeps it until `waitpid` collects it.
        if (ready == 0) ::kill(pid, SIGKILL);
    } else {
        ::kill(pid, SIGKILL);
    }
    // The exit status is dropped. A signal restarts the wait, while any other error, such as the
    // child being gone already, ends the loop.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/// Starts `program` with the socket `child` as standard input and output and the null device
/// as standard error; no other descriptor of ours is inherited.
pid_t launch(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, int child) {
    // Both arrays only point into the caller's strings and end with a null pointer, as exec
    // requires. The strings must therefore stay unchanged until the spawn call returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive exec
    // although `child` itself is marked to close. These copies must come before the closefrom
    // action, which closes `child` too when its number is 3 or higher.
    posix_spawn_file_actions_adddup2(&actions, child, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than reporting through errno, so `failed`
    // goes straight into the error text. It also searches no PATH: `program` has to be a usable
    // path.
    const int failed =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw OmbrixError("Could not start " + program + ": " + os::error_text(failed) + ".");
    return pid;
}

// Reads the current flags first so that setting one keeps the others. `get` and `set` must be a
// matching pair, F_GETFD with F_SETFD or F_GETFL with F_SETFL.
bool setFlag(int descriptor, int get, int set, int flag) {
    const int flags = ::fcntl(descriptor, get);
    return flags >= 0 && ::fcntl(descriptor, set, flags | flag) == 0;
}

/// Whether the process behind `pid` runs the very file at `helper`; its start time is read
/// before and after, so a pid that was reused meanwhile does not pass.
bool runsHelper(pid_t pid, const std::string& helper) {
    if (pid <= 0) return false;
    const auto before = process::read_stat(pid);
    const auto running = process::executable_identity(pid);
    const auto wanted = process::file_identity(helper);
    const auto after = process::read_stat(pid);
    // Device and inode together name one file, so a byte-for-byte copy of the helper elsewhere
    // does not match. Any lookup that failed makes the answer false.
    return before && after && running && wanted && before->start_ticks == after->start_ticks &&
           running->device == wanted->device && running->inode == wanted->inode;
}

/// A helper only root or this user can have placed: a regular file owned by one of them and
/// writable by neither group nor others.
bool isInstalledHelper(const std::string& helper) {
    const auto identity = process::file_identity(helper);
    if (!identity || !S_ISREG(identity->mode)) return false;
    if (identity->owner != 0 && identity->owner != ::geteuid()) return false;
    // Mode 0755 has neither bit and passes; 0775 keeps the group write bit and is refused.
    return (identity->mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> WorkspaceClientConnection::bundledHelper() {
    std::error_code error;
    // The link names the running executable whatever the working directory or PATH. A program at
    // /opt/app/bin/main yields /opt/app/bin/ombrix-workspace; whether that file exists is left to
    // the caller.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) return std::nullopt;
    return (self.parent_path() / "ombrix-workspace").string();
}

WorkspaceClientConnection::WorkspaceClientConnection(const std::optional<std::string>& host,
                                                     const std::optional<std::string>& helper,
                                                     const std::optional<Environment>& environment,
                                                     Clock now)
    : clock_(std::move(now)), isRemote_(host.has_value()) {
    std::string program;
    std::vector<std::string> arguments;
    if (host) {
        program = sshProgram;
        arguments = WorkspaceTargetRules::sshArguments(*host);
    } else {
        const std::optional<std::string> path = helper ? helper : bundledHelper();
        // Checked before any descriptor is opened, so an absent or non-executable helper gets its
        // own message instead of a spawn error.
        if (!path || path->empty() || ::access(path->c_str(), X_OK) != 0)
            throw OmbrixError(helperMissing);
        program = *path;
        arguments = {"relay"};
    }
    const std::vector<std::string> childEnv = childEnvironment(environment);

    std::array<int, 2> pair{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0)
        throw OmbrixError("Could not open the workspace transport.");
    // Each end has an owner before the next step that can throw. `theirs` goes away when the
    // constructor returns, leaving the child's copies as the far end, so that the child's exit
    // shows up here as end of stream.
    auto ours = std::make_shared<agent_ipc::FileHandle>(pair[0]);
    const agent_ipc::FileHandle theirs(pair[1]);
    // Writes use MSG_NOSIGNAL, which stands in for a per-descriptor no-SIGPIPE setting.
    if (!setFlag(pair[0], F_GETFD, F_SETFD, FD_CLOEXEC) ||
        !setFlag(pair[1], F_GETFD, F_SETFD, FD_CLOEXEC) ||
        !setFlag(pair[0], F_GETFL, F_SETFL, O_NONBLOCK))
        throw OmbrixError("Could not configure the workspace transport.");

    // The members are filled only after the spawn succeeded. A constructor that throws never runs
    // the destructor, so nothing set earlier would get its cleanup there.
    const pid_t pid = launch(program, arguments, childEnv, pair[1]);
    socket_ = std::move(ours);
    process_ = Child{pid, false};
}

WorkspaceClientConnection::WorkspaceClientConnection(const std::string& localSocket,
                                                     const std::string& helper, Clock now)
    : clock_(std::move(now)) {
    auto handle = std::make_shared<agent_ipc::FileHandle>(
        agent_ipc::LocalSocket::workspaceChannel(localSocket));
    const auto peer = process::peer_credentials(handle->descriptor());
    // The check concerns the process at the other end of this very connection, not the socket's
    // path, and happens before `socket_` is set, so no request can precede it.
    if (!peer || !runsHelper(peer->pid, helper)) throw OmbrixError(cannotVerify);
    if (!isInstalledHelper(helper)) throw OmbrixError(notInstalledHelper);
    socket_ = std::move(handle);
}

WorkspaceClientConnection::~WorkspaceClientConnection() {
    const std::lock_guard lock(state);
    closeSocketLocked();
    if (process_ && !process_->reaped) {
        const pid_t pid = process_->pid;
        process_->reaped = true;
        // Reaping can block for seconds, so it runs on a global queue. The block captures the pid
        // by value because this object is gone by then.
        dispatch::global_queue().async([pid] { reapEventually(pid); });
    }
}

const char* WorkspaceClientConnection::disconnectMessage() const noexcept {
    return isRemote_ ? sshDisconnected : localDisconnected;
}

clock::Uptime::time_point WorkspaceClientConnection::now() const {
    return clock_ ? clock_() : clock::Uptime::now();
}

bool WorkspaceClientConnection::childRunningLocked() {
    if (!process_ || process_->reaped) return false;
    int status = 0;
    pid_t result = 0;
    do {
        // WNOHANG makes this return 0 while the child runs, its pid once it has ended, and -1 when
        // there is no such child to wait for.
        result = ::waitpid(process_->pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // Once reaped (or found gone), the pid may belong to somebody else: never signal it again.
    if (result == process_->pid || result < 0) process_->reaped = true;
    return !process_->reaped;
}

std::optional<pid_t> WorkspaceClientConnection::childProcess() {
    const std::lock_guard lock(state);
    if (!childRunningLocked()) return std::nullopt;
    return process_->pid;
}

void WorkspaceClientConnection::closeSocketLocked() {
    if (!socket_) return;
    ::shutdown(socket_->descriptor(), SHUT_RDWR);
    // This drops only the connection's own reference. An exchange in flight holds another, which
    // keeps the descriptor number from being reused under it, while the shutdown above wakes its
    // poll.
    socket_.reset();
    if (childRunningLocked()) ::kill(process_->pid, SIGTERM);
}

std::optional<int> WorkspaceClientConnection::connectedSocket() {
    if (!socket_) return std::nullopt;
    // With a child, its being alive decides; pending bytes are not examined. A direct socket has
    // no child to ask and is probed below.
    if (process_) {
        if (childRunningLocked()) return socket_->descriptor();
        closeSocketLocked();
        return std::nullopt;
    }
    for (int probe = 0; probe < 4; ++probe) {
        char byte = 0;
        // Peeking leaves the byte in place for the next reply. Data waiting or "would block" means
        // the stream is open; 0 means the peer closed it. Only an interrupted call is tried again.
        const ssize_t got = ::recv(socket_->descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return socket_->descriptor();
        if (got < 0 && errno == EINTR) continue;
        closeSocketLocked();
        return std::nullopt;
    }
    return std::nullopt;
}

void WorkspaceClientConnection::wait(int descriptor, short events,
                                     clock::Uptime::time_point until) const {
    for (;;) {
        // `until` is a fixed point in time, so repeated waits share one budget rather than each
        // starting a fresh one.
        const auto remaining = until - now();
        if (remaining <= clock::Uptime::duration::zero()) throw TransportFailure{timedOut};
        // Rounding up matters at the end: 0.4 ms left becomes 1 ms, where rounding down would give
        // a poll of 0 and time out early.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1,
                                 static_cast<int>(std::min<std::int64_t>(
                                     milliseconds, std::numeric_limits<int>::max())));
        // A hang-up or socket error also counts as ready; the read or send that follows reports
        // it.
        if (ready > 0) return;
        if (ready == 0) throw TransportFailure{timedOut};
        if (errno != EINTR) throw TransportFailure{transportClosed};
    }
}

void WorkspaceClientConnection::receive(int descriptor, char* buffer, std::size_t count,
                                        clock::Uptime::time_point until) const {
    std::size_t done = 0;
    // A stream may deliver a frame in pieces: 100 bytes can arrive as 60 and then 40. A read of 0
    // means the peer closed before the frame was complete, which is a failure.
    while (done < count) {
        wait(descriptor, POLLIN, until);
        const ssize_t got = ::read(descriptor, buffer + done, count - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        throw TransportFailure{transportClosed};
    }
}

void WorkspaceClientConnection::send(int descriptor, const std::string& bytes,
                                     clock::Uptime::time_point until) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        wait(descriptor, POLLOUT, until);
        const ssize_t put =
            ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        throw TransportFailure{transportClosed};
    }
}

std::string WorkspaceClientConnection::exchange(const app_json::Value& request, std::size_t limit,
                                                int version) {
    if (dispatch::has_main_queue() && dispatch::main_queue().is_current())
        throw OmbrixError("Workspace transport requires an asynchronous request.");
    if (!request.is_object()) throw OmbrixError("A workspace request must be a JSON object.");
    // Works on a copy, leaving the caller's object alone, and overwrites any "version" it already
    // held.
    app_json::Value versioned = request;
    versioned["version"] = version;
    const std::string body = app_json::write(versioned);
    const std::size_t bodyLimit = version == 2 ? maxRequestBytesV2 : maxRequestBytesV1;
    // Refused before any byte is sent, so the connection stays usable.
    if (body.size() > bodyLimit) throw OmbrixError("Workspace request is too large.");

    // Replies carry no identifier that is checked here, so order alone pairs them with requests.
    // Holding `io` until the reply is read keeps two threads from mixing frames or taking each
    // other's answers.
    const std::lock_guard exchanging(io);
    std::shared_ptr<agent_ipc::FileHandle> handle;
    {
        const std::lock_guard guarded(state);
        if (connectedSocket()) handle = socket_;
    }
    if (!handle) throw OmbrixError(disconnectMessage());

    // The deadline starts after `io` is obtained, so waiting behind another exchange does not use
    // it up. Sending, the header and the body all share it.
    const auto until = now() + (version == 2 ? clock::Uptime::duration(localDeadline)
                                             : clock::Uptime::duration(deadline));
    const int descriptor = handle->descriptor();
    try {
        // The length goes first as four bytes, highest first: a body of 300 bytes is sent as 0, 0,
        // 1, 44. The reply header is read back the same way.
        const auto length = static_cast<std::uint32_t>(body.size());
        std::string framed{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
        framed += body;
        send(descriptor, framed, until);

        std::array<unsigned char, 4> header{};
        receive(descriptor, reinterpret_cast<char*>(header.data()), header.size(), until);
        const std::uint32_t size = (std::uint32_t{header[0]} << 24) |
                                   (std::uint32_t{header[1]} << 16) |
                                   (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        // A limit below 1,024 never refuses a reply of up to 1,024 bytes.
        if (size == 0 || size > std::max<std::size_t>(limit, 1024))
            throw TransportFailure{"Invalid workspace response size."};
        // Allocated only after the size check, so a bad header cannot demand up to 4 GB.
        std::string reply(size, '\0');
        receive(descriptor, reply.data(), reply.size(), until);
        return reply;
    } catch (const TransportFailure& failure) {
        {
            const std::lock_guard guarded(state);
            // After a timeout the late reply could still arrive and be taken for the answer to the
            // next request, so the stream is not used again.
            closeSocketLocked();
        }
        throw OmbrixError(std::string(failure.message) + " " + disconnectMessage());
    }
}

bool WorkspaceClientConnection::hello() {
    const std::string reply = exchange(app_json::Value{{"op", "hello"}}, helloLimit, 1);
    const Data data = CoreBridge::payload(reply);
    app_json::Value info;
    try {
        info = app_json::parse(data.view());
    } catch (const DecodingError&) {
        throw OmbrixError(incompatible);
    }
    if (!info.is_object() || !info.contains("protocol") ||
        app_json::asInteger<std::int64_t>(info["protocol"]) != 1)
        throw OmbrixError(incompatible);
    // A daemon that does not mention local approval counts as not offering it, rather than as
    // incompatible.
    if (isRemote_ || !info.contains("local_approval")) return false;
    return app_json::asBool(info["local_approval"]).value_or(false);
}

std::string WorkspaceClientConnection::localRequest(const app_json::Value& operation) {
    {
        // The lock ends before `exchange` starts. Holding `state` there would reverse the lock
        // order, since `exchange` takes `io` first.
        const std::lock_guard guarded(state);
        if (process_) throw OmbrixError("Workspace approval requires a direct local connection.");
    }
    return exchange(app_json::Value{{"local", operation}}, maxRequestBytesV1, 2);
}

std::optional<std::vector<std::uint8_t>> WorkspaceClientConnection::pixels(std::uint32_t image,
                                                                           std::size_t count) {
    if (count < 1 || count > maxPixelBytes) return std::nullopt;
    std::string reply;
    try {
        // One byte precedes the pixels, hence `count + 1`: 4 pixel bytes need a reply of exactly
        // 5, starting with zero. For small counts `exchange` lets through replies of up to 1,024
        // bytes, so the size is compared again below.
        reply = exchange(app_json::Value{{"op", "image"}, {"image", image}, {"bytes", count}},
                         count + 1, 1);
    } catch (...) {
        // The caller sees every failure as no image, but a transport failure has already closed
        // the connection for later requests too.
        return std::nullopt;
    }
    if (reply.size() != count + 1 || reply.front() != '\0') return std::nullopt;
    return std::vector<std::uint8_t>(reply.begin() + 1, reply.end());
}

}  // namespace ombrix::app
