// What a person sees of the drawing, on a private X server: the real Ombrix program on its CPU
// and OpenGL paths beside xterm and alacritty, all started in the same run and measured in turns
// (a few presses or seconds each, round after round), so that the machine's load falls on every
// terminal alike.
// - KeyToPixels: XTEST presses of "a" into each focused terminal, every window about as large as
//   Ombrix's first one (the peers at 125 × 35 cells), each timed from the press until the pixels
//   of the grid's first rows change on the X server; median and 99th percentile of 50 presses a
//   terminal (10 turns of 5).
// - FullScreenFrames: each terminal, 200 × 60 cells, shows bench/terminal_probe's random
//   256-colour frames paced at 60 a second; a frame counts as shown once the X server's pixels
//   of both of two full-width strips of the grid (its first row, and one half way down) have
//   changed since the last frame counted, looked at thousands of times a second; median frames
//   a second over 48 one-second windows a terminal (12 turns of 4 s).
// Ombrix's OpenGL path on a software driver (llvmpipe here) is forced with
// OMBRIX_FORCE_OPENGL=1; its CPU path is the program's own choice there. The peers are
// Debian's: xterm (scripts/setup installs it) and alacritty, which only this benchmark uses
// (`apt-get install alacritty`); a peer that is not installed is left out. The machine's load
// average at the start and the end is reported beside the figures: other work on the machine
// slows every terminal, which is why they take turns.
//
//   build/bench/key_latency_bench [--benchmark_filter=KeyToPixels|FullScreenFrames]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/isolated_home.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// X key codes (evdev + 8) of a US keyboard.
constexpr std::uint8_t keyA = 38;
constexpr std::uint8_t keyS = 39;
constexpr std::uint8_t keyReturn = 36;

constexpr int turns = 10;
constexpr int pressesPerTurn = 5;
constexpr int frameTurns = 12;
constexpr double streamSeconds = 4.5;  ///< of which the first half second is not counted

/// An area of the root window, in pixels.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile99(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * 99 / 100];
}

/// A private Xvfb large enough for four 200 × 60 terminals, and a connection to it.
class XServer {
public:
    static XServer& get() {
        static XServer* server = new XServer;
        return *server;
    }

    const std::string& display() const { return name; }

    void tap(std::uint8_t code) {
        for (std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE})
            xcb_test_fake_input(connection, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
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

    /// The largest viewable top-level window of process `pid`, or 0.
    xcb_window_t windowOf(pid_t pid) {
        xcb_window_t best = 0;
        int bestArea = 0;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (!tree) return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t w = children[i];
            xcb_get_property_reply_t* owner = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr);
            const bool ours = owner && xcb_get_property_value_length(owner) == 4 &&
                              *static_cast<const std::uint32_t*>(xcb_get_property_value(owner)) ==
                                  static_cast<std::uint32_t>(pid);
            std::free(owner);
            if (!ours) continue;
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, w), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            const Area area = areaOf(w);
            if (viewable && area.width * area.height > bestArea) {
                best = w;
                bestArea = area.width * area.height;
            }
        }
        std::free(tree);
        return best;
    }

    void focus(xcb_window_t window) {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    void place(xcb_window_t window, const Area& area) {
        const std::uint32_t values[] = {std::uint32_t(area.x), std::uint32_t(area.y),
                                        std::uint32_t(area.width), std::uint32_t(area.height)};
        xcb_configure_window(connection, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(connection);
    }

    Area areaOf(xcb_window_t window) {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
        Area area;
        if (geometry && at) area = {at->dst_x, at->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(at);
        return area;
    }

private:
    XServer() {
        int report[2];
        if (::pipe(report) != 0) throw std::runtime_error("no pipe");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(report[1], 3);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "5760x2720x24", "-nolisten",
                     "tcp", "-noreset", nullptr);
            ::_exit(127);
        }
        ::close(report[1]);
        std::string number;
        char c;
        while (::read(report[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(report[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        xvfb = pid;
        name = ":" + number;
        connection = xcb_connect(name.c_str(), nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, 11, "_NET_WM_PID"), nullptr);
        pidAtom = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(atom);
        std::atexit([] {
            ::kill(get().xvfb, SIGTERM);
            ::waitpid(get().xvfb, nullptr, 0);
        });
    }

    pid_t xvfb = 0;
    std::string name;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
};

/// Spins until `done` or the guard; true when `done` held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = Clock::now() + guard;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool installed(const std::string& program) {
    const std::string command = "command -v " + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

/// The home every terminal of the run shares, with the probe as the "shell" Ombrix starts.
struct Home {
    Home() {
        shell = home.path() / "probe-shell";
        std::ofstream script(shell);
        script << "#!/bin/sh\nexec '" << OMBRIX_BUILD_DIR << "/bench/terminal_probe' "
               << streamSeconds << "\n";
        script.close();
        fs::permissions(shell, fs::perms::owner_all);
    }
    ombrix::testing::IsolatedHome home;
    fs::path shell;
};
Home& home() {
    static Home* made = new Home;
    return *made;
}

/// One terminal under test: a running program, its window and where its grid starts in it.
struct Terminal {
    std::string name;
    pid_t pid = 0;
    xcb_window_t window = 0;
    Area area;    ///< the window on the root window
    int top = 0;  ///< pixel rows above the grid's first row (title bar, inset)
    int left = 0;

    /// The first two text rows of the grid, where a typed key's echo lands.
    Area echoRows() const { return {area.x + left, area.y + top, area.width - left, 40}; }
    /// Two full-width strips of the grid: its first row and one half way down.
    std::pair<Area, Area> strips() const {
        const int width = std::min(area.width - left, 1790);
        return {{area.x + left, area.y + top + 2, width, 12},
                {area.x + left, area.y + top + (area.height - top) / 2, width, 12}};
    }
};

/// Starts `argv` with `environment` laid over this process's, its output discarded.
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (const auto& [key, value] : environment) {
        if (value)
            ::setenv(key.c_str(), value->c_str(), 1);
        else
            ::unsetenv(key.c_str());
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

/// Writes the terminal's window as a PPM image into `folder`, to check sizes and fonts by eye
/// (`OMBRIX_BENCH_SHOTS=<folder>`).
void saveShot(XServer& x, const Terminal& t, const fs::path& folder, bool wide) {
    fs::create_directories(folder);
    const std::vector<std::uint8_t> pixels = x.pixels(t.area);
    std::ofstream out(folder / (t.name + (wide ? "-wide" : "") + ".ppm"), std::ios::binary);
    out << "P6\n" << t.area.width << " " << t.area.height << "\n255\n";
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const char rgb[] = {char(pixels[i + 2]), char(pixels[i + 1]), char(pixels[i])};
        out.write(rgb, 3);
    }
}

/// Which terminals take part; `wide` sizes every grid to at least 200 × 60 cells.
std::vector<Terminal> startTerminals(bool wide) {
    XServer& x = XServer::get();
    const std::string probe = std::string(OMBRIX_BUILD_DIR) + "/bench/terminal_probe";
    const std::string seconds = std::to_string(streamSeconds);
    // The peers' windows about as large as Ombrix's pane (1000 × 603 pixels of 9 × 21 cells):
    // 125 × 35 cells of 8 × 17, so that each swaps as many pixels.
    const std::string columns = wide ? "200" : "125", lines = wide ? "60" : "35";
    const std::string geometry = columns + "x" + lines;
    const std::vector<std::pair<std::string, std::optional<std::string>>> common = {
        {"DISPLAY", x.display()},
        {"SHELL", home().shell.string()},
        // No session bus: each Ombrix runs alone instead of handing its launch to the first
        // (nor autolaunches a bus of its own).
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
        {"QT_QPA_PLATFORM", "xcb"},
        {"QT_SCALE_FACTOR", "1"},
        {"WINIT_X11_SCALE_FACTOR", "1"},
    };
    auto with = [&](std::vector<std::pair<std::string, std::optional<std::string>>> more) {
        auto all = common;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Area slots[] = {{0, 0, 0, 0}, {1920, 0, 0, 0}, {3840, 0, 0, 0}, {0, 1360, 0, 0}};
    std::vector<Terminal> terminals;
    const std::string ombrix = std::string(OMBRIX_BIN_DIR) + "/ombrix";
    // The menu bar and the title bar row take 47 pixels; the grid is inset 8 more.
    terminals.push_back({"ombrix_cpu", spawn({ombrix}, with({})), 0, {}, 55, 8});
    terminals.push_back(
        {"ombrix_gl", spawn({ombrix}, with({{"OMBRIX_FORCE_OPENGL", "1"}})), 0, {}, 55, 8});
    terminals.push_back({"xterm",
                         spawn({"xterm", "-fa", "DejaVu Sans Mono:pixelsize=14", "-geometry",
                                geometry, "-e", probe, seconds},
                               with({})),
                         0,
                         {},
                         2,
                         2});
    if (installed("alacritty")) {
        terminals.push_back({"alacritty",
                             spawn({"alacritty", "-o", "font.normal.family=DejaVu Sans Mono", "-o",
                                    "font.size=10.5", "-o", "window.dimensions.columns=" + columns,
                                    "-o", "window.dimensions.lines=" + lines, "-e", probe, seconds},
                                   with({})),
                             0,
                             {},
                             0,
                             0});
    }
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        Terminal& t = terminals[i];
        if (!waitUntil([&] { return (t.window = x.windowOf(t.pid)) != 0; }, 20s))
            throw std::runtime_error(t.name + " showed no window");
        Area at = x.areaOf(t.window);
        at.x = slots[i].x;
        at.y = slots[i].y;
        // Ombrix opens 1000 × 650; the wide run makes room for 200 × 60 cells of 9 × 21.
        if (t.name.starts_with("ombrix") && wide) at = {at.x, at.y, 1816, 1324};
        x.place(t.window, at);
    }
    std::this_thread::sleep_for(1500ms);
    for (Terminal& t : terminals) t.area = x.areaOf(t.window);
    if (const char* shots = std::getenv("OMBRIX_BENCH_SHOTS")) {
        for (const Terminal& t : terminals) saveShot(x, t, fs::path(shots), wide);
    }
    return terminals;
}

void stopTerminals(std::vector<Terminal>& terminals) {
    for (Terminal& t : terminals) {
        ::kill(t.pid, SIGTERM);
        ::waitpid(t.pid, nullptr, 0);
    }
}

/// Milliseconds from the press of `code` until `area` changes; nothing after 5 s.
std::optional<double> pressAndWatch(XServer& x, std::uint8_t code, const Area& area) {
    const std::vector<std::uint8_t> before = x.pixels(area);
    const auto start = Clock::now();
    x.tap(code);
    if (!waitUntil([&] { return x.pixels(area) != before; }, 5s)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void KeyToPixels(benchmark::State& state) {
    XServer& x = XServer::get();
    const double loadStart = loadAverage();
    std::vector<Terminal> terminals = startTerminals(false);
    std::map<std::string, std::vector<double>> latencies;
    for (auto _ : state) {
        for (int turn = 0; turn < turns; ++turn) {
            for (const Terminal& t : terminals) {
                x.focus(t.window);
                std::this_thread::sleep_for(100ms);
                for (int i = 0; i < pressesPerTurn; ++i) {
                    const std::optional<double> ms = pressAndWatch(x, keyA, t.echoRows());
                    if (!ms) {
                        state.SkipWithError((t.name + ": the echo never showed").c_str());
                        stopTerminals(terminals);
                        return;
                    }
                    latencies[t.name].push_back(*ms);
                    std::this_thread::sleep_for(20ms);
                }
                // The probe clears the screen at the end of the line: the next echo is at the
                // top again.
                x.tap(keyReturn);
                std::this_thread::sleep_for(150ms);
            }
        }
    }
    for (const auto& [name, values] : latencies) {
        state.counters[name + "_p50_ms"] = median(values);
        state.counters[name + "_p99_ms"] = percentile99(values);
        std::fprintf(stderr, "%-12s key to pixels: median %.2f ms, p99 %.2f ms (%zu presses)\n",
                     name.c_str(), median(values), percentile99(values), values.size());
    }
    state.counters["load_start"] = loadStart;
    state.counters["load_end"] = loadAverage();
    stopTerminals(terminals);
}

/// Frames `t` shows in each second of one stream, the first half second left out.
std::vector<double> watchStream(XServer& x, const Terminal& t) {
    const auto [top, middle] = t.strips();
    x.tap(keyS);
    x.tap(keyReturn);
    const auto start = Clock::now();
    const int windowCount = static_cast<int>(streamSeconds - 0.5);
    std::vector<double> windows(static_cast<std::size_t>(windowCount), 0);
    // A frame counts once both strips have changed since the last one counted: a terminal that
    // draws row after row counts once a frame, like one that shows whole frames at once.
    std::vector<std::uint8_t> lastTop = x.pixels(top), lastMiddle = x.pixels(middle);
    bool topChanged = false, middleChanged = false;
    for (;;) {
        std::vector<std::uint8_t> nowTop = x.pixels(top), nowMiddle = x.pixels(middle);
        const double at = std::chrono::duration<double>(Clock::now() - start).count() - 0.5;
        if (at >= windowCount) break;
        topChanged = topChanged || nowTop != lastTop;
        middleChanged = middleChanged || nowMiddle != lastMiddle;
        if (topChanged && middleChanged) {
            if (at >= 0) ++windows[static_cast<std::size_t>(at)];
            topChanged = middleChanged = false;
        }
        lastTop = std::move(nowTop);
        lastMiddle = std::move(nowMiddle);
    }
    // Whatever the terminal still holds drains before the next one streams.
    std::vector<std::uint8_t> still = x.pixels(top);
    int quiet = 0;
    waitUntil(
        [&] {
            std::this_thread::sleep_for(50ms);
            std::vector<std::uint8_t> now = x.pixels(top);
            quiet = now == still ? quiet + 1 : 0;
            still = std::move(now);
            return quiet >= 6;
        },
        30s);
    return windows;
}

void FullScreenFrames(benchmark::State& state) {
    XServer& x = XServer::get();
    const double loadStart = loadAverage();
    std::vector<Terminal> terminals = startTerminals(true);
    std::map<std::string, std::vector<double>> rates;
    for (auto _ : state) {
        for (int turn = 0; turn < frameTurns; ++turn) {
            for (const Terminal& t : terminals) {
                x.focus(t.window);
                std::this_thread::sleep_for(200ms);
                const std::vector<double> windows = watchStream(x, t);
                rates[t.name].insert(rates[t.name].end(), windows.begin(), windows.end());
            }
        }
    }
    for (const auto& [name, values] : rates) {
        state.counters[name + "_frames_per_s"] = median(values);
        std::fprintf(stderr, "%-12s frames shown: median %.1f a second (%zu windows)\n",
                     name.c_str(), median(values), values.size());
    }
    state.counters["load_start"] = loadStart;
    state.counters["load_end"] = loadAverage();
    stopTerminals(terminals);
}

BENCHMARK(KeyToPixels)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FullScreenFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
