/*
 * Exercises process inspection from two sides: the stat parser on literal lines, and the remaining
 * calls on live processes, compared with what system calls such as getpid, getsid and getcwd
 * report. The tests that need a second process fork one, and wait for it or kill it before they
 * end. In those tests the order of steps is part of the check, because the expected answers change
 * when the child is seized, killed and finally reaped.
 */
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

using namespace ombrix::process;

TEST(Process, StatFieldsAreReadAfterTheLastParenthesis) {
    struct Case {
        std::string line;
        // The start time is the 22nd field, counting the pid as the first and the parenthesised
        // name as the second. The line marked too short stops after the 21st, so it must be
        // refused as a whole.
        std::optional<ProcessStat> expected;
    } cases[] = {
        {"42 (bash) S 1 42 42 34816 4242 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456 0 0\n",
         ProcessStat{42, 'S', 1, 42, 42, 34816, 4242, 123456}},
        // A command name may hold spaces and parentheses of its own.
        {"7 (a) b (c)) R 3 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0",
         ProcessStat{7, 'R', 3, 7, 7, 0, -1, 99}},
        // Devices above 255 minors keep all 32 bits of the number.
        {"9 (x) S 2 9 9 1082130432 9 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0",
         ProcessStat{9, 'S', 2, 9, 9, 1082130432, 9, 5}},
        {"9 (x) S 2 9 9 0 9 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},  // too short
        {"9 (x) S 2 9 9 zero 9 0 0 0 0 0 0 0 0 0 20 0 1 0 5", std::nullopt},
        {"no parenthesis S 1", std::nullopt},
        {"9 (x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto stat = parse_stat(c.line);
        // Asserting presence first means the fields below are read only when both sides hold a
        // value.
        ASSERT_EQ(stat.has_value(), c.expected.has_value());
        if (!stat) continue;
        EXPECT_EQ(stat->pid, c.expected->pid);
        EXPECT_EQ(stat->state, c.expected->state);
        EXPECT_EQ(stat->ppid, c.expected->ppid);
        EXPECT_EQ(stat->tty_nr, c.expected->tty_nr);
        EXPECT_EQ(stat->terminal_process_group, c.expected->terminal_process_group);
        EXPECT_EQ(stat->start_ticks, c.expected->start_ticks);
    }
}

TEST(Process, OwnRecordMatchesTheKernel) {
    auto self = read_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->session, ::getsid(0));
    auto parent = read_stat(::getppid());
    ASSERT_TRUE(parent);
    // A child cannot start before its parent, but both may start within the same clock tick, so
    // equality has to pass.
    EXPECT_LE(start_time(*parent), start_time(*self));
    // No process is listed under 0, and INT_MAX lies above the largest pid Linux hands out.
    EXPECT_FALSE(read_stat(0));
    EXPECT_FALSE(read_stat(INT_MAX));

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(working_directory(::getpid()), std::string(cwd));
}

TEST(Process, PeerCredentialsNameThisProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A socketpair has no connect step: the kernel records its creator as the peer of both ends,
    // so this process sees itself.
    auto peer = peer_credentials(fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peer_credentials(-1));
}

TEST(Process, EachReadNamesItsWriterAndNoReadJoinsTwoWriters) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Written before the reader asked for credentials: no stamp.
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    ASSERT_TRUE(pass_credentials(fds[0]));
    ASSERT_EQ(::write(fds[1], "bc", 2), 2);
    // The child writes through the inherited descriptor, so two processes share one sending socket
    // and the bytes alone cannot tell them apart.
    const pid_t child = ::fork();
    // Leaving through _exit keeps the forked copy from running the test program's exit handlers or
    // flushing its buffered output a second time.
    if (child == 0) ::_exit(::write(fds[1], "de", 2) == 2 ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = -1;
    // Reaping the child before writing "f" fixes the order in the stream: "de" is queued before
    // the parent's last byte.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(::write(fds[1], "f", 1), 1);

    struct Read {
        std::string bytes;
        std::optional<pid_t> writer;
    };
    // All six bytes would fit in one 64-byte read. Four results are expected because a read has to
    // end where the sender changes, including the change from unstamped to stamped bytes.
    const std::vector<Read> expected = {
        {"a", std::nullopt}, {"bc", ::getpid()}, {"de", child}, {"f", ::getpid()}};
    std::vector<Read> reads;
    char buffer[64];
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto got = receive(fds[0], buffer);
        ASSERT_TRUE(got) << got.error();
        // The bytes are copied out because the next receive reuses the same buffer.
        reads.push_back({std::string(buffer, got->size),
                         got->sender ? std::optional(got->sender->pid) : std::nullopt});
        if (got->sender) {
            EXPECT_EQ(got->sender->uid, ::geteuid());
        }
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].bytes);
        EXPECT_EQ(reads[i].bytes, expected[i].bytes);
        EXPECT_EQ(reads[i].writer, expected[i].writer);
    }
    // The pair was created without SOCK_NONBLOCK and both ends are still open, so an empty queue
    // must give EAGAIN rather than a wait or an end of file.
    auto empty = receive(fds[0], buffer);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), EAGAIN);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Process, TracerAndTheDescriptorOnAProcessFollowItsLife) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Zero means that nobody traces the process, so this line fails when the tests themselves run
    // under a debugger.
    EXPECT_EQ(tracer(::getpid()), 0);
    EXPECT_EQ(tracer(child), 0);
    // PTRACE_SEIZE attaches without stopping the child, which therefore stays in its pause until
    // the kill.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0);
    EXPECT_EQ(tracer(child), ::getpid());

    // Opened while the child is alive; the same descriptor is then asked again after the child's
    // end.
    const ombrix::pty::UniqueFd held = open_process(child);
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(running(held.get()));
    ::kill(child, SIGKILL);
    // Ended but not yet reaped: no longer running.
    pollfd ended{held.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
    EXPECT_FALSE(running(held.get()));
    ::waitpid(child, nullptr, 0);
    // Once reaped, the pid has no record left, so the answer is empty rather than the 0 of an
    // untraced process.
    EXPECT_FALSE(tracer(child));
    EXPECT_FALSE(open_process(child).valid());
    EXPECT_FALSE(running(-1));
}

TEST(Process, TrustedExecutableIsTheSameFileSafelyOwned) {
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "5", nullptr);
        ::_exit(127);
    }
    // Wait until the child runs the new program, not our own image.
    auto sleeping = file_identity("/bin/sleep");
    ASSERT_TRUE(sleeping);
    // Waits at most 200 times 10 ms, about 2 s, which leaves the 5 s sleep still running for the
    // checks below.
    for (int i = 0; i < 200; ++i) {
        auto running = executable_identity(child);
        if (running && running->inode == sleeping->inode) break;
        ::usleep(10'000);
    }
    EXPECT_TRUE(runs_trusted_executable(child, "/bin/sleep", ::getuid()));
    EXPECT_FALSE(runs_trusted_executable(child, "/bin/true", ::getuid()));
    EXPECT_FALSE(runs_trusted_executable(child, "/nonexistent", ::getuid()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(executable_identity(child));
}

}  // namespace
