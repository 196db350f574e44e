// The model's edge cases: the reply limit across every road a reply takes, placements that
// follow the text through scrolls, clears, screen switches, resets and resizes, the link table,
// the unchanged answer, placeholder fragments, colours and shift detection, and find.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/base64.h"
#include "engine/core/model.h"
#include "engine/core/tests/model_support.h"
#include "engine/core/tests/snapshot_merge.h"
#include "engine/core/wire.h"

namespace {

using namespace ombrix;
using model::Model;
using Reference = model::testing::MergedSnapshot;
using model::testing::b64;
using model::testing::build;
using model::testing::make;

bool unchanged(Model& m, std::uint64_t since) {
    auto r = m.build_snapshot(since, true, true);
    EXPECT_TRUE(r) << r.error();
    return std::holds_alternative<model::Unchanged>(*r);
}

const std::string red_pixel = b64(std::string("\xff\x00\x00\xff", 4));

// Transmits a one-pixel image with id `id` and places it at the cursor over `rows` × `cols`
// cells, without moving the cursor.
std::string put(unsigned id, unsigned rows = 1, unsigned cols = 1) {
    return "\x1b_Ga=T,f=32,s=1,v=1,q=2,C=1,i=" + std::to_string(id) + ",r=" + std::to_string(rows) +
           ",c=" + std::to_string(cols) + ";" + red_pixel + "\x1b\\";
}

std::string at(unsigned row, unsigned col = 0) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// The (image, row) of every placement, in order.
std::vector<std::pair<std::uint32_t, std::int32_t>> placements(const Model& m) {
    std::vector<std::pair<std::uint32_t, std::int32_t>> out;
    for (const auto& p : m.graphics.placements) out.emplace_back(p.image, p.row);
    return out;
}
using Places = std::vector<std::pair<std::uint32_t, std::int32_t>>;

// --- The reply limit ---------------------------------------------------------------------------

// Every road a reply takes counts towards one limit per feed call: terminal answers, the
// cell-size query, graphics answers and the status capabilities.
TEST(ModelEdges, ReplyLimitCoversEveryKindOfReply) {
    std::string dsrs;
    for (int i = 0; i < 0x10000 / 4; ++i) dsrs += "\x1b[5n";  // ESC [ 0 n each: exactly the limit
    struct Case {
        const char* name;
        std::string tail;
        std::uint64_t generations;  // a graphics command counts as a change of its own
    };
    const Case cases[] = {
        {"terminal answer", "\x1b[5n", 1},
        {"cell-size query", "\x1b[16t", 1},
        {"graphics answer", "\x1b_Ga=q,i=1,s=1,v=1,f=32;" + red_pixel + "\x1b\\", 2},
        {"status capabilities", "\x1b]7501;?\x07", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make();
        EXPECT_EQ(m->feed(dsrs).size(), 0x10000u);
        EXPECT_FALSE(m->error);
        const auto g = m->generation;
        EXPECT_EQ(m->feed(dsrs + c.tail), "");
        EXPECT_EQ(m->error, "terminal reply limit exceeded");
        EXPECT_EQ(m->generation, g + c.generations);
        // A reply that comes first also counts: the limit is on the call's whole buffer.
        m->error.reset();
        EXPECT_EQ(m->feed(c.tail + dsrs), "");
        EXPECT_EQ(m->error, "terminal reply limit exceeded");
        EXPECT_FALSE(m->feed("\x1b[5n").empty());
    }
}

// Once a call's replies are dropped, later queries of the same call still take effect; only
// their answers are lost.
TEST(ModelEdges, DroppedRepliesStillRunTheirCommands) {
    auto m = make();
    std::string dsrs;
    for (int i = 0; i < 0x10000 / 4 + 1; ++i) dsrs += "\x1b[5n";
    const std::string after =
        "\x1b]0;later\x07"
        "\x1b_Ga=t,f=32,s=1,v=1,i=4;" +
        red_pixel + "\x1b\\" + "\x1b[16t\x1b]7501;?\x07\x1b[5n";
    EXPECT_EQ(m->feed(dsrs + after), "");
    EXPECT_EQ(m->title, "later");
    EXPECT_TRUE(m->graphics.images.contains(4));
    EXPECT_EQ(m->error, "terminal reply limit exceeded");
}

// A title of Unicode white space only (no-break and ideographic spaces) used to be kept as the
// title, because only ASCII white space counted as blank.
TEST(ModelEdges, TitlesOfAnyWhiteSpaceAreBlank) {
    auto m = make();
    for (const std::string blank : {"\xc2\xa0", "\xe3\x80\x80 \t", "\xe2\x80\x83"}) {
        (void)m->feed("\x1b]0;x\x07");
        (void)m->feed("\x1b]0;" + blank + "\x07");
        EXPECT_EQ(m->title, "Ombrix");
    }
    (void)m->feed("\x1b]0;\xe3\x80\x80x\xe3\x80\x80\x07");
    EXPECT_EQ(m->title, "\xe3\x80\x80x\xe3\x80\x80");
}

// A placed image moves the cursor past itself through the terminal, clamped to the screen.
TEST(ModelEdges, PlacedImageAdvancesTheCursor) {
    auto m = make(20, 5, 10);
    auto image = [](unsigned id) {
        return "\x1b_Ga=T,f=32,s=1,v=1,q=2,i=" + std::to_string(id) + ",r=3,c=10;" + red_pixel +
               "\x1b\\";
    };
    (void)m->feed(at(0, 2) + image(1));
    EXPECT_EQ(m->active_screen().cursor.row, 2u);
    EXPECT_EQ(m->active_screen().cursor.col, 12u);
    (void)m->feed(at(4, 15) + image(2));  // two line feeds at the bottom scroll the screen
    EXPECT_EQ(m->active_screen().cursor.row, 4u);
    EXPECT_EQ(m->active_screen().cursor.col, 19u);
    EXPECT_EQ(placements(*m), (Places{{1, -2}, {2, 2}}));
}

TEST(ModelEdges, CellSizeQueryAnswersEachUnsetSideWithItsDefault) {
    struct Case {
        std::uint32_t width, height;
        const char* reply;
    };
    for (const auto& c : {Case{0, 0, "\x1b[6;16;8t"}, Case{10, 20, "\x1b[6;20;10t"},
                          Case{0, 20, "\x1b[6;20;8t"}, Case{9, 0, "\x1b[6;16;9t"}}) {
        auto m = make();
        m->cell_width = c.width;
        m->cell_height = c.height;
        EXPECT_EQ(m->feed("\x1b[16t"), c.reply);
    }
}

TEST(ModelEdges, CommandOutputCaptureStopsAtItsCap) {
    for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
        SCOPED_TRACE(size);
        auto m = make();
        (void)m->feed("\x1b]133;A\x07\x1b]772;" + b64("make") + "\x07\x1b]133;C\x07");
        for (std::size_t done = 0; done < size; done += 4096)
            (void)m->feed(std::string(std::min<std::size_t>(4096, size - done), 'o'));
        const auto& record = m->shell.history_ring.back();
        EXPECT_EQ(record.output.size(), 16384u);
        EXPECT_EQ(record.truncated, size > 16384);
    }
}

TEST(ModelEdges, ResizeToTheSameSizeKeepsTheBaseline) {
    auto m = make();
    auto s = build(*m);
    m->commit_snapshot(s.commit);
    m->resize_grid(20, 5);
    EXPECT_TRUE(m->sent_rows);
    EXPECT_EQ(m->resize_epoch, 0u);
    // A snapshot built before a resize is not a baseline once it is committed after it.
    (void)m->feed("x");
    auto before = build(*m, s.out.revision);
    m->resize_grid(20, 4);
    m->rows = 4;
    m->commit_snapshot(before.commit);
    EXPECT_FALSE(m->sent_rows);
}

// --- Placements follow the text ----------------------------------------------------------------

TEST(ModelEdges, PlacementsScrollIntoAndOutOfTheScrollback) {
    auto m = make(10, 4, 3);
    (void)m->feed(at(1) + put(1, 2) + at(3));
    (void)m->feed("\n");  // one line into the scrollback
    EXPECT_EQ(placements(*m), (Places{{1, 0}}));
    (void)m->feed("\n\n\n");
    EXPECT_EQ(placements(*m), (Places{{1, -3}}));  // row + height = -1 > -3: kept
    (void)m->feed("\n");
    EXPECT_EQ(placements(*m), (Places{{1, -4}}));  // its bottom row is the oldest kept line
    (void)m->feed("\n");
    EXPECT_EQ(placements(*m), Places{});  // it has left the scrollback
    EXPECT_FALSE(m->graphics.images.contains(1) && !m->graphics.placements.empty());
}

TEST(ModelEdges, RegionScrollsMoveAndDropPlacements) {
    auto m = make(10, 6, 10);
    // Region rows 1..3 (0-based); placements above, at the top of, inside and below it.
    (void)m->feed(at(0) + put(1) + at(1) + put(2) + at(2) + put(3) + at(4) + put(4));
    (void)m->feed("\x1b[2;4r\x1b[S");  // scroll the region up by one
    // 2 left the region's top and is gone; 3 moved up; 1 above and 4 below stay.
    EXPECT_EQ(placements(*m), (Places{{1, 0}, {3, 1}, {4, 4}}));
    (void)m->feed("\x1b[2T");  // down by two: 3 reaches the region's last row
    EXPECT_EQ(placements(*m), (Places{{1, 0}, {3, 3}, {4, 4}}));
    (void)m->feed("\x1b[T");  // and leaves it
    EXPECT_EQ(placements(*m), (Places{{1, 0}, {4, 4}}));
    (void)m->feed("\x1b[r" + at(3) + put(5) + "\x1b[2T");  // a whole-screen scroll down
    EXPECT_EQ(placements(*m), (Places{{1, 2}, {5, 5}}));
    (void)m->feed("\x1b[T");  // 5 passes the bottom
    EXPECT_EQ(placements(*m), (Places{{1, 3}}));
}

TEST(ModelEdges, AlternateScreenScrollKeepsAPlacementWhileAnyRowShows) {
    auto m = make(10, 5, 10);
    (void)m->feed("\x1b[?1049h" + at(0) + put(1, 3) + at(4));
    (void)m->feed("\n\n");
    ASSERT_EQ(m->graphics.placements.size(), 1u);
    EXPECT_EQ(m->graphics.placements[0].row, -2);
    EXPECT_TRUE(m->graphics.placements[0].alternate);
    (void)m->feed("\n");
    EXPECT_TRUE(m->graphics.placements.empty());
}

TEST(ModelEdges, ClearsDeletePlacementsOfTheirScreenOnly) {
    auto m = make(10, 4, 10);
    // One placement reaching from the scrollback into the screen, one wholly in the scrollback,
    // one on screen.
    (void)m->feed(at(0) + put(1, 1) + at(1) + put(2, 3) + at(3) + "\n\n");
    (void)m->feed(at(3) + put(3));
    EXPECT_EQ(placements(*m), (Places{{1, -2}, {2, -1}, {3, 3}}));
    (void)m->feed("\x1b[3J");  // the scrollback: only 1 lies wholly in it
    EXPECT_EQ(placements(*m), (Places{{2, -1}, {3, 3}}));
    (void)m->feed(at(0) + put(4) + "\x1b[?1049h\x1b[2J");  // the other screen is cleared
    EXPECT_EQ(m->graphics.placements.size(), 3u);
    (void)m->feed("\x1b[3J");  // while the alternate screen is shown, the scrollback keeps them
    EXPECT_EQ(m->graphics.placements.size(), 3u);
    (void)m->feed("\x1b[?1049l\x1b[2J");
    EXPECT_EQ(placements(*m), Places{});
}

TEST(ModelEdges, LeavingTheAlternateScreenTakesItsImagesAlong) {
    auto m = make(10, 4, 10);
    (void)m->feed(at(0) + put(1));
    (void)m->feed("\x1b[?1049h" + at(1) + put(2) + "\x1b_Ga=t,f=32,s=1,v=1,q=2,i=3;" + red_pixel +
                  "\x1b\\");
    // A chunked transfer begun on the alternate screen does not survive the switch.
    (void)m->feed("\x1b_Ga=t,f=32,s=1,v=1,q=2,i=6,m=1;" + red_pixel.substr(0, 4) + "\x1b\\");
    EXPECT_TRUE(m->graphics.pending.has_value());
    // An entry while the store already counts the alternate screen: only the transfer goes.
    terminal::EventSink again{terminal::AltScreen{true}};
    std::string replies;
    EXPECT_FALSE(m->handle_events(again, replies));
    EXPECT_FALSE(m->graphics.pending.has_value());
    EXPECT_EQ(m->graphics.images.size(), 3u);
    EXPECT_TRUE(m->graphics_alternate);
    const auto held_before = m->graphics.held;
    (void)m->feed("\x1b[?1049l");
    EXPECT_FALSE(m->graphics_alternate);
    EXPECT_EQ(placements(*m), (Places{{1, 0}}));
    EXPECT_TRUE(m->graphics.images.contains(1));
    EXPECT_FALSE(m->graphics.images.contains(2));
    EXPECT_FALSE(m->graphics.images.contains(3));
    EXPECT_EQ(m->graphics.held, held_before - 2 * 4);
}

TEST(ModelEdges, ResetForgetsImagesAndProgramStatuses) {
    auto m = make(10, 4, 10);
    (void)m->feed("\x1b]7501;state=working\x07");
    (void)m->feed(at(0) + put(1) + "\x1b[?1049h" + put(2));
    ASSERT_TRUE(m->graphics_alternate);
    (void)m->feed(
        "\x1b"
        "c");
    EXPECT_TRUE(m->graphics.images.empty());
    EXPECT_TRUE(m->graphics.placements.empty());
    EXPECT_EQ(m->graphics.held, 0u);
    EXPECT_FALSE(m->graphics_alternate);
    EXPECT_TRUE(m->program_statuses.records.empty());
}

// The resize event is fed to the model directly, so the placement rule is checked against a
// known line map whatever the screen's reflow does.
TEST(ModelEdges, ResizedPlacementsFollowTheLineMap) {
    auto m = make(10, 4, 10);
    (void)m->feed("\x1b_Ga=t,f=32,s=1,v=1,q=2,i=1;" + red_pixel + "\x1b\\");
    auto place = [](std::int32_t row, std::uint32_t rows, bool alternate = false,
                    bool virt = false) {
        graphics::Placement p;
        p.image = 1;
        p.row = row;
        p.rows = rows;
        p.alternate = alternate;
        p.virtual_placement = virt;
        return p;
    };
    // Old scrollback 2, four rows: line positions 0..5. New scrollback 1, three rows.
    m->graphics.placements = {
        place(-3, 2),       // above the oldest line: lands at -3, wholly above the new scrollback
        place(-3, 3),       // same start, but its last row is still kept
        place(1, 2, true),  // alternate: up by the shift of 2, one row still shows
        place(-2, 1),       // its line did not survive
        place(-1, 1),       // line 1 became line 0
        place(1, 1, false, true),  // virtual: never moved
        place(0, 1),               // line 2 became line 1
        place(1, 1),               // line 3 did not survive
        place(0, 2, true),         // alternate: moves wholly above the screen
        place(2, 1),               // line 4 became line 3: the last row
        place(3, 1),               // line 5 became line 4: below the new last row
        place(4, 1),               // past the map's end
        place(4, 1, true),         // alternate: to row 2
        place(5, 1, true),         // alternate: to row 3, below the screen
    };
    constexpr screen::LineMapEntry gone{0, 0};
    auto to = [](std::uint64_t line) { return screen::LineMapEntry{1, line}; };
    terminal::Resized r;
    r.map = {gone, to(0), to(1), gone, to(3), to(4)};
    r.old_scrollback_len = 2;
    r.new_scrollback_len = 1;
    r.rows = 3;
    r.alternate_shift = 2;
    terminal::EventSink list{r};
    std::string replies;
    (void)m->handle_events(list, replies);
    std::vector<std::tuple<std::int32_t, bool, bool>> got;
    for (const auto& p : m->graphics.placements)
        got.emplace_back(p.row, p.alternate, p.virtual_placement);
    EXPECT_EQ(got, (std::vector<std::tuple<std::int32_t, bool, bool>>{{-3, false, false},
                                                                      {-1, true, false},
                                                                      {-1, false, false},
                                                                      {1, false, true},
                                                                      {0, false, false},
                                                                      {2, false, false},
                                                                      {2, true, false}}));

    // With no surviving line every anchored primary placement goes.
    m->graphics.placements = {place(-1, 2), place(0, 1), place(0, 1, true)};
    r.map = {gone, gone};
    r.alternate_shift = 0;
    list = {r};
    (void)m->handle_events(list, replies);
    ASSERT_EQ(m->graphics.placements.size(), 1u);
    EXPECT_TRUE(m->graphics.placements[0].alternate);
    EXPECT_TRUE(replies.empty());
}

// The line of the primary screen whose text starts with `marker`, or none.
std::optional<std::int32_t> line_of(const Model& m, std::string_view marker) {
    const auto& s = m.terminal.primary();
    for (auto l = -static_cast<std::int64_t>(s.scrollback.size());
         l < static_cast<std::int64_t>(s.rows.size()); ++l) {
        auto t = model::line_text(s, static_cast<std::int32_t>(l));
        if (t && t->text.starts_with(marker)) return static_cast<std::int32_t>(l);
    }
    return std::nullopt;
}

// Through real reflows: a placement stays on the line of the row it was put on.
TEST(ModelEdges, PlacementsStayWithTheirLinesThroughReflow) {
    auto m = make(10, 6, 20);
    (void)m->feed("Aaaaaaaaa\r\nBbbbbbbbbbbbbb\r\nC\r\nD\r\nE");
    (void)m->feed(at(0) + put(1) + at(1) + put(2) + at(4) + put(3) + at(5) + put(4));
    struct Step {
        std::uint64_t cols, rows;
    };
    std::size_t kept = 0;
    for (const Step step :
         {Step{6, 6}, Step{6, 3}, Step{20, 3}, Step{20, 8}, Step{5, 2}, Step{30, 10}}) {
        SCOPED_TRACE(std::to_string(step.cols) + "x" + std::to_string(step.rows));
        m->resize_grid(step.cols, step.rows);
        m->cols = step.cols;
        m->rows = step.rows;
        ASSERT_EQ(m->active_screen().cols, step.cols);
        for (const auto& [image, marker] : {std::pair{1u, "A"}, {2u, "B"}, {3u, "D"}, {4u, "E"}}) {
            const auto it =
                std::find_if(m->graphics.placements.begin(), m->graphics.placements.end(),
                             [&](const auto& p) { return p.image == image; });
            if (it == m->graphics.placements.end()) continue;  // left the scrollback
            ++kept;
            EXPECT_EQ(it->row, line_of(*m, marker)) << marker;
        }
    }
    EXPECT_GE(kept, 20u);
}

// The alternate screen keeps its bottom rows when it loses rows; placements go with them.
TEST(ModelEdges, AlternatePlacementsMoveWithTheAlternateScreen) {
    auto m = make(10, 6, 20);
    (void)m->feed("\x1b[?1049h" + at(3) + "X" + at(3) + put(1) + at(0) + put(2) + at(5));
    m->resize_grid(10, 4);
    m->rows = 4;
    ASSERT_EQ(m->terminal.alternate().rows[1].cells[0].codepoint, static_cast<std::uint32_t>('X'));
    EXPECT_EQ(placements(*m), (Places{{1, 1}}));  // image 2 went up and off with its row
}

// --- Snapshots ---------------------------------------------------------------------------------

// A screen of `count` cells, each with its own hyperlink, starting at link number `first`.
std::string links(unsigned first, unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        out += "\x1b]8;;http://h/" + std::to_string(first + i) + "\x1b\\" + "a\x1b]8;;\x1b\\";
    }
    return out;
}

std::map<std::pair<std::int32_t, std::uint64_t>, std::string> cell_urls(
    const model::SnapshotOut& s) {
    std::map<std::pair<std::int32_t, std::uint64_t>, std::string> out;
    for (const auto& c : s.cells) {
        if (c.link) out[{c.row, c.col}] = s.links.at(*c.link);
    }
    return out;
}

TEST(SnapshotEdges, CarriesModesCursorAndThePaneDocuments) {
    auto m = make(20, 4, 10);
    (void)m->feed("\x1b[?2004h\x1b[?1h\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[>5u\x1b[?25l");
    (void)m->feed("\x1b]7;file://host/tmp/work\x07\x1b]7501;state=working\x07");
    (void)m->feed("a\r\nb\r\nc\r\nd\r\ne\x1b[2;3H");
    auto s = build(*m).out;
    EXPECT_TRUE(s.bracketed_paste);
    EXPECT_TRUE(s.app_cursor);
    EXPECT_TRUE(s.mouse_mode);
    EXPECT_TRUE(s.mouse_drag);
    EXPECT_FALSE(s.mouse_motion);
    EXPECT_TRUE(s.mouse_sgr);
    EXPECT_TRUE(s.focus_reporting);
    EXPECT_FALSE(s.alternate);
    EXPECT_EQ(s.kitty_flags, 5u);
    EXPECT_EQ(s.cursor_row, 1);
    EXPECT_EQ(s.cursor_col, 2u);
    EXPECT_FALSE(s.cursor_visible);
    EXPECT_EQ(s.history, 1u);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.title, "Ombrix");
    ASSERT_TRUE(s.status);
    EXPECT_NE(s.status->find(R"("shell":{"cwd":"/tmp/work")"), std::string::npos) << *s.status;
    EXPECT_NE(s.status->find(R"("state":"working")"), std::string::npos) << *s.status;
    EXPECT_NE(s.status->find(R"(,"control":{)"), std::string::npos) << *s.status;
    EXPECT_FALSE(s.chrome);
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.exit_code);

    // Scrolled back by one line: the cursor moves down with the view and is not shown.
    (void)m->feed("\x1b[?25h");
    m->terminal.primary().scroll_display(1);
    s = build(*m).out;
    EXPECT_EQ(s.offset, 1u);
    EXPECT_EQ(s.cursor_row, 2);
    EXPECT_FALSE(s.cursor_visible);
    EXPECT_EQ(s.lines[0].substr(0, 1), "a");

    m->exited = true;
    m->exit_code = 3;
    s = build(*m).out;
    EXPECT_TRUE(s.exited);
    EXPECT_EQ(s.exit_code, 3);
    EXPECT_EQ(s.status->find("working"), std::string::npos);  // work ends with the program
}

// The status text is kept between snapshots; every change to what it shows writes it again.
TEST(SnapshotEdges, StatusTextFollowsEveryChangeItShows) {
    auto m = make(20, 4, 10);
    auto fresh = [&] {
        std::string text = R"(,"shell":)" + json::write(m->shell.summary());
        text += R"(,"control":)" + json::write(m->control.summary());
        return text + R"(,"program_status":)" + json::write(m->program_statuses.to_json());
    };
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"cwd", [&] { (void)m->feed("\x1b]7;file://host/tmp/a\x07"); }},
        {"another cwd", [&] { (void)m->feed("\x1b]7;file://host/tmp/b\x07"); }},
        {"prompt", [&] { (void)m->feed("\x1b]133;A\x07"); }},
        {"command", [&] { (void)m->feed("\x1b]133;C\x07"); }},
        {"rejected payload", [&] { (void)m->feed("\x1b]7;not a url\x07"); }},
        {"status", [&] { (void)m->feed("\x1b]7501;state=working\x07"); }},
        {"status app", [&] { (void)m->feed("\x1b]7501;state=working:app=x\x07"); }},
        {"work finished", [&] { (void)m->feed("\x1b]133;A\x07"); }},
        {"controller", [&] { m->control.controller = "agent"; }},
        {"audit", [&] { ++m->control.audit_seq; }},
        {"prompt edited", [&] { m->control.prompt_edited = true; }},
        {"status again", [&] { (void)m->feed("\x1b]7501;state=blocked\x07"); }},
        {"reset",
         [&] {
             (void)m->feed(
                 "\x1b"
                 "c");
         }},
    };
    auto built = build(*m);
    m->commit_snapshot(built.commit);
    for (const auto& [what, change] : changes) {
        const std::string before = *built.out.status;
        change();
        (void)m->feed("x");  // something to send even when the change itself shows nowhere
        built = build(*m, built.out.revision);
        m->commit_snapshot(built.commit);
        ASSERT_TRUE(built.out.status);
        EXPECT_EQ(*built.out.status, fresh()) << what;
        EXPECT_NE(*built.out.status, before) << what << " shows in the status";
    }
    // Unchanged, the text is shared rather than written again.
    const auto kept = built.out.status;
    (void)m->feed("y");
    EXPECT_EQ(build(*m, built.out.revision).out.status, kept);
}

// A binary request has its cells written straight to the block: the reply is byte for byte the
// one the cell records give, full and partial, with links, marks, wide and marked text.
TEST(SnapshotEdges, BinaryBuildGivesTheRepliesOfTheCellRecords) {
    auto direct = make(30, 6);
    auto records = make(30, 6);
    const std::string screens[] = {
        "\x1b[1;31mred\x1b[0m \x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\ \xe4\xb8\xad"
        "e\xcc\x81\x1b[4:3;58;2;1;2;3mu\x1b[0m\r\n\x1b[7;2mdim\x1b[8mhid\x1b[0m\r\nabcabc",
        "\x1b[3;1H\x1b]8;;http://b\x1b\\second\x1b]8;;\x1b\\\x1b[9mstruck",
    };
    std::optional<std::uint64_t> since;
    for (const auto& bytes : screens) {
        (void)direct->feed(bytes);
        (void)records->feed(bytes);
        for (auto* m : {direct.get(), records.get()}) {
            m->terminal.primary().select(0, 1, 1, 3);
            m->mark = model::FindMark{"abc", 0, 3, 0, 0, 2};
        }
        auto a = direct->build_snapshot(since, true, true, true);
        auto b = records->build_snapshot(since, true, true, false);
        ASSERT_TRUE(a && b);
        auto& built = std::get<model::Built>(*a);
        auto& expected = std::get<model::Built>(*b);
        EXPECT_TRUE(built.out.cells.empty());
        ASSERT_TRUE(built.out.cells_block);
        EXPECT_EQ(built.out.partial, expected.out.partial);
        const wire::SnapshotBody got = wire::serialize_snapshot(built.out, true);
        const wire::SnapshotBody want = wire::serialize_snapshot(expected.out, true);
        EXPECT_EQ(got.head, want.head);
        EXPECT_EQ(got.block, want.block);
        direct->commit_snapshot(built.commit);
        records->commit_snapshot(expected.commit);
        since = built.out.revision;
    }
}

TEST(SnapshotEdges, LinkTableKeeps256AndOverflowMakesTheSnapshotFull) {
    auto m = make(30, 12);
    (void)m->feed(links(0, 300));
    auto s = build(*m);
    ASSERT_EQ(s.out.links.size(), 256u);
    const auto urls = cell_urls(s.out);
    EXPECT_EQ(urls.size(), 256u);
    EXPECT_EQ(urls.at({0, 0}), "http://h/0");
    EXPECT_EQ(urls.at({8, 15}), "http://h/255");
    EXPECT_FALSE(urls.contains({8, 16}));  // cells of the 257th link on carry none
    EXPECT_FALSE(s.commit.links_large);    // only partial snapshots are flagged
    m->commit_snapshot(s.commit);

    // One changed row needing new links where the table has no room: full, with a fresh table
    // that the rows above fill first.
    (void)m->feed(at(11) + links(1000, 2));
    auto next = build(*m, s.out.revision);
    EXPECT_FALSE(next.out.partial);
    EXPECT_EQ(next.out.links.size(), 256u);
    EXPECT_EQ(next.out.links[0], "http://h/0");
    EXPECT_FALSE(cell_urls(next.out).contains({11, 0}));
}

TEST(SnapshotEdges, PartialSnapshotStaysPartialWhileItsLinksFit) {
    for (const unsigned added : {6u, 7u}) {
        SCOPED_TRACE(added);
        auto m = make(30, 12);
        (void)m->feed(links(0, 250));
        auto s = build(*m);
        m->commit_snapshot(s.commit);
        (void)m->feed(at(11) + links(2000, added) +
                      links(0, 3));  // links already in the table are free
        auto next = build(*m, s.out.revision);
        EXPECT_EQ(next.out.partial.has_value(), added == 6);
        if (added == 6) {
            EXPECT_EQ(next.out.links.size(), 256u);
            EXPECT_EQ(cell_urls(next.out).at({11, 5}), "http://h/2005");
            EXPECT_EQ(cell_urls(next.out).at({11, 6}), "http://h/0");
        }
    }
}

TEST(SnapshotEdges, PartialSnapshotsExtendTheTableUntilItIsLarge) {
    auto m = make(30, 12);
    (void)m->feed(links(0, 100));
    auto s = build(*m);
    m->commit_snapshot(s.commit);
    (void)m->feed(at(10) + links(500, 20));
    auto p = build(*m, s.out.revision);
    ASSERT_TRUE(p.out.partial);
    EXPECT_EQ(p.out.links.size(), 120u);
    EXPECT_EQ(p.out.links[100], "http://h/500");
    EXPECT_EQ(cell_urls(p.out).at({10, 0}), "http://h/500");
    EXPECT_FALSE(p.commit.links_large);
    m->commit_snapshot(p.commit);

    (void)m->feed(at(11) + links(600, 20));
    auto large = build(*m, p.out.revision);
    ASSERT_TRUE(large.out.partial);
    EXPECT_TRUE(large.commit.links_large);
    m->commit_snapshot(large.commit);
    EXPECT_FALSE(m->sent_rows);
    (void)m->feed("x");
    EXPECT_FALSE(build(*m, large.out.revision).out.partial);
}

TEST(SnapshotEdges, UnchangedUntilTheChromeExpires) {
    auto m = make();
    std::uint64_t now = chrome::now_ms();
    m->wall_clock = [&] { return now; };
    const auto expires = now + 300;
    (void)m->feed("\x1b]771;{\"status\":{\"text\":\"busy\",\"tone\":\"info\",\"expires\":" +
                  std::to_string(expires) + "}}\x07");
    auto s = build(*m);
    ASSERT_TRUE(s.out.chrome);
    EXPECT_TRUE(s.commit.chrome_active);
    EXPECT_FALSE(m->commit_snapshot(s.commit));
    EXPECT_EQ(m->chrome_commits, 1u);
    EXPECT_TRUE(unchanged(*m, s.out.revision));
    now = expires + 5;
    auto after = build(*m, s.out.revision);  // nothing else changed, yet the status went
    EXPECT_FALSE(after.commit.chrome_active);
    m->commit_snapshot(after.commit);
    EXPECT_TRUE(unchanged(*m, after.out.revision));
}

// Two frames of 100 ms played twice (v=3): each frame change is a new revision, and when the
// animation stops on its last frame the flag turning off is news even with no new revision.
TEST(SnapshotEdges, AnimationFramesAndTheirEnd) {
    auto m = make();
    auto now = clock::Uptime::time_point(std::chrono::seconds(100));
    m->uptime = [&] { return now; };
    (void)m->feed(at(0) + put(1));
    (void)m->feed("\x1b_Ga=f,i=1,q=2,s=1,v=1,f=32,z=100;" +
                  b64(std::string("\x00\xff\x00\xff", 4)) + "\x1b\\");
    (void)m->feed("\x1b_Ga=a,i=1,q=2,r=1,z=100,s=3,v=3\x1b\\");
    auto s = build(*m);
    EXPECT_TRUE(s.out.animating);
    m->commit_snapshot(s.commit);
    auto since = s.out.revision;
    EXPECT_TRUE(unchanged(*m, since));

    std::vector<std::uint64_t> frames;
    for (int step = 1; step <= 5; ++step) {
        now += std::chrono::milliseconds(100);
        auto r = m->build_snapshot(since, true, true);
        ASSERT_TRUE(r);
        auto* b = std::get_if<model::Built>(&*r);
        frames.push_back(m->graphics.image(1)->current());
        if (!b) continue;
        EXPECT_EQ(b->out.animating, step < 4) << step;
        m->commit_snapshot(b->commit);
        since = b->out.revision;
    }
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{1, 0, 1, 1, 1}));
    EXPECT_TRUE(unchanged(*m, since));
}

TEST(SnapshotEdges, PendingClipboardAndBellAreRepeatedUntilCommitted) {
    auto m = make();
    auto s = build(*m);
    m->commit_snapshot(s.commit);
    (void)m->feed("\x1b]52;c;" + b64("one") + "\x07\a");
    const auto revision = m->generation;
    auto a = build(*m, s.out.revision);
    EXPECT_EQ(a.out.clipboard, std::vector<std::string>{"one"});
    EXPECT_TRUE(a.out.bell);
    // Not committed (say the reply was too large): the next snapshot still carries them.
    auto b = build(*m, revision);
    EXPECT_EQ(b.out.clipboard, std::vector<std::string>{"one"});
    EXPECT_TRUE(b.out.bell);
    (void)m->feed("\x1b]52;c;" + b64("two") + "\x07");  // arrives between build and commit
    m->commit_snapshot(b.commit);
    EXPECT_EQ(m->clipboard, std::deque<std::string>{"two"});
    auto c = build(*m, m->generation);
    EXPECT_FALSE(c.out.bell);
    m->commit_snapshot(c.commit);
    EXPECT_TRUE(unchanged(*m, m->generation));
}

TEST(SnapshotEdges, ReverseVideoLeavesInverseCellsAlone) {
    auto m = make(10, 2);
    (void)m->feed("\x1b[?5ha\x1b[7mb");
    auto s = build(*m).out;
    const auto& palette = m->terminal.palette();
    const auto fg = palette.resolve(cell::Color::default_fg());
    const auto bg = palette.resolve(cell::Color::default_bg());
    std::map<std::uint64_t, model::CellOut> row0;
    for (const auto& c : s.cells) {
        if (c.row == 0) row0[c.col] = c;
    }
    EXPECT_EQ(row0.at(0).fg, bg);  // swapped by the screen mode
    EXPECT_EQ(row0.at(1).fg, fg);  // inverse under reverse video: as it was
    EXPECT_EQ(row0.at(1).bg, bg);
    // Every blank now shows the foreground colour as its background, so it is sent.
    EXPECT_TRUE(row0.contains(2));
    EXPECT_EQ(row0.at(2).flags, 0u);
}

// A row wider than the text gathered at once, and neighbours that share a style word but not
// their colour records: every cell keeps its own text and colours, and the line reads in order.
TEST(SnapshotEdges, WideRowsKeepEachCellsTextAndColours) {
    auto m = make(600, 2);
    (void)m->feed(std::string(300, 'a') + "\x1b[48;2;1;2;3mX\x1b[48;2;4;5;6mY\x1b[0m\xc3\xa9" +
                  std::string(200, 'b'));
    auto s = build(*m).out;
    EXPECT_EQ(s.lines[0],
              std::string(300, 'a') + "XY\xc3\xa9" + std::string(200, 'b') + std::string(97, ' '));
    std::map<std::uint64_t, model::CellOut> row0;
    for (const auto& c : s.cells) {
        if (c.row == 0) row0[c.col] = c;
    }
    ASSERT_EQ(row0.size(), 503u);  // the blanks after the text are not sent
    EXPECT_EQ(row0.at(299).text, "a");
    EXPECT_EQ(row0.at(300).bg, 0x010203u);
    EXPECT_EQ(row0.at(301).bg, 0x040506u);
    EXPECT_EQ(row0.at(302).text, "\xc3\xa9");
    EXPECT_EQ(row0.at(302).bg, row0.at(299).bg);
    EXPECT_EQ(row0.at(502).text, "b");
}

TEST(SnapshotEdges, ShiftDetection) {
    struct Case {
        const char* name;
        std::string output;
        bool allow_shift;
        std::optional<std::uint64_t> shift;
        std::vector<std::uint64_t> dirty;
    };
    const Case cases[] = {
        {"three lines of output", "\r\nl10\r\nl11\r\nl12", true, 3, {7, 8, 9}},
        {"shift not allowed", "\r\nl10", false, std::nullopt, {}},
        {"few rows changed", "\x1b[2;1Hzz", true, std::nullopt, {1}},
        {"a region scroll", "\x1b[1;5r\x1b[5;1H\n\x1b[r", true, std::nullopt, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make(10, 10);
        for (int i = 0; i < 10; ++i) (void)m->feed((i ? "\r\nl" : "l") + std::to_string(i));
        auto first = build(*m);
        m->commit_snapshot(first.commit);
        (void)m->feed(c.output);
        auto s = build(*m, first.out.revision, c.allow_shift);
        EXPECT_EQ(s.out.shift, c.shift);
        if (!c.dirty.empty()) {
            EXPECT_EQ(s.out.dirty, c.dirty);
        } else {
            EXPECT_FALSE(s.out.partial);  // every row moved: full
        }
    }
}

// Blank rows share one hash, so many shifts look alike: the first with the most matches wins.
TEST(SnapshotEdges, ShiftOverBlankRowsPicksTheBestCandidate) {
    auto m = make(10, 8);
    (void)m->feed("a\r\nb\r\nc\r\nd\r\ne");
    auto first = build(*m);
    m->commit_snapshot(first.commit);
    (void)m->feed("\x1b[8;1H\n\n");  // everything up by two
    auto s = build(*m, first.out.revision);
    ASSERT_TRUE(s.out.partial);
    EXPECT_EQ(s.out.shift, 2u);
    EXPECT_EQ(s.out.dirty, (std::vector<std::uint64_t>{6, 7}));
}

// Placeholder cells under a virtual placement: empty texts, nothing in the line, fragments at
// the end of the image list; past 4096 objects the whole snapshot fails.
TEST(SnapshotEdges, PlaceholderFragmentsAndTheirLimit) {
    const std::string cellph = "\xf4\x8e\xbb\xae";  // U+10EEEE
    auto m = make(200, 60);
    (void)m->feed("\x1b_Ga=T,U=1,f=32,s=1,v=1,q=2,i=5,c=2,r=1;" + red_pixel + "\x1b\\");
    (void)m->feed(at(0) + put(6) + at(2) + "x\x1b[38;5;5m" + cellph + cellph + "\x1b[0my");
    auto s = build(*m).out;
    EXPECT_EQ(s.lines[2].substr(0, 3), "xy ");
    std::vector<model::CellOut> row2;
    for (const auto& c : s.cells) {
        if (c.row == 2) row2.push_back(c);
    }
    ASSERT_GE(row2.size(), 4u);
    EXPECT_EQ(row2[1].text, "");
    EXPECT_EQ(row2[2].text, "");
    EXPECT_EQ(row2[3].text, "y");
    ASSERT_EQ(s.images.size(), 2u);
    EXPECT_EQ(s.images[0].id, 6u);  // placements first
    EXPECT_EQ(s.images[1].id, 5u);
    EXPECT_EQ(s.images[1].row, 2);
    EXPECT_EQ(s.images[1].col, 1u);
    EXPECT_EQ(s.images[1].cols, 2u);

    // Single-cell runs up to the limit (the clear took the placement of image 6 along).
    std::string many = "\x1b[H\x1b[2J\x1b[38;5;5m";
    for (int i = 0; i < 4096; ++i) many += cellph + " ";
    (void)m->feed(many + "\x1b[0m");
    auto ok = m->build_snapshot(std::nullopt, true, true);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(std::get<model::Built>(*ok).out.images.size(), 4096u);
    (void)m->feed("\x1b[38;5;5m" + cellph + "\x1b[0m");
    auto over = m->build_snapshot(std::nullopt, true, true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "placeholder fragments exceed the 4096 per-snapshot limit");
}

// A failed full build used to leave its fresh link table in the model, so the next partial
// snapshot against the older baseline extended the wrong table and rows the application kept
// pointed at other URLs.
TEST(SnapshotEdges, FailedFullBuildKeepsTheCommittedLinkTable) {
    const std::string cellph = "\xf4\x8e\xbb\xae";
    auto m = make(200, 60);
    (void)m->feed("\x1b_Ga=T,U=1,f=32,s=1,v=1,q=2,i=5,c=1,r=1;" + red_pixel + "\x1b\\");
    (void)m->feed(at(5) + "\x1b]8;;http://a\x1b\\a\x1b]8;;\x1b\\");
    auto first = build(*m);
    m->commit_snapshot(first.commit);
    Reference app;
    ASSERT_TRUE(app.apply(first.out));

    std::string many = at(0) + "\x1b]8;;http://z\x1b\\z\x1b]8;;\x1b\\" + at(10) + "\x1b[38;5;5m";
    for (int i = 0; i < 4097; ++i) many += cellph + " ";
    (void)m->feed(many + "\x1b[0m");
    ASSERT_FALSE(m->build_snapshot(std::nullopt, true, true));  // the application asked afresh
    (void)m->feed("\x1b[11;1H\x1b[J");                          // the placeholders go

    auto next = build(*m, first.out.revision, false);
    ASSERT_TRUE(next.out.partial);
    ASSERT_TRUE(app.apply(next.out));
    Reference expected;
    ASSERT_TRUE(expected.apply(build(*m).out));
    EXPECT_EQ(app.shown(), expected.shown());
}

screen::Screen& active(Model& m) {
    return m.terminal.modes().alternate_active ? m.terminal.alternate() : m.terminal.primary();
}

// The randomized merge, over links, find marks, selections and reverse video besides text.
TEST(SnapshotEdges, PartialSnapshotsWithLinksMarksAndSelectionsMergeIntoTheFullOne) {
    std::mt19937 rng(11);
    const std::string pieces[] = {"word ",
                                  "\r\n",
                                  "\x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\",
                                  "\x1b[2;3H",
                                  "\x1b[K",
                                  "\x1b[1L",
                                  "\x1b[31mred\x1b[0m",
                                  "\x1b]8;;http://b\x1b\\b\x1b]8;;\x1b\\",
                                  "\x1b[?5h",
                                  "\x1b[?5l",
                                  "\x1b[S",
                                  "\x1b[7mi\x1b[0m",
                                  "\r\n\r\n\r\n",
                                  "wo",
                                  "\x1b[?1049h",
                                  "\x1b[?1049l",
                                  "\xe4\xb8\xad",
                                  "e\xcc\x81",
                                  "\x1b[4:3;58;5;9mu\x1b[0m",
                                  "\x1b[2mdim\x1b[8mh\x1b[0m",
                                  "\x1b]10;#102030\x1b\\",
                                  "\x1b[3J",
                                  "\x1b[2J"};
    auto m = make(12, 6, 40);
    Reference ref;
    std::optional<std::uint64_t> since;
    for (int step = 0; step < 1500; ++step) {
        std::string chunk;
        for (int k = 0, n = static_cast<int>(rng() % 5); k < n; ++k)
            chunk += pieces[rng() % std::size(pieces)];
        if (rng() % 7 == 0) chunk += links(static_cast<unsigned>(rng() % 400), 1 + rng() % 30);
        (void)m->feed(chunk);
        switch (rng() % 12) {
        case 0:
            m->mark = model::FindMark{"wo", 0, 2, 0, 0, 0};
            ++m->generation;
            break;
        case 1:
            m->mark.reset();
            ++m->generation;
            break;
        case 2:
            active(*m).select(0, rng() % 12, static_cast<std::int32_t>(rng() % 6), rng() % 12);
            ++m->generation;
            break;
        case 3:
            active(*m).scroll_display(static_cast<std::int32_t>(rng() % 5) - 2);
            ++m->generation;
            break;
        default: break;
        }
        auto r = m->build_snapshot(since, true, rng() % 2 == 0);
        ASSERT_TRUE(r) << r.error();
        if (auto* b = std::get_if<model::Built>(&*r)) {
            ASSERT_TRUE(ref.apply(b->out));
            if (rng() % 5 != 0) {
                m->commit_snapshot(b->commit);
                since = b->out.revision;
            } else {
                // The reply was too large: nothing committed and the baseline goes.
                m->sent_rows.reset();
                ref = Reference{};
                since.reset();
                continue;
            }
        }
        // The full snapshot to compare with is built aside: every build keeps its link table, and
        // the application never sees this one.
        const auto table = m->links;
        Reference expected;
        ASSERT_TRUE(expected.apply(build(*m).out));
        m->links = table;
        ASSERT_EQ(ref.lines, expected.lines) << "step " << step;
        const auto got = ref.shown();
        const auto want = expected.shown();
        for (std::size_t r = 0; r < got.size() && r < want.size(); ++r) {
            for (std::size_t k = 0; k < std::max(got[r].size(), want[r].size()); ++k) {
                if (k < got[r].size() && k < want[r].size() && got[r][k] == want[r][k]) continue;
                ADD_FAILURE() << "step " << step << " row " << r << " cell " << k << ": got "
                              << (k < got[r].size() ? testing::PrintToString(got[r][k]) : "none")
                              << " want "
                              << (k < want[r].size() ? testing::PrintToString(want[r][k]) : "none");
                return;
            }
        }
    }
}

// --- Find ---------------------------------------------------------------------------------------

TEST(FindEdges, ScansStopAtTheirBoundsAndNeverOverflow) {
    auto m = make(20, 4, 10);
    (void)m->feed("ab ab\r\n\r\nab\r\nzz");
    const auto& s = m->active_screen();
    using model::Match;
    struct Case {
        const char* name;
        std::optional<Match> got, want;
    };
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    const Case cases[] = {
        {"next after the last match of a line goes on below",
         model::next_match(s, "ab", 0, 3, 0, 3), Match{2, 0, 2}},
        {"next within a line", model::next_match(s, "ab", 0, 0, 0, 3), Match{0, 3, 5}},
        {"next past high finds nothing", model::next_match(s, "ab", 2, 0, 0, 3), std::nullopt},
        {"next from above the range starts at low", model::next_match(s, "ab", -5, 9, 1, 3),
         Match{2, 0, 2}},
        {"previous before the first match of a line goes up",
         model::previous_match(s, "ab", 2, 0, 0, 3), Match{0, 3, 5}},
        {"previous within a line", model::previous_match(s, "ab", 0, 3, 0, 3), Match{0, 0, 2}},
        {"previous below low finds nothing", model::previous_match(s, "ab", 0, 0, 0, 3),
         std::nullopt},
        {"next at the largest line", model::next_match(s, "ab", max, 0, -10, max), std::nullopt},
        {"previous at the smallest line", model::previous_match(s, "ab", min, 5, min, 3),
         std::nullopt},
        {"first over an empty range", model::first_match(s, "ab", 3, 2), std::nullopt},
        {"last over an empty range", model::last_match(s, "ab", 3, 2), std::nullopt},
        {"last scans up from high", model::last_match(s, "ab", -10, 3), Match{2, 0, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FindEdges, TheAlternateScreenIsSearchedAlone) {
    auto m = make(20, 4, 10);
    (void)m->feed("primary\r\n\r\n\r\n\r\n\x1b[?1049h\x1b[Halt");
    const auto& s = m->active_screen();
    EXPECT_FALSE(model::last_match(s, "primary", -10, 3));
    EXPECT_EQ(model::last_match(s, "alt", -10, 3), (model::Match{0, 0, 3}));
}

TEST(FindEdges, MarkIsFoundByIdentityWhateverItsLineHint) {
    auto m = make(20, 4, 10);
    (void)m->feed("one hit\r\ntwo");
    const auto id = m->active_screen().line(0)->id;
    const auto generation = m->active_screen().line(0)->generation;
    // A hint that names another existing row: the row is found by its identity.
    m->mark = model::FindMark{"hit", 4, 7, id, generation, 1};
    EXPECT_EQ(m->current_mark(), (model::Match{0, 4, 7}));
    EXPECT_EQ(m->row_line(id, generation), 0);
    // A span that no longer matches exactly is no mark.
    m->mark->start = 3;
    EXPECT_FALSE(m->current_mark());
    m->mark->start = 4;
    (void)m->feed("\x1b[1;1Hx");  // the row changes
    EXPECT_FALSE(m->current_mark());
    EXPECT_FALSE(m->row_line(id, generation));
}

TEST(SnapshotEdges, FindMarksFlagTheirCells) {
    auto m = make(20, 3, 10);
    (void)m->feed("aa aa\r\naa");
    const auto* row = m->active_screen().line(0);
    m->mark = model::FindMark{"aa", 3, 5, row->id, row->generation, 0};
    auto s = build(*m).out;
    std::map<std::pair<std::int32_t, std::uint64_t>, std::uint16_t> flags;
    for (const auto& c : s.cells) flags[{c.row, c.col}] = c.flags;
    using namespace model::cell_flag;
    EXPECT_EQ(flags.at({0, 0}), Match);
    EXPECT_EQ(flags.at({0, 3}), Match | ActiveMatch);
    EXPECT_EQ(flags.at({0, 4}), Match | ActiveMatch);
    EXPECT_EQ(flags.at({1, 1}), Match);
    EXPECT_FALSE(flags.contains({0, 2}));  // the blank between them is not sent
}

}  // namespace
