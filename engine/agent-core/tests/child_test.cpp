#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "engine/agent-core/child.h"
#include "platform/clock.h"
#include "platform/pty.h"

namespace {

using namespace std::chrono_literals;
using ombrix::child::ChildGuard;
using ombrix::child::ChildSlot;
namespace pty = ombrix::pty;

struct Spawned {
    pty::Pair pair;
    pty::Child child;
};

Spawned spawn(std::vector<std::string> args) {
    auto pair = pty::open({24, 80, 0, 0});
    EXPECT_TRUE(pair) << pair.error();
    const pty::Command cmd{
        args.front(), {args.begin() + 1, args.end()}, pty::current_environment(), "/"};
    auto child = pty::spawn(*pair, cmd);
    EXPECT_TRUE(child) << child.error();
    return {std::move(*pair), std::move(*child)};
}

// A process that is gone or a zombie no longer runs anything.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] != 'Z';
}

// The command name of `pid`; "" once it is gone.
std::string command(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// Polls `done` every 10 ms until it holds or `limit` passed; a loaded machine may take seconds to
// start a shell or to see a hung-up job end.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ChildSlot, LimitOfSixtyFourLiveChildren) {
    std::vector<ChildSlot> slots;
    while (slots.size() < ombrix::child::max_live_children) {
        auto s = ChildSlot::reserve();
        ASSERT_TRUE(s) << s.error();
        slots.push_back(std::move(*s));
    }
    auto over = ChildSlot::reserve();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "terminal child cleanup limit reached");
    slots.pop_back();
    EXPECT_TRUE(ChildSlot::reserve());
}

TEST(ChildGuard, ShellEndedByHangupIsReapedAndSlotReturned) {
    const auto before = ChildSlot::live();
    {
        auto s = spawn({"/bin/sh", "-c", "sleep 30"});
        auto slot = ChildSlot::reserve();
        ASSERT_TRUE(slot);
        ChildGuard guard(std::move(s.child), std::move(*slot), s.pair.master.get());
        EXPECT_EQ(ChildSlot::live(), before + 1);
        auto r = guard.finish();
        EXPECT_TRUE(r) << r.error();
        EXPECT_TRUE(guard.reaped());
        EXPECT_EQ(guard.exit_status(), 128u + SIGHUP);
    }
    EXPECT_EQ(ChildSlot::live(), before);
}

TEST(ChildGuard, ChildIgnoringHangupIsKilled) {
    auto s = spawn({"/bin/sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"});
    char buf[64];
    // Wait until the trap is in place before hanging up.
    ASSERT_TRUE(wait_until([&] { return ::read(s.pair.master.get(), buf, sizeof buf) > 0; }));
    auto slot = ChildSlot::reserve();
    ASSERT_TRUE(slot);
    ChildGuard guard(std::move(s.child), std::move(*slot), s.pair.master.get());
    const auto start = ombrix::clock::Uptime::now();
    auto r = guard.finish();
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(guard.exit_status(), 128u + SIGKILL);
    EXPECT_GE(ombrix::clock::Uptime::now() - start, 290ms);
}

TEST(ChildGuard, ForegroundJobOfTheShellIsHungUpToo) {
    auto s = spawn({"/bin/bash", "--norc", "--noprofile", "-i"});
    const std::string line = "sleep 1000\n";
    ASSERT_EQ(::write(s.pair.master.get(), line.data(), line.size()), ssize_t(line.size()));
    const pid_t shell = static_cast<pid_t>(*s.child.pid());
    pid_t fg = -1;
    wait_until([&] {
        char drain[256];
        pollfd p{s.pair.master.get(), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && ::read(s.pair.master.get(), drain, sizeof drain) > 0) {
        }
        fg = ::tcgetpgrp(s.pair.master.get());
        // Until the job runs sleep it is the shell's fork, whose hang-up handler may take the
        // signal and then exec sleep anyway.
        return fg > 1 && fg != shell && command(fg) == "sleep";
    });
    ASSERT_GT(fg, 1);
    ASSERT_NE(fg, shell);
    auto slot = ChildSlot::reserve();
    ASSERT_TRUE(slot);
    ChildGuard guard(std::move(s.child), std::move(*slot), s.pair.master.get());
    EXPECT_TRUE(guard.finish());
    EXPECT_TRUE(wait_until([&] { return !running(fg); }));
    EXPECT_FALSE(running(fg));
}

TEST(ChildGuard, FailedWaitDefersAndReaperDropsForeignChild) {
    const auto before = ChildSlot::live();
    {
        auto slot = ChildSlot::reserve();
        ASSERT_TRUE(slot);
        // Our parent is no child of ours: every wait fails with ECHILD.
        ChildGuard guard(pty::Child(::getppid()), std::move(*slot), -1);
        auto first = guard.finish();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "cannot wait for the child: No child processes (os error 10)");
        auto second = guard.finish();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "terminal child cleanup is deferred");
    }
    // The reaper got it and drops it on ECHILD within a few passes.
    for (int i = 0; i < 200 && ChildSlot::live() != before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ChildSlot::live(), before);
}

}  // namespace
