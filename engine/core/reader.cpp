/*
 * Moves a terminal's output through ring buffers to a worker on a dedicated thread. The loop
 * sleeps in poll, checks out a buffer, fills it while output keeps coming, then feeds it directly,
 * publishes it or gives it back. The worker steers through three shared flags, tested at the top
 * of each turn in the order dismissed, stopping, exited, so the first one set decides how the
 * reader ends. Whoever sets a flag must signal the control wake afterwards. Each return from the
 * loop ends the ring first, which tells the consumer that nothing more follows.
 */
#include "engine/core/reader.h"

#include <cerrno>
#include <chrono>

#include <poll.h>

#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/thread.h"

namespace ombrix::session {

namespace {

using namespace std::chrono_literals;
using Clock = clock::Uptime;

// Serves two decisions: below this size an idle worker's output is fed directly, and gathering
// stops at the first empty read. So 1023 bytes go out at once, while 1024 may wait up to about 3
// ms for more.
constexpr std::size_t publish_at_once_below = 1024;
// Empty reads repeated at once before the thread sleeps in poll: the first 16 in a row retry, the
// 17th polls. Any bytes reset the count.
constexpr int empty_rereads = 16;

bool any_flag(const ReaderControl& c) {
    return c.dismissed->load() || c.stopping->load() || c.exited->load();
}

// Publishes a buffer holding `filled` bytes, or returns an empty one to the free list. A small
// output that finds the worker idle is fed here instead: nothing is queued or being parsed, and
// only this thread could add to it, so the order of the output holds.
void publish_or_release(const ReaderInputs& in, Buffer buffer, std::size_t filled) {
    if (filled > 0 && filled < publish_at_once_below && in.feed && !in.ring->busy()) {
        in.feed(std::string_view(reinterpret_cast<const char*>(buffer.get()), filled));
        // The bytes are already consumed, so zero sends the buffer down the release path instead
        // of publishing the same output twice.
        filled = 0;
    }
    if (filled == 0) {
        in.ring->release(std::move(buffer));
        return;
    }
    if (in.ring->publish(std::move(buffer), filled)) in.worker_wake->signal();
}

// Stop drain: read what is already there for at most 100 ms, then end cleanly.
void final_drain(const ReaderInputs& in) {
    const auto deadline = Clock::now() + 100ms;
    int quiet = 0;
    // Two polls of 5 ms in a row without input end the drain, so a silent terminal costs about 10
    // ms instead of the full 100. An interrupted poll does not count as quiet.
    while (Clock::now() < deadline && quiet < 2) {
        pollfd p{in.pty, POLLIN, 0};
        const int r = ::poll(&p, 1, 5);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p.revents & POLLIN)) {
            ++quiet;
            continue;
        }
        quiet = 0;
        for (int i = 0; i < 4; ++i) {
            Buffer b = in.ring->checkout_within(50ms);
            if (!b) return;
            auto got = read_pty(in.pty, {b.get(), Ring::buffer_capacity}, true);
            if (!got || (got->kind == ReadResult::Kind::Bytes && got->count == 0)) {
                in.ring->release(std::move(b));
                return;
            }
            if (got->kind == ReadResult::Kind::NoData) {
                in.ring->release(std::move(b));
                break;
            }
            if (in.ring->publish(std::move(b), got->count)) in.worker_wake->signal();
        }
    }
}

// Outcome of filling one buffer.
enum class Fill { Continue, NextBuffer, Ended };

}  // namespace

std::expected<void, std::string> drain_after_exit(int pty, Ring& ring, const Wake& worker_wake,
                                                  const std::atomic<bool>& replies_written,
                                                  const std::atomic<bool>& dismissed) {
    const auto deadline = Clock::now() + 450ms;
    int quiet_polls = 0;
    for (int iteration = 0; iteration < 32; ++iteration) {
        auto left = deadline - Clock::now();
        if (left <= 0ns || dismissed.load()) return {};
        // The wait for a buffer is capped by the time left, so a ring with no free buffer cannot
        // hold the drain past its deadline.
        Buffer b = ring.checkout_within(left <= 100ms ? left : std::chrono::nanoseconds(100ms));
        if (!b) return {};
        auto got = read_pty(pty, {b.get(), Ring::buffer_capacity}, true);
        if (!got) {
            ring.release(std::move(b));
            return std::unexpected(got.error());
        }
        if (got->kind == ReadResult::Kind::Bytes) {
            if (got->count == 0) {
                ring.release(std::move(b));
                return {};
            }
            if (ring.publish(std::move(b), got->count)) worker_wake.signal();
            quiet_polls = 0;
            continue;
        }
        ring.release(std::move(b));
        // Counts the polls since the last data. Empty reads one and two see 0 and 1 and wait
        // again; the third sees 2 and ends the drain.
        if (quiet_polls >= 2) return {};
        // The value bounds both waits of a round, the one on the ring and the poll. Two silent
        // rounds thus take up to 80 ms normally and 400 ms after replies, still within the 450 ms.
        const auto wait = replies_written.load() ? 100ms : 20ms;
        left = deadline - Clock::now();
        ring.wait_consumed(std::min<std::chrono::nanoseconds>(left, wait));
        left = deadline - Clock::now();
        if (left <= 0ns || dismissed.load()) return {};
        // Rounds down, so a remainder such as 0.7 ms becomes a zero time-out and poll returns at
        // once.
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        pollfd p{pty, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait.count(), left_ms)));
        ++quiet_polls;
        if (r < 0 && errno != EINTR) {
            return std::unexpected(
                std::string("PTY drain poll failed: ").append(os::error_text(errno)));
        }
    }
    return {};
}

void reader_loop(const ReaderInputs& in) {
    const ReaderControl& c = *in.control;
    bool hangup_seen = false;
    auto end_with = [&](std::expected<void, std::string> r) {
        in.ring->end(r ? std::nullopt : std::optional<std::string>(r.error()));
    };
    auto exit_drain = [&] {
        end_with(
            drain_after_exit(in.pty, *in.ring, *in.worker_wake, *in.replies_written, *c.dismissed));
    };

    Buffer buffer;  // held across the inner loop when a full buffer hands over to the next
    for (;;) {
        // A buffer carried over from a full one goes back before any ending, since the drains
        // check out their own buffers from the same ring.
        if (buffer && any_flag(c)) in.ring->release(std::move(buffer));
        if (c.dismissed->load()) return in.ring->end();
        if (c.stopping->load()) {
            final_drain(in);
            return in.ring->end();
        }
        if (c.exited->load()) return exit_drain();

        if (!buffer) {
            // No time-out: every change of the flags above is followed by a byte on the control
            // wake, so an idle pane's reader sleeps until output or a flag arrives.
            pollfd fds[2] = {{in.pty, POLLIN, 0}, {c.wake->read_fd(), POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return in.ring->end(std::string("PTY read failed: ").append(os::error_text(errno)));
            }
            if (r == 0) continue;
            // The wake byte is taken before any output, then the flags are looked at again.
            // Nothing is lost: poll reports unread output again on the next turn.
            if (fds[1].revents & POLLIN) {
                Wake::drain(c.wake->read_fd());
                continue;
            }
            // Stays set for the rest of the loop, so each later read_pty call is told of the
            // hangup.
            if (fds[0].revents & POLLHUP) hangup_seen = true;
            if (any_flag(c)) continue;
            buffer = in.ring->checkout_while(10ms, [&] { return !any_flag(c); });
            // Nothing has been read yet, so the output stays in the terminal and the next turn
            // finds it again.
            if (!buffer) continue;
        }

        // Fill the buffer, coalescing while output keeps coming.
        std::size_t filled = 0;
        std::optional<Clock::time_point> gather_deadline;
        Fill outcome = Fill::Continue;
        int rereads = 0;
        while (outcome == Fill::Continue) {
            auto got = read_pty(in.pty, {buffer.get() + filled, Ring::buffer_capacity - filled},
                                hangup_seen);
            if (!got) {
                publish_or_release(in, std::move(buffer), filled);
                return in.ring->end(got.error());
            }
            if (got->kind == ReadResult::Kind::Bytes && got->count == 0) {
                // What was gathered must go out before the exit drain publishes anything, or the
                // output would be reordered.
                publish_or_release(in, std::move(buffer), filled);
                return exit_drain();
            }
            if (got->kind == ReadResult::Kind::Bytes) {
                filled += got->count;
                rereads = 0;
                if (filled == Ring::buffer_capacity) {
                    publish_or_release(in, std::move(buffer), filled);
                    if (c.stopping->load()) break;
                    // Straight on with a new buffer, without waiting for readiness.
                    buffer = in.ring->checkout_while(10ms, [&] { return !any_flag(c); });
                    outcome = buffer ? Fill::NextBuffer : Fill::Ended;
                    break;
                }
                if (any_flag(c)) break;
                continue;
            }
            // No data right now.
            if (filled < publish_at_once_below || any_flag(c)) break;
            const auto now = Clock::now();
            // Set at the first empty read after enough bytes and not moved by later ones, so a
            // trickle of output cannot keep postponing the hand-over.
            if (!gather_deadline) gather_deadline = now + 3ms;
            if (now >= *gather_deadline) break;
            if (++rereads <= empty_rereads) continue;
            rereads = 0;
            if (!in.ring->set_waiting_if_busy()) break;
            pollfd fds[3] = {{in.pty, POLLIN, 0},
                             {c.wake->read_fd(), POLLIN, 0},
                             {in.ring->resume().read_fd(), POLLIN, 0}};
            const int r = ::poll(fds, 3, 1);
            in.ring->set_waiting(false);
            // Drained whatever poll reported, so a leftover byte cannot cut the next gathering
            // wait short. A byte on the control wake is left for the outer poll.
            Wake::drain(in.ring->resume().read_fd());
            const bool more = r > 0 && (fds[0].revents & POLLIN) &&
                              !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) &&
                              !(fds[1].revents & POLLIN) && !(fds[2].revents & POLLIN) &&
                              !any_flag(c);
            if (!more) break;
        }
        if (outcome == Fill::NextBuffer) continue;
        if (buffer) publish_or_release(in, std::move(buffer), filled);
    }
}

std::expected<std::unique_ptr<ReaderThread>, std::string> ReaderThread::start(ReaderInputs inputs) {
    std::unique_ptr<ReaderThread> handle(new ReaderThread());
    // Must precede the thread's creation: if that throws, the handle's destructor still runs and
    // uses control_.
    handle->control_ = inputs.control;
    try {
        handle->thread_ = std::thread([in = std::move(inputs)] {
            thread::set_current_name("ombrix-pty-read");
            try {
                reader_loop(in);
            } catch (...) {
                // An exception leaving a thread function would terminate the process. Ending the
                // ring here also tells the consumer, for instance when feed throws.
                in.ring->end(std::string("PTY reader failed unexpectedly"));
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(os::error_text(e.code().value()));
    }
    return handle;
}

ReaderThread::~ReaderThread() {
    // The flag comes before the signal. The other way round, the reader could take the byte, see
    // no flag and sleep again, and the join would never return.
    control_->dismissed->store(true);
    control_->wake->signal();
    if (thread_.joinable()) thread_.join();
}

}  // namespace ombrix::session
