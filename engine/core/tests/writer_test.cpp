#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/writer.h"
#include "platform/pty.h"

namespace {

using namespace ombrix::session;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A writer on the master of a raw pseudo-terminal whose slave side the test reads.
struct Terminal {
    ombrix::pty::Pair pair;
    std::shared_ptr<std::atomic<std::uint64_t>> pending =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<Wake> wake = *Wake::create();
    std::shared_ptr<std::atomic<bool>> replies_written = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<PtyWriter> writer;

    Terminal() {
        pair = std::move(*ombrix::pty::open({24, 80, 0, 0}));
        writer = std::make_unique<PtyWriter>(pair.master.get(), pending, wake, replies_written);
        const int master = pair.master.get();
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        const int slave = pair.slave.get();
        ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }

    auto input(const std::string& bytes) {
        pending->fetch_add(bytes.size());
        return writer->input(bytes);
    }

    // Fills the terminal until it takes no more, also once the kernel has moved what it had
    // in flight towards the program's side; returns how much it took.
    std::size_t fill() {
        const std::string block(4096, 'f');
        std::size_t total = 0;
        for (;;) {
            std::size_t n = 0;
            for (ssize_t w; (w = ::write(pair.master.get(), block.data(), block.size())) > 0;)
                n += static_cast<std::size_t>(w);
            if (n == 0 && total > 0) return total;
            total += n;
            pollfd p{pair.master.get(), POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }

    // Everything the program side reads until nothing more comes for 100 ms.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{pair.slave.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) return out;
            const ssize_t n = ::read(pair.slave.get(), buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
};

TEST(PtyWriter, InputGoesOutAtOnceWithoutWakingTheWorker) {
    Terminal t;
    ASSERT_TRUE(t.input("ls\r"));
    EXPECT_TRUE(t.writer->reply("\x1b[?62c"));
    EXPECT_EQ(t.read_all(), "ls\r\x1b[?62c");
    EXPECT_EQ(*t.pending, 0u);
    EXPECT_TRUE(*t.replies_written);
    EXPECT_FALSE(t.writer->has_queued());
    EXPECT_FALSE(readable(t.wake->read_fd()));
}

TEST(PtyWriter, FullTerminalQueuesInOrderAndWakesTheWorker) {
    // What the terminal does not take waits, and everything after it waits behind it, replies
    // included, so that nothing overtakes.
    Terminal t;
    const std::size_t filled = t.fill();
    ASSERT_TRUE(t.input("one "));
    EXPECT_TRUE(readable(t.wake->read_fd()));
    EXPECT_TRUE(t.writer->reply("R"));
    ASSERT_TRUE(t.input("two"));
    EXPECT_TRUE(t.writer->has_queued());
    EXPECT_EQ(*t.pending, 7u);
    EXPECT_FALSE(*t.replies_written);

    std::string seen = t.read_all();
    for (int i = 0; i < 50 && t.writer->has_queued(); ++i) {
        ASSERT_TRUE(t.writer->write_front());
        seen += t.read_all();
    }
    EXPECT_FALSE(t.writer->has_queued());
    EXPECT_EQ(seen.size(), filled + 8);
    EXPECT_EQ(seen.substr(filled), "one Rtwo");
    EXPECT_EQ(*t.pending, 0u);
    EXPECT_TRUE(*t.replies_written);
}

TEST(PtyWriter, RepliesBeyondTheBacklogAreDroppedWhole) {
    Terminal t;
    t.fill();
    const std::string reply(PtyWriter::reply_backlog / 2, 'r');
    EXPECT_TRUE(t.writer->reply(reply));
    EXPECT_TRUE(t.writer->reply(reply));
    EXPECT_FALSE(t.writer->reply("x"));
    // Input is bounded by its own counter, not by the replies' backlog.
    EXPECT_TRUE(t.input("typed"));
}

TEST(PtyWriter, ExitDropsQueuedInputSendsRepliesThenRefusesEverything) {
    Terminal t;
    const std::size_t filled = t.fill();
    ASSERT_TRUE(t.input("typed"));
    EXPECT_TRUE(t.writer->reply("R"));
    t.writer->stop_input();
    ASSERT_TRUE(t.input("late"));
    EXPECT_EQ(*t.pending, 9u);

    // The program reads meanwhile, so the flush finds room.
    EXPECT_EQ(t.read_all().size(), filled);
    t.writer->flush();
    EXPECT_EQ(t.read_all(), "R");
    EXPECT_EQ(*t.pending, 0u);
    EXPECT_FALSE(t.writer->has_queued());

    // Once the exit has begun, input is no longer written at once even to an empty queue.
    ASSERT_TRUE(t.input("later"));
    EXPECT_EQ(t.read_all(), "");
    t.writer->close();
    EXPECT_EQ(t.input("x").error(), SendError::Closed);
    EXPECT_TRUE(t.writer->reply("R"));
    EXPECT_EQ(t.writer->write_front(), false);
    EXPECT_EQ(t.read_all(), "");
}

TEST(PtyWriter, QueueHoldsAsManyWritesAsTheChannel) {
    Terminal t;
    t.fill();
    for (std::size_t i = 0; i < PtyWriter::queue_limit; ++i) ASSERT_TRUE(t.input("k"));
    EXPECT_EQ(t.input("k").error(), SendError::Full);
}

}  // namespace
