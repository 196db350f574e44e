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
#include "engine/common/json.h"
#include "engine/include/ombrix.h"

namespace {

using ombrix::app::EngineFunctions;
using ombrix::app::Snapshot;
using ombrix::app::TerminalSession;

std::string call(std::string_view request) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    std::string out(reinterpret_cast<const char*>(reply.data), reply.len);
    ombrix_buffer_free_v1(reply.data, reply.len);
    return out;
}

std::uint64_t numberAfter(const std::string& reply, std::string_view key) {
    const auto at = reply.find(key);
    return at == std::string::npos ? 0 : std::stoull(reply.substr(at + key.size()));
}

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

/// A headless 200x60 engine session whose every row holds coloured text.
struct Screen {
    Screen() {
        id = numberAfter(
            call(R"({"op":"create","cols":200,"rows":60,"headless":true,"scrollback":0})"),
            R"("id":)");
        std::string text;
        for (int row = 0; row < 60; ++row) {
            text += "\x1b[" + std::to_string(row + 1) + ";1H";
            for (int col = 0; col < 200; ++col) {
                if (col % 10 == 0) text += "\x1b[3" + std::to_string(col / 10 % 8) + "m";
                text += static_cast<char>('a' + (row + col) % 26);
            }
        }
        feed(text);
    }
    ~Screen() { (void)call(R"({"op":"close","id":)" + std::to_string(id) + "}"); }
    void feed(std::string_view text) const {
        std::string quoted;
        ombrix::json::write_string(quoted, text);
        (void)call(R"({"op":"feed","id":)" + std::to_string(id) + R"(,"text":)" + quoted + "}");
    }
    std::string snapshot(bool binary, std::string_view rest = "") const {
        return R"({"op":"snapshot","id":)" + std::to_string(id) +
               R"(,"compact":true,"allow_shift":true)" + (binary ? R"(,"cells":"binary")" : "") +
               std::string(rest) + "}";
    }
    std::uint64_t id = 0;
};

/// A pane session of the replaying engine.
std::shared_ptr<TerminalSession> replayingSession() {
    replayed = R"({"version":1,"ok":true,"data":{"id":1}})";
    return TerminalSession::create({}, replaying);
}

void BM_ProduceFullScreen(benchmark::State& state) {
    Screen screen;
    const std::string request = screen.snapshot(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(call(request));
}
BENCHMARK(BM_ProduceFullScreen)->ArgName("binary")->Arg(0)->Arg(1);

void BM_DecodeFullScreen(benchmark::State& state) {
    std::string reply;
    {
        Screen screen;
        reply = call(screen.snapshot(state.range(0)));
    }
    auto session = replayingSession();
    replayed = reply;
    for (auto _ : state) benchmark::DoNotOptimize(session->snapshot());
    (void)session->prepareClose();
}
BENCHMARK(BM_DecodeFullScreen)->ArgName("binary")->Arg(0)->Arg(1);

/// One row rewritten after a snapshot of revision `revision`: the partial reply for it.
std::string oneRowPartial(const Screen& screen, bool binary, std::string& full) {
    full = call(screen.snapshot(binary));
    const std::uint64_t revision = numberAfter(full, R"("revision":)");
    screen.feed("\x1b[30;1H\x1b[K" + std::string(200, 'q'));
    return call(screen.snapshot(binary, R"(,"since":)" + std::to_string(revision)));
}

void BM_ProduceOneRow(benchmark::State& state) {
    Screen screen;
    std::uint64_t revision = numberAfter(call(screen.snapshot(state.range(0))), R"("revision":)");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.feed("\x1b[30;1H\x1b[K" + std::string(200, static_cast<char>('a' + n++ % 26)));
        const std::string request =
            screen.snapshot(state.range(0), R"(,"since":)" + std::to_string(revision));
        state.ResumeTiming();
        const std::string reply = call(request);
        state.PauseTiming();
        revision = numberAfter(reply, R"("revision":)");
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
