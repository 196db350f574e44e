// The cost of one find request under the model lock: a full 512-line scan without a match, a
// scan that stops at the match cap, and the recent-text walk over a long scrollback.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/core/request.h"
#include "engine/core/session.h"
#include "engine/core/session_ops.h"

namespace {

using namespace ombrix;

std::shared_ptr<session::Session> filled(std::string_view row) {
    auto created = session::Session::new_configured(200, 50, true, 10000, {});
    if (!created) std::abort();
    auto state = (*created)->state();
    if (!state) std::abort();
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += row;
        text += "\r\n";
    }
    for (std::size_t at = 0; at < text.size(); at += 8192)
        (void)(***state).feed(std::string_view(text).substr(at, 8192));
    return *created;
}

void run(benchmark::State& state, std::string_view row, std::string_view json) {
    auto session = filled(row);
    auto request = request::decode(json);
    if (!request) std::abort();
    for (auto _ : state) {
        auto reply = session::dispatch_session(*session, *request);
        benchmark::DoNotOptimize(reply);
    }
}

void find_matches_full_scan(benchmark::State& state) {
    run(state, std::string(180, 'x'),
        R"({"op":"find_matches","id":1,"text":"needle","max_lines":512})");
}
BENCHMARK(find_matches_full_scan);

void find_matches_capped(benchmark::State& state) {
    std::string row;
    for (int i = 0; i < 30; ++i) row += "needle";
    run(state, row, R"({"op":"find_matches","id":1,"text":"needle","max_lines":512})");
}
BENCHMARK(find_matches_capped);

void recent_text(benchmark::State& state) {
    run(state, std::string(180, 'y'), R"({"op":"recent_text","id":1})");
}
BENCHMARK(recent_text);

}  // namespace

BENCHMARK_MAIN();
