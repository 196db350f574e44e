// Key-to-screen latency of a workspace pane beside a plain one, on a real X server: XTEST key
// presses into a focused pane at bash's prompt (letters, then as many backspaces: bash echoes
// each itself, after it has read the key), each timed from the press until the pixels of the
// rows the echo lands in change in the X server's image. The workspace pane's shell runs in the
// workspace host (the real relay and daemon, with a workspace folder and home of the run's own);
// the plain pane's in the app. The two take turns in blocks of presses; medians in milliseconds
// and their ratio as counters.
//
//   build/bench/workspace_echo_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/view/widgets/tests/widgets_test_support.h"
#include "app/workspace/WorkspaceClientConnection.h"

namespace {

using namespace ombrix::app;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int rounds = 4;
constexpr int pressesPerRound = 50;
/// Evdev codes of "a" and Backspace; X key codes are evdev + 8.
constexpr std::uint8_t keyA = 30;
constexpr std::uint8_t keyBackspace = 14;

struct Area {
    int x, y, width, height;
};

class XServer {
public:
    XServer() : connection(xcb_connect(nullptr, nullptr)) {
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~XServer() { xcb_disconnect(connection); }

    void tap(std::uint8_t evdev) {
        for (std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE})
            xcb_test_fake_input(connection, type, evdev + 8, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(connection);
    }
    std::vector<std::uint8_t> pixels(const Area& area) {
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(area.x),
                          std::int16_t(area.y), std::uint16_t(area.width),
                          std::uint16_t(area.height), ~0u),
            nullptr);
        if (!reply) return {};
        const std::uint8_t* data = xcb_get_image_data(reply);
        std::vector<std::uint8_t> out(data, data + xcb_get_image_data_length(reply));
        std::free(reply);
        return out;
    }

private:
    xcb_connection_t* connection;
    xcb_window_t root;
};

/// Spins the event loop (the panes draw there) until `done` or a guard.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = Clock::now() + guard;
    while (!done()) {
        if (Clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

/// A workspace folder and home of the run's own; its daemon and shells end with it.
struct Workspaces {
    Workspaces() {
        char pattern[] = "/tmp/ombrix-echo-bench-XXXXXX";
        root = ::mkdtemp(pattern) ? pattern : "";
        fs::create_directories(root / "home");
        const char* path = std::getenv("PATH");
        environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                       {"LANG", "C.UTF-8"},
                       {"HOME", (root / "home").string()},
                       {"OMBRIX_WORKSPACE_DIR", (root / "ws").string()}};
    }
    ~Workspaces() {
        // The daemon and its shells are the processes whose environment names this folder.
        const std::string mark = "OMBRIX_WORKSPACE_DIR=" + (root / "ws").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream file(entry.path() / "environ");
            const std::string text((std::istreambuf_iterator<char>(file)), {});
            if (text.find(mark + '\0') != std::string::npos || text.ends_with(mark))
                ::kill(std::stoi(name), SIGKILL);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /// A new workspace "echo" running bash, attached. The transport refuses the main thread.
    std::shared_ptr<TerminalSession> create() {
        std::shared_ptr<TerminalSession> session;
        std::thread([&] {
            auto connection = std::make_shared<WorkspaceClientConnection>(
                std::nullopt, std::string(OMBRIX_BIN_DIR "/ombrix-workspace"), environment);
            (void)connection->exchange({{"op", "create"}, {"name", "echo"}, {"shell", "/bin/bash"}},
                                       1 << 20, 1);
            session = TerminalSession::attach(WorkspaceTarget{std::nullopt, "echo"},
                                              std::move(connection), nullptr);
        }).join();
        return session;
    }

    fs::path root;
    WorkspaceClientConnection::Environment environment;
};

/// A shown, focused pane at bash's prompt.
struct Pane {
    explicit Pane(std::shared_ptr<TerminalSession> workspace, QPoint at) {
        TerminalView::Options options = testing::paneOptions();
        options.initial.shell = "/bin/bash";
        options.initial.shellIntegration = false;
        options.forceSoftware = std::getenv("OMBRIX_FORCE_METAL_UNAVAILABLE") != nullptr;
        options.workspaceSession = std::move(workspace);
        host = std::make_unique<testing::PaneHost>(std::move(options), QSize{900, 400});
        host->move(at);
        host->showAndFocus();
        spinUntil([&] { return host->view().snapshot().has_value(); }, std::chrono::seconds(20));
        spinUntil([] { return false; }, std::chrono::milliseconds(500));
    }
    ~Pane() { host->view().shutdown(); }

    Area rows() const {
        const QPoint origin = host->view().mapToGlobal(QPoint(0, 0));
        const int rowHeight = int(std::ceil(host->view().cellSize().height));
        return {origin.x(), origin.y(), host->view().width(), 8 + 10 * rowHeight};
    }

    std::unique_ptr<testing::PaneHost> host;
    int typed = 0;
};

/// Presses `count` keys into `pane` (focused first) and adds each press's time to the echo.
/// The presses and the pixel reads run on a thread of their own while the app's event loop
/// sleeps as it does for a person, woken only by its own events.
bool press(Pane& pane, int count, std::vector<double>& latencies) {
    pane.host->showAndFocus();
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    const Area rows = pane.rows();
    QEventLoop loop;
    bool shown = true;
    std::thread presser([&] {
        XServer x;
        for (int i = 0; i < count && shown; ++i) {
            // Twenty letters, then twenty backspaces: the echo stays on the prompt's row.
            const std::uint8_t key = (pane.typed++ % 40 < 20) ? keyA : keyBackspace;
            const std::vector<std::uint8_t> before = x.pixels(rows);
            const auto start = Clock::now();
            x.tap(key);
            const auto guard = start + std::chrono::seconds(5);
            while (x.pixels(rows) == before) {
                if (Clock::now() > guard) {
                    shown = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // The frame settles before the next press.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    presser.join();
    return shown;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void WorkspaceEcho(benchmark::State& state) {
    testing::GuiSession::get();
    Workspaces workspaces;
    for (auto _ : state) {
        Pane plain(nullptr, {0, 0});
        Pane workspace(workspaces.create(), {0, 450});
        std::vector<double> plainTimes, workspaceTimes;
        for (int round = 0; round < rounds; ++round) {
            if (!press(plain, pressesPerRound, plainTimes) ||
                !press(workspace, pressesPerRound, workspaceTimes)) {
                state.SkipWithError("the echo never showed");
                return;
            }
        }
        state.counters["plain_median_ms"] = median(plainTimes);
        state.counters["workspace_median_ms"] = median(workspaceTimes);
        state.counters["ratio"] = median(workspaceTimes) / median(plainTimes);
    }
}

BENCHMARK(WorkspaceEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
