// Snapshots and find read rows whose blank tails are left unstored: with the tails poisoned they
// must show exactly what they show with the tails left as they are, scrolled back or not.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/find.h"
#include "engine/core/tests/model_support.h"
#include "engine/vt/screen.h"

namespace {

using namespace ombrix;
using screen::TailFill;
using screen::TailFillScope;

// The three results that get compared after a step. `matches` holds two entries per line, the hits
// for "a" and then those for a space, from the oldest scrollback line down to the last screen row.
struct Seen {
    std::vector<std::string> lines;
    std::vector<model::CellOut> cells;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> matches;
};

// The snapshot covers what is displayed, while find runs over every stored line of whichever
// screen is active.
Seen look(model::Model& m) {
    const auto built = model::testing::build(m);
    Seen seen{built.out.lines, built.out.cells, {}};
    const screen::Screen& s = m.active_screen();
    // Negative numbers address the scrollback: 8 stored lines and 4 rows give -8 to 3.
    for (auto line = -static_cast<std::int32_t>(s.scrollback.size());
         line < static_cast<std::int32_t>(s.rows.size()); ++line) {
        seen.matches.push_back(model::line_matches(s, line, "a"));
        // Searching for a space puts the blank tails themselves among the cells that must match.
        seen.matches.push_back(model::line_matches(s, line, " "));
    }
    return seen;
}

TEST(ModelBlankTail, SnapshotsAndFindIgnoreWhatTailsHold) {
    const char* const pieces[] = {
        "WWWWWWWWWWWWWWWW", "ab",           "\r\n",        "\x1b[44m",
        "\x1b[0m",          "\x1b[K",       "\x1b[2;9H",   "\x1b[2J",
        "\x1b[3P",          "\xe4\xb8\xad", "a\xcc\x81",   "\x1b]8;;http://x\x1b\\",
        "\x1b]8;;\x1b\\",   "\x1b[?1049h",  "\x1b[?1049l", "\x1b[S"};
    // The fixed seed repeats the same sequence on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(4);
    auto lazy = model::testing::make(12, 4, 8);
    auto poisoned = model::testing::make(12, 4, 8);
    for (int step = 0; step < 300; ++step) {
        std::string chunk;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k)
            chunk += pieces[rng() % std::size(pieces)];
        (void)lazy->feed(chunk);
        {
            // Poison covers this feed alone; the block ends before either model is read.
            const TailFillScope poison(TailFill::Poison);
            (void)poisoned->feed(chunk);
        }
        // The target runs from -2 to 9 and is drawn once, so both models scroll alike. The call
        // takes a difference: going from 3 to 5 passes 2.
        const auto offset = static_cast<std::int32_t>(rng() % 12) - 2;
        for (auto* m : {&lazy, &poisoned}) {
            (*m)->terminal.primary().scroll_display(
                offset - static_cast<std::int32_t>((*m)->terminal.primary().display_offset));
            // The scroll went straight to the screen, so the change is marked on the model by
            // hand.
            ++(*m)->generation;
        }
        const Seen a = look(*lazy);
        const Seen b = look(*poisoned);
        ASSERT_EQ(a.lines, b.lines) << "step " << step;
        ASSERT_EQ(a.cells, b.cells) << "step " << step;
        ASSERT_EQ(a.matches, b.matches) << "step " << step;
    }
}

// A blank tail left unstored shows as the same spaces written out: plain, on a colour, under a
// selection and under find matches reaching into it.
TEST(ModelBlankTail, TailsShowAsTheSpacesTheyStandFor) {
    // `pen` is fed ahead of the text, so it colours both the erased and the typed tail.
    struct Case {
        const char* name;
        const char* pen;
        bool select;
        bool find;
    };
    const Case cases[] = {{"plain", "", false, false},
                          {"on a colour", "\x1b[44m", false, false},
                          {"selected", "", true, false},
                          {"found", "", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One model erases after "ab", the other types 2 + 10 = 12 characters to fill the row.
        auto lazy = model::testing::make(12, 3, 0);
        auto typed = model::testing::make(12, 3, 0);
        (void)lazy->feed(std::string(c.pen) + "ab\x1b[K");
        (void)typed->feed(std::string(c.pen) + "ab" + std::string(10, ' '));
        for (auto* m : {&lazy, &typed}) {
            screen::Screen& screen = (*m)->terminal.primary();
            // Selections and marks name a row by its id, so each model needs its own.
            const screen::Row* row = screen.line(0);
            ASSERT_NE(row, nullptr);
            // Column 1 is the "b", so the selection starts on text and runs on into the tail.
            if (c.select) screen.selection = screen::Selection{row->id, 1, row->id, 7};
            // Columns 4 to 6 lie wholly inside the tail, which begins at column 2.
            if (c.find) (*m)->mark = model::FindMark{"  ", 4, 6, row->id, row->generation, 0};
        }
        const auto a = model::testing::build(*lazy);
        const auto b = model::testing::build(*typed);
        EXPECT_EQ(a.out.lines, b.out.lines);
        EXPECT_EQ(a.out.cells, b.out.cells);
    }
}

}  // namespace
