#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/ring.h"
#include "engine/core/wake.h"
#include "platform/pty.h"

namespace {

using namespace std::chrono_literals;
using ombrix::session::Ring;
using ombrix::session::Wake;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(Wake, ManySignalsCostOneDrainAndFullPipeNeverBlocks) {
    auto wake = Wake::create();
    ASSERT_TRUE(wake) << wake.error();
    // Far more than a pipe holds: the writer must neither block nor fail.
    for (int i = 0; i < 200000; ++i) (*wake)->signal();
    EXPECT_TRUE(readable((*wake)->read_fd()));
    (*wake)->drain();
    EXPECT_FALSE(readable((*wake)->read_fd()));
    EXPECT_TRUE(::fcntl((*wake)->read_fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Wake, LastHolderClosesBothEnds) {
    auto wake = Wake::create();
    ASSERT_TRUE(wake);
    const int dup = ::fcntl((*wake)->read_fd(), F_DUPFD_CLOEXEC, 0);
    wake->reset();
    char c;
    EXPECT_EQ(::read(dup, &c, 1), 0);  // end of file: the write end is gone
    ::close(dup);
}

TEST(Ring, FourBuffersBoundTheOutputAndCheckoutTimesOut) {
    auto ring = *Ring::create();
    std::vector<ombrix::session::Buffer> held;
    for (std::size_t i = 0; i < Ring::buffer_count; ++i) {
        held.push_back(ring->checkout_within(0ns));
        ASSERT_TRUE(held.back());
    }
    ring->end();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ring->checkout_within(50ms));  // the end state is not consulted
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    // A buffer given back from another thread lets a waiting reader continue at once.
    std::thread giver([&] {
        std::this_thread::sleep_for(20ms);
        ring->release(std::move(held.back()));
    });
    EXPECT_TRUE(ring->checkout_within(5s));
    giver.join();
}

TEST(Ring, FirstEndWinsAndIdleWaitsForTheWorker) {
    auto ring = *Ring::create();
    auto b = ring->checkout_within(0ns);
    ring->publish(std::move(b), 10);
    ring->end();
    ring->end(std::string("PTY read failed: late"));
    ASSERT_TRUE(ring->end_state());
    EXPECT_FALSE(ring->end_state()->error);

    EXPECT_FALSE(ring->idle());
    EXPECT_FALSE(ring->take(9));  // does not fit the budget
    auto taken = ring->take(10);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->length, 10u);
    EXPECT_FALSE(ring->idle());  // the worker still holds it
    ring->give_back(std::move(taken->buffer));
    EXPECT_TRUE(ring->idle());
}

TEST(Ring, EndWakesTheWorkerOnce) {
    // The worker waits on its own wake: a reader that ended on a read failure, with no
    // hang-up for the worker's poll to see, used to reach it only at its next tick.
    auto wake = *Wake::create();
    auto ring = *Ring::create(wake);
    EXPECT_FALSE(readable(wake->read_fd()));
    ring->end(std::string("PTY read failed: gone"));
    EXPECT_TRUE(readable(wake->read_fd()));
    wake->drain();
    ring->end();
    EXPECT_FALSE(readable(wake->read_fd()));
}

TEST(Ring, GiveBackResumesAWaitingReader) {
    auto ring = *Ring::create();
    ring->publish(ring->checkout_within(0ns), 1);
    ring->set_waiting(true);
    auto taken = ring->take(100);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(readable(ring->resume().read_fd()));
    ring->give_back(std::move(taken->buffer));
    EXPECT_TRUE(readable(ring->resume().read_fd()));
}

TEST(Ring, PublishAsksForAWakeOnlyWhileTheWorkerWaitsForOne) {
    auto wake = *Wake::create();
    auto ring = *Ring::create(wake);
    const auto publish_one = [&] { return ring->publish(ring->checkout_within(0ns), 1); };
    const auto take_one = [&] { ring->give_back(std::move(ring->take(1)->buffer)); };
    EXPECT_TRUE(publish_one()) << "a worker that never said otherwise waits for a wake";
    EXPECT_FALSE(ring->worker_waits(false)) << "it must not wait with a buffer queued";
    take_one();
    ASSERT_TRUE(ring->worker_waits(false));
    EXPECT_TRUE(publish_one());
    take_one();
    ring->worker_up();
    EXPECT_FALSE(publish_one()) << "an awake worker looks at the ring before it waits";
    take_one();
    ASSERT_TRUE(ring->worker_waits(true));
    EXPECT_FALSE(publish_one()) << "a napping worker comes back on its own";
    EXPECT_FALSE(readable(wake->read_fd()));
}

TEST(Ring, ReaderOutOfBuffersWakesANappingWorkerOnce) {
    // Without the wake the reader would sit out the worker's nap with the pty unread.
    auto wake = *Wake::create();
    auto ring = *Ring::create(wake);
    ASSERT_TRUE(ring->worker_waits(true));
    for (std::size_t i = 0; i < Ring::buffer_count; ++i)
        EXPECT_FALSE(ring->publish(ring->checkout_within(0ns), 1));
    EXPECT_FALSE(readable(wake->read_fd()));
    EXPECT_FALSE(ring->checkout_within(1ms));
    EXPECT_TRUE(readable(wake->read_fd()));
    wake->drain();
    EXPECT_FALSE(ring->checkout_while(1ms, [n = 0]() mutable { return n++ < 2; }));
    EXPECT_FALSE(readable(wake->read_fd())) << "the worker is up already";
}

TEST(ReadPty, EioAfterTheChildSideClosedIsTheEndOfOutput) {
    // Linux answers EIO on the master once the child side is closed, even with no hang-up
    // seen yet by the reader's own wait: that must read as the end, never as a failure.
    auto pair = ombrix::pty::open({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    const int master = pair->master.get();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::uint8_t buf[64];
    auto none = ombrix::session::read_pty(master, buf, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ombrix::session::ReadResult::Kind::NoData);

    pair->slave.reset();
    for (bool eio_is_eof : {false, true}) {
        auto eof = ombrix::session::read_pty(master, buf, eio_is_eof);
        ASSERT_TRUE(eof) << eof.error();
        EXPECT_EQ(eof->kind, ombrix::session::ReadResult::Kind::Bytes);
        EXPECT_EQ(eof->count, 0u);
    }
    EXPECT_EQ(ombrix::session::read_pty(-1, buf, false).error(),
              "PTY read failed: Bad file descriptor (os error 9)");
}

}  // namespace
