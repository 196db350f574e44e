// The app's side of a snapshot beside the engine's: a full 200x60 screen and a one-row partial
// produced through the C interface, and the same replies decoded (and the partial merged onto
// its base) by the pane session. Divide a decode time by the production time of the same reply
// for the ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/bridge/TerminalSession.h"
#include "bench/snapshot_screen.h"
#include "engine/include/ombrix.h"

namespace {

using bench::call;
using bench::number_after;
using bench::Screen;
using ombrix::app::EngineFunctions;
using ombrix::app::Snapshot;
using ombrix::app::TerminalSession;

/// The reply every request of the replaying engine answers with.
std::string replayed;

OmbrixBuffer replay(const std::uint8_t*, std::size_t) {
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(replayed.size()));
    std::memcpy(bytes, replayed.data(), replayed.size());
    return {bytes, replayed.size()};
}
std::uint32_t abi() {
    return 1;
}
void release(std::uint8_t* data, std::size_t) {
    std::free(data);
}
std::size_t noImage(std::uint64_t, std::uint32_t, std::uint8_t*, std::size_t) {
    return 0;
}
constexpr EngineFunctions replaying{abi, replay, release, noImage};

/// A snapshot request for `screen` with binary or compact JSON cells.
std::string snapshotRequest(const Screen& screen, bool binary, std::string_view rest = "") {
    return screen.snapshot(std::string(binary ? R"(,"cells":"binary")" : "") +
                           R"(,"allow_shift":true)" + std::string(rest));
}

/// A pane session of the replaying engine.
std::shared_ptr<TerminalSession> replayingSession() {
    replayed = R"({"version":1,"ok":true,"data":{"id":1}})";
    return TerminalSession::create({}, replaying);
}

void BM_ProduceFullScreen(benchmark::State& state) {
    Screen screen;
    const std::string request = snapshotRequest(screen, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(call(request));
}
BENCHMARK(BM_ProduceFullScreen)->ArgName("binary")->Arg(0)->Arg(1);

void BM_DecodeFullScreen(benchmark::State& state) {
    std::string reply;
    {
        Screen screen;
        reply = call(snapshotRequest(screen, state.range(0)));
    }
    auto session = replayingSession();
    replayed = reply;
    for (auto _ : state) benchmark::DoNotOptimize(session->snapshot());
    (void)session->prepareClose();
}
BENCHMARK(BM_DecodeFullScreen)->ArgName("binary")->Arg(0)->Arg(1);

/// One row rewritten after a snapshot of revision `revision`: the partial reply for it.
std::string oneRowPartial(const Screen& screen, bool binary, std::string& full) {
    full = call(snapshotRequest(screen, binary));
    const std::uint64_t revision = number_after(full, R"("revision":)");
    screen.feed("\x1b[30;1H\x1b[K" + std::string(200, 'q'));
    return call(snapshotRequest(screen, binary, R"(,"since":)" + std::to_string(revision)));
}

void BM_ProduceOneRow(benchmark::State& state) {
    Screen screen;
    std::uint64_t revision =
        number_after(call(snapshotRequest(screen, state.range(0))), R"("revision":)");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.feed("\x1b[30;1H\x1b[K" + std::string(200, static_cast<char>('a' + n++ % 26)));
        const std::string request =
            snapshotRequest(screen, state.range(0), R"(,"since":)" + std::to_string(revision));
        state.ResumeTiming();
        const std::string reply = call(request);
        state.PauseTiming();
        revision = number_after(reply, R"("revision":)");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProduceOneRow)->ArgName("binary")->Arg(0)->Arg(1);

void BM_DecodeAndMergeOneRow(benchmark::State& state) {
    std::string full, partial;
    {
        Screen screen;
        partial = oneRowPartial(screen, state.range(0), full);
    }
    auto session = replayingSession();
    replayed = full;
    const Snapshot base = *session->snapshot();
    replayed = partial;
    for (auto _ : state) benchmark::DoNotOptimize(session->snapshot(base.revision, &base));
    (void)session->prepareClose();
}
BENCHMARK(BM_DecodeAndMergeOneRow)->ArgName("binary")->Arg(0)->Arg(1);

}  // namespace
