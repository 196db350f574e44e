/*
 * Times one reading of the uptime clock, its result kept from being optimised away.
 */
#include <benchmark/benchmark.h>

#include "platform/clock.h"

static void BM_UptimeNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::clock::Uptime::now());
}
BENCHMARK(BM_UptimeNow);
