// Feeds arbitrary command bodies to one graphics store and checks its invariants after each.
// Input: bodies separated by 0x00. Commands that would read files or shared memory are only
// parsed: the fuzzer must not read or remove files of the machine it runs on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/graphics.h"
#include "engine/core/placeholder.h"

namespace {

using namespace ombrix::graphics;
namespace placeholder = ombrix::placeholder;

// check_invariants returns a text when something is broken, and the abort makes the fuzzer report
// the input.
void check(const Graphics& g) {
    if (g.check_invariants()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The budgets, 16 MiB and 4 MiB, outlive a single input and are shared by copies, so bytes
    // that one store failed to give back would stay charged in later inputs.
    static const Budget images(1 << 24);
    static const Budget pending(1 << 22);
    Graphics g(images, pending);
    PlacementContext context{.cursor_col = 3,
                             .screen_rows = 24,
                             .cursor_row = 2,
                             .cell_width = 9,
                             .cell_height = 17,
                             .alternate = false};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        const std::string_view body = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        const ParsedBody parsed = parse(body);
        // A continuation runs with the first chunk's command, so while a transfer is pending the
        // medium comes from there. A body with other_keys set ends that transfer and is judged by
        // its own medium.
        const std::uint8_t medium = g.pending && !parsed.command.other_keys
                                        ? g.pending->command.medium
                                        : parsed.command.medium;
        if (medium == 'f' || medium == 't' || medium == 's') continue;
        // Bodies that begin with A and are longer than two bytes also flip the screen, so one
        // input can exercise both.
        if (body.size() > 2 && body[0] == 'A') context.alternate = !context.alternate;
        const GraphicsOutcome out = g.handle(body, context);
        (void)out;
        check(g);
        (void)g.drawn(context.alternate);
        for (const Placement& p : g.placements) {
            if (!p.virtual_placement) continue;
            placeholder::Cell cell;
            // The id is split into its low 24 bits and its top byte: 0x80000001 becomes image 1
            // and msb 0x80.
            cell.image = p.image & 0xFFFFFF;
            cell.msb = p.image >> 24;
            cell.row = 0;
            cell.column = 0;
            const placeholder::Cell cells[] = {cell};
            (void)placeholder::fragments(cells, 0, g, 9, 17, p.alternate);
        }
        (void)g.advance_animations(
            ombrix::clock::Uptime::time_point(std::chrono::milliseconds(size)));
    }
    if (images.used() != 0 && g.held > images.used()) std::abort();
    return 0;
}
