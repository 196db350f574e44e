// Blank tails are left unstored: whatever the storage past a tail holds, every reader and every
// writer must give what they give when the tail is stored as blanks. Each stream runs three
// times, with the tails left as they are, stored as blanks and poisoned, and the three must
// agree on everything a reader can see.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "engine/vt/tests/terminal_support.h"

namespace ombrix::terminal {
namespace {

using screen::TailFill;
using screen::TailFillScope;

constexpr std::uint64_t Cols = 12;
constexpr std::uint64_t Rows = 5;

struct Pass {
    Terminal terminal = testing::make(Cols, Rows, 6);
    EventSink events;
    TailFill fill;

    explicit Pass(TailFill f) : fill(f) {}

    void feed(std::string_view bytes) {
        const TailFillScope scope(fill);
        terminal.feed(bytes, 0, events);
    }
    void resize(std::uint64_t cols, std::uint64_t rows) {
        const TailFillScope scope(fill);
        (void)terminal.primary().resize_with_map(cols, rows, true);
        (void)terminal.alternate().resize_with_map(cols, rows, false);
        terminal.clear_last_print_pos();
    }
    // What the screens show, plus what the scrollback costs and what a selection copies.
    [[nodiscard]] std::string seen() {
        if (terminal.sync_active()) terminal.flush_sync(events);
        std::string out = testing::state_dump(terminal);
        for (Screen* s : {&terminal.primary(), &terminal.alternate()}) {
            out += "bytes " + std::to_string(s->scrollback_bytes) + "\n";
            const auto lines = static_cast<std::int32_t>(s->rows.size());
            s->select(-3, 2, lines - 1, s->cols - 1);
            out += "selection " + s->selection_text() + "\n";
            s->selection.reset();
            out += s->check_invariants();
        }
        for (const auto& e : testing::describe(events)) out += e + "\n";
        return out;
    }
};

// Each run first scrolls lines through the whole scrollback, so that the rows on screen come
// back from the far end of it with their old text still in storage.
const std::string Stale = [] {
    std::string lines;
    for (int i = 0; i < 3; ++i)
        lines +=
            "\x1b[44mWWWWWWWWWWWW\x1b[m\r\nXXXXXXXXXXXX\r\n\x1b[4:3mYYYYYYYYYYYY\x1b[m\r\n"
            "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\n"
            "ZZZZZZZZZZZZ\r\nVVVVVVVVVVVV\r\n";
    return lines + "\r\n\r\n\r\n\r\n\r\n";
}();

void expect_agree(const std::string& in, std::uint64_t resize_cols = 0) {
    std::array<Pass, 3> runs{Pass(TailFill::Lazy), Pass(TailFill::Eager), Pass(TailFill::Poison)};
    for (Pass& r : runs) {
        r.feed(Stale);
        r.feed(in);
        if (resize_cols) {
            r.resize(resize_cols, Rows + 1);
            r.feed("\x1b[Hab\x1b[3;2H\xcc\x81\x1b[K");
        }
    }
    const std::string expected = runs[1].seen();
    EXPECT_EQ(runs[0].seen(), expected) << ::testing::PrintToString(in);
    EXPECT_EQ(runs[2].seen(), expected) << ::testing::PrintToString(in);
}

// Every way of writing into a tail, on rows whose storage holds an older line.
TEST(TerminalBlankTail, WritersIntoATailStoreWhatTheyLeaveBehind) {
    const char* const cases[] = {
        "\x1b[2;6Hx",                                      // a character past a gap
        "\x1b[2;6Habcdefghijkl",                           // a run past a gap, wrapping
        "\x1b[2;6H\xe4\xb8\xad\xe6\x96\x87",               // wide characters past a gap
        "\x1b[2;12H\xe4\xb8\xad",                          // a wide character that must wrap early
        "\x1b[2;7H\xcc\x81",                               // a mark on a tail cell
        "\x1b[2;5Hab\xcc\x81\x1b[2;9H\xcc\x88",            // marks on written and tail cells
        "\x1b[2;3H\x1b[2@",                                // insert characters
        "\x1b[2;3H\x1b[3P",                                // delete characters
        "\x1b[2;3H\x1b[4X",                                // erase characters
        "\x1b[2;1Habcdef\x1b[2;4H\x1b[K",                  // erase to the end on the tail's colour
        "\x1b[2;1Habcdef\x1b[2;8H\x1b[K",                  // the same from inside the tail
        "\x1b[2;1Habcdef\x1b[41m\x1b[2;4H\x1b[K",          // on another colour
        "\x1b[2;1Habcdef\x1b[48;2;1;2;3m\x1b[2;4H\x1b[K",  // on a direct colour
        "\x1b[2;1Habc\x1b[2;8H\x1b[1K",                    // erase to the cursor, through the tail
        "\x1b[2;1H\xe4\xb8\xad\xe4\xb8\xad\x1b[2;4H\x1b[K",  // erase from a wide character's spacer
        "\x1b[3;1H\x1b[J\x1b[2;5H\x1b[1J",                   // erase the display below and above
        "\x1b[2J\x1b[3;3Hq",                                 // clear, then write
        "\x1b[4h\x1b[2;3Habc\x1b[4l",                        // insert mode
        "\x1b#8",                                            // alignment pattern
        "\x1b[41m\r\n\r\n\r\n\x1b[mab",                      // rows scrolled in on another colour
        "\x1b[48;2;9;9;9m\r\n\r\n\x1b[mab\x1b[2;8Hc",        // and on a direct colour
        "\x1b[2;4r\x1b[4;1H\n\n\nab\x1b[r",                  // a scroll region
        "\x1b[2;1H\x1b[2L\x1b[3Mab",                         // inserted and deleted lines
        "\x1b[2S\x1b[T",                                     // scroll up and down
        "\x1b[?1049hab\r\n\r\n\r\n\r\n\r\ncd\x1b[2;9He",     // the alternate screen rotates
        "\x1b[?7l\x1b[2;6Habcdefghij\x1b[?7h",               // autowrap off
        "\x1b"
        "c"
        "ab",  // reset
    };
    for (const char* c : cases) expect_agree(c);
}

// Resizing rebuilds rows cell by cell, growing, shrinking and rewrapping them.
TEST(TerminalBlankTail, ResizesReadStoredCellsOnly) {
    for (std::uint64_t cols : {5u, 11u, 12u, 13u, 30u}) {
        SCOPED_TRACE(cols);
        expect_agree("\x1b[2;1Habcdefghijklmnop\x1b[4;3Hq", cols);
        expect_agree("\x1b[?1049h\x1b[2;5Habc", cols);
    }
}

// Random mixtures of writers, erasers, scrolls and resizes.
TEST(TerminalBlankTail, RandomStreamsAgreeUnderEveryFill) {
    const auto pieces = testing::stream_pieces();
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        std::array<Pass, 3> runs{Pass(TailFill::Lazy), Pass(TailFill::Eager),
                                 Pass(TailFill::Poison)};
        for (Pass& r : runs) r.feed(Stale);
        std::string trace;
        const int count = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < count; ++i) {
            if (rng() % 16 == 0) {
                const std::uint64_t cols = 1 + rng() % 20;
                const std::uint64_t rows = 1 + rng() % 8;
                trace += "<resize " + std::to_string(cols) + "x" + std::to_string(rows) + ">";
                for (Pass& r : runs) r.resize(cols, rows);
                continue;
            }
            const char* piece = pieces[rng() % pieces.size()];
            trace += piece;
            for (Pass& r : runs) r.feed(piece);
        }
        SCOPED_TRACE(::testing::PrintToString(trace));
        const std::string expected = runs[1].seen();
        ASSERT_EQ(runs[0].seen(), expected);
        ASSERT_EQ(runs[2].seen(), expected);
    }
}

}  // namespace
}  // namespace ombrix::terminal
