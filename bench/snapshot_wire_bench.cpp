// A snapshot round trip through the C interface, as the application makes one after every wake:
// nothing changed, one row changed, and a whole 200x60 screen, with cells as compact JSON and as
// the binary block. Reported per call and per reply byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench/snapshot_screen.h"
#include "engine/include/ombrix.h"

namespace {

using bench::call;
using bench::number_after;
using bench::Screen;

/// Runs one request and frees its reply; the reply's length.
std::size_t exchange(std::string_view request) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    benchmark::DoNotOptimize(reply.data);
    const std::size_t len = reply.len;
    ombrix_buffer_free_v1(reply.data, reply.len);
    return len;
}

std::string_view cells_of(const benchmark::State& state) {
    return state.range(0) ? R"(,"cells":"binary")" : "";
}

void BM_SnapshotUnchanged(benchmark::State& state) {
    Screen screen;
    const std::uint64_t revision =
        number_after(call(screen.snapshot(cells_of(state))), R"("revision":)");
    const std::string request =
        screen.snapshot(std::string(cells_of(state)) + R"(,"since":)" + std::to_string(revision));
    std::size_t bytes = 0;
    for (auto _ : state) bytes += exchange(request);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SnapshotUnchanged)->ArgName("binary")->Arg(0)->Arg(1);

void BM_SnapshotOneRow(benchmark::State& state) {
    Screen screen;
    std::uint64_t revision = number_after(call(screen.snapshot(cells_of(state))), R"("revision":)");
    const std::string since = std::string(cells_of(state)) + R"(,"allow_shift":true,"since":)";
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.feed("\x1b[30;1H\x1b[K" + std::string(200, static_cast<char>('a' + n++ % 26)));
        const std::string request = screen.snapshot(since + std::to_string(revision));
        state.ResumeTiming();
        const std::string reply = call(request);
        bytes += reply.size();
        state.PauseTiming();
        revision = number_after(reply, R"("revision":)");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SnapshotOneRow)->ArgName("binary")->Arg(0)->Arg(1);

void BM_SnapshotFullScreen(benchmark::State& state) {
    Screen screen;
    // Without "since" every snapshot is a full one.
    const std::string request = screen.snapshot(cells_of(state));
    std::size_t bytes = 0;
    for (auto _ : state) bytes += exchange(request);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["reply_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotFullScreen)->ArgName("binary")->Arg(0)->Arg(1);

}  // namespace
