/*
 * Moves lines between two descriptors and the server without letting either direction block for
 * good. A reader thread splits the input into lines and puts them in a bounded queue, from which
 * the consumer takes them; the end of input or a failure finishes the queue. Senders write under a
 * lock of their own with a deadline. Disconnecting clears the reader's flag and sets the writer's
 * stop flag, joins the reader, finishes the queue and only then restores the descriptor flags.
 */
#include "companion/stdio_transport.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/thread.h"

namespace ombrix::mcp {
namespace {

constexpr std::size_t read_size = 4096;
/// How long the reader waits for input before it looks at its run flag again.
constexpr int idle_poll_ms = 10;
/// Longest single wait for the output, so that a stop is seen promptly.
constexpr std::int64_t write_slice_ms = 50;

const char* const output_stopped =
    "MCP output stopped or timed out. Dispatch outcome may be unknown; do not automatically retry.";
const char* const output_failed =
    "MCP output failed. Dispatch outcome may be unknown; do not automatically retry.";
const char* const output_closed =
    "MCP output closed. Dispatch outcome may be unknown; do not automatically retry.";

Error internal(const char* message) {
    return Error(ErrorKind::InternalError, message);
}

}  // namespace

bool MessageStream::yield(std::string message) {
    {
        std::lock_guard lock(mutex_);
        // A full queue refuses the element instead of waiting, so a slow consumer cannot block the
        // reader thread; the reader then ends the stream with an error.
        if (finished_ || elements_.size() >= capacity_) return false;
        elements_.push_back(std::move(message));
    }
    changed_.notify_all();
    return true;
}

void MessageStream::finish(std::optional<Error> failure) {
    {
        std::lock_guard lock(mutex_);
        // The reader may have ended the stream with an error before disconnect finishes it again;
        // returning here keeps that first error.
        if (finished_) return;
        finished_ = true;
        failure_ = std::move(failure);
    }
    changed_.notify_all();
}

std::optional<std::string> MessageStream::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !elements_.empty() || finished_; });
    // Elements are tested before the failure, so lines received ahead of an error are still
    // delivered. The failure stays stored, and each later call on the drained stream throws it
    // again.
    if (!elements_.empty()) {
        std::string message = std::move(elements_.front());
        elements_.pop_front();
        return message;
    }
    if (failure_) throw *failure_;
    return std::nullopt;
}

std::optional<Error> MessageStream::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

BoundedStdioTransport::BoundedStdioTransport(int input, int output, TransportLimits limits)
    : input_(input), output_(output), limits_(limits), stream_(limits.queued_messages) {}

BoundedStdioTransport::~BoundedStdioTransport() {
    disconnect();
}

void BoundedStdioTransport::connect() {
    std::unique_lock lock(state_mutex_);
    // Nothing sets writer_stopped_ back to false, so an object that was disconnected, or whose
    // connect failed, cannot be connected again.
    if (connected_ || writer_stopped_) throw internal("Cannot configure MCP stdio.");
    for (int fd : {input_, output_}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            // disconnect() takes state_mutex_ itself, so holding it here would deadlock. If the
            // output is the descriptor that fails, the input's flags are already in old_flags_ and
            // get restored.
            lock.unlock();
            disconnect();
            throw internal("Cannot configure MCP stdio.");
        }
        old_flags_.emplace_back(fd, flags);
    }
    connected_ = true;
    reading_ = true;
    reader_ = std::thread([this] { read_loop(); });
}

void BoundedStdioTransport::disconnect() {
    std::thread reader;
    std::vector<std::pair<int, int>> old_flags;
    {
        std::lock_guard lock(state_mutex_);
        connected_ = false;
        reading_ = false;
        // The thread and the flags are moved out under the lock and dealt with after it, so a
        // second disconnect finds nothing left to join or restore.
        reader = std::move(reader_);
        old_flags = std::move(old_flags_);
        old_flags_.clear();
    }
    // A write in progress sees this within one poll slice.
    writer_stopped_ = true;
    // A thread cannot join itself, so a disconnect made on the reader thread detaches it instead.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    if (reader.joinable()) reader.detach();
    // Wakes a consumer waiting in next() even when no reader was ever started; after a reader has
    // finished the stream this changes nothing.
    stream_.finish();
    // Comes after the join on purpose: with O_NONBLOCK gone, the reader could block in read and
    // never look at its flag.
    for (const auto& [fd, flags] : old_flags) ::fcntl(fd, F_SETFL, flags);
}

void BoundedStdioTransport::read_loop() {
    thread::set_current_name("mcp-stdin");
    std::string buffer(read_size, '\0');
    std::string line;
    while (reading_) {
        const ssize_t count = ::read(input_, buffer.data(), buffer.size());
        if (count == 0) break;  // end of input; a partial last line is dropped
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Waiting in poll rather than sleeping wakes as soon as input arrives.
                pollfd pfd{input_, POLLIN, 0};
                ::poll(&pfd, 1, idle_poll_ms);
                continue;
            }
            stream_.finish(internal("MCP input failed."));
            return;
        }
        for (ssize_t i = 0; i < count; ++i) {
            const char byte = buffer[static_cast<std::size_t>(i)];
            if (byte == '\n') {
                // Empty lines are skipped and take no place in the queue.
                if (line.empty()) continue;
                if (!stream_.yield(std::move(line))) {
                    stream_.finish(internal("MCP input queue exceeded."));
                    return;
                }
                // A moved-from string has an unspecified value, so it is cleared before the next
                // line is collected.
                line.clear();
                continue;
            }
            // Tested before the byte is added: with the default limit a line of 65536 bytes passes
            // and the 65537th byte ends the stream, before the line feed is seen.
            if (line.size() >= limits_.message_bytes) {
                stream_.finish(Error(ErrorKind::InvalidRequest, "MCP message exceeds 64 KiB."));
                return;
            }
            line.push_back(byte);
        }
    }
    stream_.finish();
}

void BoundedStdioTransport::send(std::string_view message) {
    {
        std::lock_guard lock(state_mutex_);
        if (!connected_) throw internal("MCP disconnected.");
    }
    std::string bytes;
    bytes.reserve(message.size() + 1);
    bytes.append(message);
    bytes.push_back('\n');
    try {
        write_all(bytes);
    } catch (...) {
        // A failed write may have left part of a line on the output, and another message after it
        // would run into that fragment, so the connection ends here.
        disconnect();
        throw;
    }
}

void BoundedStdioTransport::write_all(std::string_view bytes) {
    std::lock_guard write_lock(write_mutex_);
    using clock::Uptime;
    // The deadline is set once the write lock is held, so time spent waiting for another sender
    // does not count, and it covers the whole message rather than each write.
    const auto deadline = Uptime::now() + limits_.write_timeout;
    std::size_t written = 0;
    while (written < bytes.size()) {
        if (writer_stopped_) throw internal(output_stopped);
        const auto now = Uptime::now();
        if (now >= deadline) throw internal(output_stopped);
        const auto remaining_ns = (deadline - now).count();
        // Rounds up to whole milliseconds: 1,200,000 ns left gives 2 ms. Rounding down would turn
        // the last fraction into a wait of 0 and make the loop spin.
        std::int64_t wait_ms = (remaining_ns + 999'999) / 1'000'000;
        if (wait_ms < 1) wait_ms = 1;
        if (wait_ms > write_slice_ms) wait_ms = write_slice_ms;
        pollfd pfd{output_, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw internal(output_failed);
        }
        // The slice ran out without room on the output; the loop start checks the stop flag and
        // the deadline again.
        if (ready == 0) continue;
        const ssize_t count = ::write(output_, bytes.data() + written, bytes.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        throw internal(output_closed);
    }
}

}  // namespace ombrix::mcp
