// The whole output road: a child writes through the pseudo-terminal into the model, beside the
// same bytes fed straight to a headless model, so the session layer's cost shows as a ratio.

#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/stream_patterns.h"
#include "engine/core/session.h"

namespace {

using namespace ombrix;
using bench::dense_pattern;
using bench::plain_pattern;

constexpr std::size_t total = 256u << 20;

void live_road(benchmark::State& state, const std::string& pattern) {
    const std::string script = bench::writer_script("session", pattern, 256);
    for (auto _ : state) {
        session::SessionConfig cfg;
        cfg.shell = script;
        cfg.cwd.emplace("/");
        auto s = session::Session::new_configured(200, 60, false, 1000, cfg);
        if (!s) {
            state.SkipWithError(s.error().c_str());
            return;
        }
        for (;;) {
            {
                auto guard = (*s)->state();
                if (!guard || (**guard)->exited) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void headless_road(benchmark::State& state, const std::string& pattern) {
    for (auto _ : state) {
        auto m = model::Model::create(200, 60, 1000);
        for (std::size_t done = 0; done < total; done += pattern.size()) {
            for (std::size_t at = 0; at < pattern.size(); at += 8192) {
                benchmark::DoNotOptimize((*m)->feed(std::string_view(pattern).substr(at, 8192)));
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_LivePlain(benchmark::State& s) {
    live_road(s, plain_pattern());
}
void BM_HeadlessPlain(benchmark::State& s) {
    headless_road(s, plain_pattern());
}
void BM_LiveDenseSgr(benchmark::State& s) {
    live_road(s, dense_pattern());
}
void BM_HeadlessDenseSgr(benchmark::State& s) {
    headless_road(s, dense_pattern());
}

}  // namespace

BENCHMARK(BM_LivePlain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadlessPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveDenseSgr)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadlessDenseSgr)->Iterations(1)->Unit(benchmark::kMillisecond);
