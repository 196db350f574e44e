#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/reader.h"
#include "platform/clock.h"
#include "platform/pty.h"

namespace {

using namespace std::chrono_literals;
using namespace ombrix::session;
namespace pty = ombrix::pty;

// A child on a pseudo-terminal with a ring and a reader, and a test-side worker that takes
// what the reader publishes.
struct Harness {
    pty::Pair pair;
    pty::Child child;
    std::shared_ptr<Ring> ring = *Ring::create();
    std::shared_ptr<Wake> worker_wake = *Wake::create();
    std::shared_ptr<ReaderControl> control = std::make_shared<ReaderControl>();
    std::shared_ptr<std::atomic<bool>> replies_written = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ReaderThread> reader;

    explicit Harness(const std::string& script,
                     std::function<void(std::string_view)> feed = nullptr) {
        pair = std::move(*pty::open({24, 80, 0, 0}));
        // No echo, no newline translation: the bytes read are the bytes written.
        std::string cmd = "stty raw -echo; " + script;
        child =
            std::move(*pty::spawn(pair, {"/bin/sh", {"-c", cmd}, pty::current_environment(), "/"}));
        pair.slave.reset();
        const int fd = pair.master.get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        control->stopping = std::make_shared<std::atomic<bool>>(false);
        control->wake = *Wake::create();
        reader = std::move(*ReaderThread::start(
            {ring, control, worker_wake, replies_written, fd, std::move(feed)}));
    }

    ~Harness() {
        reader.reset();
        if (auto pid = child.pid()) {
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
        }
    }

    // Takes published buffers until the ring is idle or `limit` passes; returns their lengths.
    std::vector<std::size_t> consume(std::chrono::milliseconds limit,
                                     std::string* bytes = nullptr) {
        std::vector<std::size_t> lengths;
        const auto deadline = ombrix::clock::Uptime::now() + limit;
        while (ombrix::clock::Uptime::now() < deadline && !ring->idle()) {
            if (auto t = ring->take(Ring::buffer_capacity)) {
                lengths.push_back(t->length);
                if (bytes) bytes->append(reinterpret_cast<char*>(t->buffer.get()), t->length);
                ring->give_back(std::move(t->buffer));
                continue;
            }
            ring->wait_filled(5ms);
        }
        return lengths;
    }
};

std::size_t sum(const std::vector<std::size_t>& v) {
    std::size_t s = 0;
    for (auto n : v) s += n;
    return s;
}

TEST(Reader, SmallOutputIsPublishedAtOnceWithOneWake) {
    Harness h("printf x; sleep 2");
    std::vector<std::size_t> lengths;
    const auto deadline = ombrix::clock::Uptime::now() + 2s;
    while (lengths.empty() && ombrix::clock::Uptime::now() < deadline) {
        if (auto t = h.ring->take(Ring::buffer_capacity)) {
            lengths.push_back(t->length);
            h.ring->give_back(std::move(t->buffer));
        } else {
            h.ring->wait_filled(5ms);
        }
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1}));
    // The wake byte follows the publish: wait for it rather than race it.
    pollfd p{h.worker_wake->read_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char wake[8];
    EXPECT_EQ(::read(h.worker_wake->read_fd(), wake, sizeof wake), 1);
}

TEST(Reader, SmallOutputFindingTheWorkerIdleIsFedOnTheReadersThread) {
    // Fed at once while nothing waits in the ring; published behind what does, so that the
    // output keeps its order.
    std::mutex mutex;
    std::string fed;
    Harness h("printf a; read x; printf b; read x; printf c; sleep 2", [&](std::string_view bytes) {
        std::lock_guard lock(mutex);
        fed += bytes;
    });
    const auto fed_now = [&] {
        std::lock_guard lock(mutex);
        return fed;
    };
    const auto wait_fed = [&](const std::string& want) {
        const auto deadline = ombrix::clock::Uptime::now() + 5s;
        while (fed_now() != want && ombrix::clock::Uptime::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return fed_now();
    };
    EXPECT_EQ(wait_fed("a"), "a");
    EXPECT_EQ(h.ring->outstanding(), 0u);
    pollfd p{h.worker_wake->read_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the worker was woken for nothing";

    // A buffer the worker still parses: the next output queues behind it.
    h.ring->publish(h.ring->checkout_within(1s), 1);
    auto parsing = h.ring->take(Ring::buffer_capacity);
    ASSERT_TRUE(parsing);
    ASSERT_EQ(::write(h.pair.master.get(), "\n", 1), 1);
    std::string published;
    while (published.empty()) {
        if (auto t = h.ring->take(Ring::buffer_capacity)) {
            published.assign(reinterpret_cast<char*>(t->buffer.get()), t->length);
            h.ring->give_back(std::move(t->buffer));
        } else {
            h.ring->wait_filled(5s);
        }
    }
    EXPECT_EQ(published, "b");
    h.ring->give_back(std::move(parsing->buffer));
    ASSERT_EQ(::write(h.pair.master.get(), "\n", 1), 1);
    EXPECT_EQ(wait_fed("ac"), "ac");
}

TEST(Reader, WorkerHeldBackBoundsTheOutputAndNothingIsLost) {
    // How large outputs coalesce depends on timing; what never does: with the worker held back
    // the reader stops at four buffers, and once it is let go every byte arrives, in order.
    Harness h("head -c 1048576 /dev/zero | tr '\\0' 'a'; printf END; sleep 2");
    const auto deadline = ombrix::clock::Uptime::now() + 5s;
    while (h.ring->outstanding() < Ring::buffer_count && ombrix::clock::Uptime::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(h.ring->outstanding(), Ring::buffer_count);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.ring->outstanding(), Ring::buffer_count);  // the reader waits; nothing grows
    std::string bytes;
    const auto lengths = h.consume(1500ms, &bytes);
    EXPECT_EQ(sum(lengths), 1048576u + 3);
    EXPECT_EQ(bytes.find_first_not_of('a'), 1048576u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "aEND");
}

TEST(Reader, ProgramThatPrintsAndExitsEndsCleanlyWithAllOutput) {
    // Linux reports EIO once the child side is closed: that must read as end of output.
    Harness h("printf 'last words'");
    std::string bytes;
    h.consume(3s, &bytes);
    EXPECT_EQ(bytes, "last words");
    ASSERT_TRUE(h.ring->end_state());
    EXPECT_FALSE(h.ring->end_state()->error) << *h.ring->end_state()->error;
}

TEST(Reader, StopDrainsBrieflyAndEndsCleanly) {
    Harness h("while :; do printf 'xxxxxxxxxxxxxxxxxxxx'; done");
    h.consume(100ms);
    h.control->stopping->store(true);
    h.control->wake->signal();
    const auto start = ombrix::clock::Uptime::now();
    while (!h.ring->end_state() && ombrix::clock::Uptime::now() - start < 2s) {
        h.consume(10ms);
    }
    ASSERT_TRUE(h.ring->end_state());
    EXPECT_FALSE(h.ring->end_state()->error);
    EXPECT_LT(ombrix::clock::Uptime::now() - start, 1s);
}

TEST(Reader, DismissInterruptsTheWait) {
    // The reader waits for output with no time-out: one that ignored its wake would never end.
    Harness h("sleep 120");
    std::this_thread::sleep_for(50ms);  // the reader now waits for output
    const auto start = ombrix::clock::Uptime::now();
    h.reader.reset();
    EXPECT_LT(ombrix::clock::Uptime::now() - start, 10s);
    ASSERT_TRUE(h.ring->end_state());
}

TEST(Reader, ExitedFlagHandsOverToTheExitDrain) {
    // With replies written the drain polls 100 ms at a time: output that follows the exit
    // closely is still read.
    Harness h("printf a; sleep 0.15; printf b; sleep 5");
    std::string bytes;
    h.consume(100ms, &bytes);
    h.replies_written->store(true);
    h.control->exited->store(true);
    h.control->wake->signal();
    h.consume(1500ms, &bytes);
    ASSERT_TRUE(h.ring->end_state());
    EXPECT_EQ(bytes, "ab");
}

}  // namespace
