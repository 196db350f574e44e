#include <signal.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/tests/FakeEngine.h"
#include "app/rendering/GLPresenterWidget.h"
#include "app/view/widgets/tests/widgets_test_support.h"
#include "platform/testing/counted_returns.h"
#include "platform/testing/scratch.h"

namespace {

using namespace ombrix::app;
using namespace std::chrono_literals;
using ombrix::app::testing::fake;
using ombrix::app::testing::FakeEngine;
using ombrix::app::testing::GuiSession;
using ombrix::app::testing::PaneHost;
using ombrix::app::testing::paneOptions;

/// A pane on the linked engine through the recording stand-in.
TerminalView::Options recordedOptions() {
    FakeEngine::reset();
    fake.forward = true;
    TerminalView::Options options = paneOptions();
    options.engine = &FakeEngine::table();
    return options;
}

/// The operations of the requests the engine was sent, in order. Takes no lock: call it from
/// a `FakeEngine::waitUntil` predicate or once the pane is idle.
std::vector<std::string> operations(const FakeEngine& engine = fake) {
    std::vector<std::string> ops;
    for (const std::string& request : engine.requests) {
        const auto parsed = nlohmann::json::parse(request, nullptr, false);
        if (parsed.is_object()) ops.push_back(parsed.value("op", ""));
    }
    return ops;
}

bool hasStatus(const PaneHost& host, const std::string& text) {
    for (const PaneStatus& status : host.statuses())
        if (status.text == text) return true;
    return false;
}

/// Waits until the pane stopped changing and its last frame is on the screen.
void settle(PaneHost& host) {
    GuiSession& gui = GuiSession::get();
    std::uint64_t revision = 0;
    int quiet = 0;
    gui.runUntil([&] {
        const std::uint64_t now = host.view().snapshot() ? host.view().snapshot()->revision : 0;
        quiet = now == revision ? quiet + 1 : 0;
        revision = now;
        gui.runFor(50ms);
        return quiet >= 6;
    });
    host.view().repaint();
    gui.runFor(100ms);
}

// On both paths: the OpenGL one forced on the tests' software driver, and the CPU path it
// chooses by itself.
class LiveShell : public ::testing::TestWithParam<bool> {};

TEST_P(LiveShell, OutputIsDrawnAsTheCpuRenderingOfItsSnapshot) {
    const bool gpu = GetParam();
    const ombrix::testing::ScopedEnvironment forced(
        "OMBRIX_FORCE_OPENGL", gpu ? std::optional<std::string>("1") : std::nullopt);
    PaneHost host(paneOptions(), {1200, 700});
    host.showAndFocus();
    EXPECT_TRUE(host.view().shellIntegrated());
    host.type("ls -d /usr/share; seq 1 100000 | tail -n 3; echo done-$((6*7))\r");
    ASSERT_TRUE(host.waitForScreen("done-42\n")) << host.screen();
    EXPECT_NE(host.screen().find("/usr/share\n"), std::string::npos);
    EXPECT_NE(host.screen().find("99999\n100000\n"), std::string::npos);

    settle(host);
    const QImage shown = GuiSession::get().grab(host.view());
    const QImage expected = ombrix::app::testing::cpuRendering(host.view());
    const std::string path = gpu ? "" : "-cpu";
    shown.save(
        QString::fromStdString(std::string(OMBRIX_BUILD_DIR) + "/view-live-shell" + path + ".png"));
    EXPECT_EQ(host.view().drawsOnGPU(), gpu);
    EXPECT_EQ(ombrix::app::testing::differingShare(shown, expected, 1), 0);

    // A full-screen program: tmux's status line at the bottom, drawn as the snapshot says.
    // Its clock is left out so that the screen holds still between the two pictures.
    host.type(
        "TMUX_TMPDIR=$HOME tmux -f /dev/null new-session -s shown \\; set -g status-right ''\r");
    ASSERT_TRUE(host.waitForScreen("[shown] 0:")) << host.screen();
    host.type("echo inside-$((6*7))\r");
    ASSERT_TRUE(host.waitForScreen("inside-42\n")) << host.screen();
    settle(host);
    const QImage multiplexed = GuiSession::get().grab(host.view());
    multiplexed.save(
        QString::fromStdString(std::string(OMBRIX_BUILD_DIR) + "/view-tmux" + path + ".png"));
    EXPECT_EQ(ombrix::app::testing::differingShare(multiplexed,
                                                   ombrix::app::testing::cpuRendering(host.view())),
              0);
    host.type("tmux kill-server\r");
    EXPECT_TRUE(host.waitForScreen("exited]")) << host.screen();
}

INSTANTIATE_TEST_SUITE_P(TerminalView, LiveShell, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OpenGL" : "CPU"; });

TEST(TerminalView, ResizeSendsCellSizeThenResizeAndTheShellAgrees) {
    PaneHost host(recordedOptions(), {900, 600});
    host.showAndFocus();
    ASSERT_TRUE(host.waitForShell());

    const std::vector<std::string> ops = operations();
    const auto cellSize = std::find(ops.begin(), ops.end(), "cell_size");
    const auto resize = std::find(ops.begin(), ops.end(), "resize");
    ASSERT_NE(cellSize, ops.end());
    ASSERT_NE(resize, ops.end());
    EXPECT_LT(cellSize, resize);

    // Until the window has its new size the grid may still change, from the size the first
    // layout gave it (not the engine's 100 columns at creation) to the new one.
    const int before = host.view().width();
    host.resize(1300, 500);
    int cols = 0;
    int rows = 0;
    GuiSession::get().runUntil([&] {
        const Size cell = host.view().cellSize();
        cols = int((host.view().width() - 16) / cell.width);
        rows = int((host.view().height() - 16) / cell.height);
        const auto& shown = host.view().snapshot();
        return host.view().width() != before && shown->cols == cols && shown->rows == rows;
    });
    host.type("stty size\r");
    EXPECT_TRUE(host.waitForScreen(std::to_string(rows) + " " + std::to_string(cols) + "\n"))
        << host.screen();
    EXPECT_TRUE(
        hasStatus(host, std::to_string(cols) + " cols × " + std::to_string(rows) + " rows"));
}

TEST(TerminalView, ARefusedResizeShowsItsSentenceAndIsSentAgainAtTheNextLayout) {
    TerminalView::Options options = recordedOptions();
    FakeEngine::refuse("resize", "Resize refused for the test.");
    PaneHost host(std::move(options), {900, 600});
    host.showAndFocus();
    ASSERT_TRUE(GuiSession::get().runUntil(
        [&] { return hasStatus(host, "Resize refused for the test."); }));
    const auto refusal = std::find_if(
        host.statuses().begin(), host.statuses().end(),
        [](const PaneStatus& status) { return status.text == "Resize refused for the test."; });
    EXPECT_EQ(refusal->kind, PaneStatus::Kind::Failure);
    ASSERT_TRUE(host.waitForShell());
    EXPECT_EQ(host.view().snapshot()->cols, 100);  // the engine's first grid stays

    FakeEngine::refuse("resize", std::nullopt);
    const std::size_t refused = fake.requestsOf("resize").size();
    host.view().resizeTerminal();
    EXPECT_EQ(fake.requestsOf("resize").size(), refused + 1);
    host.type("stty size\r");
    const Size cell = host.view().cellSize();
    const int cols = int((host.view().width() - 16) / cell.width);
    EXPECT_TRUE(host.waitForScreen(" " + std::to_string(cols) + "\n")) << host.screen();
    // Once accepted, the same size is not sent again.
    host.view().resizeTerminal();
    EXPECT_EQ(fake.requestsOf("resize").size(), refused + 1);
}

/// Snapshot requests sent so far.
std::size_t polls() {
    return fake.requestsOf("snapshot").size();
}

/// Waits until the pane has sent no snapshot request for 200 ms; false when it keeps polling.
bool pollsStop() {
    GuiSession& gui = GuiSession::get();
    std::size_t seen = polls();
    int quiet = 0;
    return gui.runUntil([&] {
        gui.runFor(50ms);
        const std::size_t now = polls();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
        return quiet >= 4;
    });
}

/// Advances `clock` by `step` `times` times; true when each step brought a poll (a loaded
/// machine may take a while to deliver it).
bool pollPerStep(ombrix::dispatch::ManualClock& clock, std::chrono::milliseconds step, int times) {
    GuiSession& gui = GuiSession::get();
    for (int done = 0; done < times; ++done) {
        const std::size_t seen = polls();
        clock.advance(step);
        if (!gui.runUntil([&] {
                gui.runFor(5ms);
                return polls() > seen;
            }))
            return false;
    }
    return true;
}

TEST(TerminalView, RefreshIsPacedByFocusAndVisibilityUnderAFlood) {
    ombrix::dispatch::ManualClock clock;
    TerminalView::Options options = recordedOptions();
    options.clock = &clock;
    options.forceSoftware = true;  // the software frame shows when retained frames are released
    PaneHost host(std::move(options));
    host.showAndFocus();
    GuiSession& gui = GuiSession::get();
    ASSERT_TRUE(
        gui.runUntil([&] { return host.view().isActiveWindow() && host.view().hasFocus(); }));
    host.type("yes ombrix-flood-line\r");
    ASSERT_TRUE(host.waitForScreen("ombrix-flood-line\nombrix-flood-line\n"));

    // Focused: every wake polls, whatever the clock says; it stands still here.
    std::size_t before = polls();
    ASSERT_TRUE(gui.runUntil([&] {
        gui.runFor(20ms);
        return polls() - before > 10;
    }));

    // Visible but not focused: at most 30 polls a second of the clock.
    host.view().clearFocus();
    clock.advance(1s);
    ASSERT_TRUE(pollsStop());  // the clock stands still: one poll, then a pending one
    before = polls();
    gui.runFor(300ms);
    EXPECT_LE(polls() - before, 2u);
    before = polls();
    for (int step = 0; step < 120; ++step) {
        clock.advance(std::chrono::microseconds(1'000'000 / 120));
        gui.runFor(5ms);
    }
    EXPECT_LE(polls() - before, 32u);
    // Each thirtieth of a second of the clock brings its poll.
    EXPECT_TRUE(pollPerStep(clock, 34ms, 10));

    // Hidden: at most 4 a second, and the retained frame is released.
    ASSERT_NE(host.view().softwareFrame(), nullptr);
    host.hide();
    EXPECT_TRUE(gui.runUntil([&] { return host.view().softwareFrame() == nullptr; }));
    ASSERT_TRUE(pollsStop());
    before = polls();
    for (int step = 0; step < 120; ++step) {
        clock.advance(std::chrono::microseconds(1'000'000 / 120));
        gui.runFor(5ms);
    }
    EXPECT_LE(polls() - before, 6u);
    // Each quarter of a second of the clock brings its poll.
    EXPECT_TRUE(pollPerStep(clock, 251ms, 3));
    host.type("\x03");
}

/// A translucent badge laid over the pane, as the pane's status capsule is.
class Badge final : public QWidget {
public:
    using QWidget::QWidget;

    void setShade(int alpha) {
        shade = alpha;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(230, 120, 40, shade));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("badge"));
    }

private:
    int shade = 200;
};

// A widget stacked over the pane shows over its frames on both paths: on the OpenGL one it is
// laid over every frame of the pane's own window, and follows when it changes or goes.
TEST_P(LiveShell, AWidgetOverThePaneShowsOverItsFrames) {
    const bool gpu = GetParam();
    const ombrix::testing::ScopedEnvironment forced(
        "OMBRIX_FORCE_OPENGL", gpu ? std::optional<std::string>("1") : std::nullopt);
    PaneHost host(paneOptions(), {900, 600});
    auto* badge = new Badge(&host);
    badge->setGeometry(600, 4, 160, 40);
    badge->raise();
    host.showAndFocus();
    ASSERT_TRUE(host.waitForShell());
    EXPECT_EQ(host.view().drawsOnGPU(), gpu);
    GuiSession& gui = GuiSession::get();
    auto expected = [&] {
        QImage frame = ombrix::app::testing::cpuRendering(host.view());
        if (badge->isVisible()) {
            QPainter painter(&frame);
            badge->render(&painter, badge->pos() - host.view().pos(), QRegion(),
                          QWidget::DrawChildren);
        }
        return frame;
    };
    auto showsBadge = [&] {
        settle(host);
        return gui.runUntil(
            [&] {
                gui.runFor(50ms);
                return ombrix::app::testing::differingShare(gui.grab(host.view()), expected(), 2) ==
                       0;
            },
            5s);
    };
    EXPECT_TRUE(showsBadge());
    gui.grab(host.view())
        .save(QString::fromStdString(std::string(OMBRIX_BUILD_DIR) + "/view-badge" +
                                     (gpu ? "" : "-cpu") + ".png"));
    badge->setShade(90);
    host.type("echo after-$((6*7))\r");
    ASSERT_TRUE(host.waitForScreen("after-42\n"));
    EXPECT_TRUE(showsBadge());
    badge->hide();
    EXPECT_TRUE(showsBadge());  // now none
}

TEST(TerminalView, ExitShowsTheStatusAndCallsOnExitOnce) {
    PaneHost host;
    int exits = 0;
    host.view().onExit = [&] { ++exits; };
    host.showAndFocus();
    host.type("exit 7\r");
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return hasStatus(host, "Shell exited (7)"); }));
    // One more poll, read away from the main thread, comes back to the view: no second call.
    const ombrix::testing::CountedReturns returns;
    host.view().poll();
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return returns.returned() > 0; }));
    GuiSession::get().runPosted();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(host.view().lastStatus()->kind, PaneStatus::Kind::Problem);
    GuiSession::get().grab(host).save(
        QString::fromStdString(std::string(OMBRIX_BUILD_DIR) + "/view-exit.png"));
}

TEST(TerminalView, APresenterThatCannotCompileFallsBackToSoftwareAndStillDraws) {
    const ombrix::testing::ScopedEnvironment gpu("OMBRIX_FORCE_OPENGL", "1");
    TerminalView::Options options = paneOptions();
    options.forceShaderFailure = true;
    PaneHost host(std::move(options));
    host.showAndFocus();
    ASSERT_TRUE(host.waitForShell());
    EXPECT_FALSE(host.view().drawsOnGPU());
    ASSERT_TRUE(host.view().health().failure);
    EXPECT_TRUE(hasStatus(host, "Software rendering: " + *host.view().health().failure));
    EXPECT_EQ(host.view().lastStatus()->display, "Software rendering");
    settle(host);
    EXPECT_EQ(ombrix::app::testing::differingShare(GuiSession::get().grab(host.view()),
                                                   ombrix::app::testing::cpuRendering(host.view())),
              0);
}

TEST(TerminalView, TwoShutdownsCloseOnceAndTheShellIsGone) {
    PaneHost host(recordedOptions());
    host.showAndFocus();
    host.type("echo pid=$$\r");
    // The typed line shows "pid=" too: wait for the shell's answer.
    const std::regex answer("pid=([0-9]+)\n");
    std::smatch found;
    std::string screen;
    ASSERT_TRUE(GuiSession::get().runUntil([&] {
        screen = host.screen();
        return std::regex_search(screen, found, answer);
    }));
    const pid_t shell = std::stoi(found[1]);

    int willShutdown = 0;
    host.view().onWillShutdown = [&] { ++willShutdown; };
    std::atomic<int> completions = 0;
    host.view().shutdown([&] { ++completions; });
    host.view().shutdown([&] { ++completions; });
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return completions == 2; }));
    EXPECT_EQ(willShutdown, 1);
    EXPECT_EQ(fake.requestsOf("close").size(), 1u);
    EXPECT_TRUE(GuiSession::get().runUntil([&] { return ::kill(shell, 0) != 0; }, 10s));

    // A stopped pane sends nothing more: neither at once nor from work it would have queued.
    const std::size_t sent = fake.requests.size();
    host.view().poll();
    host.type("echo late\r");
    GuiSession::get().runPosted();
    EXPECT_EQ(fake.requests.size(), sent);
}

TEST(TerminalView, FailureAfterCreateThrowsItsSentenceAndClosesTheSession) {
    TerminalView::Options options = recordedOptions();
    fake.refusals["theme"] = "Theme refused for the test.";
    GuiSession::get();
    try {
        PaneHost host(std::move(options));
        FAIL() << "the pane was made";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "Theme refused for the test.");
    }
    EXPECT_TRUE(FakeEngine::waitUntil(
        [](const FakeEngine& engine) {
            const std::vector<std::string> ops = operations(engine);
            return std::find(ops.begin(), ops.end(), "close") != ops.end();
        },
        10s));
    EXPECT_EQ(operations().front(), "create");
}

TEST(TerminalView, OnlyTheExactValueOneForcesSoftwareRendering) {
    const ombrix::testing::ScopedEnvironment gpu("OMBRIX_FORCE_OPENGL", "1");
    for (const char* value : {"1", "true"}) {
        SCOPED_TRACE(value);
        const ombrix::testing::ScopedEnvironment forced("OMBRIX_FORCE_METAL_UNAVAILABLE", value);
        PaneHost host;
        host.showAndFocus();
        ASSERT_TRUE(host.waitForShell());
        const bool software = std::string_view(value) == "1";
        EXPECT_EQ(hasStatus(host, "Software rendering: OpenGL device unavailable"), software);
        EXPECT_EQ(host.view().health().usesSoftware(), software);
        EXPECT_EQ(host.view().drawsOnGPU(), !software);
        if (!software) continue;
        EXPECT_EQ(host.view().lastStatus()->display, "Software rendering");
        // The software path still draws, exactly as the CPU renders the snapshot.
        settle(host);
        const QImage shown = GuiSession::get().grab(host.view());
        shown.save(QString::fromStdString(std::string(OMBRIX_BUILD_DIR) + "/view-software.png"));
        EXPECT_EQ(ombrix::app::testing::differingShare(
                      shown, ombrix::app::testing::cpuRendering(host.view())),
                  0);
    }
}

// The tests' Mesa draws OpenGL in software: the CPU path is chosen as on a machine without a
// GPU, with no failure shown; only the exact value "1" of OMBRIX_FORCE_OPENGL keeps OpenGL.
TEST(TerminalView, ASoftwareOpenGLDriverChoosesTheCpuPathWithoutAFailure) {
    GuiSession::get();
    const auto& renderer = GLPresenterWidget::rendererName();
    ASSERT_TRUE(renderer);
    if (!GLPresenterWidget::isSoftwareRenderer(*renderer))
        GTEST_SKIP() << "OpenGL here runs on a GPU: " << *renderer;
    for (const char* value : {"", "true", "1"}) {
        SCOPED_TRACE(value);
        const ombrix::testing::ScopedEnvironment forced(
            "OMBRIX_FORCE_OPENGL", *value ? std::optional<std::string>(value) : std::nullopt);
        PaneHost host;
        host.showAndFocus();
        ASSERT_TRUE(host.waitForShell());
        const bool gpu = std::string_view(value) == "1";
        EXPECT_EQ(host.view().drawsOnGPU(), gpu);
        EXPECT_FALSE(host.view().health().failure);
        for (const PaneStatus& status : host.statuses())
            EXPECT_EQ(status.text.find("Software rendering"), std::string::npos) << status.text;
    }
}

TEST(TerminalView, IntegrationDirectoryNeedsTheShellsScript) {
    const ombrix::testing::ScratchDirectory resources;
    std::filesystem::create_directories(resources / "shell-integration");
    std::filesystem::path bashrc = resources / "shell-integration/bashrc";
    std::FILE* file = std::fopen(bashrc.c_str(), "w");
    std::fclose(file);
    const std::string directory = (resources / "shell-integration").string();
    struct Case {
        std::string shell;
        DefaultTerminal::Environment environment;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/bin/bash", {}, directory},
        {"", {{"SHELL", "/usr/bin/bash"}}, directory},
        {"", {{"SHELL", "/bin/fish"}}, std::nullopt},
        {"/bin/zsh", {}, std::nullopt},  // no .zshenv in this folder
        {"/bin/dash", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        EXPECT_EQ(TerminalView::integrationDirectory(c.shell, resources.path(), c.environment),
                  c.expected);
    }
    EXPECT_EQ(TerminalView::integrationDirectory("/bin/bash", std::nullopt, {}), std::nullopt);
}

}  // namespace
