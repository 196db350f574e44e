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

struct Size {
    std::uint64_t cols = 12;
    std::uint64_t rows = 6;
    std::uint64_t scrollback = 20;
};

Outcome run_whole(const std::string& in, bool slow, std::size_t slice, Size size = {}) {
    Outcome r{testing::make(size.cols, size.rows, size.scrollback), {}};
    if (slow) r.terminal.use_slow_paths();
    r.events = testing::feed(r.terminal, in, 0, slice);
    if (r.terminal.sync_active()) r.terminal.flush_sync(r.events);
    return r;
}

Outcome run_split(const std::string& in, std::size_t cut, Size size = {}) {
    Outcome r{testing::make(size.cols, size.rows, size.scrollback), {}};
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

// Long runs of mixed text on a wide screen: more characters and marks than the text writer
// gathers at a time, a cell whose marks run full, marked text over marked text, records before a
// run and in the pen, astral characters, a repeat after a marked wide character, bytes that are
// not UTF-8, the row's end and emoji sequences.
TEST(TerminalDifferential, LongMarkedRunsOnAWideScreen) {
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string acute = "\xcc\x81";
    const std::string diaeresis = "\xcc\x88";
    const std::string wide = "\xe4\xb8\xad";
    const std::string astral = "\xf0\x9f\x98\x80";
    const std::string cases[] = {
        times("e" + acute, 150),
        "a" + times(acute + diaeresis, 40) + "b" + acute,
        times(wide + acute + "x" + diaeresis + " \xc3\xa9", 40),
        times(wide + acute, 60) + "\x1b[3b",
        times("e" + acute, 90) + "\r" + times(wide + diaeresis, 70) + "\r\n" +
            times("o" + acute, 9),
        times(astral + acute + "y", 50),
        "\x1b[4:3m\x1b[58;5;2m" + times(wide + acute + "e" + diaeresis, 40),
        times(wide + acute + "ab" + diaeresis, 120),
        // Bytes that are not UTF-8 inside runs, and a character cut short before other text.
        times(wide + acute + "\xff" + "e" + diaeresis + "\xe4\xb8" + "x" + acute, 30),
        // Runs of ASCII long enough to go back to the ASCII writer, between marked text.
        times(wide + acute + std::string(20, 'z') + "e" + acute, 12),
        // Marks at the row's end and after the wrap, and wide characters at the last column.
        std::string(199, 'a') + "e" + acute + diaeresis + acute + "b" + acute,
        std::string(199, 'a') + wide + acute + wide + diaeresis,
        std::string(198, 'a') + wide + acute + "c" + acute + std::string(197, 'd') + acute + wide +
            wide + acute,
        // Emoji with variation selectors, skin tones and joiners.
        times("\xe2\x9d\xa4\xef\xb8\x8f\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" + wide +
                  "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x98\xba\xef\xb8\x8e",
              15),
        // An astral character at every offset of the blocks the writer decodes at once.
        [&] {
            std::string out;
            for (int k = 0; k < 36; ++k) out += astral + acute + times("\xc3\xa9", k);
            return out;
        }(),
    };
    const Size size{200, 5, 3};
    for (const std::string& in : cases) {
        SCOPED_TRACE(::testing::PrintToString(in));
        const std::string expected = state_dump(run_whole(in, true, 1024, size).terminal);
        for (std::size_t slice : {1024, 7}) {
            const Outcome fast = run_whole(in, false, slice, size);
            ASSERT_EQ(fast.terminal.primary().check_invariants(), "");
            ASSERT_EQ(state_dump(fast.terminal), expected) << "slice " << slice;
        }
        for (std::size_t cut = 1; cut < in.size(); cut += 3)
            ASSERT_EQ(state_dump(run_split(in, cut, size).terminal), expected) << "cut " << cut;
    }
}

// Line feeds at the bottom of the screen take a plain case of their own wherever the top row and
// the row leaving the scrollback carry no record; each setup here sits on one side of a condition
// of that case, and the lines come both as plain text and after a sequence (the general line feed).
TEST(TerminalDifferential, PlainLineFeedsAgreeWithTheGeneralScroll) {
    struct Setup {
        const char* name;
        const char* before;
        void (*between)(Terminal&);  // what the owner does between the two parts
    };
    const auto none = [](Terminal&) {};
    const Setup setups[] = {
        {"plain", "", none},
        {"marks in the top row", "e\xcc\x81\r\n", none},
        {"a record leaving the scrollback", "\x1b[4:3m\x1b[58;5;2mu\x1b[0m\r\n", none},
        {"a direct background", "\x1b[48;2;1;2;3m", none},
        {"a scroll region", "\x1b[2;5r\x1b[6H", none},
        {"a region from the top", "\x1b[1;5r\x1b[5H", none},
        {"the view scrolled back", "", [](Terminal& t) { t.primary().scroll_display(2); }},
        {"rows of another width in the scrollback", "",
         [](Terminal& t) {
             (void)t.primary().resize_with_map(9, 6, false);
             t.clear_last_print_pos();
         }},
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 14; ++i)
        lines.push_back(std::string(1 + i % 7, static_cast<char>('a' + i)) +
                        (i % 3 == 0 ? "\x1b[3" + std::to_string(i % 8) + "m\n\r" : "\r\n"));
    // The state after every line: a row's cost shows in the byte count only until it leaves.
    auto run = [&](const Setup& setup, bool slow, std::size_t slice) {
        Outcome r = run_whole(setup.before, slow, slice, {12, 6, 4});
        std::vector<std::string> states;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) setup.between(r.terminal);
            for (const std::string& line : lines) {
                const EventSink more = testing::feed(r.terminal, line, 0, slice);
                r.events.insert(r.events.end(), more.begin(), more.end());
                const Screen& s = r.terminal.primary();
                states.push_back(state_dump(r.terminal) + "bytes " +
                                 std::to_string(s.scrollback_bytes) + " " + s.check_invariants());
            }
        }
        return std::pair{states, describe(r.events)};
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        const auto expected = run(setup, true, 1024);
        for (std::size_t slice : {1024, 5}) {
            const auto fast = run(setup, false, slice);
            ASSERT_EQ(fast.second, expected.second) << "slice " << slice;
            for (std::size_t i = 0; i < expected.first.size(); ++i)
                ASSERT_EQ(fast.first[i], expected.first[i]) << "slice " << slice << " line " << i;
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
