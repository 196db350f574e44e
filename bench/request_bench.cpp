// Decoding cost of engine requests: the small ones sent on every frame and the largest the
// request entry admits (1 MiB), which must stay linear in the request's size.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/common/json.h"
#include "engine/core/request.h"

namespace {

std::string byte_list_request(std::size_t target) {
    std::string text = R"({"op":"input_bytes","id":1,"bytes":[)";
    while (text.size() + 8 < target) text += "255,27,";
    text += "0]}";
    return text;
}

std::string text_request(std::size_t target) {
    std::string text = R"({"op":"feed","id":1,"text":")";
    while (text.size() + 16 < target) text += "hello \\u00e9 w\\n";
    text += "\"}";
    return text;
}

// The snapshot request as the application writes it, which the direct reader takes, and the
// same with white space, which only the full reader does.
void BM_DecodeSmallRequest(benchmark::State& state) {
    const std::string text =
        state.range(0)
            ? R"({"allow_shift":true,"cells":"binary","compact":true,"id":7,"op":"snapshot","since":1234})"
            : R"({"allow_shift": true,"cells":"binary","compact":true,"id":7,"op":"snapshot","since":1234})";
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::request::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSmallRequest)->Arg(1)->Arg(0)->ArgName("direct");

void BM_DecodeLargeByteList(benchmark::State& state) {
    const std::string text = byte_list_request(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::request::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLargeByteList)->Arg(64 << 10)->Arg(1 << 20);

void BM_DecodeLargeText(benchmark::State& state) {
    const std::string text = text_request(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::request::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLargeText)->Arg(64 << 10)->Arg(1 << 20);

void BM_WriteDocument(benchmark::State& state) {
    ombrix::json::Value doc;
    ombrix::json::Value records = ombrix::json::Value::array();
    for (int i = 0; i < 256; ++i) {
        ombrix::json::Value r;
        r.set("title", "build \"step\" " + std::to_string(i));
        r.set("state", "working");
        r.set("progress", i % 101);
        r.set("app", nullptr);
        records.push_back(std::move(r));
    }
    doc.set("records", std::move(records));
    doc.set("untrusted", true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ombrix::json::write(doc, ombrix::json::KeyOrder::Sorted));
    }
}
BENCHMARK(BM_WriteDocument);

}  // namespace
