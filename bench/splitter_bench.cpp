// What the OSC splitter costs on the output of a pane: plain text (the common case, which the
// model hands on after `passes_through`), coloured output, and output dense with pane protocols.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/agent-core/chrome.h"

namespace {

// Appends whole copies, then cuts to exactly `bytes`, so the end may fall inside an escape
// sequence. The 56-byte plain line fills 1 MiB with 18,725 copies, 1,048,600 bytes, of which the
// last 24 are cut. `piece` must not be empty, or the loop never ends.
std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    out.resize(bytes);
    return out;
}

void feed_chunks(benchmark::State& state, const std::string& output) {
    constexpr std::size_t chunk = 8192;
    for (auto _ : state) {
        // A new filter for each pass, so nothing held from the cut end of `output` reaches the
        // next pass.
        ombrix::chrome::Filter filter;
        std::size_t segments = 0;
        // 1 MiB makes 128 chunks. Their borders ignore the content, so a sequence may be split
        // between two calls.
        for (std::size_t at = 0; at < output.size(); at += chunk) {
            const std::string_view piece = std::string_view(output).substr(at, chunk);
            // A chunk that passes through counts as one segment and skips `feed`, so plain text is
            // charged for the check alone.
            if (filter.passes_through(piece)) {
                ++segments;
                continue;
            }
            segments += filter.feed(piece).size();
        }
        benchmark::DoNotOptimize(segments);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}

void BM_SplitPlainText(benchmark::State& state) {
    feed_chunks(state,
                repeated("the quick brown fox jumps over the lazy dog 0123456789\r\n", 1 << 20));
}

void BM_SplitColouredText(benchmark::State& state) {
    feed_chunks(state,
                repeated("\x1b[1;32mok\x1b[0m  src/engine/agent-core/chrome.cpp\r\n", 1 << 20));
}

void BM_SplitProtocolDenseText(benchmark::State& state) {
    feed_chunks(state, repeated("\x1b]133;A\x07$ \x1b]772;bWFrZQ==\x07\x1b]133;C\x07"
                                "building\r\n"
                                "\x1b]7501;state=working:id=build:progress=40\x07\x1b]0;make\x07"
                                "\x1b]771;{\"mark\":\"busy\"}\x1b\\\x1b]133;D;0\x07",
                                1 << 20));
}

BENCHMARK(BM_SplitPlainText);
BENCHMARK(BM_SplitColouredText);
BENCHMARK(BM_SplitProtocolDenseText);

}  // namespace
