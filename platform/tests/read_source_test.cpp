#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/read_source.h"

namespace {

using namespace ombrix;

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeWriter() {
        ::close(write);
        write = -1;
    }
};

/// Reads what is there: the bytes, "" at end of file, nothing when it would block.
std::optional<std::string> drain(int fd) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(ReadSource, FiresForDataAndForTheWritersClose) {
    Pipe pipe;
    dispatch::LoopQueue main;
    std::string received;
    bool endOfFile = false;
    dispatch::ReadSource source(pipe.read, main, [&] {
        const auto bytes = drain(pipe.read);
        if (bytes && bytes->empty()) endOfFile = true;
        if (bytes) received += *bytes;
    });
    ASSERT_EQ(::write(pipe.write, "wake", 4), 4);
    ASSERT_TRUE(main.run_until([&] { return received == "wake"; }));
    ASSERT_EQ(::write(pipe.write, "!", 1), 1);
    ASSERT_TRUE(main.run_until([&] { return received == "wake!"; }));
    pipe.closeWriter();
    EXPECT_TRUE(main.run_until([&] { return endOfFile; }));
    source.cancel();
}

TEST(ReadSource, NeverFiresAfterItsCancelAndThenRunsTheCancelHandler) {
    Pipe pipe;
    dispatch::LoopQueue main;
    int calls = 0;
    bool cancelled = false;
    auto source = std::make_unique<dispatch::ReadSource>(
        pipe.read, main, [&] { ++calls; }, [&] { cancelled = true; });
    // Readable and never drained: each handler run is followed by another one.
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    ASSERT_TRUE(main.run_until([&] { return calls >= 2; }));
    source->cancel();
    const int atCancel = calls;
    ASSERT_TRUE(main.run_until([&] { return cancelled; }));
    main.run_pending();
    EXPECT_EQ(calls, atCancel);
    // The descriptor is free once the cancel handler ran: closing it is the owner's move.
    source.reset();
}

TEST(ReadSource, SuspendHoldsDeliveriesUntilResumed) {
    Pipe pipe;
    dispatch::LoopQueue main;
    int calls = 0;
    dispatch::ReadSource source(pipe.read, main, [&] {
        ++calls;
        (void)drain(pipe.read);
    });
    source.suspend();
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    // The only way to see that nothing comes is to give it a moment; a hit fails at once.
    EXPECT_FALSE(main.run_until([&] { return calls > 0; }, std::chrono::milliseconds(50)));
    source.resume();
    EXPECT_TRUE(main.run_until([&] { return calls == 1; }));
}

}  // namespace
