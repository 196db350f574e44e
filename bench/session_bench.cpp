// The whole output road: a child writes through the pseudo-terminal into the model, beside the
// same bytes fed straight to a headless model, so the session layer's cost shows as a ratio.

#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine/core/session.h"

namespace {

using namespace ombrix;

constexpr std::size_t total = 256u << 20;

std::string plain_pattern() {
    std::string p;
    while (p.size() < (1u << 20)) p += "The quick brown fox jumps over the lazy dog 0123456789\r\n";
    p.resize(1u << 20);
    return p;
}

std::string dense_pattern() {
    std::string p;
    for (unsigned i = 0; p.size() < (1u << 20); ++i) {
        p += "\x1b[38;5;" + std::to_string(i % 256) + ";48;5;" + std::to_string((i * 7) % 256) +
             (i % 3 ? ";1m" : ";4m");
        p += static_cast<char>('a' + i % 26);
        if (i % 80 == 79) p += "\r\n";
    }
    p.resize(1u << 20);
    return p;
}

// A program that writes the pattern file 256 times, then exits.
std::string writer_script(const std::string& pattern) {
    const std::string dir = "/tmp/ombrix-bench-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/pattern", std::ios::binary) << pattern;
    const std::string script = dir + "/writer";
    std::ofstream(script) << "#!/bin/sh\ni=0\nwhile [ $i -lt 256 ]; do cat " << dir
                          << "/pattern; i=$((i+1)); done\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

void live_road(benchmark::State& state, const std::string& pattern) {
    const std::string script = writer_script(pattern);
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
