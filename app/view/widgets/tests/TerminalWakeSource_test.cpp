/*
 * Checks over a non-blocking pipe that the wake source calls back when bytes arrive, takes a
 * bounded amount per drain and tells an empty pipe from a closed one.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "app/view/widgets/TerminalWakeSource.h"
#include "app/view/widgets/tests/widgets_test_support.h"

namespace {

using namespace ombrix::app;

TEST(TerminalWakeSource, DrainsAtMost16KiBAWakeAndReportsTheEndOfThePipe) {
    ombrix::app::testing::GuiSession::get();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    int wakes = 0;
    TerminalWakeSource source(fds[0], [&] { ++wakes; });

    // More than one drain takes, yet small enough for a default Linux pipe to accept in one write.
    const std::string flood(20 * 1024, 'w');
    ASSERT_EQ(::write(fds[1], flood.data(), flood.size()), ssize_t(flood.size()));
    ASSERT_TRUE(ombrix::app::testing::GuiSession::get().runUntil([&] { return wakes > 0; }));
    EXPECT_EQ(source.drain(), TerminalWakeSource::Drain::Empty);
    char rest[8192];
    EXPECT_EQ(::read(fds[0], rest, sizeof rest), 4 * 1024);  // a flood cannot hold the loop

    EXPECT_EQ(source.drain(), TerminalWakeSource::Drain::Empty);  // would block
    source.pause();
    EXPECT_TRUE(source.paused());
    source.resume();
    ::close(fds[1]);
    // With the only write end closed, a read meets end of file instead of blocking.
    EXPECT_EQ(source.drain(), TerminalWakeSource::Drain::Closed);
}

}  // namespace
