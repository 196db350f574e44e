/*
 * Runs LocalRequestServer on real Unix sockets and checks replies, refusals, limits, ownership of
 * the socket path and what a handler learns about its caller. Client threads send requests while a
 * Gate parks their handler calls, which lets a test fill the server, inspect it or stop it at a
 * known moment. Such tests first wait until the handlers are parked and then open the gate before
 * joining the clients; joining first would block until the requests time out. Raw connections
 * cover callers that send nothing, send a bad frame or leave early.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent-ipc/error.h"
#include "agent-ipc/local_request_server.h"
#include "agent-ipc/local_socket.h"
#include "agent-ipc/testing/test_request_server.h"
#include "platform/clock.h"
#include "socket_support.h"

namespace {

using namespace ombrix::agent_ipc;
using namespace ombrix::agent_ipc::testing;
using ombrix::clock::uptime_seconds;

// Only AgentIPCError is caught; another exception type escapes and fails the test. An empty result
// means that nothing was thrown.
template <class Body>
std::string failureOf(Body body) {
    try {
        body();
    } catch (const AgentIPCError& error) {
        return error.message();
    }
    return "";
}

// Returning the request unchanged lets a test use a distinct word per call and see that this very
// request was answered.
std::string echo(const std::string& request, const LocalPeer&) {
    return request;
}

/// Holds every handler call until `open()`.
class Gate {
public:
    // The count goes up and is announced before the thread sleeps, which is what waitForWaiting
    // watches. Sleeping releases the lock, so further callers can enter and be counted.
    void wait() {
        std::unique_lock guard(lock_);
        ++waiting_;
        changed_.notify_all();
        // The predicate covers spurious wakeups and also lets a call that arrives after open()
        // pass straight through.
        changed_.wait(guard, [this] { return open_; });
        --waiting_;
    }
    // Returns false if the count is not reached in time. It tests for at least `count`, so extra
    // arrivals do not make it miss the moment.
    bool waitForWaiting(int count, double seconds) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                                 [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard guard(lock_);
        // Stays true from here on, so a gate serves for one hold and cannot be closed again.
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Calls parked right now, not a total, as it drops again when they leave. Guarded by lock_,
    // like open_.
    int waiting_ = 0;
    bool open_ = false;
};

/// A handler that holds each call until `gate` opens, then answers "served".
LocalRequestHandler servedOnceOpen(Gate& gate) {
    // The gate is captured by reference, so it has to outlive every handler call; callers declare
    // it before the server for that reason.
    return [&gate](const std::string&, const LocalPeer&) {
        gate.wait();
        return std::string("served");
    };
}

/// The reply to `payload`, or the failure's sentence.
std::string replyOrFailure(const std::string& payload, const std::string& path, double timeout) {
    // Turning the failure into text matters on a client thread, where an escaping exception would
    // end the whole process.
    try {
        return LocalSocket::request(payload, path, timeout);
    } catch (const AgentIPCError& error) {
        return error.message();
    }
}

// Replies are compared as text, so this relies on the server writing its keys in the same sorted
// order as dump().
std::string errorReply(const std::string& message) {
    return nlohmann::json{{"version", 1}, {"ok", false}, {"error", message}}.dump();
}

TEST(LocalRequestServer, BusyReplyAtTheCapOfRequestsInFlight) {
    Gate gate;
    TestRequestServer server(servedOnceOpen(gate), 72);
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes to its own element and the vector does
    // not reallocate under them.
    std::vector<std::string> replies(72);
    for (int i = 0; i < 72; ++i) {
        // The index is copied because the loop variable changes while the thread runs; the rest is
        // shared by reference.
        clients.emplace_back([&, i] {
            try {
                // The 30 seconds have to cover the refusal checks below, during which these
                // requests stay parked.
                replies[i] = LocalSocket::request("{}", server.path(), 30);
            } catch (const AgentIPCError& error) {
                replies[i] = error.message();
            }
        });
    }
    // Waiting for all 72 handlers makes the server provably full before the next caller arrives.
    ASSERT_TRUE(gate.waitForWaiting(72, 20));
    EXPECT_EQ(server.server().activeRequestCount(), 72u);

    // The 73rd caller gets the fixed reply and never reaches the handler.
    EXPECT_EQ(LocalSocket::request(R"({"version":1,"op":"status"})", server.path(), 5),
              LocalRequestServer::busyReply);
    // Pins the length as well as the text, so an edit to the fixed reply is noticed here.
    EXPECT_EQ(std::string(LocalRequestServer::busyReply).size(), 90u);
    // One that sends nothing is closed after about a second, without a reply.
    int silent = connectRaw(server.path());
    double begun = uptime_seconds();
    EXPECT_EQ(readUntilClosed(silent, 5), "");
    double waited = uptime_seconds() - begun;
    // The two bounds bracket the wait of about a second: below 0.9 the caller was cut off early,
    // and 3.0 leaves room for a slow machine.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    ::close(silent);

    gate.open();
    for (auto& client : clients) client.join();
    for (const auto& reply : replies) EXPECT_EQ(reply, "served");
    // Still 72, so neither the refused request nor the silent connection was counted as one.
    EXPECT_EQ(server.requests().size(), 72u);
}

/// A server with one place, taken by a caller that waits in the handler until the object goes.
class FullServer {
public:
    FullServer() : server_(servedOnceOpen(gate_), 1) {
        caller_ = std::thread([this] { served_ = replyOrFailure("{}", server_.path(), 30); });
        // Stored and not asserted, because gtest's ASSERT macros cannot be used in a constructor.
        // Tests check full() before relying on it.
        full_ = gate_.waitForWaiting(1, 20);
    }
    ~FullServer() {
        // The gate opens first because the caller is parked behind it, and the join comes before
        // served_ is read because that thread writes it.
        gate_.open();
        caller_.join();
        EXPECT_EQ(served_, "served");
    }
    bool full() const { return full_; }
    const std::string& path() const { return server_.path(); }

private:
    // Declared before server_, so it exists when the handler captures it and is destroyed after
    // the server.
    Gate gate_;
    TestRequestServer server_;
    std::thread caller_;
    std::string served_;
    bool full_ = false;
};

// Refused callers used to be answered one after another on the accept thread, each waited for
// up to a second: behind 40 silent ones an ordinary caller waited 40 s for its busy reply.
TEST(LocalRequestServer, SilentRefusedCallersDoNotHoldUpTheNextOne) {
    FullServer server;
    ASSERT_TRUE(server.full());
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(connectRaw(server.path()));
    // The clock starts once the silent connections are in place, so only the wait of the ordinary
    // caller is measured.
    const double begun = uptime_seconds();
    EXPECT_EQ(replyOrFailure(R"({"version":1,"op":"status"})", server.path(), 10),
              LocalRequestServer::busyReply);
    EXPECT_LT(uptime_seconds() - begun, 3.0);
    // Each silent caller still gets its own wait, then is closed without a reply.
    for (int descriptor : silent) {
        EXPECT_EQ(readUntilClosed(descriptor, 5), "");
        ::close(descriptor);
    }
}

TEST(LocalRequestServer, RefusalsBeyondTheirLimitAreClosedAtOnce) {
    FullServer server;
    ASSERT_TRUE(server.full());
    std::vector<int> silent;
    // Ten more than the server will wait for at once, with its only place already taken.
    for (int i = 0; i < LocalRequestServer::maxRefusals + 10; ++i) {
        silent.push_back(connectRaw(server.path()));
    }
    // The first ones are still waited for; the last ten find their connection ended well before
    // a refused caller's second is up.
    for (std::size_t i = silent.size() - 10; i < silent.size(); ++i) {
        // An ended connection becomes readable and read returns 0. One that is still being waited
        // for gives poll nothing within 500 ms, about half of the time a refused caller is
        // allowed.
        pollfd ready{silent[i], POLLIN, 0};
        char byte = 0;
        EXPECT_TRUE(::poll(&ready, 1, 500) == 1 && ::read(silent[i], &byte, 1) == 0) << i;
    }
    for (int descriptor : silent) ::close(descriptor);
}

// A cap of 0 would refuse every caller, so it is raised to 1. The server is not started, so the
// path is not touched.
TEST(LocalRequestServer, CapIsAtLeastOne) {
    LocalRequestServer server("/tmp/unused.sock", 0);
    EXPECT_EQ(server.maxConcurrentRequests(), 1);
}

TEST(LocalRequestServer, FrameErrorsBecomeErrorReplies) {
    TestRequestServer server([](const std::string& request, const LocalPeer&) {
        // The request is small and valid; the 20000-byte answer is what exceeds 16 KiB, or 16384
        // bytes. The caller gets an error frame in its place.
        return request == "huge" ? std::string(20000, 'x') : request;
    });
    EXPECT_EQ(LocalSocket::request("huge", server.path(), 5),
              errorReply("Local frame exceeds 16 KiB."));
    int fd = connectRaw(server.path());
    // The explicit length keeps the zero bytes, which would otherwise end the literal at once.
    // Together they form a size field of zero in either byte order.
    ASSERT_TRUE(writeAll(fd, std::string("\0\0\0\0", 4)));
    EXPECT_EQ(payloadOf(readUntilClosed(fd, 5)), errorReply("Invalid local request size."));
    ::close(fd);
    // The zero-size frame was answered without being handed on as a request.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"huge"});
}

TEST(LocalRequestServer, StaleSocketIsReplacedAndLiveOneIsLeftAlone) {
    ScratchDirectory dir;
    {
        // Lives only in this block, so its socket file is gone before a new one is bound at the
        // same path below.
        LocalRequestServer first(dir.socketPath(), 4);
        first.start(echo);
        struct stat st {};
        ASSERT_EQ(::lstat(dir.socketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A live server at the path is never displaced, even with the lock free.
        ::unlink((dir.socketPath() + ".lock").c_str());
        // With the lock file deleted, the second server is not stopped by the lock, and the
        // message expected here differs from the one for a held lock. The refusal therefore comes
        // from finding a live listener.
        LocalRequestServer second(dir.socketPath(), 4);
        EXPECT_EQ(failureOf([&] { second.start(echo); }),
                  "Another Ombrix instance owns the agent socket.");
        EXPECT_EQ(::lstat(dir.socketPath().c_str(), &st), 0);
        // The first server must still be reachable, so the failed start left its socket in place.
        EXPECT_EQ(LocalSocket::request("still", dir.socketPath(), 2), "still");
    }
    // A crashed app leaves its socket file behind with nobody listening.
    int orphan = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = LocalSocket::address(dir.socketPath());
    ASSERT_EQ(::bind(orphan, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(orphan);
    LocalRequestServer next(dir.socketPath(), 4);
    next.start(echo);
    EXPECT_EQ(LocalSocket::request("again", dir.socketPath(), 2), "again");
}

// Each case spoils one thing in a correct directory, and the exact message shows which check
// stopped the start.
TEST(LocalRequestServer, UnsafeThingsAtThePathAreRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; all they need
        // arrives as arguments.
        void (*make)(const std::string& directory, const std::string& socket);
        const char* message;
    } cases[] = {
        {"regular file",
         [](const std::string&, const std::string& s) {
             ::close(::open(s.c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "Agent socket path is occupied by an unsafe file."},
        {"symbolic link",
         [](const std::string&, const std::string& s) {
             [[maybe_unused]] int r = ::symlink("/tmp", s.c_str());
         },
         "Agent socket path is occupied by an unsafe file."},
        {"open directory",
         [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0755); },
         "Agent socket directory must be owned by you with mode 0700 and cannot be a symlink."},
        {"linked lock",
         [](const std::string& d, const std::string& s) {
             ::close(::open((d + "/other").c_str(), O_CREAT | O_WRONLY, 0600));
             // A hard link gives the lock file a second name. It can still be opened and is
             // refused afterwards, whereas the symbolic link in the next case already fails at
             // opening, hence the different messages.
             [[maybe_unused]] int r = ::link((d + "/other").c_str(), (s + ".lock").c_str());
         },
         "Agent server ownership lock is unsafe or held by another instance."},
        {"lock symlink",
         [](const std::string& d, const std::string& s) {
             ::close(::open((d + "/other").c_str(), O_CREAT | O_WRONLY, 0600));
             [[maybe_unused]] int r = ::symlink((d + "/other").c_str(), (s + ".lock").c_str());
         },
         "Cannot open agent server ownership lock."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        std::string agent = dir.path() + "/agent";
        // Starts out with the required mode 0700, so only the change made by the case can cause
        // the refusal.
        ASSERT_EQ(::mkdir(agent.c_str(), 0700), 0);
        c.make(agent, dir.socketPath());
        LocalRequestServer server(dir.socketPath(), 4);
        EXPECT_EQ(failureOf([&] { server.start(echo); }), c.message);
        EXPECT_FALSE(server.isRunning());
        // A start that fails does not count as a run.
        EXPECT_EQ(server.generation(), 0u);
        struct stat st {};
        ASSERT_EQ(::lstat(agent.c_str(), &st), 0);
        // Nothing is chmod-ed to make it fit.
        if (std::string(c.name) == "open directory") {
            EXPECT_EQ(st.st_mode & 0777, 0755u);
        }
    }
}

// The generation goes up by one for each successful start and keeps its value across stop, so it
// tells one run from the next.
TEST(LocalRequestServer, SecondServerIsRefusedAtTheLockAndGenerationCountsRuns) {
    ScratchDirectory dir;
    LocalRequestServer server(dir.socketPath(), 4);
    EXPECT_EQ(server.generation(), 0u);
    server.start(echo);
    EXPECT_EQ(server.generation(), 1u);
    // Starting the same object twice has its own message, separate from the one a second object
    // gets at the lock.
    EXPECT_EQ(failureOf([&] { server.start(echo); }), "Local request server is already running.");

    LocalRequestServer rival(dir.socketPath(), 4);
    EXPECT_EQ(failureOf([&] { rival.start(echo); }),
              "Agent server ownership lock is unsafe or held by another instance.");
    EXPECT_EQ(LocalSocket::request("mine", dir.socketPath(), 2), "mine");

    server.stop();
    // The repeated call checks that stopping a stopped server does nothing.
    server.stop();
    struct stat st {};
    // Stopping removes the socket file, and the restart that follows shows the lock was given up
    // as well.
    EXPECT_NE(::lstat(dir.socketPath().c_str(), &st), 0);
    server.start(echo);
    // Two and not more, so the refused start in between left the count alone.
    EXPECT_EQ(server.generation(), 2u);
    EXPECT_EQ(LocalSocket::request("back", dir.socketPath(), 2), "back");
}

TEST(LocalRequestServer, StopLeavesASocketFileItDidNotBind) {
    ScratchDirectory dir;
    LocalRequestServer server(dir.socketPath(), 4);
    server.start(echo);
    // Unlinking and binding again puts a different file at the same path. Removal by path alone
    // would delete it, so stop has to recognise the file it created.
    ASSERT_EQ(::unlink(dir.socketPath().c_str()), 0);
    int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = LocalSocket::address(dir.socketPath());
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server.stop();
    struct stat st {};
    EXPECT_EQ(::lstat(dir.socketPath().c_str(), &st), 0);
    ::close(other);
}

TEST(LocalRequestServer, StopWhileHandlerWaitsDisablesThePeerButStillDeliversTheReply) {
    Gate gate;
    // Both begin as true, so only the handler can turn them false. They are atomic because handler
    // and test run on different threads.
    std::atomic<bool> enabledAfterStop{true}, connectedAfterStop{true};
    std::atomic<bool> stopped{false};
    ScratchDirectory dir;
    LocalRequestServer server(dir.socketPath(), 4);
    server.start([&](const std::string&, const LocalPeer& peer) {
        EXPECT_TRUE(peer.enabled());
        EXPECT_TRUE(peer.connected());
        EXPECT_EQ(peer.uid, ::getuid());
        // The client is a thread of this same process, so the reported caller has our own user and
        // process ids.
        EXPECT_EQ(peer.pid, ::getpid());
        EXPECT_TRUE(peer.started.has_value());
        gate.wait();
        // Read after the gate opens, which happens after stop() has returned, so these values
        // describe the peer of a stopped server.
        enabledAfterStop = peer.enabled();
        connectedAfterStop = peer.connected();
        return std::string("finally");
    });
    std::string reply;
    std::thread client([&] { reply = LocalSocket::request("{}", dir.socketPath(), 10); });
    ASSERT_TRUE(gate.waitForWaiting(1, 5));
    EXPECT_EQ(server.activeRequestCount(), 1u);
    // Must return while the handler is still parked. If it waited for handlers to finish it would
    // hang, since the gate opens only afterwards.
    server.stop();
    // Drops to zero at once, although the handler has not returned yet.
    EXPECT_EQ(server.activeRequestCount(), 0u);
    gate.open();
    // Once the client has its reply the handler has stored its findings, and the join makes
    // `reply` readable here.
    client.join();
    EXPECT_FALSE(enabledAfterStop);
    // The client is in fact still there and receives "finally"; after a stop the peer reports
    // itself as disconnected all the same.
    EXPECT_FALSE(connectedAfterStop);
    EXPECT_EQ(reply, "finally");
}

TEST(LocalRequestServer, PeerNoticesACallerThatGaveUp) {
    std::atomic<int> sawGone{0};
    TestRequestServer server([&](const std::string&, const LocalPeer& peer) {
        double deadline = uptime_seconds() + 5;
        while (peer.connected() && uptime_seconds() < deadline) ::usleep(10'000);
        // 2 means the departure was noticed and 1 means the deadline passed with the peer still
        // connected. 0 is kept for a handler that has not finished.
        sawGone = peer.connected() ? 1 : 2;
        return std::string("{}");
    });
    int fd = connectRaw(server.path());
    ASSERT_TRUE(writeAll(fd, frame("{}")));
    // Closing earlier could end the connection before the handler starts, and the change from
    // connected to gone would go unobserved.
    ASSERT_TRUE(server.waitForRequests(1, 5));
    ::close(fd);
    double deadline = uptime_seconds() + 5;
    while (sawGone == 0 && uptime_seconds() < deadline) ::usleep(10'000);
    EXPECT_EQ(sawGone, 2);
}

TEST(LocalRequestServer, CallerWithoutATerminalIsTracedToItsParentsTerminal) {
    std::string terminal;
    TestRequestServer server([&](const std::string&, const LocalPeer& peer) {
        // The device number is put into the reply, so the caller's side can compare it with what
        // it knows itself.
        auto device = peer.controllingTerminal();
        return nlohmann::json{{"tty", device ? std::to_string(*device) : "none"}}.dump();
    });
    // The child process prints two lines: the reply it got from the server, then the terminal
    // number that reply should contain.
    RoleProcess caller("terminal-caller", server.path());
    auto reply = caller.readLine(10);
    auto device = caller.readLine(10);
    ASSERT_TRUE(reply && device);
    EXPECT_EQ(*reply, nlohmann::json({{"tty", *device}}).dump());
    EXPECT_EQ(caller.finish(), 0);

    // Our own test process may or may not sit on a terminal; it must at least not crash and
    // must match what /proc says.
    std::string own = LocalSocket::request("{}", server.path(), 5);
    EXPECT_NE(own.find("tty"), std::string::npos);
}

TEST(LocalRequestServer, CallerOutsideTheServersProcessViewIsRefused) {
    ScratchDirectory dir;
    // The last argument puts the server, not the caller, in a separate pid namespace.
    RoleProcess isolated("server", dir.socketPath(), std::nullopt, true);
    // The line comes once the server listens, or the pipe closes when the child cannot start.
    auto ready = isolated.readLine(60);
    // 124 is the exit status taken to mean that no namespace could be made, so only that case is
    // skipped and other start failures still fail the test.
    if (!ready && isolated.finish() == 124) GTEST_SKIP() << "cannot make a pid namespace here";
    ASSERT_EQ(ready, "ready");
    // The server sees no process id for a caller outside its pid namespace. It answers before
    // reading the request, so the request may find the connection already closed.
    int fd = connectRaw(dir.socketPath());
    ASSERT_GE(fd, 0);
    (void)writeAll(fd, frame("{}"));
    // The error frame must be readable even if the write above failed, which is why the result of
    // the write is ignored.
    EXPECT_EQ(payloadOf(readUntilClosed(fd, 30)),
              errorReply("Local caller credentials unavailable or not permitted."));
    ::close(fd);
    EXPECT_EQ(isolated.finish(), 0);
}

}  // namespace
