// Key-to-screen latency on a real X server: 200 XTEST key presses into a focused terminal running
// cat, each timed from the press until the pixels of the screen rows the echo lands in change in
// the X server's image. Ombrix on the GPU and the software path, and xterm with the same font
// and size on the same server in the same run; p50 and p99 in milliseconds as counters.
//
//   build/bench/key_latency_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/view/widgets/tests/widgets_test_support.h"

namespace {

using namespace ombrix::app;
using Clock = std::chrono::steady_clock;

constexpr int presses = 200;
/// Evdev code of "a"; X key codes are evdev + 8.
constexpr std::uint8_t keyA = 30;
constexpr std::uint8_t keyReturn = 28;

/// An area of the root window, in pixels.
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
        for (std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_test_fake_input(connection, type, evdev + 8, XCB_CURRENT_TIME, root, 0, 0, 0);
        }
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
    /// The top-level window titled `title`, or 0.
    xcb_window_t windowTitled(const std::string& title) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (!tree) return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_property_reply_t* name =
                xcb_get_property_reply(connection,
                                       xcb_get_property(connection, 0, children[i],
                                                        XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
                                       nullptr);
            if (name) {
                const std::string value(static_cast<const char*>(xcb_get_property_value(name)),
                                        xcb_get_property_value_length(name));
                if (value == title) found = children[i];
                std::free(name);
            }
        }
        std::free(tree);
        return found;
    }
    void focus(xcb_window_t window) {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    /// The window's area on the root window.
    Area areaOf(xcb_window_t window) {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
        Area area{0, 0, 0, 0};
        if (geometry && at) area = {at->dst_x, at->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(at);
        return area;
    }

private:
    xcb_connection_t* connection;
    xcb_window_t root;
};

/// Spins the event loop (the in-process terminal draws there) until `done` or a guard.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = Clock::now() + guard;
    while (!done()) {
        if (Clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

/// Presses keys into the focused terminal whose echo lands in `rows` and reports p50 and p99.
void measure(benchmark::State& state, XServer& x, const Area& rows) {
    std::vector<double> latencies;
    for (auto _ : state) {
        latencies.clear();
        for (int i = 0; i < presses; ++i) {
            // A fresh line every 50 characters keeps the echo inside the watched rows.
            const std::uint8_t key = (i % 50 == 49) ? keyReturn : keyA;
            const std::vector<std::uint8_t> before = x.pixels(rows);
            const auto start = Clock::now();
            x.tap(key);
            const bool changed =
                spinUntil([&] { return x.pixels(rows) != before; }, std::chrono::seconds(5));
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!changed) {
                state.SkipWithError("the echo never showed");
                return;
            }
            latencies.push_back(ms);
            // Let the frame settle before the next press.
            spinUntil([] { return false; }, std::chrono::milliseconds(15));
        }
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
}

void ombrixKeyLatency(benchmark::State& state, bool software) {
    testing::GuiSession::get();
    TerminalView::Options options = testing::paneOptions();
    options.initial.shell = "/bin/sh";
    options.initial.shellIntegration = false;
    options.forceSoftware = software;
    testing::PaneHost host(std::move(options), {900, 600});
    host.move(0, 0);
    host.showAndFocus();
    host.type("exec cat\r");
    spinUntil([] { return false; }, std::chrono::milliseconds(500));
    XServer x;
    const QPoint origin = host.view().mapToGlobal(QPoint(0, 0));
    const int rowHeight = int(std::ceil(host.view().cellSize().height));
    measure(state, x, {origin.x(), origin.y(), host.view().width(), 8 + 10 * rowHeight});
    host.view().shutdown();
}

void xtermKeyLatency(benchmark::State& state) {
    testing::GuiSession::get();
    const char* title = "ombrix-key-latency-xterm";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("xterm", "xterm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-geometry",
                 "100x30+0+0", "-T", title, "-e", "cat", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    XServer x;
    xcb_window_t window = 0;
    spinUntil([&] { return (window = x.windowTitled(title)) != 0; }, std::chrono::seconds(10));
    if (!window) {
        state.SkipWithError("xterm did not start");
    } else {
        spinUntil([] { return false; }, std::chrono::milliseconds(500));
        x.focus(window);
        const Area area = x.areaOf(window);
        measure(state, x, {area.x, area.y, area.width, std::min(area.height, 300)});
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

BENCHMARK_CAPTURE(ombrixKeyLatency, gpu, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ombrixKeyLatency, software, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(xtermKeyLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
