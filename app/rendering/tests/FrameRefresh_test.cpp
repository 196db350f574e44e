#include "app/rendering/FrameRefresh.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/timer.h"

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;

/// A scheduler on a manual clock whose fired calls run on a loop bound as the main queue.
struct Harness {
    dispatch::ManualClock clock;
    dispatch::LoopQueue main;
    dispatch::MainQueueBinding binding{main};
    double interval = 0;
    std::vector<double> performed;
    FrameRefresh refresh{[this] { return interval; }, [this] { performed.push_back(seconds()); },
                         clock};

    [[nodiscard]] double seconds() const {
        return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    }

    /// Moves the clock and runs what fell due, one millisecond at a time as the main loop would.
    void advance(std::chrono::milliseconds by) {
        for (auto step = 0ms; step < by; step += 1ms) {
            clock.advance(1ms);
            main.run_pending();
        }
    }
};

TEST(FrameRefresh, RequestsWithinTheIntervalShareOneTimer) {
    Harness h;
    h.interval = 1.0 / 30;
    h.refresh.request();  // the first request performs at once
    EXPECT_EQ(h.performed, std::vector<double>{0.0});
    EXPECT_EQ(h.clock.scheduled(), 0u);

    h.advance(5ms);
    h.refresh.request();
    h.advance(15ms);
    h.refresh.request();
    EXPECT_EQ(h.clock.scheduled(), 1u);
    ASSERT_TRUE(h.refresh.deadline());
    EXPECT_NEAR(*h.refresh.deadline(), 1.0 / 30, 1e-9);

    h.advance(20ms);
    ASSERT_EQ(h.performed.size(), 2u);
    EXPECT_NEAR(h.performed[1], 0.034, 1e-9);  // the first whole millisecond after 1/30 s
    EXPECT_FALSE(h.refresh.deadline());
    EXPECT_EQ(h.clock.scheduled(), 0u);
}

TEST(FrameRefresh, AShorterIntervalReplacesOrOvertakesThePendingCall) {
    Harness h;
    h.interval = 0.25;
    h.refresh.request();
    h.advance(10ms);
    h.refresh.request();
    EXPECT_NEAR(*h.refresh.deadline(), 0.25, 1e-9);

    // The pane became visible: the later request computes an earlier call, which replaces it.
    h.interval = 1.0 / 30;
    h.refresh.request();
    EXPECT_NEAR(*h.refresh.deadline(), 1.0 / 30, 1e-9);
    EXPECT_EQ(h.clock.scheduled(), 1u);

    // Then focused: the request performs at once and drops the pending call.
    h.interval = 0;
    h.refresh.request();
    EXPECT_EQ(h.performed.size(), 2u);
    EXPECT_FALSE(h.refresh.deadline());
    EXPECT_EQ(h.clock.scheduled(), 0u);
    h.advance(300ms);
    EXPECT_EQ(h.performed.size(), 2u);
}

TEST(FrameRefresh, AFiredCallWaitsOutAnIntervalThatGrew) {
    Harness h;
    h.interval = 1.0 / 30;
    h.refresh.request();
    h.refresh.request();
    h.interval = 0.25;  // hidden meanwhile
    h.advance(40ms);
    EXPECT_EQ(h.performed.size(), 1u);
    ASSERT_TRUE(h.refresh.deadline());
    EXPECT_NEAR(*h.refresh.deadline(), 0.25, 1e-9);
    h.advance(250ms);
    ASSERT_EQ(h.performed.size(), 2u);
    EXPECT_NEAR(h.performed[1], 0.25, 1e-9);
}

TEST(FrameRefresh, NothingPerformsAfterStoppingNorAfterDestruction) {
    // A call already handed to the main queue when the scheduler stops must not run its action.
    Harness h;
    h.interval = 0.1;
    h.refresh.request();
    h.refresh.request();
    h.clock.advance(100ms);  // fired: the call waits in the main queue
    h.refresh.stop();
    h.main.run_pending();
    h.refresh.request();
    EXPECT_TRUE(h.refresh.stopped());
    EXPECT_EQ(h.performed.size(), 1u);

    dispatch::ManualClock clock;
    dispatch::LoopQueue main;
    dispatch::MainQueueBinding binding{main};
    int performed = 0;
    {
        FrameRefresh refresh([] { return 0.1; }, [&] { ++performed; }, clock);
        refresh.request();
        refresh.request();
        clock.advance(100ms);
    }
    main.run_pending();
    EXPECT_EQ(performed, 1);
}

TEST(FrameRefresh, AFloodPollsPerWakeWhenFocusedThirtyASecondWhenVisibleFourWhenHidden) {
    struct Case {
        const char* name;
        PaneRefresh pane;
        std::size_t polls;
    };
    const Case cases[] = {
        {"focused", {true, true, 10.0}, 1000},
        {"typed into just now", {true, false, 0.05}, 1000},
        {"visible", {true, false, 10.0}, 30},
        {"hidden", {false, true, 0.0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.interval = paneRefreshInterval(c.pane);
        // A wake every millisecond for one second, beside the pane's backup timer.
        dispatch::Timer backup(
            h.main, backupTimerPeriod(PaneSession::Local), backupTimerPeriod(PaneSession::Local),
            [&] { h.refresh.request(); }, h.clock);
        for (int wake = 0; wake < 1000; ++wake) {
            h.refresh.request();
            h.advance(1ms);
        }
        const auto inFirstSecond = std::count_if(h.performed.begin(), h.performed.end(),
                                                 [](double at) { return at < 1.0; });
        EXPECT_EQ(static_cast<std::size_t>(inFirstSecond), c.polls);
    }
}

TEST(FrameRefresh, TheBackupTimerKeepsAQuietPanePolling) {
    for (const PaneSession session : {PaneSession::Local, PaneSession::Workspace}) {
        Harness h;
        h.interval = paneRefreshInterval({false, false, 10.0});
        const auto period = backupTimerPeriod(session);
        dispatch::Timer backup(
            h.main, period, period, [&] { h.refresh.request(); }, h.clock);
        h.advance(2000ms);
        EXPECT_EQ(h.performed.size(), session == PaneSession::Local ? 2u : 8u);
    }
}

TEST(FrameRefresh, FastPollingWhileAnimatingOrForASecondWithoutAWakePipe) {
    EXPECT_TRUE(wantsFastPolling(true, true, 100.0));
    EXPECT_FALSE(wantsFastPolling(false, true, 0.0));
    EXPECT_TRUE(wantsFastPolling(false, false, 0.99));
    EXPECT_FALSE(wantsFastPolling(false, false, 1.0));
}

}  // namespace
}  // namespace ombrix::app
