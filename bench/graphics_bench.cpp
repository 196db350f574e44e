// Costs of the graphics store on the paths a busy program hits: chunked transmission of a
// 256 × 256 image, placing it, and the placeholder fragments of a full row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/common/base64.h"
#include "engine/core/graphics.h"
#include "engine/core/placeholder.h"

namespace {

using namespace ombrix;

// One iteration sends the whole image through one store that outlives the loop, so later passes
// transmit id 1 again. Pixels and base64 are built beforehand and stay untimed; slicing and
// joining the chunk strings is timed.
void BM_ChunkedTransmit(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels(256 * 256 * 4, 0x7F);
    const std::string payload = base64::encode(pixels);
    // A multiple of 4, so each cut falls between base64 groups. The 262144 pixel bytes encode to
    // 349528 characters: 85 full chunks and a last one of 1368.
    constexpr std::size_t chunk = 4096;
    graphics::Graphics g(graphics::Budget(1 << 30), graphics::Budget(1 << 30));
    graphics::PlacementContext context;
    for (auto _ : state) {
        for (std::size_t at = 0; at < payload.size(); at += chunk) {
            // With >=, a payload ending exactly on a chunk boundary still gets its closing m=0.
            const bool last = at + chunk >= payload.size();
            const std::string keys = at == 0 ? "a=t,i=1,s=256,v=256,q=2," : "";
            const std::string body = keys + (last ? "m=0;" : "m=1;") + payload.substr(at, chunk);
            benchmark::DoNotOptimize(g.handle(body, context));
        }
    }
    // Throughput counts base64 characters, not the smaller number of decoded pixel bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ChunkedTransmit);

// The image is sent and placed before the loop, so only the fragment lookup is timed.
void BM_PlaceholderRow(benchmark::State& state) {
    graphics::Graphics g(graphics::Budget(1 << 30), graphics::Budget(1 << 30));
    graphics::PlacementContext context;
    const std::vector<std::uint8_t> pixels(64 * 64 * 4, 0x7F);
    (void)g.handle("a=t,i=1,s=64,v=64;" + base64::encode(pixels), context);
    (void)g.handle("a=p,U=1,i=1,c=200,r=50", context);
    std::vector<placeholder::Cell> cells(200);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i].col = i;
        cells[i].image = 1;
    }
    // Only the first cell is given a row and column; the other 199 keep their defaults.
    cells[0].row = 3;
    cells[0].column = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(placeholder::fragments(cells, 3, g, 10, 20, false));
    }
}
BENCHMARK(BM_PlaceholderRow);

}  // namespace
