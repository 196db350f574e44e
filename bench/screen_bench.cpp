// Reflow of a full scrollback: 200 columns to 80 and back, the resize a user makes when a wide
// pane is split. Lines are 150 printed characters, so each rewraps into two rows at 80 columns.
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/vt/screen.h"

namespace {

using ombrix::cell::Cell;
using ombrix::cell::Color;
using ombrix::screen::Screen;

constexpr std::uint64_t Rows = 50;
constexpr std::uint64_t Scrollback = 100000;
constexpr std::uint64_t LineLength = 150;

/// Writes one line of printed text into the bottom row the way printing leaves it, then feeds
/// a line so that it moves up and, eventually, into the scrollback.
void write_line(Screen& s, std::uint64_t n) {
    auto& row = s.rows.back();
    const std::uint32_t written = 0x50020300;
    for (std::uint64_t c = 0; c < LineLength && c < row.len(); ++c) {
        row.cells[c] = Cell{nullptr, written, static_cast<std::uint32_t>('a' + (n + c) % 26)};
    }
    row.generation += LineLength;
    row.blank_from = LineLength;
    row.blank_from_generation = row.generation;
    s.scroll_rows(0, Rows, 1, true, Color::default_bg());
}

Screen full_screen() {
    Screen s(200, Rows, Scrollback, false);
    for (std::uint64_t n = 0; n < Scrollback + Rows; ++n) {
        write_line(s, n);
    }
    return s;
}

void BM_ReflowFullScrollback200To80AndBack(benchmark::State& state) {
    Screen s = full_screen();
    std::uint64_t lines = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.resize_with_map(80, Rows, true));
        benchmark::DoNotOptimize(s.resize_with_map(200, Rows, true));
        lines = s.line_count();
    }
    // The 64 MiB budget bounds how much of the 100 000-line scrollback a 200-column screen keeps.
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["scrollback_MiB"] = static_cast<double>(s.scrollback_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReflowFullScrollback200To80AndBack)->Unit(benchmark::kMillisecond);

void BM_ScrollIntoFullScrollback(benchmark::State& state) {
    Screen s = full_screen();
    std::uint64_t n = 0;
    for (auto _ : state) {
        write_line(s, n++);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ScrollIntoFullScrollback);

// A fresh session's scrollback filling up (the default 5000 lines) on a thread of its own, as
// the session's worker fills it: the rows' storage grows from nothing each time.
void BM_FillFreshScrollbackOnWorker(benchmark::State& state) {
    constexpr std::uint64_t lines = 5000;
    for (auto _ : state) {
        std::thread([] {
            Screen s(200, Rows, lines, false);
            for (std::uint64_t n = 0; n < lines + Rows; ++n) write_line(s, n);
            benchmark::DoNotOptimize(s.scrollback.size());
        }).join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (lines + Rows)));
}
BENCHMARK(BM_FillFreshScrollbackOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
