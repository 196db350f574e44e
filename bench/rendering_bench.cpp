// The CPU rasteriser on a 200 × 60 grid of coloured text: a cold frame (fonts and glyph cache
// made), a warm full repaint, one changed row, and scrolls by one and three rows through the
// pixel-moving fast path, and whole frames of a grid whose every cell has its own 256-colour
// pair, each at scale 1 and 2. Goals: a warm full repaint at scale 1 within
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

/// 200 × 60 cells of random characters, each cell in a random pair of the 256-colour palette's
/// colours, as a full-screen program draws them.
Snapshot makeColourfulScreen() {
    Snapshot s;
    s.cols = cols;
    s.rows = rows;
    std::mt19937 random(5);
    const std::uint32_t basic[] = {0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD,
                                   0x00CDCD, 0xE5E5E5, 0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00,
                                   0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    auto paletteColour = [&] {
        const std::uint32_t n = random() % 256;
        if (n < 16) return basic[n];
        if (n >= 232) return 0x080808u + 0x0A0A0Au * (n - 232);
        const std::uint32_t c = n - 16;
        auto level = [](std::uint32_t v) { return v == 0 ? 0u : 55u + 40u * v; };
        return (level(c / 36) << 16) | (level(c / 6 % 6) << 8) | level(c % 6);
    };
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) {
            const char ch = static_cast<char>(0x21 + random() % 94);
            const std::uint32_t fg = paletteColour();
            s.cells.push_back(Cell::make(r, c, std::string(1, ch), CellColor::rgb(fg),
                                         CellColor::rgb(paletteColour()), 0, std::nullopt,
                                         std::nullopt));
        }
    }
    s.cursor = {rows - 1, 0, true};
    return s;
}

const Snapshot& colourfulScreen() {
    static const Snapshot snapshot = makeColourfulScreen();
    return snapshot;
}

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
/// Whole frames of a screen whose every cell has its own colours, as the software path draws
/// them (patches; a whole frame after a whole-screen change).
void Colourful(benchmark::State& state) {
    auto r = request(static_cast<double>(state.range(0)));
    r.snapshot = &colourfulScreen();
    r.reuse = false;
    r.patch = true;
    GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
    (void)rasterizer.render(r);
    for (auto _ : state) benchmark::DoNotOptimize(rasterizer.render(r));
}
BENCHMARK(Colourful)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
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
