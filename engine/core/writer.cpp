/*
 * Bytes reach a non-blocking descriptor in the order in which their senders took the mutex. Both
 * input and reply end in send_locked, which writes directly only while the queue is empty and
 * otherwise appends, so later bytes never overtake earlier ones. write_front then works the queue
 * down, one write call at a time. At the end of a session stop_input has to come before flush, or
 * new input could still go straight out, and close comes last because flush writes nothing once
 * closed_ is set.
 */
#include "engine/core/writer.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace ombrix::session {

PtyWriter::PtyWriter(int fd, std::shared_ptr<std::atomic<std::uint64_t>> pending_input,
                     std::shared_ptr<Wake> worker_wake,
                     std::shared_ptr<std::atomic<bool>> replies_written)
    : fd_(fd),
      pending_input_(std::move(pending_input)),
      worker_wake_(std::move(worker_wake)),
      replies_written_(std::move(replies_written)) {}

std::expected<void, SendError> PtyWriter::input(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(SendError::Closed);
    if (queue_.size() >= queue_limit) return std::unexpected(SendError::Full);
    send_locked(bytes, true);
    return {};
}

bool PtyWriter::reply(std::string_view bytes) {
    if (bytes.empty()) return true;
    std::lock_guard lock(mutex_);
    // A closed writer discards the reply yet reports true, which leaves false to mean a full
    // backlog.
    if (closed_) return true;
    // A reply that would wait whole is dropped when the program leaves too many unread; one
    // that went out in part is always finished, so that no sequence reaches it cut.
    if (!queue_.empty() && queued_replies_ + bytes.size() > reply_backlog) return false;
    // With 65000 reply bytes queued, a reply of 600 was refused above, since 65600 exceeds 65536.
    // On an empty queue any length passes, and its unwritten rest may exceed the limit.
    send_locked(bytes, false);
    return true;
}

void PtyWriter::send_locked(std::string_view bytes, bool input) {
    std::size_t written = 0;
    if (queue_.empty() && (input_direct_ || !input)) {
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            // A full terminal, or a failure the worker meets again and reports when it writes.
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        count_written(input, written);
        if (written == bytes.size()) return;
    }
    // The rest is copied because `bytes` only views the caller's memory. If 30 of 100 bytes went
    // out, the entry holds the last 70 and its own count starts at 0.
    queue_.push_back({std::string(bytes.substr(written)), 0, input});
    if (!input) queued_replies_ += bytes.size() - written;
    worker_wake_->signal();
}

void PtyWriter::count_written(bool input, std::size_t n) {
    if (n == 0) return;
    if (input) {
        pending_input_->fetch_sub(static_cast<std::uint64_t>(n));
    } else {
        replies_written_->store(true);
    }
}

bool PtyWriter::has_queued() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

std::expected<bool, std::string> PtyWriter::write_front() {
    std::lock_guard lock(mutex_);
    return write_front_locked();
}

std::expected<bool, std::string> PtyWriter::write_front_locked() {
    if (queue_.empty() || closed_) return false;
    Pending& front = queue_.front();
    const ssize_t n =
        ::write(fd_, front.bytes.data() + front.written, front.bytes.size() - front.written);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        return std::unexpected(os::error_text(errno));
    }
    if (n == 0) return false;
    front.written += static_cast<std::size_t>(n);
    count_written(front.input, static_cast<std::size_t>(n));
    if (!front.input) queued_replies_ -= static_cast<std::uint64_t>(n);
    // Popping ends the life of `front`, so the counts that read it come first.
    if (front.written == front.bytes.size()) queue_.pop_front();
    return true;
}

void PtyWriter::stop_input() {
    std::lock_guard lock(mutex_);
    input_direct_ = false;
}

void PtyWriter::flush() {
    // Allows 21 waits of at most 5 ms without progress, about 105 ms; each write that moves bytes
    // restarts the count.
    for (int idle = 0; idle <= 20;) {
        {
            std::lock_guard lock(mutex_);
            while (!queue_.empty() && queue_.front().input) {
                const Pending& front = queue_.front();
                // Only the unsent part is still counted: for 100 bytes with 30 sent, count_written
                // already took off 30 and this takes off 70.
                pending_input_->fetch_sub(front.bytes.size() - front.written);
                queue_.pop_front();
            }
            if (queue_.empty()) return;
            auto wrote = write_front_locked();
            if (!wrote) return;
            if (*wrote) {
                idle = 0;
                continue;
            }
        }
        ++idle;
        // Waits for the terminal without the lock, so input meanwhile is not held up.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 5) < 0 && errno != EINTR) return;
    }
}

void PtyWriter::close() {
    // Taking the mutex waits out a write in progress, so none starts on fd_ after this returns.
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace ombrix::session
