/*
 * Runs real programs on a pseudo-terminal and checks what they see of it, then how failures to
 * start, device numbers and environment edits behave. The spawning test opens a pair, spawns on
 * it, drops its own slave end, reads the master to its end and then polls for the exit code.
 */
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pty.h"

namespace {

namespace pty = ombrix::pty;

// Collects output until the end, an error or 2 s of silence. On Linux a master whose last slave
// descriptor has closed fails its read with EIO, so a negative count is a normal end here.
std::string read_all(int fd) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(Pty, ChildSeesItsTerminalSizeDirectoryAndEnvironment) {
    auto pair = pty::open({30, 100, 0, 0});
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->slave_path.rfind("/dev/pts/", 0), 0u);
    pty::Command cmd{"/bin/sh",
                     {"-c", "stty size; pwd; echo $OMBRIX_X; exit 7"},
                     {"OMBRIX_X=seen", "PATH=/usr/bin:/bin"},
                     "/tmp"};
    auto child = pty::spawn(*pair, cmd);
    ASSERT_TRUE(child) << child.error();
    // While this process holds a slave descriptor the master never hangs up, and read_all would
    // end only by its 2 s timeout.
    pair->slave.reset();
    const std::string out = read_all(pair->master.get());
    // stty prints rows before columns, the order in which the size was passed to open.
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;
    EXPECT_NE(out.find("/tmp"), std::string::npos) << out;
    EXPECT_NE(out.find("seen"), std::string::npos) << out;
    std::optional<std::uint32_t> code;
    // The output can end shortly before the exit is reported; an empty result means the child
    // still runs, so ask again for up to about 2 s.
    for (int i = 0; i < 200 && !code; ++i) {
        auto r = child->try_wait();
        ASSERT_TRUE(r) << r.error();
        code = *r;
        if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(child->try_wait().value(), 7u);  // reported again, not a wait error
}

TEST(Pty, UnexecutableProgramIsASpawnError) {
    auto pair = pty::open({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    auto child = pty::spawn(*pair, {"/nonexistent/shell", {}, {}, "/"});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(Pty, DeviceNumberOfTheSlaveIsItsRdev) {
    auto pair = pty::open({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    auto dev = pty::device_number(pair->slave_path);
    ASSERT_TRUE(dev);
    EXPECT_NE(*dev, 0u);
    EXPECT_FALSE(pty::device_number("/nonexistent"));
}

TEST(Pty, EnvironmentEditing) {
    std::vector<std::string> env{"A=1", "AB=2", "A=3"};
    pty::set_env(env, "A", "x");
    // Both old entries of A are gone and the new one stands at the end; AB stays, because the
    // whole name up to the equals sign must match.
    EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=x"}));
    pty::unset_env(env, "AB");
    EXPECT_EQ(env, (std::vector<std::string>{"A=x"}));
}

}  // namespace
