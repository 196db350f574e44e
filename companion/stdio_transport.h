// Newline-delimited MCP messages over a pair of descriptors, with hard bounds on what an
// untrusted peer can make us hold or wait for. The JSON-RPC meaning of the lines is the server's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "companion/mcp_error.h"

namespace ombrix::mcp {

/// The received messages, one element a line, produced by the transport's reader thread and
/// consumed by the server. Holds at most `capacity` unconsumed elements. Thread-safe.
class MessageStream {
public:
    explicit MessageStream(std::size_t capacity) : capacity_(capacity) {}

    /// Stores one element; false when it was not stored (the stream is full or finished).
    [[nodiscard]] bool yield(std::string message);

    /// Ends the stream, with an error when `failure` is given. Only the first finish counts.
    void finish(std::optional<Error> failure = std::nullopt);

    /// Waits for the next element. Elements stored before the end are delivered first; then
    /// returns nothing at a normal end, or throws the stream's error.
    std::optional<std::string> next();

    /// The error the stream ended with, if it ended with one.
    std::optional<Error> failure() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> elements_;
    bool finished_ = false;
    std::optional<Error> failure_;
};

/// The bounds of one transport. The defaults are the protocol's; tests shorten the time-out.
struct TransportLimits {
    /// Longest message without its line feed.
    std::size_t message_bytes = 0x10000;
    /// Unconsumed messages held before the stream fails.
    std::size_t queued_messages = 32;
    /// Time to write one outgoing message completely.
    std::chrono::milliseconds write_timeout{3000};
};

/// Reads messages from `input` on a thread of its own and writes messages to `output`; both
/// descriptors are non-blocking while connected and get their old flags back on disconnect.
/// Connected once: after `disconnect()` (or a failed write) it never sends again.
/// `send()` and `disconnect()` may be called from any thread; sends are written one at a time.
class BoundedStdioTransport {
public:
    BoundedStdioTransport(int input, int output, TransportLimits limits = {});
    ~BoundedStdioTransport();

    BoundedStdioTransport(const BoundedStdioTransport&) = delete;
    BoundedStdioTransport& operator=(const BoundedStdioTransport&) = delete;

    /// Makes both descriptors non-blocking and starts reading. Throws "Cannot configure MCP
    /// stdio." (flags already changed are restored).
    void connect();

    /// Stops reading and writing, finishes the stream and restores the descriptors' flags.
    /// Safe to call more than once.
    void disconnect();

    /// The received messages.
    MessageStream& receive() { return stream_; }

    /// Writes `message` and one line feed within the write time-out. Throws an internal
    /// error ("MCP disconnected." when not connected); any failure disconnects the transport.
    void send(std::string_view message);

private:
    void read_loop();
    void write_all(std::string_view bytes);

    const int input_;
    const int output_;
    const TransportLimits limits_;
    MessageStream stream_;

    std::mutex state_mutex_;  // guards connected_, old_flags_ and reader_
    bool connected_ = false;
    std::vector<std::pair<int, int>> old_flags_;
    std::thread reader_;

    std::atomic<bool> reading_{false};  // the reader's run flag
    std::atomic<bool> writer_stopped_{false};
    std::mutex write_mutex_;  // one message on the output at a time
};

}  // namespace ombrix::mcp
