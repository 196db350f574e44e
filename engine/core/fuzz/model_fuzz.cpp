// Any program output, cut into chunks, with resizes and snapshots between them: the model never
// fails, and partial snapshots merged the way the application merges them always equal a full
// snapshot of the same moment (cells, lines and the URLs their link indexes name).
//
// Input: the first byte picks the size; then a sequence of records, each a control byte and a
// chunk. Control bits: 0-1 what to do after the chunk (snapshot allowing a shift, snapshot
// without, resize, nothing); bits 2-7 the chunk's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/model.h"
#include "engine/core/tests/snapshot_merge.h"

namespace {

using namespace ombrix;
using Reference = model::testing::MergedSnapshot;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t cols = 2 + data[0] % 30;
    const std::uint64_t rows = 1 + (data[0] >> 5) * 2;
    auto created = model::Model::create(cols, rows, 20);
    if (!created) std::abort();
    model::Model& m = **created;
    m.clock = [] { return std::uint64_t{0}; };
    Reference app;
    std::optional<std::uint64_t> since;

    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control >> 2, size - at);
        const std::string_view chunk(reinterpret_cast<const char*>(data + at), length);
        at += length;
        (void)m.feed(chunk);
        switch (control & 3) {
        case 0:
        case 1: {
            auto built = m.build_snapshot(since, true, (control & 3) == 0);
            if (!built) break;  // placeholder limits: nothing committed
            if (auto* b = std::get_if<model::Built>(&*built)) {
                if (!app.apply(b->out)) std::abort();
                m.commit_snapshot(b->commit);
                since = b->out.revision;
            }
            // The full snapshot to compare with is built aside and leaves the table alone.
            const auto table = m.links;
            auto whole = m.build_snapshot(std::nullopt, true, false);
            m.links = table;
            if (!whole) std::abort();
            Reference expected;
            if (!expected.apply(std::get<model::Built>(*whole).out)) std::abort();
            if (app.lines != expected.lines || app.shown() != expected.shown()) std::abort();
            break;
        }
        case 2: {
            const std::uint64_t c = 2 + (length ? static_cast<std::uint8_t>(chunk[0]) : 0) % 30;
            const std::uint64_t r = 1 + (length > 1 ? static_cast<std::uint8_t>(chunk[1]) : 0) % 12;
            m.resize_grid(c, r);
            m.cols = c;
            m.rows = r;
            ++m.generation;
            break;
        }
        default: break;
        }
    }
    return 0;
}
