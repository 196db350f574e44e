// The cleaner of texts that agent task windows show: 512 KiB of plain text against 512 KiB built
// to be slow (dense sequences, long parameter runs with and without a final byte). The
// adversarial inputs should stay within a small factor of plain text: the scan is linear.
#include <benchmark/benchmark.h>

#include <string>

#include "app/tasks/AgentTaskGit.h"

namespace {

constexpr std::size_t size = 512 * 1024;

std::string repeated(std::string_view unit) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    text.resize(size);
    return text;
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::app::AgentTaskGit::display(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void PlainText(benchmark::State& state) {
    run(state, repeated("diff --git a/src/main.cpp b/src/main.cpp\n+    return 0; // done\n"));
}
BENCHMARK(PlainText);

void DenseSequences(benchmark::State& state) {
    run(state, repeated("\x1b[31mx\x1b[0m\x1b[?25l\x1b[1;2 q"));
}
BENCHMARK(DenseSequences);

void LongParameterRunsWithoutFinal(benchmark::State& state) {
    run(state, "\x1b[" + repeated("1;2:3?") + "\x1b");
}
BENCHMARK(LongParameterRunsWithoutFinal);

void ManyUnfinishedSequences(benchmark::State& state) {
    run(state, repeated("\x1b[" + std::string(200, '9') + "<"));
}
BENCHMARK(ManyUnfinishedSequences);

void LongParameterRunsWithFinal(benchmark::State& state) {
    run(state, repeated("\x1b[" + std::string(4000, '5') + "m"));
}
BENCHMARK(LongParameterRunsWithFinal);

}  // namespace
