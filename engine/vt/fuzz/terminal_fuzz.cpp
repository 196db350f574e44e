// Feeds arbitrary output through the parser and terminal twice: on the fast paths and byte at a
// time, in slices cut where the input says, with the owner's resizes between some slices. Both
// must survive, keep every screen invariant and end in the same state. The byte-at-a-time run
// poisons the unstored cells of blank tails, so a reader that looks at them shows up too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/vt/terminal.h"

namespace {

using ombrix::terminal::EventSink;
using ombrix::terminal::Terminal;

void check(const ombrix::screen::Screen& s) {
    std::string problem = s.check_invariants();
    if (!problem.empty()) {
        std::fprintf(stderr, "screen invariant broken: %s\n", problem.c_str());
        std::abort();
    }
}

std::string summary(const Terminal& t) {
    std::string out;
    for (const auto* s : {&t.primary(), &t.alternate()}) {
        out += std::to_string(s->cursor.row) + "," + std::to_string(s->cursor.col) + "," +
               std::to_string(s->cursor.pending_wrap) + "|";
        for (const auto& rows : {&s->scrollback, &s->rows}) {
            for (const auto& r : *rows) {
                out += r.text();
                out += r.wrapped ? '\\' : '|';
                for (const auto& c : r.view()) out += std::to_string(c.style) + ",";
            }
        }
    }
    return out;
}

void settle(Terminal& t, EventSink& events) {
    if (t.sync_active()) t.flush_sync(events);
    check(t.primary());
    check(t.alternate());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the size and where the fast run cuts its slices.
    const std::uint64_t cols = 1 + data[0] % 40;
    const std::uint64_t rows = 1 + data[1] % 12;
    const std::size_t slice = 1 + (data[0] ^ data[1]) % 64;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    auto fast = Terminal::create(cols, rows, 16);
    auto slow = Terminal::create(cols, rows, 16);
    if (!fast || !slow) std::abort();
    slow->use_slow_paths();
    EventSink fast_events;
    EventSink slow_events;
    for (std::size_t i = 0; i < input.size(); i += slice) {
        const std::string_view part = input.substr(i, slice);
        fast->feed(part, 0, fast_events);
        {
            const ombrix::screen::TailFillScope poison(ombrix::screen::TailFill::Poison);
            slow->feed(part, 0, slow_events);
        }
        for (Terminal* t : {&*fast, &*slow}) {
            const ombrix::screen::TailFillScope fill(t == &*slow ? ombrix::screen::TailFill::Poison
                                                                 : ombrix::screen::TailFill::Lazy);
            // Some slices end with a resize, as the owner performs it between slices.
            if (part.size() >= 3 && (part[0] & 0x7) == 0) {
                const std::uint64_t c = 1 + static_cast<std::uint8_t>(part[1]) % 40;
                const std::uint64_t r = 1 + static_cast<std::uint8_t>(part[2]) % 12;
                (void)t->primary().resize_with_map(c, r, true);
                (void)t->alternate().resize_with_map(c, r, false);
                t->clear_last_print_pos();
            }
        }
    }
    settle(*fast, fast_events);
    settle(*slow, slow_events);
    if (summary(*fast) != summary(*slow) || fast_events != slow_events) {
        std::fprintf(stderr, "fast and byte-at-a-time paths disagree\n");
        std::abort();
    }
    return 0;
}
