// A snapshot round trip through the C interface, as the application makes one after every wake:
// nothing changed, one row changed, and a whole 200x60 screen, with cells as compact JSON and as
// the binary block. Reported per call and per reply byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "engine/include/ombrix.h"

namespace {

std::string call(std::string_view request) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    std::string out(reinterpret_cast<const char*>(reply.data), reply.len);
    ombrix_buffer_free_v1(reply.data, reply.len);
    return out;
}

/// Runs one request and frees its reply; the reply's length.
std::size_t exchange(std::string_view request) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    benchmark::DoNotOptimize(reply.data);
    const std::size_t len = reply.len;
    ombrix_buffer_free_v1(reply.data, reply.len);
    return len;
}

std::uint64_t number_after(const std::string& reply, std::string_view key) {
    const auto at = reply.find(key);
    return at == std::string::npos ? 0 : std::stoull(reply.substr(at + key.size()));
}

std::string quoted(std::string_view text) {
    std::string out;
    ombrix::json::write_string(out, text);
    return out;
}

/// A headless 200x60 session whose every row holds coloured text.
struct Screen {
    Screen() {
        id = number_after(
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
        (void)call(R"({"op":"feed","id":)" + std::to_string(id) + R"(,"text":)" + quoted(text) +
                   "}");
    }
    std::string snapshot(std::string_view rest) const {
        return R"({"op":"snapshot","id":)" + std::to_string(id) + R"(,"compact":true)" +
               std::string(rest) + "}";
    }
    std::uint64_t id = 0;
};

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
