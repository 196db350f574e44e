// The pane's request roads without a window: local writes and requests, the workspace queue and
// its limit, the agent activity rules, the bell's spacing and the engine's session limit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/bridge/CoreBridge.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/WorkspaceConnection.h"
#include "app/bridge/tests/FakeEngine.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/tests/widgets_test_support.h"
#include "platform/testing/counted_returns.h"
#include "platform/testing/scratch.h"

namespace {

using namespace ombrix::app;
using namespace std::chrono_literals;
using ombrix::app::testing::fake;
using ombrix::app::testing::FakeEngine;
using ombrix::app::testing::GuiSession;
using ombrix::app::testing::paneOptions;

/// A workspace host that answers every exchange with empty data once the test opens its gate,
/// and that can lose its socket.
class GatedConnection final : public WorkspaceConnection {
public:
    void closeSocketLocked() override { connected = false; }
    std::optional<int> connectedSocket() override {
        return connected ? std::optional<int>(3) : std::nullopt;
    }
    std::string exchange(const ombrix::app_json::Value&, std::size_t, int) override {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        return R"({"version":1,"ok":true,"data":{}})";
    }
    std::optional<std::vector<std::uint8_t>> pixels(std::uint32_t, std::size_t) override {
        return std::nullopt;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }

    bool connected = true;

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

struct WorkspacePane {
    WorkspacePane() {
        GuiSession::get();
        TerminalView::Options options = paneOptions();
        options.workspaceSession =
            TerminalSession::attach(WorkspaceTarget{std::nullopt, "work"}, connection, nullptr);
        options.clock = &clock;  // no backup timer ticks, so only the test's requests queue
        view = std::make_unique<TerminalView>(std::move(options));
    }
    ~WorkspacePane() {
        connection->release();
        view->shutdown();
    }

    ombrix::dispatch::ManualClock clock;
    std::shared_ptr<GatedConnection> connection = std::make_shared<GatedConnection>();
    std::unique_ptr<TerminalView> view;
};

TEST(TerminalViewRequests, WorkspaceQueueHoldsAtMost64Requests) {
    WorkspacePane pane;
    std::vector<TerminalView::RequestResult> results;
    const auto record = [&](TerminalView::RequestResult result) {
        results.push_back(std::move(result));
    };
    // The settings job of the initialiser is the first of the 64.
    for (int i = 1; i < TerminalView::maxWorkspaceRequests; ++i)
        pane.view->terminalRequest("recent_text", ombrix::app_json::Value::object(), record);
    EXPECT_TRUE(results.empty());

    pane.view->terminalRequest("recent_text", ombrix::app_json::Value::object(), record);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::unexpected(std::string("Workspace input queue is full.")));

    pane.connection->release();
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return results.size() == 64; }));
    pane.view->terminalRequest("recent_text", ombrix::app_json::Value::object(), record);
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return results.size() == 65; }));
    EXPECT_TRUE(results.back().has_value());
}

TEST(TerminalViewRequests, DisconnectedWorkspaceRefusesAtOnceAndStoppedPanesDropCompletions) {
    WorkspacePane pane;
    int late = 0;
    pane.view->terminalRequest("recent_text", ombrix::app_json::Value::object(),
                               [&](TerminalView::RequestResult) { ++late; });
    pane.view->shutdown();
    // The answer comes back from the connection's thread once the gate opens, and is dropped.
    const ombrix::testing::CountedReturns returns;
    pane.connection->release();
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return returns.returned() > 0; }));
    EXPECT_EQ(late, 0);

    WorkspacePane lost;
    lost.connection->connected = false;
    std::optional<TerminalView::RequestResult> refused;
    lost.view->terminalRequest("recent_text", ombrix::app_json::Value::object(),
                               [&](TerminalView::RequestResult result) { refused = result; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        *refused,
        std::unexpected(std::string("Workspace disconnected. Attach again from the Shell menu.")));
}

/// A workspace host inside this process: the pane's calls go to a local session of the linked
/// engine, as the host's daemon makes them, and its snapshot calls are counted.
class LoopbackConnection final : public WorkspaceConnection {
public:
    explicit LoopbackConnection(const std::string& program)
        : local(TerminalSession::create({.shell = "/bin/sh", .directory = "/"})) {
        local->input("exec sh -c '" + program + "'\n", false);
    }
    ~LoopbackConnection() override { local->close(); }

    void closeSocketLocked() override {}
    std::optional<int> connectedSocket() override { return 3; }
    std::string exchange(const ombrix::app_json::Value& frame, std::size_t, int) override {
        ombrix::app_json::Value call = frame.at("request");
        call["id"] = local->id();
        if (call.at("op") == "snapshot") ++snapshots;
        return std::string(CoreBridge::raw(call, EngineFunctions::linked()).view());
    }
    std::optional<std::vector<std::uint8_t>> pixels(std::uint32_t, std::size_t) override {
        return std::nullopt;
    }

    std::shared_ptr<TerminalSession> local;
    std::atomic<int> snapshots{0};
};

TEST(TerminalViewRequests, AWorkspacePaneAsksAgainSoonAfterItsInput) {
    // The host answers an input before the program has echoed it, and a workspace pane has no
    // wake pipe: with no window to bring it frames, the echo used to wait for the backup
    // timer's tick. Now the pane asks again at 1, 2, 4, 8 ms and every 16 ms while nothing
    // changes, for 0.1 s: the echo shows within that time, and nothing more is asked for once
    // it has, or once the window has passed without one.
    struct Case {
        const char* name;
        std::string key;
        bool echoed;
    };
    const Case cases[] = {{"echoed", "a", true}, {"never echoed", "x", false}};
    GuiSession& gui = GuiSession::get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program prints each key but "x", in brackets, once the test lets it (the file
        // `go` exists), and then says it has (the file `echoed`).
        ombrix::testing::ScratchDirectory folder;
        const std::filesystem::path go = folder / "go", echoed = folder / "echoed";
        auto connection = std::make_shared<LoopbackConnection>(
            "stty -echo -icanon; echo ready; while :; do k=$(dd bs=1 count=1 2>/dev/null); "
            "[ \"$k\" = x ] || { while [ ! -e " +
            go.string() + " ]; do sleep 0.01; done; printf \"[%s]\" \"$k\"; : >" + echoed.string() +
            "; }; done");
        ombrix::dispatch::ManualClock clock;
        TerminalView::Options options = paneOptions();
        options.workspaceSession =
            TerminalSession::attach(WorkspaceTarget{std::nullopt, "loop"}, connection, nullptr);
        options.clock = &clock;
        // In a window never shown: the pane counts as visible, and no frames come.
        ombrix::app::testing::PaneHost host(std::move(options));
        TerminalView& view = host.view();
        auto shows = [&](const std::string& text) {
            if (!view.snapshot()) return false;
            for (const std::string& line : view.snapshot()->lines)
                if (line.find(text) != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(gui.runUntil([&] {
            // The backup timer's quarter-second ticks bring the program's first screen.
            clock.advance(250ms);
            gui.runFor(20ms);
            return shows("ready");
        }));
        // And until a tick finds nothing new: a change still on its way would end the burst
        // at its first ask.
        ASSERT_TRUE(gui.runUntil([&] {
            const std::uint64_t seen = view.snapshot()->revision;
            clock.advance(250ms);
            gui.runFor(20ms);
            return view.snapshot()->revision == seen;
        }));

        // From a tick of the backup timer, 240 ms of the clock pass before its next one.
        const auto tick = ombrix::dispatch::aligned_delay(clock.now(), 250ms) - 250ms;
        clock.advance(tick);
        gui.runFor(20ms);
        view.send(c.key, false, false);
        const int before = connection->snapshots.load();
        std::optional<int> shownAt;
        int changedAt = 0;
        for (int ms = 1; ms <= 240; ++ms) {
            // A millisecond of the clock for every 10 of the machine's. Past the burst's first
            // asks the program echoes, and the clock waits until it has.
            if (ms == 6 && c.echoed) {
                std::ofstream{go};
                ASSERT_TRUE(gui.runUntil([&] { return std::filesystem::exists(echoed); }));
            }
            clock.advance(1ms);
            gui.runFor(10ms);
            if (!shownAt && shows("[" + c.key + "]")) {
                shownAt = ms;
                changedAt = connection->snapshots.load();
            }
        }
        const int asked = connection->snapshots.load() - before;
        if (c.echoed) {
            ASSERT_TRUE(shownAt);
            EXPECT_LE(*shownAt, 100);
            EXPECT_EQ(connection->snapshots.load(), changedAt);
        } else {
            EXPECT_FALSE(shownAt);
            // The reply's own fetch and the burst's nine, give or take one at either end.
            EXPECT_GE(asked, 8);
            EXPECT_LE(asked, 12);
        }
        view.shutdown();
    }
}

/// A local pane without a window on the recording engine.
struct LocalPane {
    explicit LocalPane(ombrix::dispatch::TimerClock* clock = nullptr) {
        GuiSession::get();
        FakeEngine::reset();
        fake.forward = true;
        TerminalView::Options options = paneOptions();
        options.engine = &FakeEngine::table();
        options.defaults = &defaults;
        if (clock) options.clock = clock;
        view = std::make_unique<TerminalView>(std::move(options));
        view->onPaneStatus = [this](const PaneStatus& status) { statuses.push_back(status); };
    }
    ~LocalPane() { view->shutdown(); }

    /// Saves `preferences` where the pane reloads them from; the pane follows at once.
    void save(const TerminalPreferences& preferences) { preferences.save(defaults); }

    ombrix::testing::ScratchDirectory folder;
    UserDefaults defaults{folder / "Ombrix.conf"};
    std::unique_ptr<TerminalView> view;
    std::vector<PaneStatus> statuses;
};

TEST(TerminalViewRequests, LocalWritesReportAcceptanceOrTheirFailure) {
    LocalPane pane;
    bool accepted = false;
    pane.view->write([](TerminalSession& session) { session.input("true\r", false); },
                     [&] { accepted = true; });
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return accepted; }));

    FakeEngine::refuse("input", "Terminal input is controlled by an agent.");
    bool refusedAccepted = false;
    pane.view->write([](TerminalSession& session) { session.input("x", false); },
                     [&] { refusedAccepted = true; });
    // Snapshot statuses may arrive meanwhile; the failure is the one to find.
    const PaneStatus refused{"Terminal input is controlled by an agent.", PaneStatus::Kind::Failure,
                             "Terminal input is controlled by an agent."};
    ASSERT_TRUE(GuiSession::get().runUntil([&] {
        return std::find(pane.statuses.begin(), pane.statuses.end(), refused) !=
               pane.statuses.end();
    }));
    EXPECT_FALSE(refusedAccepted);

    // A local request answers at once, with the engine's sentence on failure.
    FakeEngine::refuse("recent_text", "Recent text refused for the test.");
    std::optional<TerminalView::RequestResult> answer;
    pane.view->terminalRequest("recent_text", ombrix::app_json::Value::object(),
                               [&](TerminalView::RequestResult result) { answer = result; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::unexpected(std::string("Recent text refused for the test.")));
}

TEST(TerminalViewRequests, PersonsInputMovesTheAgentActivity) {
    using State = AgentActivityReport::State;
    struct Case {
        State state;
        bool interrupt;
        std::optional<State> after;
        bool attentionWorking;
    };
    const Case cases[] = {
        {State::Waiting, false, State::Working, true},  {State::Waiting, true, std::nullopt, true},
        {State::Working, false, State::Working, false}, {State::Working, true, std::nullopt, false},
        {State::Error, false, State::Error, false},     {State::Error, true, State::Error, false},
    };
    LocalPane pane;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(text(c.state)) + (c.interrupt ? " interrupted" : ""));
        pane.view->updateAgentActivity(AgentActivityReport{"codex", "s1", c.state});
        pane.view->agentAttention() = AgentAttention{};
        pane.view->agentAttention().kind = AgentAttention::Kind::Waiting;
        int told = 0;
        pane.view->onAgentActivity = [&] { ++told; };
        pane.view->noteAgentInput(c.interrupt);
        const auto activity = pane.view->agentActivity();
        EXPECT_EQ(activity ? std::optional<State>(activity->state) : std::nullopt, c.after);
        EXPECT_EQ(told, c.after == c.state ? 0 : 1);
        if (activity) {
            EXPECT_EQ(activity->sessionID, "s1");
        }
        // Only a waiting agent's mark is cleared: the person answered it.
        EXPECT_EQ(pane.view->agentAttention().kind.has_value(), !c.attentionWorking);
        pane.view->onAgentActivity = nullptr;
    }
    // An equal report is no change.
    int told = 0;
    pane.view->onAgentActivity = [&] { ++told; };
    pane.view->updateAgentActivity(pane.view->agentActivity());
    EXPECT_EQ(told, 0);
}

TEST(TerminalViewRequests, BellAndErrorSoundAreSpacedBySecondsOfTheMonotonicClock) {
    ombrix::dispatch::ManualClock clock;
    LocalPane pane(&clock);
    int sounds = 0;
    pane.view->playAlertSound = [&] { ++sounds; };

    pane.view->ringBell();
    EXPECT_EQ(sounds, 0);  // the preference is off

    TerminalPreferences loud = pane.view->preferences();
    loud.audibleBell = true;
    loud.errorSound = true;
    pane.save(loud);
    EXPECT_TRUE(pane.view->preferences().audibleBell);
    clock.advance(10s);
    pane.view->ringBell();
    clock.advance(500ms);
    pane.view->ringBell();
    EXPECT_EQ(sounds, 1);
    clock.advance(500ms);
    pane.view->ringBell();
    EXPECT_EQ(sounds, 2);

    // Errors beep on their own spacing, and both are shown.
    pane.view->show(OmbrixError("First failure."));
    clock.advance(500ms);
    pane.view->show(OmbrixError("Second failure."));
    EXPECT_EQ(sounds, 3);
    const auto failures = std::count_if(
        pane.statuses.begin(), pane.statuses.end(),
        [](const PaneStatus& status) { return status.kind == PaneStatus::Kind::Failure; });
    EXPECT_EQ(failures, 2);
}

TEST(TerminalViewRequests, The65thPaneFailsAndLeavesNoSessionBehind) {
    GuiSession::get();
    std::vector<std::unique_ptr<TerminalView>> panes;
    TerminalView::Options light = paneOptions();
    light.initial.shell = "/bin/sh";
    light.headless = true;
    try {
        while (panes.size() < 64) panes.push_back(std::make_unique<TerminalView>(light));
    } catch (const OmbrixError& error) {
        FAIL() << "pane " << panes.size() + 1 << ": " << error.what();
    }
    try {
        TerminalView extra(light);
        FAIL() << "a 65th pane was made";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "session limit reached");
    }
    // The refused pane took no slot: closing one pane makes room for exactly one more.
    std::atomic<bool> closed = false;
    panes.back()->shutdown([&] { closed = true; });
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return closed.load(); }));
    panes.pop_back();
    EXPECT_NO_THROW(panes.push_back(std::make_unique<TerminalView>(light)));
    std::atomic<int> remaining = int(panes.size());
    for (auto& pane : panes) pane->shutdown([&] { --remaining; });
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return remaining == 0; }));
}

}  // namespace
