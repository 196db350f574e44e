// A live pane against xterm on the same private X server, font and size: 64 MiB of plain lines
// through `cat` in the focused pane (GPU and software paths) and in xterm, and the memory of
// panes holding 20,000 lines of 100 characters of scrollback (PSS from smaps_rollup) beside as
// many `xterm -sl 20000` fed the same. Run by hand: build/bench/terminal_view_bench.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/view/widgets/tests/widgets_test_support.h"
#include "bench/stream_patterns.h"
#include "platform/testing/isolated_home.h"

namespace {

using namespace ombrix::app;
using namespace std::chrono_literals;
using ombrix::app::testing::GuiSession;
using ombrix::app::testing::PaneHost;
using Clock = std::chrono::steady_clock;

/// The benchmark's own home and fonts, set before anything reads them.
struct Environment {
    // The `home` member is constructed before this body runs, so the isolated home is in place
    // first. The final 1 replaces a value inherited from the caller.
    Environment() {
        ::setenv("FONTCONFIG_FILE", OMBRIX_BUILD_DIR "/app/rendering/tests/fonts.conf", 1);
    }
    ombrix::testing::IsolatedHome home;
};
Environment& environment() {
    // Never deleted, so the home stays valid for whatever still uses it while the process exits.
    static Environment* e = new Environment;
    return *e;
}

/// The X server and application, started in the benchmark's own home.
GuiSession& gui() {
    // Must come first: the application reads its environment when it starts, and settings made
    // after that could come too late.
    environment();
    return GuiSession::get();
}

constexpr int catMiB = 64;
constexpr int scrollbackLines = 20000;

/// The file `cat` prints: 64 MiB of plain lines.
const std::string& catFile() {
    // Runs once, on the first call. The stream is closed when the lambda returns, so the file is
    // complete before a `cat` can open it.
    static const std::string path = [] {
        const std::string file = environment().home.path().string() + "/cat.txt";
        std::ofstream out(file, std::ios::binary);
        const std::string pattern = ombrix::bench::plain_pattern();
        for (int i = 0; i < catMiB; ++i) out << pattern;
        return file;
    }();
    return path;
}

TerminalView::Options benchOptions(bool software) {
    // Differs from the shared test options only in renderer and scrollback; `xterm` below is given
    // the same scrollback.
    TerminalView::Options options = ombrix::app::testing::paneOptions();
    options.forceSoftware = software;
    options.initial.scrollback = scrollbackLines;
    return options;
}

/// Starts `argv` on the benchmark's X server and returns its pid.
pid_t spawn(std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    // The child's `args` point into its own copy of `argv`, which lives until the exec replaces
    // the process. If the exec fails, `_exit` ends the child at once, without running the
    // benchmark's exit handlers or flushing its buffers a second time.
    if (pid == 0) {
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::vector<std::string> xterm(int cols, int rows, std::vector<std::string> command) {
    // `-e` has to stay last, since xterm takes everything after it as the command to run.
    std::vector<std::string> argv = {"xterm",
                                     "-fa",
                                     "DejaVu Sans Mono",
                                     "-fs",
                                     "14",
                                     "-sl",
                                     std::to_string(scrollbackLines),
                                     "-geometry",
                                     std::to_string(cols) + "x" + std::to_string(rows),
                                     "-e"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

/// Proportional set size of a process, in bytes; 0 when it cannot be read.
double pss(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kib = 0;
    while (rollup >> key) {
        // Compares whole words, so related keys such as `Pss_Anon:` do not match. The kernel gives
        // the value in units of 1024 bytes.
        if (key == "Pss:") {
            rollup >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

void catInView(benchmark::State& state, bool software) {
    // Asked for before the pane exists, so writing the file is never part of a timed iteration.
    const std::string& file = catFile();
    // The `::` is needed because the new variable `gui` already hides the function of that name
    // here.
    GuiSession& gui = ::gui();
    PaneHost host(benchOptions(software), {1200, 700});
    host.showAndFocus();
    if (!host.waitForShell()) return state.SkipWithError("the shell did not start");
    int marker = 0;
    for (auto _ : state) {
        ++marker;
        // The shell computes the number, so the echo of the typed command cannot match: the line
        // typed holds `$((1*1000+1))`, and only the output reads `cat-done-1001`. The next
        // iteration waits for 2001, so a marker still on the screen does not end it early.
        const std::string done = "cat-done-" + std::to_string(marker * 1000 + 1);
        const auto start = Clock::now();
        host.type("cat " + file + "; echo cat-done-$((" + std::to_string(marker) + "*1000+1))\r");
        if (!host.waitForScreen(done + "\n", 600s)) return state.SkipWithError("cat never ended");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // 64 MiB is 67.1 MB; `kIsRate` divides the sum over the iterations by the measured time. Three
    // iterations of 0.5 s give 201.3 / 1.5, about 134 MB/s.
    state.counters["MBps"] = benchmark::Counter(double(catMiB) * 1048576 / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
    state.counters["cols"] = double(host.view().snapshot()->cols);
    state.counters["rows"] = double(host.view().snapshot()->rows);
    // Read back from the view rather than taken from `software`, so the result shows which path
    // was in use.
    state.counters["gpu"] = host.view().drawsOnGPU();
    gui.runFor(100ms);
}

void BM_CatInPaneGPU(benchmark::State& state) {
    catInView(state, false);
}
void BM_CatInPaneSoftware(benchmark::State& state) {
    catInView(state, true);
}

void BM_CatInXterm(benchmark::State& state) {
    const std::string& file = catFile();
    gui();
    // The pane's grid at 1200 × 700 points of the same font.
    const TerminalGeometry::FontLayout font = TerminalGeometry::fontLayout("DejaVu Sans Mono", 14);
    const auto grid = TerminalGeometry::grid({1200, 700}, font.cell);
    for (auto _ : state) {
        // The time covers xterm's start and exit as well as the output, whereas the pane's shell
        // is already running when its clock starts.
        const auto start = Clock::now();
        const pid_t pid = spawn(xterm(grid->cols, grid->rows, {"cat", file}));
        int status = 0;
        ::waitpid(pid, &status, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["MBps"] = benchmark::Counter(double(catMiB) * 1048576 / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

/// 20,000 lines of 100 characters, then the marker.
std::string feedCommand(int marker) {
    // `%0100g` pads each number with zeros to 100 characters. As in `catInView`, the sum keeps the
    // echoed command from matching: marker 0 is typed as `$((0+1000))` and printed as `fed-1000`.
    return "seq -f '%0100g' 1 " + std::to_string(scrollbackLines) + "; echo fed-$((" +
           std::to_string(marker) + "+1000))\r";
}

void BM_PanesMemory(benchmark::State& state) {
    const int panes = int(state.range(0));
    GuiSession& gui = ::gui();
    for (auto _ : state) {
        gui.runFor(200ms);
        // The baseline is taken before any pane exists. Only this process is read, so shells
        // started by the panes are not counted, just as `BM_XtermsMemory` leaves out the commands
        // inside xterm.
        const double before = pss(::getpid());
        // One pane shown in its window, the others made and fed without ever being shown.
        PaneHost shown(benchOptions(false), {1200, 700});
        shown.showAndFocus();
        std::vector<std::unique_ptr<TerminalView>> hidden;
        // Starts at 1 because `shown` is the first pane: 64 panes are one shown and 63 hidden, and
        // with 1 there are none hidden.
        for (int i = 1; i < panes; ++i)
            hidden.push_back(std::make_unique<TerminalView>(benchOptions(false)));
        shown.type(feedCommand(0));
        for (int i = 0; i < int(hidden.size()); ++i) {
            // The lambda owns its command string, so it does not depend on this loop's variables
            // when it runs. Marker 0 belongs to `shown`, hence `i + 1`.
            hidden[std::size_t(i)]->write(
                [command = feedCommand(i + 1)](TerminalSession& s) { s.input(command, false); });
        }
        const auto fed = [](const TerminalView& view, int marker) {
            // A view may have no snapshot yet; that counts as not fed.
            if (!view.snapshot()) return false;
            const std::string needle = "fed-" + std::to_string(marker + 1000);
            // Markers run from 1000 to 1063, all four digits, so none is a prefix of another.
            for (const std::string& line : view.snapshot()->lines)
                if (line.starts_with(needle)) return true;
            return false;
        };
        const bool all = gui.runUntil(
            [&] {
                if (!fed(shown.view(), 0)) return false;
                for (int i = 0; i < int(hidden.size()); ++i)
                    if (!fed(*hidden[std::size_t(i)], i + 1)) return false;
                return true;
            },
            600s);
        if (!all) return state.SkipWithError("the panes were not fed");
        gui.runFor(500ms);
        const double after = pss(::getpid());
        // The growth is shared evenly, so costs paid once weigh most with a single pane: 320 MiB
        // more for 64 panes reads as 5 MiB each.
        state.counters["pss_per_pane_MiB"] = (after - before) / panes / 1048576;
        for (auto& view : hidden) view->shutdown();
    }
}

void BM_XtermsMemory(benchmark::State& state) {
    const int terminals = int(state.range(0));
    gui();
    const TerminalGeometry::FontLayout font = TerminalGeometry::fontLayout("DejaVu Sans Mono", 14);
    const auto grid = TerminalGeometry::grid({1200, 700}, font.cell);
    for (auto _ : state) {
        std::vector<pid_t> pids;
        for (int i = 0; i < terminals; ++i) {
            // The trailing `sleep` keeps xterm and its scrollback alive for measuring, and `exec`
            // lets it take the place of the shell. Measuring has to finish within those 600
            // seconds.
            pids.push_back(spawn(xterm(
                grid->cols, grid->rows,
                {"sh", "-c",
                 "seq -f '%0100g' 1 " + std::to_string(scrollbackLines) + "; exec sleep 600"})));
        }
        // xterm says nothing when it is done; its PSS stops growing.
        double total = 0;
        // Ends when two sums taken 2 s apart are equal; the -1 forces a first round. Readings of
        // 400, 640 and 640 stop after the third, at about 6 s. Exact comparison works because the
        // sums are whole numbers of bytes.
        for (double last = -1; total != last;) {
            std::this_thread::sleep_for(2s);
            last = total;
            total = 0;
            for (const pid_t pid : pids) total += pss(pid);
        }
        state.counters["pss_per_terminal_MiB"] = total / terminals / 1048576;
        // All are signalled before any is waited for, so they shut down side by side. The waits
        // then make sure they are gone before the next run.
        for (const pid_t pid : pids) ::kill(pid, SIGTERM);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

// `UseManualTime` goes with `SetIterationTime` in the bodies; without it the framework would
// report its own clock, and the `MBps` rate would follow that.
BENCHMARK(BM_CatInPaneGPU)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatInPaneSoftware)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatInXterm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// One iteration is enough, as the result is the memory counter, which a further iteration would
// overwrite. 1 and 64 are the numbers of panes or terminals.
BENCHMARK(BM_PanesMemory)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XtermsMemory)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
