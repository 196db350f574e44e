/*
 * Runs a Unix socket server whose state lives in a shared Core. start() claims the lock file and
 * the socket path, then hands the listener to a detached accept thread; acceptReady() admits each
 * connection under the cap and gives it a detached thread, which checks the caller, reads one
 * frame, runs the handler and writes the reply. Those threads hold Core weakly and carry the
 * generation they were started under, so stop() need not join them: it marks the run as over,
 * wakes them and gives up the path. Core's mutex guards what changes after construction.
 */
#include "agent-ipc/local_request_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent-ipc/error.h"
#include "agent-ipc/local_socket.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace ombrix::agent_ipc {

namespace {

constexpr int kConnectionTimeoutSeconds = 3;
constexpr double kFrameTimeout = 3;
constexpr double kBusyReadTimeout = 1.0;
constexpr double kBusyWriteTimeout = 0.1;
constexpr int kListenBacklog = 128;
// Counts the caller itself, so at most 15 ancestors are looked at.
constexpr int kMaxExaminedProcesses = 16;
constexpr std::string_view kLogCategory = "agent-socket";

[[noreturn]] void fail(const char* sentence) {
    throw AgentIPCError(sentence);
}

/// Creates `directory` and its missing parents, each with mode 0700; existing ones are left as
/// they are. The file system's own error passes through.
void createPrivateDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    // Goes prefix by prefix: /run/a/b tries /run, /run/a and /run/a/b. EEXIST counts as success
    // whatever is there, so start() must still check the final directory itself.
    for (const auto& part : directory) {
        partial /= part;
        if (partial == partial.root_path() || partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        throw std::filesystem::filesystem_error("Cannot create the agent socket directory", partial,
                                                std::error_code(errno, std::generic_category()));
    }
}

void sendErrorReply(int descriptor, const std::string& message) {
    nlohmann::json reply = {{"version", 1}, {"ok", false}, {"error", message}};
    // Building the text is inside the try as well: dump() throws on a message that is not valid
    // UTF-8, and that reply is then dropped too.
    try {
        LocalSocket::writeFrame(reply.dump(), descriptor, kFrameTimeout);
    } catch (const std::exception&) {
        // The caller has gone or stopped reading; it simply loses its reply.
    }
}

}  // namespace

// Shared by the server object and its threads. `path` and `maxConcurrentRequests` are set by the
// constructor before any thread exists and are read without the lock; the rest is guarded by it.
struct LocalRequestServer::Core {
    /// A connection admitted past the busy rule, until its thread finishes.
    struct Client {
        int descriptor;
        // Shared with the connection's thread, because stop() drops this entry while that thread
        // may still be running.
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    std::string path;
    std::size_t maxConcurrentRequests;

    mutable std::mutex lock;
    bool running = false;
    // Tells runs apart, since `running` alone is true again after a restart: a thread of run 1
    // finds itself dead once generation is 2.
    std::uint64_t generation = 0;
    std::map<std::uint64_t, Client> clients;
    /// Refused connections still being answered, at most `maxRefusals`.
    int refusals = 0;
    // Carries on across restarts, so a late thread of an earlier run cannot erase a newer client
    // that has the same id.
    std::uint64_t nextClientID = 0;
    // Inode of the socket file this server bound; 0 when it has none to remove.
    std::uint64_t socketIdentity = 0;
    // The ownership lock lasts as long as this descriptor stays open.
    int lockDescriptor = -1;
    /// Wakes the accept thread of the current run; that thread closes it and the listener.
    int wakeDescriptor = -1;

    bool isLive(std::uint64_t run) const {
        std::lock_guard guard(lock);
        return running && generation == run;
    }

    void stop() noexcept;
};

namespace {

using Core = LocalRequestServer::Core;

/// Serves one admitted connection, on its own thread. Holds the server only weakly, so a
/// handler waiting for a person never keeps a stopped server alive.
void serveConnection(std::weak_ptr<Core> weak, std::uint64_t id, int descriptor, std::uint64_t run,
                     std::shared_ptr<std::atomic<bool>> cancelled, LocalRequestHandler handler) {
    ombrix::thread::set_current_name("ombrix-agent-rq");
    // Core went away before this thread got going, and its client entry with it, so only the
    // descriptor is left to close.
    if (weak.expired()) {
        ::close(descriptor);
        return;
    }
    try {
        auto credentials = process::peer_credentials(descriptor);
        if (!credentials || credentials->uid != ::getuid() || credentials->pid <= 0) {
            sendErrorReply(descriptor, "Local caller credentials unavailable or not permitted.");
        } else {
            LocalPeer peer;
            peer.uid = credentials->uid;
            peer.pid = credentials->pid;
            peer.descriptor = descriptor;
            // Captures the weak pointer, so copies of the peer kept by a handler do not keep Core
            // alive.
            peer.enabled = [weak, run] {
                auto core = weak.lock();
                return core != nullptr && core->isLive(run);
            };
            // When this read fails `started` stays empty, and controllingTerminal() then reports
            // nothing.
            if (auto stat = process::read_stat(credentials->pid)) {
                peer.started = process::start_time(*stat);
            }
            std::optional<std::string> payload;
            try {
                payload = LocalSocket::readFrame(descriptor, kFrameTimeout);
            } catch (const AgentIPCError& error) {
                sendErrorReply(descriptor, error.message());
            }
            // Checked again because the read may have blocked while stop() ran. connected() also
            // fails if the caller has closed its sending side or sent bytes beyond its one frame;
            // the request is then dropped without a reply.
            if (payload && peer.enabled() && peer.connected() && !cancelled->load()) {
                std::string reply = handler(*payload, peer);
                try {
                    LocalSocket::writeFrame(reply, descriptor, kFrameTimeout);
                } catch (const AgentIPCError& error) {
                    sendErrorReply(descriptor, error.message());
                }
            }
        }
    } catch (const std::exception& error) {
        // An exception that left a detached thread would end the process, so it is logged here and
        // the cleanup below still runs.
        log::error(kLogCategory, std::string("agent request failed: ") + error.what());
    } catch (...) {
        log::error(kLogCategory, "agent request failed");
    }
    if (auto core = weak.lock()) {
        // Closing and erasing happen under one lock because stop() calls shutdown() on the
        // descriptors in the map: closed any earlier, the number could already belong to another
        // file. After a stop() the entry is gone and the erase does nothing.
        std::lock_guard guard(core->lock);
        ::close(descriptor);
        core->clients.erase(id);
        return;
    }
    ::close(descriptor);
}

/// Closes a refused connection and gives back its place among the refusals being answered.
void endRefusal(const std::weak_ptr<Core>& weak, int descriptor) {
    ::close(descriptor);
    if (auto core = weak.lock()) {
        std::lock_guard guard(core->lock);
        --core->refusals;
    }
}

/// Answers a connection refused at the cap with the fixed busy reply, on a thread of its own: a
/// refused caller may take up to 1.1 s, which must not hold up the accept loop. The caller has
/// counted it in `refusals`.
void refuseBusy(std::weak_ptr<Core> weak, int descriptor) {
    auto refuse = [weak, descriptor] {
        ombrix::thread::set_current_name("ombrix-agent-rf");
        try {
            // The request is read and thrown away; it never reaches the handler.
            LocalSocket::readFrame(descriptor, kBusyReadTimeout);
            LocalSocket::writeFrame(LocalRequestServer::busyReply, descriptor, kBusyWriteTimeout);
        } catch (...) {
            // A refused caller that sends nothing, or stops reading, is simply closed.
        }
        endRefusal(weak, descriptor);
    };
    try {
        std::thread(refuse).detach();
    } catch (const std::system_error&) {
        // No thread could be started: the caller gets no reply, but its place in `refusals` is
        // still given back.
        endRefusal(weak, descriptor);
    }
}

/// Accepts until the listener's queue is empty. Returns false once this run is over.
bool acceptReady(const std::weak_ptr<Core>& weak, std::uint64_t run, int listener,
                 const LocalRequestHandler& handler) {
    for (;;) {
        auto core = weak.lock();
        // Tested before each accept, so a stop() also ends the draining of a long queue.
        if (!core || !core->isLive(run)) return false;
        int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            // Out of descriptors: back off instead of spinning on a listener that stays readable.
            if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
            // The usual way here is EAGAIN, an empty queue on the non-blocking listener. Other
            // accept errors also lead back to poll() and do not end the run.
            return true;
        }
        try {
            LocalSocket::configure(descriptor, kConnectionTimeoutSeconds);
        } catch (const AgentIPCError&) {
            ::close(descriptor);
            continue;
        }
        // Clears O_NONBLOCK along with the other status flags, so the connection is in blocking
        // mode.
        if (::fcntl(descriptor, F_SETFL, 0) < 0) {
            ::close(descriptor);
            continue;
        }
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        std::uint64_t id = 0;
        bool admitted = false;
        bool answered = false;
        {
            std::lock_guard guard(core->lock);
            // The run is checked again because stop() may have come since isLive(). Testing the
            // cap and inserting under one lock keeps the count exact; with a cap of 4 and 4
            // clients, the fifth goes to the refusal branch, as does a connection whose run has
            // just ended.
            if (core->running && core->generation == run &&
                core->clients.size() < core->maxConcurrentRequests) {
                id = ++core->nextClientID;
                core->clients.emplace(id, Core::Client{descriptor, cancelled});
                admitted = true;
            } else if (core->refusals < LocalRequestServer::maxRefusals) {
                ++core->refusals;
                answered = true;
            }
        }
        // From here the accept thread holds Core only weakly, like the threads it starts.
        core.reset();
        if (!admitted) {
            // Past the refusals being answered, a flood is closed at once: each waiting refusal
            // holds a descriptor and a thread.
            if (answered) {
                refuseBusy(weak, descriptor);
            } else {
                ::close(descriptor);
            }
            continue;
        }
        try {
            // The new thread takes over the descriptor and gets its own copy of the handler, so
            // copies may run at the same time.
            std::thread(serveConnection, weak, id, descriptor, run, cancelled, handler).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: undo the admission and close.
            if (auto again = weak.lock()) {
                std::lock_guard guard(again->lock);
                again->clients.erase(id);
            }
            ::close(descriptor);
        }
    }
}

// Owns `listener` and `wake` from the moment its thread starts, and closes both on the way out.
void acceptLoop(std::weak_ptr<Core> weak, std::uint64_t run, int listener, int wake,
                LocalRequestHandler handler) {
    ombrix::thread::set_current_name("ombrix-agent-ac");
    try {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            // The timeout of one second is a second way to notice that Core is gone, besides the
            // wake descriptor.
            int ready = ::poll(fds, 2, 1000);
            if (ready < 0 && errno != EINTR) break;
            // Looked at before the listener, so a stop() wins over connections that are already
            // waiting.
            if (fds[1].revents != 0) break;
            if (ready > 0 && !acceptReady(weak, run, listener, handler)) break;
            if (ready == 0 && weak.expired()) break;
        }
    } catch (const std::exception& error) {
        log::error(kLogCategory, std::string("agent accept loop failed: ") + error.what());
    }
    ::close(listener);
    ::close(wake);
}

}  // namespace

// Does not wait for any thread. Every step clears what it used, so a second call finds nothing to
// do.
void Core::stop() noexcept {
    std::lock_guard guard(lock);
    // isLive() needs the same lock, so a thread that asks during the steps below gets its answer,
    // false, only when they are done.
    running = false;
    for (auto& [id, client] : clients) {
        // Shutting the reading side wakes a blocked read; the connection closes its descriptor.
        ::shutdown(client.descriptor, SHUT_RD);
        client.cancelled->store(true);
    }
    // The count drops to zero at once, though handlers may still be running; with only the reading
    // side shut, they can still send their replies.
    clients.clear();
    if (wakeDescriptor >= 0) {
        std::uint64_t one = 1;
        // An eventfd takes writes of eight bytes, hence the 64-bit value; it makes the descriptor
        // readable and so ends the accept thread's poll().
        [[maybe_unused]] auto wrote = ::write(wakeDescriptor, &one, sizeof one);
        // The accept thread closes this number, so it is forgotten here and no later call writes
        // to it.
        wakeDescriptor = -1;
    }
    if (socketIdentity != 0) {
        struct stat st {};
        // Only our own socket file is removed; one a newer server put there stays.
        if (::lstat(path.c_str(), &st) == 0 && st.st_ino == socketIdentity) ::unlink(path.c_str());
        socketIdentity = 0;
    }
    // Given up last: while the lock is held no other server can claim the path, so the socket
    // check and removal above cannot overlap with a successor's bind.
    if (lockDescriptor >= 0) {
        ::close(lockDescriptor);
        lockDescriptor = -1;
    }
}

LocalRequestServer::LocalRequestServer(std::string path, int maxConcurrentRequests)
    : path_(std::move(path)),
      maxConcurrentRequests_(maxConcurrentRequests < 1 ? 1 : maxConcurrentRequests),
      core_(std::make_shared<Core>()) {
    core_->path = path_;
    core_->maxConcurrentRequests = static_cast<std::size_t>(maxConcurrentRequests_);
}

LocalRequestServer::~LocalRequestServer() {
    stop();
}

// Claims in a fixed order: directory, lock file, stale socket, new socket, thread. The lock comes
// before the socket path is touched, so two servers never judge or replace the same socket file at
// once.
void LocalRequestServer::start(LocalRequestHandler handler) {
    if (isRunning()) fail("Local request server is already running.");

    std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    if (directory.empty()) directory = ".";
    createPrivateDirectories(directory);
    struct stat st {};
    // lstat() does not follow links, so a symlink fails the directory test. The mask includes the
    // set-id and sticky bits, so 01700 is refused as well as 0755.
    if (::lstat(directory.c_str(), &st) != 0 || st.st_uid != ::getuid() || !S_ISDIR(st.st_mode) ||
        (st.st_mode & 07777) != 0700) {
        fail("Agent socket directory must be owned by you with mode 0700 and cannot be a symlink.");
    }

    std::string lockPath = path_ + ".lock";
    FileHandle lockFile(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lockFile.descriptor() < 0) fail("Cannot open agent server ownership lock.");
    // The checks use the open descriptor, not the path, so they cover the very file that gets
    // locked; the link count rules out a second hard link. LOCK_NB makes a lock held elsewhere
    // fail at once instead of waiting.
    if (::fstat(lockFile.descriptor(), &st) != 0 || st.st_uid != ::getuid() ||
        !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
        ::flock(lockFile.descriptor(), LOCK_EX | LOCK_NB) != 0) {
        fail("Agent server ownership lock is unsafe or held by another instance.");
    }

    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0) {
        if (existing.st_uid != ::getuid() || !S_ISSOCK(existing.st_mode)) {
            fail("Agent socket path is occupied by an unsafe file.");
        }
        FileHandle probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.descriptor() < 0) fail("Cannot create local socket.");
        LocalSocket::configure(probe.descriptor(), kConnectionTimeoutSeconds);
        sockaddr_un address = LocalSocket::address(path_);
        int result = ::connect(probe.descriptor(), reinterpret_cast<const sockaddr*>(&address),
                               sizeof address);
        // Saved before the probe is replaced, because closing it may change errno.
        int probeError = result == 0 ? 0 : errno;
        probe = FileHandle();
        // Only a refused connection proves that nobody serves the path any more.
        if (probeError != ECONNREFUSED) fail("Another Ombrix instance owns the agent socket.");
        // The path is looked up again, so the file removed is the one that was probed and not one
        // put there since.
        struct stat again {};
        if (::lstat(path_.c_str(), &again) != 0 || again.st_dev != existing.st_dev ||
            again.st_ino != existing.st_ino) {
            fail("Agent socket changed during stale check.");
        }
        if (::unlink(path_.c_str()) != 0) fail("Cannot remove stale agent socket.");
    }

    FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.descriptor() < 0) fail("Cannot create local socket.");
    LocalSocket::configure(listener.descriptor(), kConnectionTimeoutSeconds);
    sockaddr_un address = LocalSocket::address(path_);
    if (::bind(listener.descriptor(), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
        fail("Cannot bind agent socket.");
    }
    // The mode is set before listen(): until then connecting is refused, so no caller gets in
    // under the permissions bind() left. The lstat() supplies the inode that stop() compares.
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(listener.descriptor(), kListenBacklog) != 0 ||
        ::lstat(path_.c_str(), &st) != 0) {
        fail("Cannot protect or listen on agent socket.");
    }
    {
        std::lock_guard guard(core_->lock);
        core_->socketIdentity = static_cast<std::uint64_t>(st.st_ino);
    }
    // acceptReady() accepts until EAGAIN; on a blocking listener it would hang in accept4() and
    // miss the wake signal.
    if (::fcntl(listener.descriptor(), F_SETFL, O_NONBLOCK) != 0) {
        fail("Cannot configure agent listener.");
    }
    FileHandle wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.descriptor() < 0) fail("Cannot configure agent listener.");

    std::uint64_t run = 0;
    {
        std::lock_guard guard(core_->lock);
        // Repeats the first check under the lock that sets `running`, since another thread may
        // have started the server in between.
        if (core_->running) fail("Local request server is already running.");
        core_->running = true;
        run = ++core_->generation;
        // Core takes over the ownership lock here, while `wake` and `listener` stay with their
        // local handles until the thread exists.
        core_->lockDescriptor = lockFile.release();
        core_->wakeDescriptor = wake.descriptor();
    }
    try {
        std::thread(acceptLoop, std::weak_ptr<Core>(core_), run, listener.descriptor(),
                    wake.descriptor(), std::move(handler))
            .detach();
    } catch (const std::system_error&) {
        // Undoes the claim: clears `running`, removes the socket file and gives up the ownership
        // lock.
        core_->stop();
        fail("Cannot configure agent listener.");
    }
    // The accept thread closes both descriptors, so the handles must let go of them or they would
    // be closed twice.
    listener.release();
    wake.release();
}

void LocalRequestServer::stop() noexcept {
    core_->stop();
}

std::size_t LocalRequestServer::activeRequestCount() const {
    std::lock_guard guard(core_->lock);
    return core_->clients.size();
}

std::uint64_t LocalRequestServer::generation() const {
    std::lock_guard guard(core_->lock);
    return core_->generation;
}

bool LocalRequestServer::isRunning() const {
    std::lock_guard guard(core_->lock);
    return core_->running;
}

// Peeks at one byte without taking it. Only "nothing to read yet" counts as connected: 0 means the
// caller closed its end, and 1 means it sent something more.
bool LocalPeer::connected() const {
    if (!enabled || !enabled()) return false;
    // Retries only when a signal interrupts the call; after four such tries the caller counts as
    // gone.
    for (int attempt = 0; attempt <= 3; ++attempt) {
        char byte = 0;
        ssize_t got = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
}

std::optional<std::uint64_t> LocalPeer::controllingTerminal() const {
    if (!started || !connected()) return std::nullopt;
    auto current = process::read_stat(pid);
    // A different start time means the process id now belongs to another process.
    if (!current || process::start_time(*current) != *started) return std::nullopt;
    for (int examined = 1;; ++examined) {
        if (current->tty_nr != 0) return current->tty_nr;
        // A parent id below 2 is init or none, so the walk ends there. A caller without a terminal
        // whose parent shell has one gets the shell's on the second round.
        if (examined >= kMaxExaminedProcesses || current->ppid < 2) return std::nullopt;
        auto parent = process::read_stat(current->ppid);
        // A parent that started after its child is a reused pid, not the real parent.
        if (!parent || process::start_time(*parent) > process::start_time(*current)) {
            return std::nullopt;
        }
        current = parent;
    }
}

}  // namespace ombrix::agent_ipc
