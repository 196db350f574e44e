// The session's reader thread "ombrix-pty-read": moves what the child writes to the
// pseudo-terminal into the output ring and wakes the worker, batching large outputs and
// publishing small ones at once; and the drain that keeps reading after the child exited.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/core/ring.h"
#include "engine/core/wake.h"

namespace ombrix::session {

/// Flags through which the worker steers the reader. Shared by both threads.
struct ReaderControl {
    std::shared_ptr<std::atomic<bool>> stopping;  ///< the session's stop flag
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> dismissed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Wake> wake;  ///< a byte here interrupts the reader's wait
};

/// What the reader thread works with.
struct ReaderInputs {
    std::shared_ptr<Ring> ring;
    std::shared_ptr<ReaderControl> control;
    std::shared_ptr<Wake> worker_wake;
    /// Set by the worker once it has written terminal replies; only passed to the exit drain.
    std::shared_ptr<std::atomic<bool>> replies_written;
    int pty = -1;  ///< the master descriptor; not owned
    /// When set, a small output that finds the worker with nothing to parse is given to this on
    /// the reader's thread instead of being published (one hand-over less on its way to the
    /// screen); an exception from it ends the reader as a failure.
    std::function<void(std::string_view)> feed;
};

/// The worker's handle on the reader. Destroying it dismisses and joins the reader.
class ReaderThread {
public:
    /// Starts the reader; the error is the system's text.
    [[nodiscard]] static std::expected<std::unique_ptr<ReaderThread>, std::string> start(
        ReaderInputs inputs);
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    ~ReaderThread();

    const ReaderControl& control() const noexcept { return *control_; }

private:
    ReaderThread() = default;
    std::shared_ptr<ReaderControl> control_;
    std::thread thread_;
};

/// The reader's body (runs on the calling thread). Always ends the ring.
void reader_loop(const ReaderInputs& inputs);

/// Keeps reading after the child exited: at most 450 ms and 32 reads, publishing each read with
/// a worker-wake byte; stops at end of output, when no buffer comes, when `dismissed` is set,
/// or after the third consecutive read without data. Errors: `read_pty`'s, or
/// "PTY drain poll failed: " and the system's text.
[[nodiscard]] std::expected<void, std::string> drain_after_exit(
    int pty, Ring& ring, const Wake& worker_wake, const std::atomic<bool>& replies_written,
    const std::atomic<bool>& dismissed);

}  // namespace ombrix::session
