/*
 * Hands output buffers from a reader to a worker and back, with one mutex guarding the free list,
 * the filled queue and the flags of both sides. A buffer goes through a checkout, publish, take
 * and give_back; release returns one without queueing it. The condition variables serve waits
 * inside the ring, while the two wakes reach a side that waits elsewhere. The worker pairs
 * worker_waits with worker_up around such a wait, since publish and the checkouts choose whether
 * to wake it from that state.
 */
#include "engine/core/ring.h"

#include <cerrno>
#include <new>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace ombrix::session {

std::expected<std::shared_ptr<Ring>, std::string> Ring::create(std::shared_ptr<Wake> worker_wake) {
    auto resume = Wake::create();
    if (!resume) return std::unexpected(resume.error());
    return std::shared_ptr<Ring>(new Ring(std::move(*resume), std::move(worker_wake)));
}

Ring::Ring(std::shared_ptr<Wake> resume, std::shared_ptr<Wake> worker_wake)
    : resume_(std::move(resume)), worker_wake_(std::move(worker_wake)) {
    free_.reserve(buffer_count);
    for (std::size_t i = 0; i < buffer_count; ++i) {
        void* pages = ::mmap(nullptr, buffer_capacity, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Thrown through create rather than returned as its error string; buffers already in the
        // free list are unmapped as the members are destroyed.
        if (pages == MAP_FAILED) throw std::bad_alloc();
        free_.push_back(Buffer(static_cast<std::uint8_t*>(pages)));
    }
}

void BufferUnmap::operator()(std::uint8_t* buffer) const noexcept {
    ::munmap(buffer, Ring::buffer_capacity);
}

Buffer Ring::checkout_within(std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (free_.empty()) {
        nudge_napping_worker_locked();
        // The list is checked again after a timeout, so a buffer freed right at the deadline is
        // still handed out.
        if (free_signal_.wait_until(lock, deadline) == std::cv_status::timeout && free_.empty()) {
            return nullptr;
        }
    }
    // Taking from the back reuses the buffer whose pages were touched last.
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
}

bool Ring::publish(Buffer buffer, std::size_t length) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        filled_.push_back({std::move(buffer), length});
        // Read under the lock that covers the push: worker_waits either sees this buffer or has
        // already recorded its wait here, so no wake is lost.
        wake = worker_ == Worker::AwaitsWake;
    }
    filled_signal_.notify_one();
    return wake;
}

void Ring::nudge_napping_worker_locked() {
    if (worker_ != Worker::Napping) return;
    // Marking it up limits this to one signal per nap, however often the checkout loop comes
    // round.
    worker_ = Worker::Up;
    if (worker_wake_) worker_wake_->signal();
}

void Ring::release(Buffer buffer) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }
    free_signal_.notify_one();
}

void Ring::end(std::optional<std::string> error) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (!end_) {
            end_ = RingEnd{std::move(error)};
            first = true;
        }
    }
    filled_signal_.notify_all();
    free_signal_.notify_all();
    // The worker may sit in its own wait rather than on the ring's signals: an end that only
    // the signals carried (a read failure without a hang-up) would reach it a tick late.
    if (first && worker_wake_) worker_wake_->signal();
}

void Ring::set_waiting(bool waiting) {
    std::lock_guard lock(mutex_);
    waiting_ = waiting;
}

bool Ring::set_waiting_if_busy() {
    std::lock_guard lock(mutex_);
    // Test and set share one lock; otherwise the last give_back could slip between them and the
    // reader would wait for a resume nobody writes.
    if (!busy_locked()) return false;
    waiting_ = true;
    return true;
}

bool Ring::busy() {
    std::lock_guard lock(mutex_);
    return busy_locked();
}

std::optional<Ring::Taken> Ring::take(std::size_t budget) {
    std::lock_guard lock(mutex_);
    // A front buffer over budget blocks the queue to keep output in order: with a budget of 4096,
    // a front of 65536 bytes yields nothing even if 10 bytes wait behind it.
    if (filled_.empty() || filled_.front().length > budget) return std::nullopt;
    Taken t = std::move(filled_.front());
    filled_.pop_front();
    ++parsing_;
    return t;
}

void Ring::give_back(Buffer buffer) {
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
        const std::size_t before = parsing_;
        if (parsing_ > 0) --parsing_;
        // True only when this was the last buffer out: with two being parsed, the first return
        // sees before = 2 and stays silent, the second sees 1 and resumes the reader.
        if (before <= 1 && waiting_ && filled_.empty()) {
            waiting_ = false;
            resume = true;
        }
    }
    // The signal is shared by checkouts and wait_consumed, so waking a single waiter could pick
    // the wrong one.
    free_signal_.notify_all();
    if (resume) resume_->signal();
}

bool Ring::worker_waits(bool napping) {
    std::lock_guard lock(mutex_);
    if (!filled_.empty() || end_) return false;
    worker_ = napping ? Worker::Napping : Worker::AwaitsWake;
    return true;
}

void Ring::worker_up() {
    std::lock_guard lock(mutex_);
    worker_ = Worker::Up;
}

bool Ring::idle() {
    std::lock_guard lock(mutex_);
    return end_.has_value() && filled_.empty() && parsing_ == 0;
}

void Ring::wait_filled(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    filled_signal_.wait_for(lock, limit, [&] { return !filled_.empty() || end_.has_value(); });
}

void Ring::wait_consumed(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    free_signal_.wait_for(lock, limit, [&] { return filled_.empty() && parsing_ == 0; });
}

std::optional<RingEnd> Ring::end_state() {
    std::lock_guard lock(mutex_);
    return end_;
}

std::size_t Ring::outstanding() {
    std::lock_guard lock(mutex_);
    return filled_.size() + parsing_;
}

std::expected<ReadResult, std::string> read_pty(int fd, std::span<std::uint8_t> buffer,
                                                bool eio_is_eof) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return ReadResult{ReadResult::Kind::Bytes, static_cast<std::size_t>(n)};
    // Saved at once because the poll below may overwrite errno.
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return ReadResult{ReadResult::Kind::NoData};
    if (err == EIO) {
        // Linux answers EIO as soon as the child side closes, even right after data: with the
        // hang-up showing, that is the end of the output, not a failure.
        pollfd p{fd, POLLIN, 0};
        if (eio_is_eof || (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP))) {
            return ReadResult{ReadResult::Kind::Bytes, 0};
        }
    }
    return std::unexpected(std::string("PTY read failed: ").append(os::error_text(err)));
}

}  // namespace ombrix::session
