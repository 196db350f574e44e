/*
 * Runs BoundedStdioTransport over two pipes, with the test acting as the client at the far ends.
 * After connect, the transport reads its input in the background and queues whole lines, which
 * `drain` takes out through receive().next() until the stream ends or throws. send writes one line
 * to the other pipe. The tests pin down the limits on line length, queue and write time, and the
 * descriptor flags that connect changes and disconnect puts back.
 */
#include "companion/stdio_transport.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "companion/tests/companion_support.h"

namespace {

using namespace std::chrono_literals;
using ombrix::mcp::BoundedStdioTransport;
using ombrix::mcp::Error;
using ombrix::mcp::ErrorKind;
using ombrix::mcp::TransportLimits;
using ombrix::test::Pipe;
using ombrix::test::write_all;

/// Reads the stream to its end; `error` receives the failure's message, if any.
std::vector<std::string> drain(BoundedStdioTransport& transport, std::string* error = nullptr) {
    // Lines delivered before a failure are kept, so a caller can check both what arrived and how
    // the stream ended.
    std::vector<std::string> messages;
    try {
        while (auto message = transport.receive().next()) messages.push_back(*message);
    } catch (const Error& e) {
        if (error != nullptr) *error = e.what();
    }
    return messages;
}

// Line breaks alone decide where a message ends, not how the bytes were split into writes:
// "0123456789", "abc" and "\n" give one message of 13 characters. An unfinished last line is
// dropped without an error.
TEST(BoundedStdioTransport, SplitsInputIntoLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty lines are skipped", {"{\"a\":1}\n\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        {"carriage return is kept", {"{}\r\n"}, {"{}\r"}},
        {"partial last line is dropped", {"one\ntwo"}, {"one"}},
        {"split over reads", {"0123456789", "abc", "\n"}, {"0123456789abc"}},
        {"several in one read", {"a\nb\nc\n"}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in, out;
        BoundedStdioTransport transport(in.read_end(), out.write_end());
        transport.connect();
        for (const auto& chunk : c.chunks) {
            write_all(in.write_end(), chunk);
            // Gives the reader time to take each chunk by itself; otherwise one read could return
            // several and the split case would test nothing. The expected result is the same
            // either way, so a slow machine cannot fail the test.
            std::this_thread::sleep_for(20ms);
        }
        // Without the end of input, `drain` would keep waiting for another line.
        in.close_write();
        std::string error;
        EXPECT_EQ(drain(transport, &error), c.expected);
        EXPECT_EQ(error, "");
    }
}

// The limit counts the bytes before the newline: 65,536 pass, 65,537 do not.
TEST(BoundedStdioTransport, LineOfExactlyTheLimitIsDeliveredOneMoreFails) {
    {
        Pipe in, out;
        BoundedStdioTransport transport(in.read_end(), out.write_end());
        transport.connect();
        // Line and newline are 65,537 bytes, which may not fit into a pipe at once. Writing from
        // another thread keeps a blocked write from holding up `drain`.
        std::thread writer([&] {
            write_all(in.write_end(), std::string(65536, 'x') + "\n");
            in.close_write();
        });
        const auto messages = drain(transport);
        // Must come before the ASSERT, which returns on failure; destroying a thread that was not
        // joined ends the process.
        writer.join();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].size(), 65536u);
    }
    {
        Pipe in, out;
        BoundedStdioTransport transport(in.read_end(), out.write_end());
        transport.connect();
        std::thread writer([&] {
            // The reader stops at the 65,537th byte, so the rest may meet a closed pipe.
            write_all(in.write_end(), std::string(65537, 'x') + "\n");
        });
        std::string error;
        EXPECT_TRUE(drain(transport, &error).empty());
        EXPECT_EQ(error, "MCP message exceeds 64 KiB.");
        // The failure stays with the stream, so asking again after `drain` still finds it.
        EXPECT_EQ(transport.receive().failure()->kind(), ErrorKind::InvalidRequest);
        // Frees a writer blocked on bytes nobody will read. Joining first could wait forever.
        in.close_read();
        writer.join();
    }
}

TEST(BoundedStdioTransport, ThirtyThirdWaitingMessageFailsTheStream) {
    Pipe in, out;
    BoundedStdioTransport transport(in.read_end(), out.write_end());
    transport.connect();
    std::string lines;
    for (int i = 0; i < 33; ++i) lines += std::to_string(i) + "\n";
    // The loop below gives the reader at most 2000 times 5 ms, 10 seconds, and stops as soon as
    // the failure appears.
    write_all(in.write_end(), lines);
    // Nobody consumes until the reader has seen all 33.
    for (int i = 0; i < 2000 && !transport.receive().failure(); ++i)
        std::this_thread::sleep_for(5ms);
    std::string error;
    const auto messages = drain(transport, &error);
    // The failure does not discard what was queued: "0" to "31" are delivered first, then the
    // error is thrown.
    EXPECT_EQ(messages.size(), 32u);
    EXPECT_EQ(error, "MCP input queue exceeded.");
}

TEST(BoundedStdioTransport, FullOutputTimesOutAndDisconnects) {
    signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    TransportLimits limits;
    // Shortened so that the test waits only briefly for the timeout.
    limits.write_timeout = 200ms;
    BoundedStdioTransport transport(in.read_end(), out.write_end(), limits);
    transport.connect();
    const std::string big(1 << 20, 'y');  // more than a pipe holds
    try {
        // Nobody reads the output, so the pipe fills and the rest of the line has nowhere to go.
        transport.send(big);
        FAIL() << "send to a full pipe succeeded";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "MCP output stopped or timed out. Dispatch outcome may be unknown; do not "
                     "automatically retry.");
    }
    try {
        // Part of the first line may already be in the pipe, and a new message would be glued to
        // it. The transport therefore refuses to send after a failure.
        transport.send("{}");
        FAIL() << "send after a failed send succeeded";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "MCP disconnected.");
    }
}

TEST(BoundedStdioTransport, ClosedOutputFailsAndWritesLineWithFeedOtherwise) {
    // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default.
    // Ignored, the write fails with an error that send can report.
    signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    BoundedStdioTransport transport(in.read_end(), out.write_end());
    transport.connect();
    transport.send("{\"x\":1}");
    char buffer[16] = {};
    // Seven bytes of JSON and the newline. The larger buffer would reveal extra bytes.
    ASSERT_EQ(::read(out.read_end(), buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer, 8), "{\"x\":1}\n");
    out.close_read();
    try {
        transport.send("{}");
        FAIL() << "send to a closed pipe succeeded";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "MCP output closed. Dispatch outcome may be unknown; do not automatically "
                     "retry.");
    }
}

TEST(BoundedStdioTransport, DisconnectRestoresFlagsAndIsFinal) {
    Pipe in, out;
    const int in_flags = ::fcntl(in.read_end(), F_GETFL);
    const int out_flags = ::fcntl(out.write_end(), F_GETFL);
    // If the pipe were non-blocking from the start, the checks after connect would prove nothing.
    ASSERT_EQ(in_flags & O_NONBLOCK, 0);
    BoundedStdioTransport transport(in.read_end(), out.write_end());
    transport.connect();
    EXPECT_NE(::fcntl(in.read_end(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(out.write_end(), F_GETFL) & O_NONBLOCK, 0);
    transport.disconnect();
    EXPECT_EQ(::fcntl(in.read_end(), F_GETFL), in_flags);
    EXPECT_EQ(::fcntl(out.write_end(), F_GETFL), out_flags);
    // Someone else makes it non-blocking; a second disconnect must not touch it again.
    ::fcntl(in.read_end(), F_SETFL, in_flags | O_NONBLOCK);
    transport.disconnect();
    EXPECT_EQ(::fcntl(in.read_end(), F_GETFL), in_flags | O_NONBLOCK);
    // The write end is still open, so this end of stream comes from disconnect and not from the
    // pipe. Reading ends quietly, while sending throws.
    EXPECT_FALSE(transport.receive().next().has_value());
    try {
        transport.send("{}");
        FAIL() << "send after disconnect succeeded";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "MCP disconnected.");
    }
}

TEST(BoundedStdioTransport, ConnectFailureRestoresWhatItChanged) {
    Pipe in;
    const int in_flags = ::fcntl(in.read_end(), F_GETFL);
    // Duplicating and closing yields a number that was valid a moment ago and now names nothing.
    // This holds only while nothing else opens a descriptor and reuses it.
    const int closed = ::dup(in.write_end());
    ::close(closed);
    BoundedStdioTransport transport(in.read_end(), closed);
    try {
        transport.connect();
        FAIL() << "connect to a closed descriptor succeeded";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Cannot configure MCP stdio.");
        EXPECT_EQ(e.kind(), ErrorKind::InternalError);
    }
    // The input was usable, so whatever connect did to it before failing on the output must be
    // undone.
    EXPECT_EQ(::fcntl(in.read_end(), F_GETFL), in_flags);
}

}  // namespace
