/*
 * Drives a QtReadSource over a non-blocking pipe through data, suspension, end of file and
 * cancellation. The read callback counts and collects what it reads, and runUntil turns the loop
 * until the expected result shows.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/support/QtReadSource.h"
#include "app/support/tests/support_test_support.h"

namespace {

using namespace ombrix;

TEST(QtReadSource, FiresForDataAndCloseAndNeverAfterCancel) {
    app::testing::QtLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string received;
    int endOfFile = 0;
    bool cancelled = false;
    app::QtReadSource source(
        fds[0],
        [&] {
            EXPECT_TRUE(loop.queue().is_current());
            char buffer[64];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n == 0) ++endOfFile;
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        },
        [&] {
            // The read end is closed in the cancel handler, so the descriptor stays open while the
            // source may still use it.
            cancelled = true;
            ::close(fds[0]);
        });

    ASSERT_EQ(::write(fds[1], "wake", 4), 4);
    ASSERT_TRUE(loop.runUntil([&] { return received == "wake"; }));

    source.suspend();
    // Written while suspended, the byte waits in the pipe and must be reported after resume.
    ASSERT_EQ(::write(fds[1], "!", 1), 1);
    source.resume();
    ASSERT_TRUE(loop.runUntil([&] { return received == "wake!"; }));

    ::close(fds[1]);
    ASSERT_TRUE(loop.runUntil([&] { return endOfFile > 0; }));
    // End of file stays readable: the source keeps firing until it is cancelled.
    ASSERT_TRUE(loop.runUntil([&] { return endOfFile > 1; }));
    source.cancel();
    // The write end is closed, so a source still active would raise this count during the event
    // processing below.
    const int atCancel = endOfFile;
    ASSERT_TRUE(loop.runUntil([&] { return cancelled; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(endOfFile, atCancel);
}

}  // namespace
