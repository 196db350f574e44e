// The GPU text path beside the CPU path on a 200 × 60 grid of coloured text at scale 1, through
// the OpenGL presenter on an EGL context without a display (Mesa's llvmpipe where there is no
// GPU): a full repaint, one changed row and a one-line scroll, each with compose (text composer
// or CPU rasteriser), upload (into the presenter, idle) and draw (to glFinish) timed apart; the
// stages before the timed one run untimed in each iteration. Goals: a
// full repaint's compose and upload within 2 ms and at most half the CPU path's; one row at
// most a tenth of that. The draw time on a software rasteriser is reported, not a goal.

#include <benchmark/benchmark.h>

#include <GL/glcorearb.h>

#include <random>

#include "app/rendering/GLPresenter.h"
#include "app/rendering/GridRasterizer.h"
#include "app/rendering/TextComposer.h"
#include "app/rendering/tests/egl_support.h"

namespace {

using namespace ombrix::app;
using ombrix::app::testing::OffscreenGL;

constexpr std::int64_t cols = 200, rows = 60;
constexpr int scrollCycle = 16;
const Size cell{8, 17};
const Size size{16 + 8.0 * cols, 16 + 17.0 * rows};
const RenderAppearance appearance{
    {8, 10, 13}, {153, 204, 255}, CursorStyle::Outline, {51, 79, 122}, {218, 226, 239}};

/// Screen `k` of a text scrolled by one line each: rows k … k + 59 of one long output.
const std::vector<Snapshot>& screens() {
    static const std::vector<Snapshot> all = [] {
        std::mt19937 random(3);
        const std::uint32_t colours[] = {0xDAE2EF, 0xE06C75, 0x98C379, 0x61AFEF, 0xE5C07B};
        std::vector<std::vector<Cell>> lines;
        for (std::int64_t r = 0; r < rows + scrollCycle; ++r) {
            std::vector<Cell> line;
            for (std::int64_t c = 0; c < cols; ++c) {
                const char ch = static_cast<char>(random() % 6 == 0 ? ' ' : 0x21 + random() % 94);
                line.push_back(Cell::make(0, c, std::string(1, ch),
                                          CellColor::rgb(colours[random() % 5]),
                                          CellColor::rgb(0x080A0D), 0, std::nullopt, std::nullopt));
            }
            lines.push_back(std::move(line));
        }
        std::vector<Snapshot> made;
        for (int k = 0; k < scrollCycle; ++k) {
            Snapshot s;
            s.cols = cols;
            s.rows = rows;
            for (std::int64_t r = 0; r < rows; ++r) {
                for (Cell c : lines[std::size_t(r + k)]) {
                    c.row = r;
                    s.cells.push_back(std::move(c));
                }
            }
            s.cursor = {rows - 1, 0, true};
            made.push_back(std::move(s));
        }
        return made;
    }();
    return all;
}

enum class Scenario { Full, OneRow, Scroll };
enum class Part { Compose, Upload, Draw };

/// The damage and scroll of one frame of the scenario.
std::pair<std::optional<std::set<std::int64_t>>, std::int64_t> damageOf(Scenario scenario) {
    switch (scenario) {
    case Scenario::Full: return {std::nullopt, 0};
    case Scenario::OneRow: return {std::set<std::int64_t>{30}, 0};
    case Scenario::Scroll: return {std::set<std::int64_t>{}, 1};
    }
    return {std::nullopt, 0};
}

const Snapshot& screenAt(Scenario scenario, std::size_t frame) {
    return screens()[scenario == Scenario::Scroll ? frame % scrollCycle : 0];
}

/// A GL context and presenter shared by every benchmark of the run.
struct GPU {
    std::unique_ptr<OffscreenGL> gl = OffscreenGL::create(int(size.width), int(size.height));
    std::unique_ptr<GLPresenter> presenter =
        gl ? GLPresenter::create(OffscreenGL::loader(), false, false) : nullptr;
    PFNGLFINISHPROC finish = reinterpret_cast<PFNGLFINISHPROC>(OffscreenGL::function("glFinish"));

    void draw() {
        presenter->draw(gl->framebuffer(), gl->width(), gl->height());
        finish();
    }
};
GPU& gpu() {
    static GPU shared;
    return shared;
}

void Text(benchmark::State& state, Scenario scenario, Part part) {
    GPU& g = gpu();
    if (!g.presenter) return state.SkipWithError("no EGL device");
    const GridGeometry grid{int(cols), int(rows), cell, 1};
    TextComposer composer({"en"});
    auto request = [&](std::size_t frame) {
        TextComposer::Request r;
        r.snapshot = &screenAt(scenario, frame);
        r.size = size;
        r.scale = 1;
        r.fontName = "DejaVu Sans Mono";
        r.fontSize = 13;
        r.cell = cell;
        r.appearance = appearance;
        return r;
    };
    // Warm: fonts, atlas and presenter resources made, one frame drawn.
    g.presenter->updateText(*composer.compose(request(0)), grid);
    g.draw();
    std::size_t frame = 1;
    for (auto _ : state) {
        if (part != Part::Compose) state.PauseTiming();
        auto r = request(frame);
        std::tie(r.damage, r.scroll) = damageOf(scenario);
        const std::optional<TextFrame> composed = composer.compose(r);
        if (!composed) return state.SkipWithError("the composer refused the frame");
        ++frame;
        if (part == Part::Compose) continue;
        if (part == Part::Upload) state.ResumeTiming();
        g.presenter->updateText(*composed, grid);
        if (part == Part::Upload) continue;
        state.ResumeTiming();
        g.draw();
    }
}

void CPU(benchmark::State& state, Scenario scenario, Part part) {
    GPU& g = gpu();
    if (!g.presenter) return state.SkipWithError("no EGL device");
    GridRasterizer rasterizer(GridRasterizer::Layer::All, true, {"en"});
    auto request = [&](std::size_t frame) {
        GridRasterizer::Request r;
        r.snapshot = &screenAt(scenario, frame);
        r.cell = cell;
        r.size = size;
        r.scale = 1;
        r.fontName = "DejaVu Sans Mono";
        r.fontSize = 13;
        r.reuse = true;
        r.appearance = appearance;
        return r;
    };
    g.presenter->update(*rasterizer.render(request(0)).bitmap, std::nullopt);
    g.draw();
    std::size_t frame = 1;
    for (auto _ : state) {
        if (part != Part::Compose) state.PauseTiming();
        auto r = request(frame);
        std::tie(r.damage, r.scroll) = damageOf(scenario);
        const GridRasterizer::Frame drawn = rasterizer.render(r);
        ++frame;
        if (part == Part::Compose) continue;
        if (part == Part::Upload) state.ResumeTiming();
        g.presenter->update(*drawn.bitmap, drawn.damage);
        if (part == Part::Upload) continue;
        state.ResumeTiming();
        g.draw();
    }
}

#define OMBRIX_STAGES(path, scenario, name)                                    \
    BENCHMARK_CAPTURE(path, name##_compose, Scenario::scenario, Part::Compose) \
        ->Unit(benchmark::kMicrosecond);                                       \
    BENCHMARK_CAPTURE(path, name##_upload, Scenario::scenario, Part::Upload)   \
        ->Unit(benchmark::kMicrosecond);                                       \
    BENCHMARK_CAPTURE(path, name##_draw, Scenario::scenario, Part::Draw)       \
        ->Unit(benchmark::kMicrosecond);

OMBRIX_STAGES(Text, Full, full)
OMBRIX_STAGES(Text, OneRow, one_row)
OMBRIX_STAGES(Text, Scroll, scroll)
OMBRIX_STAGES(CPU, Full, full)
OMBRIX_STAGES(CPU, OneRow, one_row)
OMBRIX_STAGES(CPU, Scroll, scroll)

}  // namespace
