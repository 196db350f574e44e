// Snapshot building and find on a terminal model: what an unchanged screen, one changed row, a
// full repaint and scrolling output cost to describe, and a find over a long scrollback.

#include <string>

#include <benchmark/benchmark.h>

#include "engine/core/model.h"

namespace {

using namespace ombrix;
using model::Model;

constexpr std::uint64_t cols = 200;
constexpr std::uint64_t rows = 60;

std::unique_ptr<Model> make(std::uint64_t scrollback = 1000) {
    auto m = Model::create(cols, rows, scrollback);
    if (!m) std::abort();
    return std::move(*m);
}

// A row of coloured words, different for every `seed`.
std::string coloured_row(unsigned seed) {
    std::string out;
    for (unsigned c = 0; out.size() < 400 && c < 30; ++c) {
        out += "\x1b[38;5;" + std::to_string((seed + c) % 256) + "mword" +
               std::to_string((seed * 31 + c) % 1000) + " ";
    }
    return out + "\x1b[0m";
}

std::string full_screen(unsigned seed) {
    std::string out = "\x1b[H";
    for (unsigned r = 0; r < rows; ++r)
        out += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[2K" + coloured_row(seed * 61 + r);
    return out;
}

// Builds and commits one snapshot; the next build compares against it. `cells` counts the
// cells sent; `binary` has them written as the binary block.
std::uint64_t commit(Model& m, std::optional<std::uint64_t> since, bool allow_shift = true,
                     double* cells = nullptr, bool binary = false) {
    auto r = m.build_snapshot(since, true, allow_shift, binary);
    if (!r) std::abort();
    if (auto* b = std::get_if<model::Built>(&*r)) {
        if (cells) {
            *cells += static_cast<double>(b->out.cells_binary ? b->out.cells_binary->count
                                                              : b->out.cells.size());
        }
        m.commit_snapshot(b->commit);
        return b->out.revision;
    }
    return *since;
}

void BM_SnapshotUnchanged(benchmark::State& state) {
    auto m = make();
    (void)m->feed(full_screen(1));
    const auto since = commit(*m, std::nullopt);
    for (auto _ : state) {
        auto r = m->build_snapshot(since, true, true);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SnapshotUnchanged);

void BM_SnapshotOneChangedRow(benchmark::State& state) {
    auto m = make();
    (void)m->feed(full_screen(1));
    auto since = commit(*m, std::nullopt);
    unsigned i = 0;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)m->feed("\x1b[30;1H" + coloured_row(++i));
        state.ResumeTiming();
        since = commit(*m, since, true, &cells, state.range(0) != 0);
    }
    state.counters["cells"] = benchmark::Counter(cells, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SnapshotOneChangedRow)->Arg(0)->Arg(1)->ArgName("binary");

void BM_SnapshotFullRepaint(benchmark::State& state) {
    auto m = make();
    (void)m->feed(full_screen(1));
    auto since = commit(*m, std::nullopt);
    unsigned i = 0;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)m->feed(full_screen(i += 7));
        state.ResumeTiming();
        since = commit(*m, since, true, &cells, state.range(0) != 0);
    }
    state.counters["cells"] = benchmark::Counter(cells, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SnapshotFullRepaint)->Arg(0)->Arg(1)->ArgName("binary");

// One typed character echoed between snapshots, as on a prompt: the row it lands on is the only
// change, and the fixed costs of a build show beside it.
void BM_SnapshotEcho(benchmark::State& state) {
    auto m = make();
    (void)m->feed(full_screen(1) + "\x1b[60;1H\x1b[2K$ ");
    auto since = commit(*m, std::nullopt);
    unsigned i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (++i % 150 == 0) (void)m->feed("\r\x1b[2K$ ");
        const char typed = static_cast<char>('a' + i % 26);
        (void)m->feed(std::string_view(&typed, 1));
        state.ResumeTiming();
        since = commit(*m, since, true, nullptr, true);
    }
}
BENCHMARK(BM_SnapshotEcho);

// One new line of output between snapshots: the screen moves up as a shift.
void BM_SnapshotWhileScrolling(benchmark::State& state) {
    auto m = make();
    (void)m->feed(full_screen(1) + "\x1b[60;1H");
    auto since = commit(*m, std::nullopt);
    unsigned i = 0;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)m->feed("\r\n" + coloured_row(++i));
        state.ResumeTiming();
        since = commit(*m, since, state.range(0) != 0, &cells);
    }
    state.counters["cells"] = benchmark::Counter(cells, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SnapshotWhileScrolling)->Arg(1)->Arg(0)->ArgName("shift");

// The tallest screen the model takes (256 x 4096) switching between its two screens: every
// row is new to the baseline, and the search for a shared offset must not cost rows squared.
void BM_SnapshotTallScreenSwitch(benchmark::State& state) {
    auto created = Model::create(256, 4096, 100);
    if (!created) std::abort();
    Model& m = **created;
    (void)m.feed("primary");
    auto since = commit(m, std::nullopt);
    bool alternate = false;
    for (auto _ : state) {
        state.PauseTiming();
        alternate = !alternate;
        (void)m.feed(alternate ? "\x1b[?1049h" : "\x1b[?1049l");
        state.ResumeTiming();
        since = commit(m, since);
    }
}
BENCHMARK(BM_SnapshotTallScreenSwitch)->Unit(benchmark::kMillisecond);

// Find over a long scrollback for a text that is nowhere, so every line is looked at. The
// scrollback is bounded by bytes (cells held) as well as by lines: 200 columns keep about
// 21 000 lines, 40 columns the whole 100 000; the "lines" counter says how many were kept.
void BM_FindOverScrollback(benchmark::State& state) {
    auto created = Model::create(static_cast<std::uint64_t>(state.range(0)), rows, 100000);
    if (!created) std::abort();
    Model& m = **created;
    std::string chunk;
    for (unsigned i = 0; i < 100; ++i)
        chunk += "plain output line, number " + std::to_string(i) + "\r\n";
    for (unsigned i = 0; i < 1001; ++i) (void)m.feed(chunk);
    const auto& screen = m.active_screen();
    const auto back = static_cast<std::int32_t>(screen.scrollback.size());
    state.counters["lines"] = static_cast<double>(back + static_cast<std::int32_t>(rows));
    for (auto _ : state) {
        auto found =
            model::last_match(screen, "needle", -back, static_cast<std::int32_t>(rows) - 1);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindOverScrollback)->Arg(200)->Arg(40)->ArgName("cols")->Unit(benchmark::kMillisecond);

}  // namespace
