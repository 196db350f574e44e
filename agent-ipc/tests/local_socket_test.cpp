/*
 * Runs the local socket client against real Unix sockets, from single frames up to whole requests.
 * A frame is a four-byte big-endian length followed by 1 to 16384 payload bytes. The frame tests
 * hold both ends of a socket pair and use raw system calls on one side, so they can send a bad
 * length, fall silent or leave the buffers full. The request tests connect to a listening socket
 * path and count what arrived there. Failures are compared as whole sentences, because the wording
 * tells a caller whether the command may already have been sent.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-ipc/error.h"
#include "agent-ipc/local_socket.h"
#include "agent-ipc/testing/test_request_server.h"
#include "platform/clock.h"
#include "socket_support.h"

namespace {

using namespace ombrix::agent_ipc;
using namespace ombrix::agent_ipc::testing;
using ombrix::clock::uptime_seconds;

// Expected when the peer is still connected but silent. kReadClosed stands for a peer that has
// gone, and also for a request cancelled during its wait.
constexpr const char* kReadDeadline =
    "Local frame deadline expired. Dispatch outcome may be unknown; do not retry automatically.";
constexpr const char* kReadClosed =
    "Local connection closed or timed out. Dispatch outcome may be unknown; do not retry "
    "automatically.";
constexpr const char* kCannotConnect =
    "Cannot connect. Enable Local Agent Requests in the running Ombrix app.";

/// The sentence of the AgentIPCError that `body` throws, or "" when it throws none.
template <class Body>
std::string failureOf(Body body) {
    try {
        // Another exception type passes through and fails the test, so an empty result means that
        // the body returned normally.
        body();
    } catch (const AgentIPCError& error) {
        return error.message();
    }
    return "";
}

/// A connected socket pair, closed at the end of the test.
struct Pair {
    // -1 marks an end that is not open, which the destructor skips.
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void closeB() {
        ::close(b);
        // Without this reset the destructor would close the same number again, and by then it
        // could belong to another socket.
        b = -1;
    }
};

TEST(LocalSocket, AddressAcceptsAtMost103BytesAndNoNul) {
    // The slash and 102 letters make 103 bytes, the longest path accepted; the list of bad paths
    // below adds one letter for 104.
    std::string longest = "/" + std::string(102, 'a');
    sockaddr_un address = LocalSocket::address(longest);
    EXPECT_EQ(std::string(address.sun_path), longest);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    // Two-byte characters count as bytes, not characters.
    std::string accented = "/";
    while (accented.size() + 2 <= 103) accented += "\xC3\xA9";
    // The loop stops at 1 + 51 * 2 = 103 bytes, which is exactly the limit although the path has
    // just 52 characters.
    EXPECT_EQ(failureOf([&] { LocalSocket::address(accented); }), "");
    // The explicit length 8 keeps the NUL inside the string. Built from the literal alone, it
    // would end at "/tmp/a" and be a valid path.
    for (const std::string& bad : {longest + "a", std::string("/tmp/a\0b", 8)}) {
        EXPECT_EQ(failureOf([&] { LocalSocket::address(bad); }),
                  "Local socket path is too long or invalid.");
    }
}

TEST(LocalSocket, FullPayloadTravelsAsOneFrameWithBigEndianLength) {
    Pair pair;
    std::string payload(LocalSocket::frameLimit, 'x');
    // Writing on a second thread lets this one drain the socket, so the test does not depend on
    // the whole frame fitting into the socket buffers.
    std::thread writer([&] { LocalSocket::writeFrame(payload, pair.a, 5); });
    std::string header(4, '\0');
    // A stream socket may hand over fewer bytes than asked for; MSG_WAITALL keeps recv waiting
    // until the full count is there.
    ASSERT_EQ(::recv(pair.b, header.data(), 4, MSG_WAITALL), 4);
    // The limit is 16384 = 0x4000, so the most significant byte comes first as 00 00 40 00.
    EXPECT_EQ(header, std::string("\x00\x00\x40\x00", 4));
    std::string rest(payload.size(), '\0');
    ASSERT_EQ(::recv(pair.b, rest.data(), rest.size(), MSG_WAITALL),
              static_cast<ssize_t>(rest.size()));
    writer.join();
    EXPECT_EQ(rest, payload);

    LocalSocket::writeFrame("{}", pair.a, 1);
    EXPECT_EQ(LocalSocket::readFrame(pair.b, 1), "{}");
}

TEST(LocalSocket, OutOfRangePayloadIsRefusedBeforeAnythingIsSent) {
    Pair pair;
    // The two sizes just outside the range: 0 bytes and 16384 + 1.
    for (const std::string& payload : {std::string(), std::string(16385, 'x')}) {
        EXPECT_EQ(failureOf([&] { LocalSocket::writeFrame(payload, pair.a, 1); }),
                  "Local frame exceeds 16 KiB.");
    }
    char byte;
    // EAGAIN means that the stream is open and empty, so not even a header was written before the
    // refusal. A blocking recv would hang here.
    EXPECT_EQ(::recv(pair.b, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(LocalSocket, TimeoutMustLieInZeroTo135Seconds) {
    Pair pair;
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    // NaN makes every ordered comparison false, so a check that asks only whether the value is too
    // small or too large would let it pass.
    for (double timeout : {0.0, -1.0, nan, inf, 135.5}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(failureOf([&] { LocalSocket::writeFrame("{}", pair.a, timeout); }),
                  "Invalid local frame timeout.");
        EXPECT_EQ(failureOf([&] { LocalSocket::readFrame(pair.b, timeout); }),
                  "Invalid local frame timeout.");
    }
    // The upper bound itself is allowed. The small frame fits the buffer and is there before the
    // read starts, so neither call waits for long.
    EXPECT_EQ(failureOf([&] { LocalSocket::writeFrame("{}", pair.a, 135); }), "");
    EXPECT_EQ(LocalSocket::readFrame(pair.b, 135), "{}");
}

TEST(LocalSocket, AnnouncedLengthOutOfRangeFailsWithoutReadingThePayload) {
    // Lengths 0 and 0x4001 = 16385, one step outside the range at either end.
    for (const std::string& header :
         {std::string("\0\0\0\0", 4), std::string("\x00\x00\x40\x01", 4)}) {
        Pair pair;
        ASSERT_TRUE(writeAll(pair.b, header + "tail"));
        EXPECT_EQ(failureOf([&] { LocalSocket::readFrame(pair.a, 1); }),
                  "Invalid local request size.");
        char rest[8];
        // The four bytes of "tail" are still queued, so the reader took the header and nothing
        // more. The buffer holds eight bytes so that a larger remainder would show up as well.
        EXPECT_EQ(::recv(pair.a, rest, sizeof rest, MSG_DONTWAIT), 4);
    }
}

TEST(LocalSocket, PeerSilentAfterHeaderHitsTheDeadlineAndClosingPeerIsReported) {
    {
        Pair pair;
        // The header announces five bytes and none follow, so the reader is already past the
        // length when it has to wait.
        ASSERT_TRUE(writeAll(pair.b, std::string("\0\0\0\x05", 4)));
        double begun = uptime_seconds();
        EXPECT_EQ(failureOf([&] { LocalSocket::readFrame(pair.a, 0.3); }), kReadDeadline);
        double waited = uptime_seconds() - begun;
        // The lower bound shows that the wait was not cut short, with 10 ms of slack for timer
        // rounding; the upper one is wide enough for a busy machine.
        EXPECT_GE(waited, 0.29);
        EXPECT_LT(waited, 2.0);
    }
    {
        Pair pair;
        ASSERT_TRUE(writeAll(pair.b, std::string("\0\0\0\x05", 4)));
        pair.closeB();
        // End of stream must end the read well before its 5 s are over, and with a different
        // sentence from the deadline case.
        EXPECT_EQ(failureOf([&] { LocalSocket::readFrame(pair.a, 5); }), kReadClosed);
    }
}

TEST(LocalSocket, WriteToFullPeerHitsItsDeadlineAndRestoresFlags) {
    Pair pair;
    // A small send buffer makes the writes stall after a few frames. The loop bound of 64 frames,
    // about 1 MiB, ends the test if they never do.
    int small = 4096;
    ::setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The descriptor belongs to the caller, so its status flags must be the same after a failed
    // write as before it.
    int before = ::fcntl(pair.a, F_GETFL);
    std::string payload(LocalSocket::frameLimit, 'x');
    std::string failure;
    // Nobody reads: the buffers fill and the write must give up at its deadline.
    for (int i = 0; i < 64 && failure.empty(); ++i) {
        failure = failureOf([&] { LocalSocket::writeFrame(payload, pair.a, 0.2); });
    }
    EXPECT_EQ(failure,
              "Local write deadline expired. Dispatch outcome may be unknown; do not retry "
              "automatically.");
    EXPECT_EQ(::fcntl(pair.a, F_GETFL), before);
    pair.closeB();
    // Writing to a closed peer raises SIGPIPE by default, which would end the process, so getting
    // an error back also shows that the signal was suppressed.
    EXPECT_EQ(failureOf([&] { LocalSocket::writeFrame("{}", pair.a, 1); }),
              "Local response failed. Dispatch outcome may be unknown; do not retry "
              "automatically.");
    EXPECT_EQ(::fcntl(pair.a, F_GETFL), before);
}

TEST(LocalSocket, NothingListeningFailsAtOnce) {
    ScratchDirectory dir;
    std::string stale = dir.path() + "/stale.sock";
    {
        // A socket file whose listener has gone: connect is refused.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = LocalSocket::address(stale);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // The first path has no file and the second has a file without a listener. The system reports
    // different errors for them, but the caller gets one sentence.
    for (const std::string& path : {dir.path() + "/missing.sock", stale}) {
        double begun = uptime_seconds();
        EXPECT_EQ(failureOf([&] { LocalSocket::request("{}", path, 1); }), kCannotConnect);
        // Neither case may enter the retry loop that a full listen queue leads to.
        EXPECT_LT(uptime_seconds() - begun, 1.0);
    }
}

TEST(LocalSocket, RequestReturnsTheReplyUnparsedAndKeepsFlags) {
    // A reply of exactly the limit must come back whole. "echo:hello" is not JSON, so the client
    // cannot have parsed it.
    std::string big(LocalSocket::frameLimit, 'r');
    TestRequestServer server([&](const std::string& request, const LocalPeer&) {
        return request == "big" ? big : "echo:" + request;
    });
    EXPECT_EQ(LocalSocket::request("hello", server.path(), 2), "echo:hello");
    EXPECT_EQ(LocalSocket::request("big", server.path(), 2), big);
    EXPECT_EQ(server.requests().size(), 2u);
}

// A time-out above the limit used to pass the write (capped at 3 s) and fail only the read,
// after the request had reached the app.
TEST(LocalSocket, InvalidReplyTimeoutSendsNothing) {
    TestRequestServer server(
        [](const std::string&, const LocalPeer&) { return std::string("ok"); });
    for (double timeout : {136.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(failureOf([&] { LocalSocket::request("{}", server.path(), timeout); }),
                  "Invalid local frame timeout.");
    }
    // The longest permitted time-out works on the same server, and the count of one below shows
    // that the three refused calls delivered no request.
    EXPECT_EQ(LocalSocket::request("{}", server.path(), 135), "ok");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LocalSocket, ShortTimeoutBoundsOnlyTheReplyWait) {
    // The handler gives up after 100 * 20 ms = 2 s, far beyond the caller's 0.5 s, yet the server
    // can still finish if the disconnect goes unnoticed.
    TestRequestServer server([](const std::string&, const LocalPeer& peer) {
        // Waits until the caller gives up, as a person deciding slowly would.
        for (int i = 0; i < 100 && peer.connected(); ++i) ::usleep(20'000);
        return std::string("late");
    });
    double begun = uptime_seconds();
    EXPECT_EQ(failureOf([&] { LocalSocket::request("{}", server.path(), 0.5); }), kReadDeadline);
    double waited = uptime_seconds() - begun;
    EXPECT_GE(waited, 0.49);
    EXPECT_LT(waited, 2.0);
}

/// Whether thread `thread` of this process waits in a poll of no descriptors: the connect
/// retry's pause, which only a full listen queue leads to.
bool pausesToRetry(pid_t thread) {
#ifdef SYS_poll
    // Some architectures have no poll system call, and the C library's poll goes through ppoll
    // there.
    constexpr long pollCall = SYS_poll;
#else
    constexpr long pollCall = SYS_ppoll;
#endif
    // For a blocked thread the kernel lists the system call number in decimal, then its arguments
    // in hexadecimal. A running thread shows a word instead, and an unreadable file leaves the
    // strings empty; both give false.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string call, descriptors, count;
    in >> call >> descriptors >> count;
    return call == std::to_string(pollCall) && descriptors == "0x0" && count == "0x0";
}

// Linux answers a non-blocking connect to a full listen queue with EAGAIN: the client keeps
// trying until its setup deadline (3 s; a shorter one here) instead of failing at once.
TEST(LocalSocket, FullListenQueueIsRetriedUntilTheSetupDeadline) {
    ScratchDirectory dir;
    std::string path = dir.path() + "/queue.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address = LocalSocket::address(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Linux still queues a connection with a backlog of 0, so the loop below connects until it is
    // turned away instead of assuming how many fit.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    std::string reply, failure;
    // Zero means that the client thread has not published its id yet. The wait below tests for it
    // before looking the thread up.
    std::atomic<pid_t> clientThread = 0;
    std::thread client([&] {
        clientThread = ::gettid();
        failure = failureOf([&] { reply = LocalSocket::request("{}", path, 2); });
    });
    // Make room once the client was turned away and waits to try again, then serve it.
    double deadline = uptime_seconds() + 3;
    while (uptime_seconds() < deadline && (clientThread == 0 || !pausesToRetry(clientThread)))
        ::usleep(1'000);
    EXPECT_TRUE(pausesToRetry(clientThread)) << "the client never waited to retry";
    std::vector<int> accepted;
    bool served = false;
    deadline = uptime_seconds() + 3;
    while (!served && uptime_seconds() < deadline) {
        // The fillers queued first, so they come out before the client. Accepting without blocking
        // lets the loop go back to the connections it already holds.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) accepted.push_back(fd);
        // The fillers never write: the connection with something to read is the client's.
        for (int connection : accepted) {
            pollfd p{connection, POLLIN, 0};
            // A poll with time-out 0 skips silent connections; a frame read on a filler would use
            // up its whole 3 s while the client waits.
            if (served || ::poll(&p, 1, 0) != 1) continue;
            served = LocalSocket::readFrame(connection, 3) == "{}";
            if (served) writeAll(connection, frame("served"));
        }
        if (fd < 0) ::usleep(1'000);
    }
    // The client thread writes failure and reply without a lock, so they may be read only after
    // the join.
    client.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(reply, "served");
    for (int fd : accepted) ::close(fd);
    for (int fd : fillers) ::close(fd);

    // Never accepted: the setup deadline ends the attempt with its own sentence.
    std::vector<int> more;
    // The loop above emptied the queue, so it has to be filled again before the next attempt can
    // be turned away.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        more.push_back(fd);
    }
    double begun = uptime_seconds();
    EXPECT_EQ(failureOf([&] { LocalSocket::request("{}", path, nullptr, 1, 0.3); }),
              "Local connection setup timed out. No command was sent; do not automatically "
              "retry.");
    // Lasting the full 0.3 s shows that the client kept trying and did not fail on the first
    // refusal.
    EXPECT_GE(uptime_seconds() - begun, 0.29);
    for (int fd : more) ::close(fd);
    ::close(listener);
}

TEST(LocalSocketRequest, CancelBeforeSendFailsWithoutConnecting) {
    ScratchDirectory dir;
    LocalSocketRequest request;
    request.cancel();
    // The path does not exist, so an attempt to connect would throw the "Cannot connect" error
    // instead of CancellationError.
    EXPECT_THROW(request.send("{}", dir.path() + "/missing.sock"), CancellationError);
}

TEST(LocalSocketRequest, CancelWhileAwaitingTheReplyEndsAtOnce) {
    // Holds the reply back until the sender has ended, so that the cancel alone can be what ends
    // it.
    std::atomic<bool> release{false};
    TestRequestServer server([&](const std::string&, const LocalPeer&) {
        while (!release) ::usleep(10'000);
        return std::string("{}");
    });
    LocalSocketRequest request;
    std::string failure;
    double ended = 0;
    std::thread sender([&] {
        failure = failureOf([&] { request.send("{}", server.path()); });
        ended = uptime_seconds();
    });
    // Once the server has the request, the sender is past its write, and the cancel below falls
    // into the wait for the reply.
    ASSERT_TRUE(server.waitForRequests(1, 5));
    double cancelled = uptime_seconds();
    request.cancel();
    sender.join();
    release = true;
    // The request had already gone out, so the caller gets the sentence about an unknown outcome,
    // unlike a cancel before sending.
    EXPECT_EQ(failure, kReadClosed);
    EXPECT_LT(ended - cancelled, 1.0);
    EXPECT_TRUE(request.isCancelled());
}

TEST(LocalSocketRequest, SecondSendIsRefused) {
    TestRequestServer server(
        [](const std::string&, const LocalPeer&) { return std::string("ok"); });
    LocalSocketRequest request;
    EXPECT_EQ(request.send("{}", server.path()), "ok");
    EXPECT_EQ(failureOf([&] { request.send("{}", server.path()); }),
              "A local request cannot be reused or retried.");
    // The second send was refused before it reached the server, although the first had succeeded.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LocalSocket, WorkspaceChannelIsNonBlocking) {
    TestRequestServer server(
        [](const std::string&, const LocalPeer&) { return std::string("ok"); });
    FileHandle channel = LocalSocket::workspaceChannel(server.path());
    ASSERT_GE(channel.descriptor(), 0);
    char byte;
    // A blocking descriptor would hang here, since the server sends nothing unasked.
    EXPECT_EQ(::read(channel.descriptor(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(::fcntl(channel.descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(LocalSocket, ServerOfAnotherUserIsRefusedBeforeSending) {
    // Only a privileged process can give files away and start a server under another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    ScratchDirectory dir;
    ::chmod(dir.path().c_str(), 0711);
    std::string agent = dir.path() + "/agent";
    ASSERT_EQ(::mkdir(agent.c_str(), 0700), 0);
    // User 65534 owns this directory, and the 0711 mode of its parent lets that user pass through
    // to it.
    ASSERT_EQ(::chown(agent.c_str(), 65534, 65534), 0);
    RoleProcess foreign("server", dir.socketPath(), 65534);
    // Waiting for this line keeps the client from connecting too early and failing for the wrong
    // reason.
    ASSERT_EQ(foreign.readLine(10), "ready");
    EXPECT_EQ(failureOf([&] { LocalSocket::request("{}", dir.socketPath(), 1); }),
              "Local server is not owned by your OS account.");
    // And the foreign server refuses us as its caller, before reading anything.
    int fd = connectRaw(dir.socketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(
        payloadOf(readUntilClosed(fd, 5)),
        R"({"error":"Local caller credentials unavailable or not permitted.","ok":false,"version":1})");
    ::close(fd);
    EXPECT_EQ(foreign.finish(), 0);
}

}  // namespace
