// The output ring: four 64 KiB buffers that carry a session's program output from the reader
// thread (only producer) to the worker thread (only consumer), in order, with back-pressure.
//
//     reader: checkout ──read──▶ publish ─┐          ┌─ give_back ◀──parse── take :worker
//               ▲                         ▼          │                         ▲
//             free list ◀─────────────────┼──────────┘                         │
//                                    filled queue (FIFO) ──────────────────────┘
//
// Every buffer is in exactly one place: the free list, the filled queue, the worker's hands
// (counted by `parsing`) or the reader's hands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/wake.h"

namespace ombrix::session {

/// Gives a buffer's pages back to the system.
struct BufferUnmap {
    void operator()(std::uint8_t* buffer) const noexcept;
};

/// One ring buffer, a mapping of its own that reads as zeros; owned by whichever side holds it.
/// Its pages become resident only as output is read into them, so an idle session's ring
/// holds a page or two rather than all four buffers.
using Buffer = std::unique_ptr<std::uint8_t[], BufferUnmap>;

/// How the reader ended.
struct RingEnd {
    std::optional<std::string> error;  ///< absent for a plain end (end of file, stop)
};

/// Shared by the reader and the worker through `std::shared_ptr`. Thread-safe.
class Ring {
public:
    static constexpr std::size_t buffer_count = 4;
    static constexpr std::size_t buffer_capacity = 0x10000;

    /// Builds the four zero-filled buffers and the resume pipe; `worker_wake`, when given, is
    /// written when the reader ends, so that the worker sees every end at once, and when the
    /// reader waits for a buffer while the worker naps.
    [[nodiscard]] static std::expected<std::shared_ptr<Ring>, std::string> create(
        std::shared_ptr<Wake> worker_wake = nullptr);

    // Reader side.

    /// The most recently freed buffer, waiting up to `limit` for one; the end state is not
    /// consulted.
    [[nodiscard]] Buffer checkout_within(std::chrono::nanoseconds limit);
    /// Pops a free buffer, waiting in steps of `step` while none is free and `keep_waiting()`.
    template <typename Pred>
    [[nodiscard]] Buffer checkout_while(std::chrono::milliseconds step, Pred keep_waiting);
    /// Appends a buffer holding `length` (1..capacity) bytes to the filled queue. True when the
    /// worker waits for a wake to look at the ring, false while it is up or napping.
    bool publish(Buffer buffer, std::size_t length);
    /// Returns a buffer that holds no output.
    void release(Buffer buffer);
    /// Records the reader's end; only the first call counts. Wakes every waiter and the worker.
    void end(std::optional<std::string> error = std::nullopt);
    /// Sets or clears the flag the reader keeps while it waits on a partly filled buffer.
    void set_waiting(bool waiting);
    /// Sets the waiting flag when buffers are queued or being parsed; false (flag untouched)
    /// when the worker has nothing, so the reader should publish at once.
    [[nodiscard]] bool set_waiting_if_busy();
    /// Buffers are queued or being parsed. False stays false until the reader publishes again,
    /// since it is the only producer.
    [[nodiscard]] bool busy();
    /// The pipe the worker writes when the reader may stop waiting.
    const Wake& resume() const noexcept { return *resume_; }

    // Worker side.

    /// A filled buffer whose length fits `budget`, first in first out; counted as parsing.
    struct Taken {
        Buffer buffer;
        std::size_t length = 0;
    };
    [[nodiscard]] std::optional<Taken> take(std::size_t budget);
    /// Gives a taken buffer back; writes the resume pipe when that leaves the reader waiting
    /// on an empty ring.
    void give_back(Buffer buffer);
    /// Before the worker's wait: false (nothing recorded) when a buffer is queued or the reader
    /// has ended, so that the worker should not wait. Otherwise records that the worker waits,
    /// for a wake (the reader then writes one on each publish) or, `napping`, on its own timer
    /// (publishes then spare the wake, unless the reader runs out of buffers).
    [[nodiscard]] bool worker_waits(bool napping);
    /// After the worker's wait: it is up, and looks at the ring before it waits again.
    void worker_up();
    /// True when the reader has ended and everything it produced has been parsed.
    [[nodiscard]] bool idle();
    /// Waits up to `limit` for a publish or the end.
    void wait_filled(std::chrono::nanoseconds limit);
    /// Waits up to `limit` until nothing is filled or being parsed.
    void wait_consumed(std::chrono::nanoseconds limit);

    /// The recorded end, if any.
    [[nodiscard]] std::optional<RingEnd> end_state();
    /// Buffers queued plus buffers being parsed (for tests of back-pressure).
    [[nodiscard]] std::size_t outstanding();

private:
    Ring(std::shared_ptr<Wake> resume, std::shared_ptr<Wake> worker_wake);
    bool busy_locked() const noexcept { return !filled_.empty() || parsing_ > 0; }
    // With no buffer free, a napping worker is woken: the reader would wait out its nap.
    void nudge_napping_worker_locked();

    enum class Worker { Up, Napping, AwaitsWake };

    std::mutex mutex_;
    std::vector<Buffer> free_;
    std::deque<Taken> filled_;
    std::optional<RingEnd> end_;
    std::size_t parsing_ = 0;
    bool waiting_ = false;
    Worker worker_ = Worker::AwaitsWake;
    std::condition_variable filled_signal_;
    std::condition_variable free_signal_;
    std::shared_ptr<Wake> resume_;
    std::shared_ptr<Wake> worker_wake_;
};

template <typename Pred>
Buffer Ring::checkout_while(std::chrono::milliseconds step, Pred keep_waiting) {
    std::unique_lock lock(mutex_);
    while (free_.empty()) {
        if (!keep_waiting()) return nullptr;
        nudge_napping_worker_locked();
        free_signal_.wait_for(lock, step);
    }
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
}

/// Result of one read of the pseudo-terminal.
struct ReadResult {
    enum class Kind { Bytes, NoData } kind;
    std::size_t count = 0;  ///< for Bytes; 0 is end of file
};

/// One read of the non-blocking master into `buffer`. Would-block and interrupted reads give
/// NoData; EIO is end of file when `eio_is_eof` or when the master shows a hang-up; other errors
/// give "PTY read failed: " and the system's text.
[[nodiscard]] std::expected<ReadResult, std::string> read_pty(int fd,
                                                              std::span<std::uint8_t> buffer,
                                                              bool eio_is_eof);

}  // namespace ombrix::session
