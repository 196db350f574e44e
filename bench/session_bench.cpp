// The whole output road: a child writes through the pseudo-terminal into a live session's
// model, paired in each round with a bare reader that discards the same bytes from the same
// kind of pseudo-terminal. The machine's load changes from round to round, so each round's
// ratio is taken on its own and the counters are medians over the rounds.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine/core/session.h"
#include "platform/pty.h"

namespace {

using namespace ombrix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t cols = 200;
constexpr std::uint64_t rows = 50;
constexpr std::size_t pattern_bytes = 1u << 20;
constexpr int repeats = 24;  // the child writes the pattern this often: 24 MiB a run
constexpr std::size_t total = pattern_bytes * repeats;
constexpr int rounds = 9;

// Whole lines from `line(i)` while they fit, then spaces up to the pattern's size, so that no
// sequence or character is cut where the pattern repeats.
template <class Line>
std::string pattern_of(Line line) {
    std::string p;
    for (unsigned i = 0;; ++i) {
        const std::string next = line(i);
        if (p.size() + next.size() > pattern_bytes) break;
        p += next;
    }
    p.resize(pattern_bytes, ' ');
    return p;
}

std::string ascii_pattern() {
    return pattern_of([](unsigned) {
        return std::string("The quick brown fox jumps over the lazy dog 0123456789\r\n");
    });
}

std::string dense_pattern() {
    return pattern_of([](unsigned line) {
        std::string p;
        for (unsigned c = 0; c < 80; ++c) {
            const unsigned i = line * 80 + c;
            p += "\x1b[38;5;" + std::to_string(i % 256) + ";48;5;" + std::to_string((i * 7) % 256) +
                 (i % 3 ? ";1m" : ";4m");
            p += static_cast<char>('a' + i % 26);
        }
        return p + "\x1b[0m\r\n";
    });
}

std::string cjk_pattern() {
    static const char* pieces[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "e\xcc\x81",
                                   "\xe3\x81\x82", "a\xcc\x88",    "\xea\xb0\x80"};
    return pattern_of([](unsigned line) {
        std::string p;
        for (unsigned c = 0; c < 60; ++c) p += pieces[(line + c) % 6];
        return p + "\r\n";
    });
}

std::string truecolour_pattern() {
    return pattern_of([](unsigned line) {
        std::string p;
        for (unsigned c = 0; c < 160; ++c) {
            const unsigned i = line * 160 + c;
            const unsigned a = i * 37 % 256;
            const unsigned b = i * 91 % 256;
            p += "\x1b[38;2;" + std::to_string(a) + ";" + std::to_string(b) + ";" +
                 std::to_string(255 - a) + ";48;2;" + std::to_string(b) + ";" +
                 std::to_string(255 - b) + ";" + std::to_string(a) + "m";
            p += static_cast<char>('a' + i % 26);
        }
        return p + "\x1b[0m\r\n";
    });
}

// A program that writes the pattern file `repeats` times, then exits.
std::string writer_script(const std::string& name, const std::string& pattern) {
    const std::string dir = "/tmp/ombrix-bench-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/" + name, std::ios::binary) << pattern;
    const std::string script = dir + "/" + name + ".sh";
    std::ofstream(script) << "#!/bin/sh\ni=0\nwhile [ $i -lt " << repeats << " ]; do cat " << dir
                          << "/" << name << "; i=$((i+1)); done\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

// Seconds for one live session to take the whole output.
double live_run(const std::string& script) {
    session::SessionConfig cfg;
    cfg.shell = script;
    cfg.cwd = "/";
    const auto start = Clock::now();
    auto s = session::Session::new_configured(cols, rows, false, 1000, cfg);
    if (!s) return -1;
    for (;;) {
        {
            auto guard = (*s)->state();
            if (!guard || (**guard)->exited) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for a reader that discards everything to take the same output.
double bare_run(const std::string& script) {
    const auto start = Clock::now();
    auto pair = pty::open({static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
    if (!pair) return -1;
    auto child = pty::spawn(*pair, {script, {}, pty::current_environment(), "/"});
    if (!child) return -1;
    pair->slave.reset();
    std::vector<char> buffer(0x10000);
    for (;;) {
        const ssize_t n = ::read(pair->master.get(), buffer.data(), buffer.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // end of output: EIO once the child closed the slave
    }
    while (child->try_wait().value_or(std::uint32_t{0}) == std::nullopt)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void road(benchmark::State& state, const std::string& name, const std::string& pattern) {
    const std::string script = writer_script(name, pattern);
    std::vector<double> live;
    std::vector<double> bare;
    std::vector<double> ratio;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order, so that neither side always runs on a warmer machine.
            double l = 0;
            double b = 0;
            if (round % 2 == 0) {
                l = live_run(script);
                b = bare_run(script);
            } else {
                b = bare_run(script);
                l = live_run(script);
            }
            if (l <= 0 || b <= 0) {
                state.SkipWithError("could not start the writer");
                return;
            }
            live.push_back(static_cast<double>(total) / l / 1e6);
            bare.push_back(static_cast<double>(total) / b / 1e6);
            ratio.push_back(b / l);
        }
    }
    state.counters["live_MBps"] = median(live);
    state.counters["bare_MBps"] = median(bare);
    state.counters["vs_bare"] = median(ratio);
}

void BM_RoadAscii(benchmark::State& s) {
    road(s, "ascii", ascii_pattern());
}
void BM_RoadDense(benchmark::State& s) {
    road(s, "dense", dense_pattern());
}
void BM_RoadCjk(benchmark::State& s) {
    road(s, "cjk", cjk_pattern());
}
void BM_RoadTruecolourBg(benchmark::State& s) {
    road(s, "truecolour", truecolour_pattern());
}

}  // namespace

BENCHMARK(BM_RoadAscii)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadDense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadCjk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadTruecolourBg)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
