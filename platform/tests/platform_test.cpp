/*
 * Checks the small platform helpers against the running system: thread names as cut for the
 * kernel, clocks that move forward, the replaceable log sink, and removal of a scratch folder that
 * is still being written to. The thread tests join their helper before looking at what it left
 * behind.
 */
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/testing/scratch.h"
#include "platform/thread.h"

namespace {

TEST(Thread, KernelNameKeepsFirstFifteenBytes) {
    // The limit counts bytes: "workspace-client" has 16 and loses its last letter, while
    // "exactly-15-byte" fits whole.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ombrix-pty", "ombrix-pty"},
        {"workspace-client", "workspace-clien"},
        {"exactly-15-byte", "exactly-15-byte"},
        // A two-byte character straddling byte 15 is dropped whole, never split.
        {"fourteen-bytes\xC3\xA9xyz", "fourteen-bytes"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ombrix::thread::kernel_name(c.in), c.out);
    }
}

TEST(Thread, SetCurrentNameIsVisibleToTheKernel) {
    // Naming a separate thread leaves the test runner's own name alone; the join below makes
    // `seen` ready to read.
    std::string seen;
    std::thread t([&] {
        ASSERT_TRUE(ombrix::thread::set_current_name("workspace-starter"));
        seen = ombrix::thread::current_name();
    });
    t.join();
    EXPECT_EQ(seen, "workspace-start");
}

TEST(Clock, ClocksAdvanceAndWallIsAfterEpoch) {
    auto a = ombrix::clock::Uptime::now();
    auto b = ombrix::clock::Boottime::now();
    // The pause lets the strict comparisons hold even if two immediate readings would be equal.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(ombrix::clock::Uptime::now(), a);
    EXPECT_GT(ombrix::clock::Boottime::now(), b);
    EXPECT_GT(ombrix::clock::wall_ms(), 1'600'000'000'000ull);
}

TEST(Log, SinkReceivesCategoryAndMessage) {
    std::vector<std::string> lines;
    ombrix::log::set_sink([&](ombrix::log::Level, std::string_view cat, std::string_view msg) {
        lines.push_back(std::string(cat) + ":" + std::string(msg));
    });
    ombrix::log::error("pty", "PTY read failed");
    ombrix::log::debug("renderer", "frame");
    // The sink refers to the local `lines`, so it has to be removed before the test returns.
    ombrix::log::set_sink(nullptr);
    ombrix::log::info("pty", "not captured");
    EXPECT_EQ(lines, (std::vector<std::string>{"pty:PTY read failed", "renderer:frame"}));
}

// A program a test started may still be writing into the test's folder as the test ends.
TEST(ScratchDirectory, IsRemovedWhileAWriterFinishes) {
    // Optional so that `reset` can run the destructor while the writer is still busy. The writer
    // stops after about 40 ms, well within the destructor's 20 passes with 10 ms pauses.
    std::optional<ombrix::testing::ScratchDirectory> scratch(std::in_place);
    const std::filesystem::path folder = scratch->path();
    std::thread writer([folder] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
            if (!std::ofstream(folder / ("reply-" + std::to_string(i)))) return;  // folder gone
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    scratch.reset();
    writer.join();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
