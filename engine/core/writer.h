// The input road of a live session: what goes to the pseudo-terminal (the person's input and the
// terminal's replies), written at once by whichever thread has it when nothing waits ahead of it,
// and otherwise queued in order for the worker to write when the terminal takes more.
//
//     request thread ─input─┐                              ┌─▶ write(master) at once
//     worker, reader ─reply─┴─▶ lock ─▶ queue empty? ─yes──┘
//                                          └─no─▶ queue ──▶ worker: POLLOUT, write_front
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/core/wake.h"

namespace ombrix::session {

/// Why a command or input was refused.
enum class SendError { Full, Closed };

/// Shared by the request threads, the reader and the worker through `std::shared_ptr`; every
/// call is thread-safe. The worker owns the descriptor's lifetime and calls `close` before it
/// closes it, so no write reaches a descriptor that is gone.
class PtyWriter {
public:
    /// Queued writes at most, as many as the command channel holds.
    static constexpr std::size_t queue_limit = 4096;
    /// Queued reply bytes at most; more are dropped.
    static constexpr std::uint64_t reply_backlog = 65536;

    /// `fd`: the non-blocking master; `pending_input` counts queued input bytes; `worker_wake`
    /// is signalled when bytes are queued; `replies_written` is set once a reply went out.
    PtyWriter(int fd, std::shared_ptr<std::atomic<std::uint64_t>> pending_input,
              std::shared_ptr<Wake> worker_wake,
              std::shared_ptr<std::atomic<bool>> replies_written);

    /// Input already counted in `pending_input`: written at once when nothing is queued and the
    /// session is not ending, the rest queued behind what is.
    [[nodiscard]] std::expected<void, SendError> input(std::string_view bytes);
    /// Terminal replies, with the model locked: written or queued like input while their
    /// backlog has room; false when they were dropped.
    [[nodiscard]] bool reply(std::string_view bytes);

    // Worker side.

    /// Something waits to be written.
    [[nodiscard]] bool has_queued();
    /// Writes what it can of the first queued write: true when bytes went out, false when the
    /// terminal takes none now; the error is the system's text.
    [[nodiscard]] std::expected<bool, std::string> write_front();
    /// From the exit on, input is queued (and `flush` drops it) rather than written.
    void stop_input();
    /// At exit: writes the queued replies for a short while, dropping queued input.
    void flush();
    /// No more writes of any kind; later input is refused as Closed.
    void close();

private:
    struct Pending {
        std::string bytes;
        std::size_t written = 0;
        bool input = false;
    };

    // With the lock held: writes `bytes` at once when nothing is queued, queues the rest.
    void send_locked(std::string_view bytes, bool input);
    // With the lock held: `write_front`.
    std::expected<bool, std::string> write_front_locked();
    void count_written(bool input, std::size_t n);

    std::mutex mutex_;
    std::deque<Pending> queue_;
    std::uint64_t queued_replies_ = 0;
    int fd_;
    bool input_direct_ = true;
    bool closed_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> pending_input_;
    std::shared_ptr<Wake> worker_wake_;
    std::shared_ptr<std::atomic<bool>> replies_written_;
};

}  // namespace ombrix::session
