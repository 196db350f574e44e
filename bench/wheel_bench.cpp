// Wheel scrolling through 20,000 lines of scrollback as a person sees it: one XTEST wheel notch
// at a time, each timed from the X server taking the notch until the pixels of the scrolled
// viewport change, for the pane on its software and GPU paths and, in the same run, for xterm
// with the same scrollback. Reports p50 and p99 in milliseconds. Needs an X server (run it under
// `xvfb-run -s "-screen 0 1920x1080x24"`); without DISPLAY it skips.
#include <benchmark/benchmark.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/support/QtMainQueue.h"
#include "app/view/widgets/TerminalView.h"
#include "platform/dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ombrix::app::TerminalSession;
using ombrix::app::TerminalView;

constexpr int scrollbackLines = 20000;
constexpr int notches = 300;
/// A notch that changes nothing within this long counts as lost (and ends the run).
constexpr auto guard = 2s;

/// The X side of the bench on a connection of its own: XTEST wheel notches and screen reads of
/// a region, away from the toolkit's own connection and thread.
class Screen {
public:
    Screen() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~Screen() { xcb_disconnect(connection_); }
    [[nodiscard]] bool ok() const { return root_ != 0; }

    void movePointer(int x, int y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            std::int16_t(x), std::int16_t(y), 0);
        sync();
    }
    /// One notch: button 4 (up) pressed and released.
    void wheelUp() {
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 4, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 4, XCB_CURRENT_TIME, root_, 0, 0, 0);
        sync();
    }
    /// The pixels of a region of the screen.
    std::vector<std::uint8_t> read(int x, int y, int width, int height) {
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x),
                          std::int16_t(y), std::uint16_t(width), std::uint16_t(height), ~0u),
            nullptr);
        if (!reply) return {};
        const std::uint8_t* data = xcb_get_image_data(reply);
        std::vector<std::uint8_t> pixels(data, data + xcb_get_image_data_length(reply));
        std::free(reply);
        return pixels;
    }

private:
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

struct Region {
    int x, y, width, height;
};

/// Times `notches` wheel notches over `region`, running `pump` (the toolkit's loop) while it
/// waits; answers the latencies in milliseconds.
std::vector<double> timeNotches(Screen& screen, Region region, const std::function<void()>& pump) {
    screen.movePointer(region.x + region.width / 2, region.y + region.height / 2);
    std::vector<double> latencies;
    std::vector<std::uint8_t> before = screen.read(region.x, region.y, region.width, region.height);
    for (int i = 0; i < notches; ++i) {
        std::atomic<bool> changed = false;
        std::atomic<Clock::time_point> at{};
        // Reading the screen blocks for milliseconds; it runs beside the toolkit's thread.
        std::thread watcher([&] {
            const auto until = Clock::now() + guard;
            while (Clock::now() < until) {
                std::vector<std::uint8_t> now =
                    screen.read(region.x, region.y, region.width, region.height);
                if (!now.empty() && now != before) {
                    at = Clock::now();
                    before = std::move(now);
                    changed = true;
                    return;
                }
            }
        });
        const auto sent = Clock::now();
        screen.wheelUp();
        while (!changed && Clock::now() < sent + guard) pump();
        watcher.join();
        if (!changed) break;
        latencies.push_back(std::chrono::duration<double, std::milli>(at.load() - sent).count());
    }
    return latencies;
}

void report(benchmark::State& state, std::vector<double> latencies) {
    if (latencies.empty()) {
        state.SkipWithError("no notch changed the screen");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["notches"] = double(latencies.size());
}

/// The application, with the main queue bound to its loop as the app binds it.
void application() {
    static int argc = 1;
    static char name[] = "wheel_bench";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    static auto* queue = new ombrix::app::QtMainQueue();
    static auto* binding = new ombrix::dispatch::MainQueueBinding(*queue);
    (void)app;
    (void)binding;
}

void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void paneWheel(benchmark::State& state, bool software) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X server (run under xvfb-run)");
        return;
    }
    Screen screen;
    application();
    TerminalView::Options options;
    options.forceSoftware = software;
    options.initial.shell = "/bin/sh";
    options.initial.fontName = "DejaVu Sans Mono";
    options.initial.fontSize = 14;
    options.initial.scrollback = scrollbackLines;
    TerminalView view(std::move(options));
    view.resize(880, 600);
    view.move(0, 0);
    view.QWidget::show();
    view.write([](TerminalSession& session) {
        session.input("seq 1 " + std::to_string(scrollbackLines) + "; echo fed\r", false);
    });
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until &&
           !(view.snapshot() && view.snapshot()->history >= scrollbackLines - 100)) {
        pump();
    }
    for (const auto settle = Clock::now() + 500ms; Clock::now() < settle;) pump();
    for (auto _ : state) {
        report(state, timeNotches(screen, {40, 40, 400, 300}, pump));
    }
    view.shutdown();
}

void BM_PaneWheelSoftware(benchmark::State& state) {
    paneWheel(state, true);
}
void BM_PaneWheelGPU(benchmark::State& state) {
    paneWheel(state, false);
}

void BM_XtermWheel(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X server (run under xvfb-run)");
        return;
    }
    Screen screen;
    QProcess xterm;
    xterm.start("xterm",
                {"-sl", QString::number(scrollbackLines), "-geometry", "100x35+900+0", "-e", "sh",
                 "-c", "seq 1 " + QString::number(scrollbackLines) + "; exec sleep 100000"});
    if (!xterm.waitForStarted()) {
        state.SkipWithError("xterm did not start");
        return;
    }
    std::this_thread::sleep_for(3s);
    for (auto _ : state) {
        report(state,
               timeNotches(screen, {940, 40, 400, 300}, [] { std::this_thread::sleep_for(50us); }));
    }
    xterm.kill();
    xterm.waitForFinished();
}

}  // namespace

BENCHMARK(BM_PaneWheelSoftware)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaneWheelGPU)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XtermWheel)->Iterations(1)->Unit(benchmark::kMillisecond);
