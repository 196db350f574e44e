// Any bytes as a snapshot reply from a workspace host (JSON head, then a NUL and a binary cell
// block): the compact cell scanner gives up or cuts the cells out; decoding refuses with an error
// or gives a snapshot; one that passes the workspace check merges onto itself and onto a blank
// base without a fault, and keeps its cell order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "app/base/app_json.h"
#include "app/bridge/CellBlock.h"
#include "app/bridge/CellScanner.h"
#include "app/bridge/Snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix;
    using namespace ombrix::app;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = bytes.find('\0');
    const std::string_view head = bytes.substr(0, nul);
    if (auto split = CellScanner::split(head)) {
        if (split->first.size() > head.size() + 2) std::abort();
    }
    try {
        const app_json::Value reply = app_json::parse(head);
        const auto payload = app_json::optionalMember<app_json::Value>(reply, "data");
        if (!payload) return 0;
        Snapshot snapshot = Snapshot::decode(*payload);
        if (nul != std::string_view::npos && snapshot.cells_binary) {
            snapshot.cells = CellBlock::decode(std::span(data + nul + 1, size - nul - 1),
                                               snapshot.cells_binary->count);
        }
        snapshot.validateWorkspaceFrame();
        Snapshot base = snapshot;
        base.partial.reset();
        base.lines.assign(static_cast<std::size_t>(base.rows), "");
        for (const Snapshot* on : {&base, &snapshot}) {
            const auto merged = on->applying(snapshot);
            if (!merged) continue;
            for (std::size_t i = 1; i < merged->cells.size(); ++i) {
                const Cell& a = merged->cells[i - 1];
                const Cell& b = merged->cells[i];
                if (a.row * merged->cols + a.col >= b.row * merged->cols + b.col) std::abort();
            }
        }
        (void)Snapshot::decode(snapshot.encode());
    } catch (const Error&) {
    } catch (const CellBlock::Invalid&) {
    }
    return 0;
}
