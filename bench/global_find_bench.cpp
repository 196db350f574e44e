// Find in all terminals on the main thread: one step (one request of 256 rows) over a pane of
// 10,000 lines, with no match and with a full page of 32; and a whole search that lists 100 hits
// over 64 such panes, with the longest single turn's main-thread time beside the total.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/TerminalSession.h"
#include "app/commands/GlobalFind.h"
#include "app/commands/GlobalFindSearch.h"

namespace {

using namespace ombrix::app;

constexpr int paneLines = 10'000;

double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

/// A pane of `paneLines` lines with a needle on every line that `every` divides (none for 0).
std::shared_ptr<TerminalSession> filledPane(int every) {
    auto session = TerminalSession::create(
        {.cols = 120, .rows = 40, .headless = true, .scrollback = paneLines});
    std::string text;
    for (int i = 0; i < paneLines; ++i) {
        text += "build step " + std::to_string(i) + ": compiling module_" + std::to_string(i % 97) +
                (every && i % every == 0 ? " needle" : " ok") + "\r\n";
        if (text.size() > 8000) {
            (void)session->call("feed", {{"text", text}});
            text.clear();
        }
    }
    (void)session->call("feed", {{"text", text}});
    return session;
}

void BM_StepWithoutMatch(benchmark::State& state) {
    const GlobalFindTarget target{nullptr, nullptr, "Ombrix", "bash", filledPane(0)};
    for (auto _ : state) {
        auto chunk = globalFind::chunk(target, "needle", 32, std::nullopt);
        benchmark::DoNotOptimize(chunk);
    }
}
BENCHMARK(BM_StepWithoutMatch)->Unit(benchmark::kMicrosecond);

void BM_StepWithThirtyTwoHits(benchmark::State& state) {
    const GlobalFindTarget target{nullptr, nullptr, "Ombrix", "bash", filledPane(1)};
    for (auto _ : state) {
        auto chunk = globalFind::chunk(target, "needle", 32, std::nullopt);
        if (chunk.hits.size() != 32) std::abort();
        benchmark::DoNotOptimize(chunk);
    }
}
BENCHMARK(BM_StepWithThirtyTwoHits)->Unit(benchmark::kMicrosecond);

void BM_HundredHitsOverSixtyFourPanes(benchmark::State& state) {
    // Two needles in each pane's oldest rows: every pane is scanned through, 100 hits listed
    // and the 51st pane's probe finds the first one more.
    std::vector<GlobalFindTarget> panes;
    for (int i = 0; i < 64; ++i)
        panes.push_back({nullptr, nullptr, "Ombrix", "bash", filledPane(paneLines / 2)});
    std::deque<GlobalFindSearch::Task> turns;
    std::size_t listed = 0;
    GlobalFindSearch search(
        {.windowClosed = [] { return false; },
         .targets = [&] { return panes; },
         .started = [] {},
         .searching = [] {},
         .apply = [&](GlobalFindSearch::Result result) { listed = result.hits.size(); }},
        {.later = [&](GlobalFindSearch::Task task) { turns.push_back(std::move(task)); },
         .after = [](double, GlobalFindSearch::Task) {}});
    double longest = 0;
    std::size_t steps = 0;
    for (auto _ : state) {
        steps = 0;
        // The main thread's own time: what a turn of its loop costs, whatever the load.
        const auto timed = [&](const GlobalFindSearch::Task& task) {
            const double start = threadMilliseconds();
            task();
            longest = std::max(longest, threadMilliseconds() - start);
            ++steps;
        };
        timed([&] { search.run("needle", search.advance()); });
        while (!turns.empty()) {
            auto task = std::move(turns.front());
            turns.pop_front();
            timed(task);
        }
        if (listed != 100) std::abort();
    }
    state.counters["longest_step_cpu_ms"] = longest;
    state.counters["turns"] = static_cast<double>(steps);
}
BENCHMARK(BM_HundredHitsOverSixtyFourPanes)->Unit(benchmark::kMillisecond);

}  // namespace
