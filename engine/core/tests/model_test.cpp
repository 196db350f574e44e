/*
 * Feeds terminal byte streams to a fresh model and checks what comes out: the replies feed
 * returns, the model's state, built snapshots, text search and image placements. In the snapshot
 * tests a build is committed before its revision is passed back as the base of the next request. A
 * long random run applies such partial builds one after another and compares the result with a
 * full build at each step. Rows count from the top of the live screen, and negative rows lie in
 * the scrollback.
 */
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/model.h"
#include "engine/core/tests/model_support.h"
#include "engine/core/tests/snapshot_merge.h"

namespace {

using namespace ombrix;
using model::Model;
using Reference = model::testing::MergedSnapshot;
using model::testing::b64;
using model::testing::build;
using model::testing::make;

TEST(Model, RepliesAreAllDeliveredOrNoneAtTheLimit) {
    auto m = make();
    std::string queries;
    // 16384 queries with 4 reply bytes each make exactly 65536 bytes, the largest reply that is
    // still delivered.
    for (int i = 0; i < 0x10000 / 4; ++i) queries += "\x1b[5n";  // each answers ESC [ 0 n
    EXPECT_EQ(m->feed(queries).size(), 0x10000u);
    EXPECT_FALSE(m->error);
    // One query more would need 65540 bytes, so the whole reply is dropped rather than cut in the
    // middle of a sequence.
    EXPECT_EQ(m->feed(queries + "\x1b[5n"), "");
    EXPECT_EQ(m->error, "terminal reply limit exceeded");
    EXPECT_EQ(m->feed("\x1b[5n"), "\x1b[0n");  // the next call starts afresh
}

TEST(Model, ProgramStatusCapabilitiesFollowTheChromeSetting) {
    auto m = make();
    // The query ends in BEL, but the reply ends in ESC and a backslash whatever the query used.
    const std::string reply = m->feed("\x1b]7501;?\x07");
    EXPECT_EQ(
        reply,
        "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\");
    EXPECT_EQ(reply.size(), 80u);
    m->program_chrome = false;
    EXPECT_EQ(m->feed("\x1b]7501;?\x07"), "");
}

TEST(Model, TitlesClipboardAndBell) {
    auto m = make();
    (void)m->feed("\x1b]0;   \x07");
    // A title of blanks alone falls back to the default; one with visible text, as below, keeps
    // its outer spaces.
    EXPECT_EQ(m->title, "Ombrix");
    (void)m->feed("\x1b]0; build \x07");
    EXPECT_EQ(m->title, " build ");
    for (int i = 0; i < 5; ++i)
        (void)m->feed("\x1b]52;c;" + b64("clip" + std::to_string(i)) + "\x07");
    // Four entries fit. The fifth is refused and pushes nothing out, so the last one held is
    // clip3, not clip4.
    ASSERT_EQ(m->clipboard.size(), 4u);
    EXPECT_EQ(m->clipboard.back(), "clip3");
    // Emptied first, so that a full queue cannot be the reason the next entry is missing.
    m->clipboard.clear();
    (void)m->feed("\x1b]52;c;" + b64(std::string(0x10001, 'x')) + "\x07");
    // A text of 65537 bytes is dropped whole; no shortened copy is queued.
    EXPECT_TRUE(m->clipboard.empty());
    (void)m->feed("\a\a");
    EXPECT_EQ(m->bells, 2u);
}

TEST(Model, RunningCommandCapturesItsOutputUpToTheCap) {
    auto m = make();
    (void)m->feed("\x1b]133;A\x07\x1b]772;" + b64("make") + "\x07\x1b]133;C\x07");
    (void)m->feed(std::string(20000, 'o'));
    (void)m->feed(
        "\x1b]133;D;0\x07"
        "after");
    auto out = m->shell.command_output(1);
    ASSERT_TRUE(out);
    const std::string text = json::write(*out);
    // 20000 bytes were printed and 16384 kept, and the flag tells the reader of the JSON that the
    // text is incomplete.
    EXPECT_NE(text.find("\"truncated\":true"), std::string::npos) << text;
    EXPECT_TRUE(m->shell.history_ring.back().output.size() == 16384);
}

TEST(Model, PromptMarkClearsEditedPromptAndCompletionIsAudited) {
    auto m = make();
    // Both flags are set by hand, so only the marks fed below can clear them.
    m->control.prompt_edited = true;
    m->control.awaiting_completion = true;
    (void)m->feed("\x1b]133;A\x07");
    EXPECT_FALSE(m->control.prompt_edited);
    (void)m->feed("\x1b]133;D;1\x07");
    EXPECT_FALSE(m->control.awaiting_completion);
    ASSERT_FALSE(m->control.audit_ring.empty());
    // The mark arrives in the same stream as program output, which could print it too, so the
    // event records an observation and not a proof.
    EXPECT_EQ(m->control.audit_ring.back().event, "shell_completion_observed_untrusted");
}

TEST(Model, GenerationEpochAndSyncDeadline) {
    auto m = make();
    std::uint64_t now = 1000;
    // The clock reads the local variable by reference: assigning to it moves the model's time
    // without sleeping.
    m->clock = [&] { return now; };
    const auto g = m->generation;
    (void)m->feed("");
    // Even an empty feed counts as a change.
    EXPECT_EQ(m->generation, g + 1);

    m->resize_grid(20, 5);
    // The grid already has 20 by 5 cells, so asking for that size again starts no new epoch.
    EXPECT_EQ(m->resize_epoch, 0u);

    (void)m->feed("\x1b[?2026hhidden");
    const auto before = m->generation;
    // The clock has not moved since the synchronized update began, so this call must leave the
    // generation alone.
    EXPECT_EQ(m->expire_sync(), "");
    EXPECT_EQ(m->generation, before);
    // 151 is past the deadline. Ending the update then counts as exactly one change.
    now += 151;
    (void)m->expire_sync();
    EXPECT_EQ(m->generation, before + 1);
    EXPECT_FALSE(m->terminal.sync_active());
}

TEST(Model, CellSizeQuerySplitAnywhereIsAnswered) {
    const std::string query = "\x1b[16t";
    // The query has 5 bytes, so cuts 1 to 4 cover each split that leaves both parts non-empty.
    for (std::size_t cut = 1; cut < query.size(); ++cut) {
        auto m = make();
        std::string reply = m->feed(query.substr(0, cut));
        reply += m->feed(query.substr(cut));
        // The reply names the height first: 16, then the width, 8.
        EXPECT_EQ(reply, "\x1b[6;16;8t") << cut;
        // No part of the split query may show up as text on the first row.
        EXPECT_EQ(build(*m).out.lines[0].find_first_not_of(' '), std::string::npos);
    }
}

// --- Snapshots ---------------------------------------------------------------------------------

TEST(Snapshot, UnchangedPartialAndFull) {
    auto m = make();
    (void)m->feed("one\r\ntwo\r\nthree");
    auto first = build(*m);
    EXPECT_FALSE(first.out.partial);
    EXPECT_EQ(first.out.lines.size(), 5u);
    EXPECT_EQ(first.out.lines[1].substr(0, 3), "two");
    // Later requests name this revision as their base, so it is committed before they are made.
    m->commit_snapshot(first.commit);

    // Called directly because the build helper fails the test on an unchanged answer, which is the
    // one wanted here.
    auto same = m->build_snapshot(first.out.revision, true, true);
    ASSERT_TRUE(same);
    EXPECT_TRUE(std::holds_alternative<model::Unchanged>(*same));

    (void)m->feed("\r\nfour");
    auto next = m->build_snapshot(first.out.revision, true, true);
    auto& built = std::get<model::Built>(*next);
    ASSERT_TRUE(built.out.partial);
    // The text before ended on row 2 of 5, so the new line lands on row 3 without scrolling, and
    // that row alone is sent.
    EXPECT_EQ(built.out.dirty, (std::vector<std::uint64_t>{3}));
    ASSERT_EQ(built.out.lines.size(), 1u);
    EXPECT_EQ(built.out.lines[0].substr(0, 4), "four");
    for (const auto& c : built.out.cells) EXPECT_EQ(c.row, 3);

    m->resize_grid(21, 5);
    m->cols = 21;
    auto after_resize = m->build_snapshot(first.out.revision, true, true);
    // Rows 20 columns wide cannot be patched into a grid of 21, so the old revision gets a full
    // snapshot.
    EXPECT_FALSE(std::get<model::Built>(*after_resize).out.partial);
}

TEST(Snapshot, ScrollingIsSentAsAShift) {
    auto m = make(10, 10);
    // The line break comes before each line but the first, so ten lines fill ten rows and nothing
    // scrolls yet.
    for (int i = 0; i < 10; ++i) (void)m->feed((i ? "\r\nline" : "line") + std::to_string(i));
    auto first = build(*m);
    m->commit_snapshot(first.commit);
    (void)m->feed("\r\nline10");
    auto with = std::get<model::Built>(*m->build_snapshot(first.out.revision, true, true));
    // line10 moves everything up by one. The receiver can move its own rows, and only the new
    // bottom row travels.
    EXPECT_EQ(with.out.shift, 1u);
    EXPECT_EQ(with.out.dirty, (std::vector<std::uint64_t>{9}));
    auto without = std::get<model::Built>(*m->build_snapshot(first.out.revision, true, false));
    EXPECT_FALSE(without.out.shift);
    // Without a shift the moved rows differ from the base in place, so nearly the whole screen is
    // sent.
    EXPECT_GE(without.out.lines.size(), 9u);
}

TEST(Snapshot, CellsColoursAndBlankCells) {
    auto m = make(10, 2);
    (void)m->feed(
        "\x1b[2m\x1b[38;2;200;100;50mD\x1b[0m \x1b[41m \x1b[0m\x1b[8mH\x1b[0m\xe4\xb8\xad");
    auto s = build(*m).out;
    // Keyed by column, so that a cell left out of the snapshot can be told from one sent blank.
    std::map<std::uint64_t, model::CellOut> row0;
    for (const auto& c : s.cells) {
        if (c.row == 0) row0[c.col] = c;
    }
    // 200, 100 and 50 become 130, 65 and 32.5, cut to 32: 0x82, 0x41, 0x20.
    EXPECT_EQ(row0.at(0).fg, 0x824120u);  // dim: each channel x 0.65, truncated
    EXPECT_FALSE(row0.count(1));          // a plain blank is left out
    EXPECT_EQ(row0.at(2).flags, 0u);      // a red blank is sent, with no flags
    EXPECT_EQ(row0.at(3).text, " ");      // hidden
    EXPECT_EQ(row0.at(4).text, "\xe4\xb8\xad");
    EXPECT_TRUE(row0.at(4).flags & model::cell_flag::Wide);
    // The second column of the wide character is sent with empty text, so the character is not
    // drawn twice.
    EXPECT_EQ(row0.at(5).text, "");
    EXPECT_FALSE(row0.at(5).flags & model::cell_flag::Wide);
    EXPECT_EQ(s.lines[0].substr(0, 7), "D   \xe4\xb8\xad");  // a hidden cell reads as a space
}

TEST(Snapshot, PartialSnapshotsMergeIntoTheFullOne) {
    // The seed is fixed, so a failure comes back at the same step.
    std::mt19937 rng(7);
    // Mixes text, wide and combining characters, erasing, inserted and deleted lines, scrolling
    // both ways and switches of screen, which move or change rows in different ways.
    const char* pieces[] = {
        "word ",   "\r\n",         "\x1b[31mred\x1b[0m", "\x1b[2;3H",   "\x1b[K",      "\x1b[1L",
        "\x1b[2M", "\xe4\xb8\xad", "e\xcc\x81",          "\x1b[?1049h", "\x1b[?1049l", "\x1b[S",
        "\x1b[T",  "\t|"};
    auto m = make(12, 6, 50);
    Reference ref;
    std::optional<std::uint64_t> since;
    for (int step = 0; step < 400; ++step) {
        std::string chunk;
        for (int k = 0, n = static_cast<int>(rng() % 6); k < n; ++k)
            chunk += pieces[rng() % std::size(pieces)];
        (void)m->feed(chunk);
        if (rng() % 9 == 0) {
            const auto delta = static_cast<std::int32_t>(rng() % 7) - 3;
            m->terminal.primary().scroll_display(delta);
            // The scroll, from -3 to 3 lines, goes straight to the screen and past the model, so
            // the generation is advanced here by hand.
            ++m->generation;
        }
        auto r = m->build_snapshot(since, true, rng() % 2 == 0);
        ASSERT_TRUE(r) << r.error();
        // An unchanged answer leaves the reference and its base as they are; the comparison below
        // must hold all the same.
        if (auto* b = std::get_if<model::Built>(&*r)) {
            ASSERT_TRUE(ref.apply(b->out));
            m->commit_snapshot(b->commit);
            since = b->out.revision;
        }
        // This full build is not committed, so it does not disturb the base of the partial ones.
        auto whole = build(*m).out;
        Reference expected;
        ASSERT_TRUE(expected.apply(whole));
        ASSERT_EQ(ref.lines, expected.lines) << "step " << step;
        ASSERT_EQ(ref.cells, expected.cells) << "step " << step;
    }
}

// --- Find ---------------------------------------------------------------------------------------

TEST(Find, SpansColumnsAndMarks) {
    auto m = make(20, 4, 10);
    (void)m->feed(
        "aaaa\r\n\xe4\xb8\xad"
        "b\r\ne\xcc\x81x\r\nx \x1b[8my\x1b[0m");
    const auto& screen = m->active_screen();
    using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Spans leave out their end column, and matches do not overlap: the second starts where the
    // first ended.
    EXPECT_EQ(model::line_matches(screen, 0, "aa"), (Spans{{0, 2}, {2, 4}}));
    EXPECT_EQ(model::line_matches(screen, 1, "\xe4\xb8\xad"), (Spans{{0, 2}}));
    EXPECT_EQ(model::line_matches(screen, 1, "b"), (Spans{{2, 3}}));
    EXPECT_EQ(model::line_matches(screen, 2, "e"), (Spans{{0, 1}}));
    // Hidden text is found like any other, but blanks after the last character of a row are not,
    // as the next check shows.
    EXPECT_EQ(model::line_matches(screen, 3, "x y"), (Spans{{0, 3}}));
    EXPECT_EQ(model::line_matches(screen, 3, "y "), Spans{});

    // The search starts after column 3, the last "a", and does not wrap round to the top.
    auto next = model::next_match(screen, "a", 0, 3, -10, 3);
    EXPECT_FALSE(next);
    EXPECT_EQ(model::next_match(screen, "x", 2, 1, -10, 3), (model::Match{3, 0, 1}));
    EXPECT_EQ(model::previous_match(screen, "a", 1, 0, -10, 3), (model::Match{0, 3, 4}));

    const auto* row = screen.line(0);
    // The mark copies the row's id and generation, by which the row is found again after it moves.
    m->mark = model::FindMark{"aa", 2, 4, row->id, row->generation, 0};
    EXPECT_EQ(m->current_mark(), (model::Match{0, 2, 4}));
    (void)m->feed("\r\n\r\n\r\n");  // the row scrolls into the scrollback unchanged
    // The cursor was on the last of 4 rows, so three line breaks scroll three times and row 0
    // becomes -3.
    EXPECT_EQ(m->current_mark(), (model::Match{-3, 2, 4}));
    (void)m->feed("\x1b[H\x1b[2Jzz");
    // Points the mark at the row's place in the scrollback, so the lookup fails because the row is
    // gone and not because the line is out of date.
    m->mark->line = -3;
    (void)m->feed("\x1b[3J");  // the row is gone
    EXPECT_FALSE(m->current_mark());
}

}  // namespace

namespace {

TEST(Model, GraphicsCommandsSeeTheCursorAndPlacementsScrollWithText) {
    auto m = make(20, 5, 10);
    // One red pixel, placed where the text before it left the cursor.
    const std::string put =
        "\x1b_Ga=T,f=32,s=1,v=1,i=7;" + b64(std::string("\xff\x00\x00\xff", 4)) + "\x1b\\";
    // Text and graphics are handled in stream order: the image takes the cursor position left by
    // "cd", row 1 and column 2.
    const std::string reply = m->feed("ab\r\ncd" + put + "ef");
    EXPECT_EQ(reply, "\x1b_Gi=7;OK\x1b\\");
    auto s = build(*m).out;
    ASSERT_EQ(s.images.size(), 1u);
    EXPECT_EQ(s.images[0].id, 7u);
    EXPECT_EQ(s.images[0].row, 1);
    EXPECT_EQ(s.images[0].col, 2u);
    EXPECT_EQ(s.lines[1].substr(0, 5), "cd ef");  // the cursor moved past the one-cell image

    (void)m->feed("\r\n\r\n\r\n\r\n");  // one line into the scrollback
    s = build(*m).out;
    ASSERT_EQ(s.images.size(), 1u);
    // From row 1, three line breaks reach the bottom row and the fourth scrolls, which takes the
    // image from row 1 to 0.
    EXPECT_EQ(s.images[0].row, 0);
    (void)m->feed("\x1b[?1049h\x1b[?1049l");
    EXPECT_EQ(build(*m).out.images.size(),
              1u);          // primary placements survive a visit to the alternate screen
    (void)m->feed("\r\n");  // now in the scrollback: kept, but not shown
    EXPECT_TRUE(build(*m).out.images.empty());
    ASSERT_EQ(m->graphics.placements.size(), 1u);
    EXPECT_EQ(m->graphics.placements[0].row, -1);
    m->terminal.primary().scroll_display(1);
    // The placement stays at row -1; with the view scrolled back by one line it shows at row 0.
    EXPECT_EQ(build(*m).out.images.at(0).row, 0);
}

}  // namespace
