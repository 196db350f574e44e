#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/writer.h"

namespace {

using namespace ombrix::session;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A writer on the write end of a pipe the test reads: the writer treats any non-blocking
// descriptor alike, and a pipe, unlike a pseudo-terminal, holds exactly what it was given with
// nothing moving inside the kernel afterwards, so that "full" stays full.
struct Sink {
    int fds[2] = {-1, -1};
    std::shared_ptr<std::atomic<std::uint64_t>> pending =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<Wake> wake = *Wake::create();
    std::shared_ptr<std::atomic<bool>> replies_written = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<PtyWriter> writer;

    Sink() {
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        writer = std::make_unique<PtyWriter>(fds[1], pending, wake, replies_written);
    }
    ~Sink() {
        ::close(fds[0]);
        ::close(fds[1]);
    }

    auto input(const std::string& bytes) {
        pending->fetch_add(bytes.size());
        return writer->input(bytes);
    }

    // Fills the pipe to the last byte; returns how much it took.
    std::size_t fill() {
        const std::string block(4096, 'f');
        std::size_t n = 0;
        for (std::size_t size : {block.size(), std::size_t{1}}) {
            for (ssize_t w; (w = ::write(fds[1], block.data(), size)) > 0;)
                n += static_cast<std::size_t>(w);
        }
        return n;
    }

    // Everything the pipe holds now.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(PtyWriter, InputGoesOutAtOnceWithoutWakingTheWorker) {
    Sink t;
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
    Sink t;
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
    Sink t;
    t.fill();
    const std::string reply(PtyWriter::reply_backlog / 2, 'r');
    EXPECT_TRUE(t.writer->reply(reply));
    EXPECT_TRUE(t.writer->reply(reply));
    EXPECT_FALSE(t.writer->reply("x"));
    // Input is bounded by its own counter, not by the replies' backlog.
    EXPECT_TRUE(t.input("typed"));
}

TEST(PtyWriter, ExitDropsQueuedInputSendsRepliesThenRefusesEverything) {
    Sink t;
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
    Sink t;
    t.fill();
    for (std::size_t i = 0; i < PtyWriter::queue_limit; ++i) ASSERT_TRUE(t.input("k"));
    EXPECT_EQ(t.input("k").error(), SendError::Full);
}

}  // namespace
