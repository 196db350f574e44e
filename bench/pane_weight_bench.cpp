// What panes of the real `ombrix` program weigh, on a private desktop (Xvfb, openbox, a session
// bus, a fresh home): the program's proportional set size (its own process, not its shells)
// and thread count with 1, 8 and 64 idle panes at the shell's prompt (8 panes a tab, opened with
// XTEST Ctrl+Shift+D and Ctrl+Shift+T), and how often 8 idle panes wake it beside 8 xterms
// (context switches of all their threads over 10 s, the same seconds for both, a median of
// five). Counters: MiB, threads, wakes per 10 s.
//
//   build/bench/pane_weight_bench
//   OMBRIX_FORCE_METAL_UNAVAILABLE=1 build/bench/pane_weight_bench   (the CPU path)
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/desktop_session.h"

namespace {

using namespace ombrix::bench;
using namespace std::chrono_literals;

const std::string ombrix = OMBRIX_BIN_DIR "/ombrix";

/// The numeric entries of a /proc folder.
std::vector<int> numbersIn(const std::string& folder) {
    std::vector<int> out;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                out.push_back(std::stoi(entry->d_name));
        ::closedir(dir);
    }
    return out;
}

/// Kibibytes of the process's proportional set size.
double pssKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value = 0;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> value;
            return value;
        }
        rollup.ignore(1 << 10, '\n');
    }
    return 0;
}

int threads(pid_t pid) {
    return static_cast<int>(numbersIn("/proc/" + std::to_string(pid) + "/task").size());
}

/// Context switches (voluntary and not) of every thread of the processes, so far.
long long switches(const std::vector<pid_t>& pids) {
    long long total = 0;
    for (const pid_t pid : pids) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const int task : numbersIn(tasks)) {
            std::ifstream status(tasks + "/" + std::to_string(task) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("voluntary_ctxt_switches:") ||
                    line.starts_with("nonvoluntary_ctxt_switches:"))
                    total += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

/// The processes whose parent is `parent` and whose command is `command`.
int childrenNamed(pid_t parent, const std::string& command) {
    int count = 0;
    for (const int pid : numbersIn("/proc")) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == command) ++count;
    }
    return count;
}

/// The app with `panes` shells at their prompt, quiet for a second.
void openPanes(Desktop& desktop, pid_t app, int panes) {
    for (int open = childrenNamed(app, "bash"); open < panes; ++open) {
        if (open % 8 == 0)
            desktop.chord({keys::leftCtrl, keys::leftShift, keys::t});
        else
            desktop.chord({keys::leftCtrl, keys::leftShift, keys::d});
        if (!Desktop::waitFor([&] { return childrenNamed(app, "bash") > open; }))
            throw std::runtime_error("pane " + std::to_string(open + 1) + " did not open");
    }
    std::this_thread::sleep_for(3s);
}

void run(benchmark::State& state, const std::function<void()>& body) {
    for (auto _ : state) {
        try {
            body();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}

void Memory(benchmark::State& state) {
    run(state, [&] {
        Desktop desktop(1280, 800);
        const pid_t app = desktop.start({ombrix});
        if (!Desktop::waitFor([&] { return desktop.windowOf(app) && childrenNamed(app, "bash"); }))
            throw std::runtime_error("no window");
        std::this_thread::sleep_for(3s);
        double previous = 0;
        int previousPanes = 0;
        for (const int panes : {1, 8, 64}) {
            openPanes(desktop, app, panes);
            const double pss = pssKiB(app);
            const std::string at = std::to_string(panes);
            state.counters["pss_mib_" + at] = pss / 1024;
            state.counters["threads_" + at] = threads(app);
            if (previousPanes)
                state.counters["added_pane_mib_" + std::to_string(previousPanes) + "_to_" + at] =
                    (pss - previous) / 1024 / (panes - previousPanes);
            previous = pss;
            previousPanes = panes;
        }
    });
}

void IdleWakes(benchmark::State& state) {
    run(state, [&] {
        Desktop desktop(1280, 800);
        const pid_t app = desktop.start({ombrix});
        if (!Desktop::waitFor([&] { return desktop.windowOf(app) && childrenNamed(app, "bash"); }))
            throw std::runtime_error("no window");
        openPanes(desktop, app, 8);
        std::vector<pid_t> xterms;
        for (int i = 0; i < 8; ++i)
            xterms.push_back(desktop.start(
                {"xterm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-e", "/bin/bash", "-l"}));
        std::this_thread::sleep_for(5s);
        std::vector<double> appWakes, xtermWakes;
        for (int window = 0; window < 5; ++window) {
            const long long appBefore = switches({app}), xtermBefore = switches(xterms);
            std::this_thread::sleep_for(10s);
            appWakes.push_back(static_cast<double>(switches({app}) - appBefore));
            xtermWakes.push_back(static_cast<double>(switches(xterms) - xtermBefore));
        }
        state.counters["ombrix_8_panes_per_10s"] = median(appWakes);
        state.counters["xterm_8_windows_per_10s"] = median(xtermWakes);
        for (const pid_t xterm : xterms) desktop.stop(xterm);
    });
}

BENCHMARK(Memory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(IdleWakes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
