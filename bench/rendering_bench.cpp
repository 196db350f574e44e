// The CPU rasteriser on a 200 × 60 grid of coloured text: a cold frame (fonts and glyph cache
// made), a warm full repaint, one changed row, and scrolls by one and three rows through the
// pixel-moving fast path, each at scale 1 and 2. Goals: a warm full repaint at scale 1 within
// 8 ms, one row at most a tenth of that, a one-row scroll at most a quarter.

#include <benchmark/benchmark.h>

#include <random>

#include "app/rendering/GridRasterizer.h"

namespace {

using ombrix::app::Cell;
using ombrix::app::CellColor;
using ombrix::app::CursorStyle;
using ombrix::app::GridRasterizer;
using ombrix::app::Snapshot;

constexpr std::int64_t cols = 200, rows = 60;

const Snapshot& screen() {
    static const Snapshot snapshot = [] {
        Snapshot s;
        s.cols = cols;
        s.rows = rows;
        std::mt19937 random(3);
        const std::uint32_t colours[] = {0xDAE2EF, 0xE06C75, 0x98C379, 0x61AFEF, 0xE5C07B};
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                const char ch = static_cast<char>(random() % 6 == 0 ? ' ' : 0x21 + random() % 94);
                s.cells.push_back(
                    Cell::make(r, c, std::string(1, ch), CellColor::rgb(colours[random() % 5]),
                               CellColor::rgb(0x080A0D), 0, std::nullopt, std::nullopt));
            }
        }
        s.cursor = {rows - 1, 0, true};
        return s;
    }();
    return snapshot;
}

GridRasterizer::Request request(double scale) {
    GridRasterizer::Request r;
    r.snapshot = &screen();
    r.cell = {8, 17};
    r.size = {16 + 8.0 * cols, 16 + 17.0 * rows};
    r.scale = scale;
    r.fontName = "DejaVu Sans Mono";
    r.fontSize = 13;
    r.reuse = true;
    r.appearance = {
        {8, 10, 13}, {153, 204, 255}, CursorStyle::Outline, {51, 79, 122}, {218, 226, 239}};
    return r;
}

void Cold(benchmark::State& state) {
    const auto r = request(static_cast<double>(state.range(0)));
    for (auto _ : state) {
        GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
        benchmark::DoNotOptimize(rasterizer.render(r));
    }
}
BENCHMARK(Cold)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

/// Frames into a warmed-up rasteriser, each with `damage` rows and `scroll`.
void Warm(benchmark::State& state, std::optional<std::set<std::int64_t>> damage,
          std::int64_t scroll) {
    auto r = request(static_cast<double>(state.range(0)));
    GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
    (void)rasterizer.render(r);
    r.damage = std::move(damage);
    r.scroll = scroll;
    for (auto _ : state) benchmark::DoNotOptimize(rasterizer.render(r));
}
BENCHMARK_CAPTURE(Warm, full, std::nullopt, 0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Warm, one_row, std::set<std::int64_t>{30}, 0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Warm, scroll_1, std::set<std::int64_t>{}, 1)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Warm, scroll_3, std::set<std::int64_t>{}, 3)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
