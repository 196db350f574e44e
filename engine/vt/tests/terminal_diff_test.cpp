// The fast paths (text runs, the CSI cache, the line fast path, the run writers) must give
// exactly what the byte-at-a-time path gives, however the output is cut into slices.

#include <gtest/gtest.h>

#include <random>

#include "engine/common/utf8.h"
#include "engine/vt/tests/terminal_support.h"

namespace ombrix::terminal {
namespace {

using testing::describe;
using testing::state_dump;
using testing::stream_pieces;

struct Outcome {
    Terminal terminal;
    EventSink events;
};

Outcome run_whole(const std::string& in, bool slow, std::size_t slice) {
    Outcome r{testing::make(12, 6, 20), {}};
    if (slow) r.terminal.use_slow_paths();
    r.events = testing::feed(r.terminal, in, 0, slice);
    if (r.terminal.sync_active()) r.terminal.flush_sync(r.events);
    return r;
}

Outcome run_split(const std::string& in, std::size_t cut) {
    Outcome r{testing::make(12, 6, 20), {}};
    std::string_view v(in);
    for (std::string_view part : {v.substr(0, cut), v.substr(cut)}) {
        r.terminal.feed(part, 0, r.events);
    }
    if (r.terminal.sync_active()) r.terminal.flush_sync(r.events);
    return r;
}

TEST(TerminalDifferential, FastAndSlowPathsAgreeWholeAndSplit) {
    std::mt19937 rng(2026);
    for (int round = 0; round < 300; ++round) {
        std::string in;
        const int count = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) in += stream_pieces()[rng() % stream_pieces().size()];
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const Outcome slow = run_whole(in, true, 1024);
        const std::string expected = state_dump(slow.terminal);
        const auto expected_events = describe(slow.events);
        const Outcome fast = run_whole(in, false, 1024);
        ASSERT_EQ(fast.terminal.primary().check_invariants(), "") << ::testing::PrintToString(in);
        ASSERT_EQ(fast.terminal.alternate().check_invariants(), "");
        ASSERT_EQ(slow.terminal.primary().check_invariants(), "") << ::testing::PrintToString(in);
        ASSERT_EQ(state_dump(fast.terminal), expected) << "input: " << ::testing::PrintToString(in);
        ASSERT_EQ(describe(fast.events), expected_events);
        for (std::size_t cut = 1; cut < in.size(); ++cut) {
            const Outcome split = run_split(in, cut);
            ASSERT_EQ(state_dump(split.terminal), expected)
                << "cut " << cut << " input: " << ::testing::PrintToString(in);
            ASSERT_EQ(describe(split.events), expected_events) << "cut " << cut;
        }
    }
}

// Text whose characters fall on every offset around the parser's 16-byte blocks and the right
// margin: wide characters meet the last column, marks follow cells an earlier run or slice
// wrote, and slices are cut inside characters. Each setup changes what the writers must honour.
TEST(TerminalDifferential, MixedTextAtBlockEdgesAndTheMargin) {
    const char* const setups[] = {
        "",
        "\x1b[4:3m\x1b[58;5;2m",                                           // cells carry a record
        "\x1b]8;;http://x\x1b\\",                                          // and a link
        "\x1b[?7l",                                                        // autowrap off
        "\x1b[4h",                                                         // insert mode
        "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r",  // overwrites wide cells
        "\x1b[?1049h\x1b[41mqqqq\x1b[6;3H\n",  // a fill left pending on the bottom row
    };
    const char* const tails[] = {
        "\xe4\xb8\xad\xcc\x81x\xcc\x88",
        "\xcc\x81\x65\xcc\x81\xcc\x88\xe3\x81\x82",
        "\xc3\xa9\xea\xb0\x80\xe6\x96\x87\xe5\xad\x97\xe4\xb8\xad",
        "\xf0\x9f\x98\x80\xcc\x81\xc2\x85y",
    };
    for (const char* setup : setups) {
        for (std::size_t lead = 0; lead <= 20; ++lead) {
            for (const char* tail : tails) {
                const std::string in =
                    std::string(setup) + std::string(lead, 'a') + tail + tail + "\r\nb" + tail;
                SCOPED_TRACE(::testing::PrintToString(in));
                const Outcome slow = run_whole(in, true, 1024);
                const std::string expected = state_dump(slow.terminal);
                const Outcome fast = run_whole(in, false, 1024);
                ASSERT_EQ(fast.terminal.primary().check_invariants(), "");
                ASSERT_EQ(state_dump(fast.terminal), expected);
                for (std::size_t cut = 1; cut < in.size(); ++cut)
                    ASSERT_EQ(state_dump(run_split(in, cut).terminal), expected) << "cut " << cut;
            }
        }
    }
}

// Every code point, 480 to a screen, decoded and measured by the text writers as by the
// byte-at-a-time path.
TEST(TerminalDifferential, EveryCodePointAgrees) {
    Terminal fast = testing::make(80, 12, 0);
    Terminal slow = testing::make(80, 12, 0);
    slow.use_slow_paths();
    EventSink events;
    for (char32_t first = 0xA0; first < 0x110000; first += 480) {
        std::string in = "\x1b[H\x1b[2J";
        for (char32_t c = first; c < first + 480 && c < 0x110000; ++c)
            if (c < 0xD800 || c > 0xDFFF) utf8::append(in, c);
        fast.feed(in, 0, events);
        slow.feed(in, 0, events);
        events.clear();
        ASSERT_EQ(state_dump(fast), state_dump(slow))
            << std::hex << static_cast<std::uint32_t>(first);
    }
}

}  // namespace
}  // namespace ombrix::terminal
