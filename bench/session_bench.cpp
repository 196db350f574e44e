// The whole output road: a child writes through the pseudo-terminal into a live session's
// model, paired in each round with a bare reader that discards the same bytes from the same
// kind of pseudo-terminal. The machine's load changes from round to round, so each round's
// ratio is taken on its own and the counters are medians over the rounds. The live side is
// watched as the application watches it, so the snapshots' waits for the model show too.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/stream_patterns.h"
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

struct LiveRun {
    double seconds = -1;
    /// How long each snapshot waited for the model lock, in milliseconds.
    std::vector<double> waits;
};

// One live session taking the whole output, watched as the application watches it: woken by
// the session, it takes at most one snapshot a frame (16 ms). The run ends at the session's
// last wake, which announces the exit.
LiveRun live_run(const std::string& script) {
    constexpr auto frame = std::chrono::milliseconds(16);
    session::SessionConfig cfg;
    cfg.shell = script;
    cfg.cwd.emplace("/");
    LiveRun run;
    const auto start = Clock::now();
    auto s = session::Session::new_configured(cols, rows, false, 1000, cfg);
    if (!s) return run;
    std::optional<std::uint64_t> since;
    auto last_frame = start;
    auto last_wake = start;
    for (;;) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(last_frame + frame - Clock::now());
        pollfd fd{(*s)->app_wake->read_fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0) {
            (*s)->app_wake->drain();
            last_wake = Clock::now();
        }
        const auto asked = Clock::now();
        if (asked < last_frame + frame) continue;
        last_frame = asked;
        auto guard = (*s)->state();
        run.waits.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (!guard) break;
        model::Model& m = ***guard;
        if (m.exited) break;
        auto built = m.build_snapshot(since, true, true);
        if (built && std::holds_alternative<model::Built>(*built)) {
            const auto& b = std::get<model::Built>(*built);
            since = b.out.revision;
            (void)m.commit_snapshot(b.commit);
        }
    }
    run.seconds = std::chrono::duration<double>(last_wake - start).count();
    return run;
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
    const std::string script = bench::writer_script(name, pattern, repeats);
    std::vector<double> live;
    std::vector<double> bare;
    std::vector<double> ratio;
    std::vector<double> waits;
    std::vector<double> snapshots;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order, so that neither side always runs on a warmer machine.
            LiveRun run;
            double b = 0;
            if (round % 2 == 0) {
                run = live_run(script);
                b = bare_run(script);
            } else {
                b = bare_run(script);
                run = live_run(script);
            }
            const double l = run.seconds;
            waits.insert(waits.end(), run.waits.begin(), run.waits.end());
            snapshots.push_back(static_cast<double>(run.waits.size()));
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
    state.counters["snapshots"] = median(snapshots);
    std::sort(waits.begin(), waits.end());
    state.counters["wait_p99_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
}

void BM_RoadAscii(benchmark::State& s) {
    road(s, "ascii", bench::plain_pattern());
}
void BM_RoadDense(benchmark::State& s) {
    road(s, "dense", bench::dense_pattern());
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
