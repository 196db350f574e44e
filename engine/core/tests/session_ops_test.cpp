/*
 * Sends JSON requests to headless sessions and checks the replies, the model state, the wakes sent
 * to the application and the generation counter. Screen content is fed straight into the model, so
 * expected rows and columns follow from the bytes written. Most tests need no process; those for
 * input replace the session's command channel with one that no worker reads, which lets them see
 * exactly what would have been typed. Error sentences are compared word for word, so changing one
 * in the engine means changing it here.
 */
#include "engine/core/session_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/tests/session_ops_support.h"

namespace ombrix::session {
namespace {

using testing::attach_app_wake;
using testing::call;
using testing::drain_wakes;
using testing::feed;
using testing::generation;
using testing::headless;
using testing::reply_text;
using testing::with_model;

// Counts lines scrolled back from the live bottom: 0 is the live view, and the size of the
// scrollback is the oldest position.
std::uint64_t view_offset(Session& session) {
    return with_model(session, [](model::Model& m) { return m.active_screen().display_offset; });
}

// One row per request, fixing two things a client relies on: how many wake bytes the request sends
// and whether the generation moves. The two are independent: a refused select still wakes once
// without advancing, while a resize with bad dimensions does neither.
TEST(SessionOps, WakeAndGenerationRulesPerOperation) {
    struct Case {
        const char* request;
        int wakes;
        bool advances;
        const char* error;  // empty for success
    };
    // Several rows sit just past a limit. 512 by 65 is 33280 cells against 32768, end_row 5 is one
    // below the last of five rows, 16777216 is one more than 0xFFFFFF, and the ansi list has 17
    // entries.
    const Case cases[] = {
        {R"({"op":"scroll","id":1,"lines":-3})", 1, true, ""},
        {R"({"op":"select","id":1,"start_row":0,"start_col":0,"end_row":0,"end_col":4})", 1, true,
         ""},
        {R"({"op":"select","id":1,"start_row":0,"start_col":0,"end_row":5,"end_col":0})", 1, false,
         "selection outside viewport"},
        {R"({"op":"resize","id":1,"cols":30,"rows":6})", 1, true, ""},
        {R"({"op":"resize","id":1,"cols":512,"rows":65})", 0, false,
         "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)"},
        {R"({"op":"cell_size","id":1,"width":256,"height":512})", 1, true, ""},
        {R"({"op":"cell_size","id":1,"width":10,"height":513})", 0, false,
         "cell size must be 1..256 by 1..512 pixels"},
        {R"({"op":"find","id":1,"text":"hello"})", 1, true, ""},
        {R"({"op":"find","id":1,"text":"absent"})", 1, false, ""},
        {R"({"op":"find","id":1,"text":"hello","direction":"up"})", 1, false,
         "unknown find direction"},
        {R"({"op":"find_matches","id":1,"text":"hello"})", 0, false, ""},
        {R"({"op":"find_reveal","id":1,"text":"hello","row_id":999,"generation":1,"col":0,"end_col":5})",
         0, false, ""},
        {R"({"op":"find_reveal","id":1,"text":"hello","row_id":1,"generation":1,"col":3,"end_col":3})",
         0, false, "find span is outside the row"},
        {R"({"op":"chrome","id":1,"status":{"text":"hi","tone":"info"}})", 1, true, ""},
        {R"({"op":"program_chrome","id":1,"enabled":false})", 1, true, ""},
        {R"({"op":"theme","id":1,"background":1193046})", 1, true, ""},
        {R"({"op":"theme","id":1,"ansi":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,16777216]})", 1, false,
         "a theme sets at most 16 ansi colours"},
        {R"({"op":"theme","id":1,"cursor":16777216})", 1, false, "theme colours must be 0xRRGGBB"},
        {R"({"op":"control_acquire","id":1,"actor":"agent"})", 1, true, ""},
        {R"({"op":"control_acquire","id":1,"actor":""})", 1, false,
         "actor must be 1..64 bytes without controls"},
        {R"({"op":"control_reclaim","id":1})", 1, true, ""},
        {R"({"op":"control_release","id":1,"lease":9})", 1, false,
         "stale or invalid control lease"},
        {R"({"op":"command_deny","id":1,"lease":9})", 1, false, "stale or invalid control lease"},
        {R"({"op":"command_authorize","id":1,"lease":9,"command":"ls"})", 1, false,
         "command requires an unedited integrated shell prompt"},
        {R"({"op":"command_execute","id":1,"lease":9,"authorization":2,"command":"ls"})", 1, false,
         "stale or invalid control lease"},
        {R"({"op":"control_audit","id":1})", 0, false, ""},
        {R"({"op":"command_history","id":1})", 0, false, ""},
        {R"({"op":"command_output","id":1,"command_id":1})", 0, false,
         "unknown or evicted command"},
        {R"({"op":"shell_state","id":1})", 0, false, ""},
        {R"({"op":"recent_text","id":1})", 0, false, ""},
        {R"({"op":"input","id":1,"text":"x"})", 0, false, "headless session has no PTY"},
        {R"({"op":"input_bytes","id":1,"bytes":[]})", 0, false, "headless session has no PTY"},
        {R"({"op":"notify_fd","id":1})", 0, false, "internal panic; recreate affected session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case gets its own session, since an earlier theme, lease or scroll position would
        // change what the next request does.
        auto session = headless();
        attach_app_wake(*session);
        feed(*session, "hello world\r\n");
        // Ten more lines on a five-row screen push "hello world" into the scrollback, so finding
        // it has to move the view.
        for (int i = 0; i < 10; ++i) feed(*session, "filler\r\n");
        // Read after the feeding, which advances the generation too, so the comparison below sees
        // the request alone.
        const std::uint64_t before = generation(*session);
        auto reply = call(*session, c.request);
        if (*c.error) {
            EXPECT_EQ(reply_text(reply), std::string("error: ") + c.error);
        } else {
            EXPECT_TRUE(reply) << reply.error();
        }
        // Each signal adds one byte to the pipe, so the number of drained bytes is the number of
        // wakes.
        EXPECT_EQ(drain_wakes(*session), c.wakes);
        EXPECT_EQ(generation(*session) != before, c.advances);
        // A refused input leaves the prompt as the person left it.
        EXPECT_FALSE(with_model(*session, [](model::Model& m) { return m.control.prompt_edited; }));
    }
}

// Once the model is final, control and input are refused because the shell has exited, before the
// lack of a terminal is considered. Reading the state still works.
TEST(SessionOps, ExitedSessionRefusesAcquireAndInput) {
    auto session = headless();
    // Marks the session as ended directly in the model, without a process that would have to exit.
    finalize(*session->model, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(reply_text(call(*session, R"({"op":"control_acquire","id":1,"actor":"agent"})")),
              "error: shell has exited");
    EXPECT_EQ(reply_text(call(*session, R"({"op":"input","id":1,"text":"x"})")),
              "error: shell has exited");
    EXPECT_EQ(reply_text(call(*session, R"({"op":"input_bytes","id":1,"bytes":[120]})")),
              "error: shell has exited");
    auto state = call(*session, R"({"op":"shell_state","id":1})");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->find("exited"), json::Value(true));
    EXPECT_TRUE(state->find("tty_device")->is_null());
    EXPECT_EQ(*state->find("title"), json::Value("Ombrix"));
}

// A poisoned model lock makes the first operation fail with the engine error. That same refusal
// finalises a headless model, so the next calls treat the session as exited and can read it.
TEST(SessionOps, BrokenModelAnswersTheEngineErrorUntilItIsFinal) {
    auto session = headless();
    attach_app_wake(*session);
    // The poison mark outlives the temporary guard, so the next operation to take the lock finds
    // it.
    session->model->lock().poison();
    const std::string broken = "error: Terminal engine error. Use Shell → Restart Terminal.";
    EXPECT_EQ(reply_text(call(*session, R"({"op":"scroll","id":1,"lines":1})")), broken);
    // The operation gave up before reaching the point where it would wake the application.
    EXPECT_EQ(drain_wakes(*session), 0);
    // The headless model was finalised by the first refusal, so it may be read again.
    auto state = call(*session, R"({"op":"shell_state","id":1})");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state->find("exited"), json::Value(true));
    EXPECT_EQ(reply_text(call(*session, R"({"op":"control_acquire","id":1,"actor":"agent"})")),
              "error: shell has exited");
}

TEST(SessionOps, ResizeScrollAndSelectOnHeadlessSession) {
    auto session = headless(20, 5, 10000);
    // 512 by 64 is exactly 32768 cells, the largest size allowed.
    ASSERT_TRUE(call(*session, R"({"op":"resize","id":1,"cols":512,"rows":64})"));
    with_model(*session, [](model::Model& m) {
        EXPECT_EQ(m.cols, 512u);
        EXPECT_EQ(m.requested_rows, 64u);
    });
    for (const char* bad : {R"({"op":"resize","id":1,"cols":1,"rows":10})",
                            R"({"op":"resize","id":1,"cols":10,"rows":0})"}) {
        EXPECT_EQ(
            reply_text(call(*session, bad)),
            "error: invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)");
    }
    // Back to five rows, so that the 8000 lines below nearly all end up in the scrollback, whose
    // limit here is 10000.
    ASSERT_TRUE(call(*session, R"({"op":"resize","id":1,"cols":20,"rows":5})"));
    std::string many;
    for (int i = 0; i < 8000; ++i) many.append("l").append(std::to_string(i)).append("\r\n");
    feed(*session, many);
    const std::uint64_t history =
        with_model(*session, [](model::Model& m) { return m.active_screen().scrollback.size(); });
    // More than 5000 lines are needed, or the cap on one scroll step could not be told apart from
    // reaching the end.
    ASSERT_GT(history, 5000u);
    // One request moves at most 5000 lines, whatever it asks for. The second stops at the oldest
    // line, and on the way down the same cap applies until the offset rests at 0.
    ASSERT_TRUE(call(*session, R"({"op":"scroll","id":1,"lines":100000})"));
    EXPECT_EQ(view_offset(*session), 5000u);
    ASSERT_TRUE(call(*session, R"({"op":"scroll","id":1,"lines":100000})"));
    EXPECT_EQ(view_offset(*session), history);
    ASSERT_TRUE(call(*session, R"({"op":"scroll","id":1,"lines":-100000})"));
    EXPECT_EQ(view_offset(*session), history - 5000);
    ASSERT_TRUE(call(*session, R"({"op":"scroll","id":1,"lines":-100000})"));
    EXPECT_EQ(view_offset(*session), 0u);

    feed(*session, "pick this text\r\n");
    // The newline moved the text up from the bottom row to row 3, where columns 5 to 8 hold
    // "this".
    auto selected = call(
        *session, R"({"op":"select","id":1,"start_row":3,"start_col":5,"end_row":3,"end_col":8})");
    ASSERT_TRUE(selected);
    EXPECT_TRUE(selected->find("text")->if_string());
}

// The palette has two layers: the theme set by the application and the overrides set by the
// running program. A theme request replaces the first as a whole and leaves the second alone.
TEST(SessionOps, ThemeReplacesOnlyTheThemeHalf) {
    auto session = headless();
    // The program's own colour for index 1 must survive every theme change.
    feed(*session, "\x1b]4;1;#102030\x1b\\");
    ASSERT_TRUE(call(*session, R"({"op":"theme","id":1,"foreground":1,"background":2,"cursor":3,)"
                               R"("ansi":[10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]})"));
    with_model(*session, [](model::Model& m) {
        const auto& p = m.terminal.palette();
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(p.theme[i].rgb, 10 + i);
        // A theme covers the first 16 indexed colours; the rest of the 256 stay unset and must not
        // pick up stray values.
        for (std::size_t i = 16; i < 256; ++i) EXPECT_FALSE(p.theme[i].set);
        EXPECT_EQ(p.theme[cell::Palette::Cursor].rgb, 3u);
    });
    // Names just the background, so the foreground, cursor and ansi colours of the previous theme
    // must disappear: themes are replaced, not merged. 1193046 is 0x123456.
    ASSERT_TRUE(call(*session, R"({"op":"theme","id":1,"background":1193046})"));
    with_model(*session, [](model::Model& m) {
        const auto& p = m.terminal.palette();
        for (std::size_t i = 0; i < cell::Palette::Entries; ++i) {
            EXPECT_EQ(p.theme[i].set, i == cell::Palette::Background) << i;
        }
        EXPECT_EQ(p.theme[cell::Palette::Background].rgb, 0x123456u);
        EXPECT_TRUE(p.overrides[1].set);
        EXPECT_EQ(p.overrides[1].rgb, 0x102030u);
    });
}

// Calls set_theme directly, past the range checks that refuse such values in a request. The
// function then keeps the low 24 bits, so 0xFF123456 becomes 0x123456, and uses 16 of the 20 ansi
// entries.
TEST(SessionOps, SetThemeKeepsOnlyTheLowColourBits) {
    auto session = headless();
    request::Request::Theme theme;
    theme.foreground = 0xFF123456;
    theme.ansi.assign(20, 0xAB000001);
    ASSERT_TRUE(set_theme(*session, theme));
    with_model(*session, [](model::Model& m) {
        const auto& p = m.terminal.palette();
        EXPECT_EQ(p.theme[cell::Palette::Foreground].rgb, 0x123456u);
        EXPECT_EQ(p.theme[15].rgb, 1u);
        EXPECT_FALSE(p.theme[16].set);
    });
}

// Covers three separate limits on recent_text: blank rows at the bottom are left out, the text is
// at most 16384 bytes, and it holds at most 200 lines.
TEST(SessionOps, RecentTextSkipsBlankBottomAndKeepsTheLastSixteenKiB) {
    auto session = headless(20, 6);
    // The spaces after "one" are trimmed and the blank line in the middle stays, while the empty
    // rows below "two" are dropped.
    feed(*session, "one  \r\n\r\ntwo\r\n");
    EXPECT_EQ(reply_text(call(*session, R"({"op":"recent_text","id":1})")),
              R"({"text":"one\n\ntwo","untrusted":true})");

    auto wide = headless(500, 10, 1000);
    std::string text;
    // Each line has 400 characters in 401 bytes, as the final é takes two. 45 of them with
    // newlines between make 18089 bytes, so the byte limit has to cut.
    for (int i = 0; i < 45; ++i)
        text += std::string(1, static_cast<char>('a' + i % 26)) + std::string(398, 'x') + "é\r\n";
    feed(*wide, text);
    auto reply = call(*wide, R"({"op":"recent_text","id":1})");
    ASSERT_TRUE(reply);
    const std::string& recent = *reply->find("text")->if_string();
    EXPECT_LE(recent.size(), 16384u);
    EXPECT_GT(recent.size(), 16000u);
    EXPECT_TRUE(recent.ends_with("xé"));
    // The oldest line is the tail of a longer one, cut on a character boundary.
    const std::string first = recent.substr(0, recent.find('\n'));
    // A whole line is 401 bytes, so a shorter first line proves that the cut fell inside it.
    EXPECT_LT(first.size(), 401u);
    // UTF-8 continuation bytes have the form 10xxxxxx; a first byte like that would mean that a
    // character had been split.
    EXPECT_NE(static_cast<unsigned char>(first[0]) & 0xC0, 0x80);

    auto tall = headless(20, 5, 1000);
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += std::to_string(i) + "\r\n";
    feed(*tall, lines);
    reply = call(*tall, R"({"op":"recent_text","id":1})");
    ASSERT_TRUE(reply);
    const std::string& last = *reply->find("text")->if_string();
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 199);
    EXPECT_TRUE(last.starts_with("100\n101\n"));
    EXPECT_TRUE(last.ends_with("\n299"));
}

// Each find continues from the stored mark of the last match. The reply gives both the line,
// negative in the scrollback, and the row on screen, which is the line plus the view offset.
TEST(SessionOps, FindWalksMatchesWrapsAndForgetsOnMiss) {
    auto session = headless(20, 4, 100);
    // Lines -2 and -1 in the scrollback, then the live rows 0..3.
    feed(*session, "x match\r\nmatch y\r\nplain\r\nmatch match\r\nz\r\nlast");
    auto latest = call(*session, R"({"op":"find","id":1,"text":"match"})");
    EXPECT_EQ(reply_text(latest),
              R"({"col":6,"end_col":11,"found":true,"line":1,"row":1,"wrapped":false})");

    auto prev = call(*session, R"({"op":"find","id":1,"text":"match","direction":"previous"})");
    EXPECT_EQ(reply_text(prev),
              R"({"col":0,"end_col":5,"found":true,"line":1,"row":1,"wrapped":false})");
    prev = call(*session, R"({"op":"find","id":1,"text":"match","direction":"previous"})");
    // Line -1 is scrolled into view as the top row.
    EXPECT_EQ(reply_text(prev),
              R"({"col":0,"end_col":5,"found":true,"line":-1,"row":0,"wrapped":false})");
    // Line -1 lies just above the live screen, so a scroll of one line is enough to show it.
    EXPECT_EQ(view_offset(*session), 1u);
    prev = call(*session, R"({"op":"find","id":1,"text":"match","direction":"previous"})");
    EXPECT_EQ(reply_text(prev),
              R"({"col":2,"end_col":7,"found":true,"line":-2,"row":0,"wrapped":false})");
    prev = call(*session, R"({"op":"find","id":1,"text":"match","direction":"previous"})");
    EXPECT_EQ(reply_text(prev),
              R"({"col":6,"end_col":11,"found":true,"line":1,"row":3,"wrapped":true})");

    // Going forward from the newest match wraps the other way, to the oldest at line -2.
    auto next = call(*session, R"({"op":"find","id":1,"text":"match","direction":"next"})");
    EXPECT_EQ(reply_text(next),
              R"({"col":2,"end_col":7,"found":true,"line":-2,"row":0,"wrapped":true})");
    next = call(*session, R"({"op":"find","id":1,"text":"match","direction":"next"})");
    EXPECT_EQ(reply_text(next),
              R"({"col":0,"end_col":5,"found":true,"line":-1,"row":1,"wrapped":false})");

    EXPECT_EQ(reply_text(call(*session, R"({"op":"find","id":1,"text":"nothing"})")),
              R"({"found":false})");
    // A miss removes the mark, so the application does not go on highlighting a match of the
    // previous search.
    EXPECT_FALSE(with_model(*session, [](model::Model& m) { return m.mark.has_value(); }));
    // With no stored search, "next" starts from the newest match.
    next = call(*session, R"({"op":"find","id":1,"text":"match","direction":"next"})");
    EXPECT_EQ(reply_text(next),
              R"({"col":6,"end_col":11,"found":true,"line":1,"row":3,"wrapped":false})");

    // Empty text is accepted only together with clear, which removes the mark; on its own it is
    // refused as a search of no bytes.
    EXPECT_EQ(reply_text(call(*session, R"({"op":"find","id":1,"text":"","clear":true})")),
              R"({"found":false})");
    EXPECT_FALSE(with_model(*session, [](model::Model& m) { return m.mark.has_value(); }));
    EXPECT_EQ(reply_text(call(*session, R"({"op":"find","id":1,"text":""})")),
              "error: search must contain 1..256 bytes");
}

// Shortens a reply to "line:col " for each match in reply order, so that both the positions and
// the order are compared. An error reply comes back as its sentence and fails the comparison
// readably.
std::string matches_of(const std::expected<json::Value, std::string>& reply) {
    if (!reply) return "error: " + reply.error();
    std::string out;
    for (const auto& m : *reply->find("matches")->if_array()) {
        out += std::to_string(static_cast<long>(*m.find("line")->as_number())) + ":" +
               std::to_string(static_cast<long>(*m.find("col")->as_number())) + " ";
    }
    return out;
}

// Matches are listed from the newest row up and from right to left within a row. A page ends at
// the match limit or at the line limit, and next_row_id with next_generation tells where to go on.
TEST(SessionOps, FindMatchesPagesNewestFirstWithCapAndCursor) {
    auto session = headless(20, 5, 100);
    feed(*session, "\r\n\r\n\r\nab ab ab\r\n");
    auto one_row = call(*session, R"({"op":"find_matches","id":1,"text":"ab"})");
    EXPECT_EQ(matches_of(one_row), "3:6 3:3 3:0 ");
    EXPECT_EQ(*one_row->find("capped"), json::Value(false));
    EXPECT_TRUE(one_row->find("next_row_id")->is_null());

    // The limit of 2 hides the third match on the row and is reported by capped. No cursor comes
    // with it in this case.
    auto capped = call(*session, R"({"op":"find_matches","id":1,"text":"ab","limit":2})");
    EXPECT_EQ(matches_of(capped), "3:6 3:3 ");
    EXPECT_EQ(*capped->find("capped"), json::Value(true));
    EXPECT_TRUE(capped->find("next_row_id")->is_null());
    EXPECT_EQ(matches_of(call(*session, R"({"op":"find_matches","id":1,"text":"aa"})")), "");

    auto overlap = headless(20, 3, 100);
    feed(*overlap, "aaaa\r\n1\r\n2\r\n3\r\naa");
    // Only the bottom row is examined; the cursor continues above it.
    auto bottom = call(*overlap, R"({"op":"find_matches","id":1,"text":"aa","max_lines":1})");
    EXPECT_EQ(matches_of(bottom), "2:0 ");
    ASSERT_FALSE(bottom->find("next_row_id")->is_null());
    // The cursor is a row id with its generation, not a line number, because line numbers shift as
    // output scrolls.
    const auto row_id = *bottom->find("next_row_id")->if_unsigned();
    const auto row_gen = *bottom->find("next_generation")->if_unsigned();
    auto rest = call(*overlap, R"({"op":"find_matches","id":1,"text":"aa","before_row_id":)" +
                                   std::to_string(row_id) + R"(,"before_generation":)" +
                                   std::to_string(row_gen) + "}");
    // Matches do not overlap: "aaaa" gives columns 2 and 0 but not 1. The cursor is null now
    // because the oldest line has been examined.
    EXPECT_EQ(matches_of(rest), "-2:2 -2:0 ");
    EXPECT_TRUE(rest->find("next_row_id")->is_null());

    // A cursor at the oldest row has nothing above it, which is a normal empty page with lost
    // false.
    const auto top = with_model(
        *overlap, [](model::Model& m) { return *model::line_text(m.active_screen(), -2); });
    auto from_top = call(*overlap, R"({"op":"find_matches","id":1,"text":"aa","before_row_id":)" +
                                       std::to_string(top.row_id) + R"(,"before_generation":)" +
                                       std::to_string(top.generation) + "}");
    EXPECT_EQ(
        reply_text(from_top),
        R"({"capped":false,"lost":false,"matches":[],"next_generation":null,"next_row_id":null})");
    // No row has this id, so the reply says lost. A client can then tell a cursor that is no
    // longer valid from the end of the results.
    auto lost = call(
        *overlap,
        R"({"op":"find_matches","id":1,"text":"aa","before_row_id":77777,"before_generation":1})");
    EXPECT_EQ(
        reply_text(lost),
        R"({"capped":false,"lost":true,"matches":[],"next_generation":null,"next_row_id":null})");
}

TEST(SessionOps, FindMatchesRefusesBadArguments) {
    auto session = headless();
    // The values lie just outside each range: 0 and 33 for a limit of 1 to 32, and 513 for at most
    // 512 lines. A row id without its generation is refused too.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"op":"find_matches","id":1,"text":""})", "search must contain 1..256 bytes"},
        {R"({"op":"find_matches","id":1,"text":"a","limit":0})", "find match limit must be 1..32"},
        {R"({"op":"find_matches","id":1,"text":"a","limit":33})", "find match limit must be 1..32"},
        {R"({"op":"find_matches","id":1,"text":"a","max_lines":513})",
         "find scan must cover 1..512 lines"},
        {R"({"op":"find_matches","id":1,"text":"a","before_row_id":1})",
         "find cursor needs a row id and a generation"},
    };
    for (const auto& [request, error] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(reply_text(call(*session, request)), std::string("error: ") + error);
    }
    // 257 bytes is one more than the longest search text allowed.
    EXPECT_EQ(reply_text(call(*session, std::string(R"({"op":"find_matches","id":1,"text":")") +
                                            std::string(257, 'a') + "\"}")),
              "error: search must contain 1..256 bytes");
}

// A listed match can be shown later by its row id, generation and columns. If the row is gone or
// the text is no longer at those columns, the reply says expired and the view stays put.
TEST(SessionOps, FindRevealShowsAListedMatchUntilItsRowChanges) {
    auto session = headless(20, 3, 100);
    attach_app_wake(*session);
    feed(*session, "old needle\r\n1\r\n2\r\n3\r\n4");
    auto listed = call(*session, R"({"op":"find_matches","id":1,"text":"needle"})");
    ASSERT_EQ(matches_of(listed), "-2:4 ");
    const auto& m = (*listed->find("matches")->if_array())[0];
    // Built from the ids in the listing, as a client would do, and reused below to show that the
    // same request stops working once the row is cleared.
    const std::string reveal =
        R"({"op":"find_reveal","id":1,"text":"needle","row_id":)" +
        std::to_string(*m.find("row_id")->if_unsigned()) + R"(,"generation":)" +
        std::to_string(*m.find("generation")->if_unsigned()) + R"(,"col":4,"end_col":10})";
    // Empties the pipe first, so that the count after the reveal belongs to the reveal.
    drain_wakes(*session);
    EXPECT_EQ(reply_text(call(*session, reveal)),
              R"({"col":4,"end_col":10,"expired":false,"found":true,"line":-2,"row":0})");
    EXPECT_EQ(drain_wakes(*session), 1);
    // Line -2 becomes the top row, which takes an offset of 2.
    EXPECT_EQ(view_offset(*session), 2u);
    // The mark is the revealed match, so "next" continues from it.
    EXPECT_EQ(
        reply_text(call(*session, R"({"op":"find","id":1,"text":"needle","direction":"next"})")),
        R"({"col":4,"end_col":10,"found":true,"line":-2,"row":0,"wrapped":true})");

    // Keeps the row but moves the start to column 5, where the row reads "eedle". The row is still
    // there, but the span no longer matches the search text.
    const std::string wrong_span =
        reveal.substr(0, reveal.find(R"("col")")) + R"("col":5,"end_col":10})";
    EXPECT_EQ(reply_text(call(*session, wrong_span)), R"({"expired":true,"found":false})");
    // The row leaves the scrollback once it is cleared.
    feed(*session, "\x1b[3J");
    drain_wakes(*session);
    EXPECT_EQ(reply_text(call(*session, reveal)), R"({"expired":true,"found":false})");
    // An expired match changes nothing on screen, so the application is not woken.
    EXPECT_EQ(drain_wakes(*session), 0);
}

// Half-open range, from included and to excluded; good for the ASCII rows used here, where a byte
// is a character.
std::string chars(std::size_t from, std::size_t to, const std::string& row) {
    return row.substr(from, to - from);
}

// A snippet is a window on the row around a match given by byte offsets, with an ellipsis on a
// side where text was left out and trailing spaces removed.
TEST(SessionOps, SnippetWindowsAroundTheMatch) {
    std::string row;
    for (int i = 0; i < 300; ++i) row += static_cast<char>('A' + i % 26);
    const std::string e = "\xE2\x80\xA6";
    // The window starts 40 characters before the match, at 60. Its 158 characters and two ellipses
    // make 160 in all.
    EXPECT_EQ(match_snippet(row, 100, 101), e + chars(60, 218, row) + e);
    // Near the end of the row the window starts earlier than 40 characters before the match: at
    // 140 instead of 160, so more of the row is used.
    EXPECT_EQ(match_snippet(row, 200, 201), e + chars(140, 299, row) + e);
    // Only 10 characters precede this match, so the window starts at 0 and needs no ellipsis in
    // front, which leaves room for 159 characters.
    EXPECT_EQ(match_snippet(row, 10, 11), chars(0, 159, row) + e);
    EXPECT_EQ(match_snippet("short  ", 0, 5), "short");
    // A match made of trailing spaces is kept.
    EXPECT_EQ(match_snippet("ab    ", 2, 5), "ab   ");
    // With an empty match there is nothing to protect, so a row of spaces trims to an empty
    // string.
    EXPECT_EQ(match_snippet("   ", 0, 0), "");
    // Characters, not bytes, are counted.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "é";
    // The match 0 to 2 is one é in bytes. The window holds 159 characters, which are 318 bytes
    // here; counting bytes would cut it to half that length.
    const std::string snippet = match_snippet(wide, 0, 2);
    EXPECT_EQ(snippet, std::string(wide, 0, 159 * 2) + e);
}

// Search neither folds case nor normalises Unicode: the screen holds e followed by a combining
// accent, and the single character é does not match it although both look the same.
TEST(SessionOps, FindIsExactBytes) {
    auto session = headless(20, 3);
    feed(*session, "Apple e\xCC\x81\r\n");
    EXPECT_EQ(reply_text(call(*session, R"({"op":"find","id":1,"text":"apple"})")),
              R"({"found":false})");
    EXPECT_EQ(reply_text(call(*session, R"({"op":"find","id":1,"text":"é"})")),
              R"({"found":false})");
    EXPECT_EQ(matches_of(call(*session, R"({"op":"find_matches","id":1,"text":"Apple"})")), "0:0 ");
}

TEST(SessionOps, InputRefusesOversizedText) {
    auto session = headless();
    // 65536 bytes is exactly 64 KiB. Getting the missing terminal as the error shows that the size
    // check came first and passed.
    const std::string at_limit =
        R"({"op":"input","id":1,"text":")" + std::string(65536, 'a') + "\"}";
    // Accepted by the size check: refused later only for want of a terminal.
    EXPECT_EQ(reply_text(call(*session, at_limit)), "error: headless session has no PTY");
    const std::string over = R"({"op":"input","id":1,"text":")" + std::string(65537, 'a') + "\"}";
    EXPECT_EQ(reply_text(call(*session, over)), "error: input exceeds 64 KiB");
    // Raw bytes may be 12 longer than text, 65548 in all, as the bracketed paste markers take 6
    // bytes at each end.
    EXPECT_EQ(input_bytes(*session, std::string(65548, 'a')).error(),
              "headless session has no PTY");
    EXPECT_EQ(input_bytes(*session, std::string(65549, 'a')).error(),
              "input exceeds 64 KiB plus paste delimiters");
}

// The bytes typed for an approved command begin with Ctrl-U, which clears what is on the line, and
// end with a carriage return. A command containing ! or starting with ^ is written as hex escapes
// for printf and run through eval, so the shell's history expansion finds nothing to rewrite.
TEST(SessionOps, AuthorizedCommandInputIsExact) {
    const std::string prefix = "builtin eval \"$(builtin printf '";
    const std::string suffix = "')\"";
    ASSERT_EQ(prefix.size(), 32u);
    // Escaping works on bytes, so é becomes \xc3\xa9. Once a command needs it, each of its bytes
    // is escaped, letters included. A caret in the middle needs none, as "a^b" shows.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\x15\r"},
        {"ls -la", "\x15ls -la\r"},
        {"echo hi!", "\x15" + prefix + "\\x65\\x63\\x68\\x6f\\x20\\x68\\x69\\x21" + suffix + "\r"},
        {"!", "\x15" + prefix + "\\x21" + suffix + "\r"},
        {"é!", "\x15" + prefix + "\\xc3\\xa9\\x21" + suffix + "\r"},
        // A leading caret is quick substitution in both shells.
        {"^a^b", "\x15" + prefix + "\\x5e\\x61\\x5e\\x62" + suffix + "\r"},
        {"a^b",
         "\x15"
         "a^b\r"},
    };
    for (const auto& [command, bytes] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(authorized_command_input(command), bytes);
    }
    // Eight command bytes at four characters each make 32; with the prefix of 32, the suffix of 3,
    // Ctrl-U and the return, that is 69.
    EXPECT_EQ(authorized_command_input("echo hi!").size(), 69u);
}

// The mark in the output sets ready in the model, but a headless session has no shell in the
// foreground, so ready alone must not be enough to authorise a command.
TEST(SessionOps, ForgedPromptOnHeadlessSessionIsNoPrompt) {
    auto session = headless();
    feed(*session, "\x1b]133;A\x07");
    ASSERT_TRUE(with_model(*session, [](model::Model& m) { return m.shell.ready; }));
    auto lease = call(*session, R"({"op":"control_acquire","id":1,"actor":"agent"})");
    ASSERT_TRUE(lease);
    const std::string id = std::to_string(*lease->find("lease")->if_unsigned());
    EXPECT_EQ(reply_text(call(*session, R"({"op":"command_authorize","id":1,"lease":)" + id +
                                            R"(,"command":"ls"})")),
              "error: command requires an unedited integrated shell prompt");
    // A refusal at the prompt check is not audited.
    auto audit = call(*session, R"({"op":"control_audit","id":1})");
    // The one event is the acquire itself.
    EXPECT_EQ(audit->find("events")->if_array()->size(), 1u);
}

// A session whose commands go to a channel that no worker reads, so that the bytes the input
// path queues can be read back exactly.
struct Captured {
    std::shared_ptr<Session> session = headless(20, 5, 100);
    std::shared_ptr<CommandChannel> channel = std::make_shared<CommandChannel>();

    Captured() {
        // With a channel in place the session no longer answers that it has no PTY: input and
        // resize requests are queued as they would be for a live one.
        session->commands = channel;
        attach_app_wake(*session);
    }
    // Takes what is queued and leaves the channel empty, so each call returns the commands sent
    // since the last one.
    std::vector<Command> taken() {
        std::vector<Command> out;
        channel->receive(out, CommandChannel::capacity);
        return out;
    }
    // Joins the bytes of the queued commands and fails the test if a resize is among them. Taking
    // them does not lower pending_input, since no worker has written them.
    std::string typed() {
        std::string out;
        for (const auto& c : taken()) {
            EXPECT_EQ(c.kind, Command::Kind::Input);
            out += c.bytes;
        }
        return out;
    }
    bool prompt_edited() {
        return with_model(*session, [](model::Model& m) { return m.control.prompt_edited; });
    }
};

// Paste markers are added once the program has turned on mode 2004, and then ESC is removed from
// the pasted text, so the text cannot contain the closing marker. Ordinary input and raw bytes are
// passed on unchanged in either mode.
TEST(SessionInput, PasteIsBracketedOnlyWhenTheProgramAskedForIt) {
    Captured c;
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":"a\u001bb","paste":true})"));
    EXPECT_EQ(c.typed(),
              "a\x1b"
              "b");
    feed(*c.session, "\x1b[?2004h");
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":"a\u001bb","paste":true})"));
    EXPECT_EQ(c.typed(), "\x1b[200~ab\x1b[201~");
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":"a\u001bb"})"));
    EXPECT_EQ(c.typed(),
              "a\x1b"
              "b");
    ASSERT_TRUE(call(*c.session, R"({"op":"input_bytes","id":1,"bytes":[255,0,27]})"));
    // The length is given because the bytes include a zero, at which a plain string literal would
    // end.
    EXPECT_EQ(c.typed(), std::string("\xff\0\x1b", 3));
    // The total of the four inputs: 3 bytes unbracketed, 14 for two letters between two 6-byte
    // markers, then 3 and 3.
    EXPECT_EQ(*c.session->pending_input, 3u + 14 + 3 + 3);
}

TEST(SessionInput, PendingBytesAreBoundedAtOneMebibyte) {
    Captured c;
    // 1048000 leaves room for 576 bytes below the limit of 1048576, so 600 are refused and 576 fit
    // exactly.
    c.session->pending_input->store(1048000);
    EXPECT_EQ(input_bytes(*c.session, std::string(600, 'x')).error(),
              "PTY input backpressure limit");
    // A refusal leaves no trace: the counter is as before, nothing is queued, and the prompt does
    // not count as edited.
    EXPECT_EQ(*c.session->pending_input, 1048000u);
    EXPECT_TRUE(c.taken().empty());
    EXPECT_FALSE(c.prompt_edited());
    ASSERT_TRUE(input_bytes(*c.session, std::string(576, 'x')));
    EXPECT_EQ(*c.session->pending_input, 1048576u);
    EXPECT_EQ(c.typed().size(), 576u);
    // A counter near its end must not wrap into room.
    c.session->pending_input->store(~std::uint64_t{0} - 2);
    // Added plainly, 4 bytes would wrap this counter round to 1, which looks like plenty of room.
    EXPECT_EQ(enqueue_input(*c.session, "abcd").error(), "PTY input backpressure limit");
}

// Input and resize change counters and requested sizes as well as the queue. When the channel
// refuses the command, those changes must be undone, or the session would count bytes and sizes
// that no worker will ever see.
TEST(SessionInput, RefusedChannelRestoresCountersAndSizes) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "closed");
        Captured c;
        const std::string reason =
            full ? "sending on a full channel" : "sending on a closed channel";
        if (full) {
            // Sent straight to the channel with no bytes, so the queue is full while pending_input
            // stays at 0.
            for (std::size_t i = 0; i < CommandChannel::capacity; ++i)
                ASSERT_TRUE(c.channel->try_send(Command::input("")));
        } else {
            c.channel->close();
        }
        EXPECT_EQ(reply_text(call(*c.session, R"({"op":"input","id":1,"text":"x"})")),
                  "error: PTY command rejected: " + reason);
        EXPECT_EQ(*c.session->pending_input, 0u);
        EXPECT_FALSE(c.prompt_edited());
        EXPECT_EQ(reply_text(call(*c.session, R"({"op":"resize","id":1,"cols":30,"rows":8})")),
                  "error: resize rejected: " + reason);
        EXPECT_EQ(
            reply_text(call(*c.session, R"({"op":"cell_size","id":1,"width":9,"height":18})")),
            "error: resize rejected: " + reason);
        // Still the original 20 by 5 with no cell size, so both refused requests left the sizes
        // alone.
        with_model(*c.session, [](model::Model& m) {
            EXPECT_EQ(m.requested_cols, 20u);
            EXPECT_EQ(m.requested_rows, 5u);
            EXPECT_EQ(m.cell_width, 0u);
        });
        // With nothing changed there is nothing for the application to fetch.
        EXPECT_EQ(drain_wakes(*c.session), 0);
    }
}

// With a worker expected, the request records just the wanted size. The real columns and the
// generation stay until the worker applies the change, unlike on a headless session, where a
// resize takes effect at once.
TEST(SessionInput, ResizeOfALiveSessionIsLeftToTheWorker) {
    Captured c;
    const std::uint64_t before = generation(*c.session);
    ASSERT_TRUE(call(*c.session, R"({"op":"resize","id":1,"cols":30,"rows":8})"));
    with_model(*c.session, [](model::Model& m) {
        EXPECT_EQ(m.cols, 20u);
        EXPECT_EQ(m.requested_cols, 30u);
        EXPECT_EQ(m.requested_rows, 8u);
    });
    EXPECT_EQ(generation(*c.session), before);
    ASSERT_TRUE(call(*c.session, R"({"op":"cell_size","id":1,"width":9,"height":18})"));
    // A cell size change is sent as a resize too and carries the wanted 30 by 8, not the 20 by 5
    // still in force; otherwise it would undo the resize queued before it.
    const auto sent = c.taken();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& command : sent) {
        EXPECT_EQ(command.kind, Command::Kind::Resize);
        EXPECT_EQ(command.cols, 30u);
        EXPECT_EQ(command.rows, 8u);
    }
    EXPECT_EQ(drain_wakes(*c.session), 2);
}

// Input brings a scrolled view back to the live bottom and marks the prompt as edited. The
// application is woken when one of these really changes, not for every key.
TEST(SessionInput, TypingSnapsTheViewBackAndWakesOnlyOnChange) {
    Captured c;
    for (int i = 0; i < 20; ++i) feed(*c.session, "line\r\n");
    // Empty input succeeds but queues nothing and does not count as an edit.
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":""})"));
    EXPECT_FALSE(c.prompt_edited());
    EXPECT_TRUE(c.taken().empty());
    ASSERT_TRUE(call(*c.session, R"({"op":"scroll","id":1,"lines":3})"));
    drain_wakes(*c.session);

    std::uint64_t before = generation(*c.session);
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":"x"})"));
    EXPECT_EQ(view_offset(*c.session), 0u);
    EXPECT_TRUE(c.prompt_edited());
    // The view and the edited mark both changed, yet the generation moves by one and one wake is
    // sent, as they belong to the same request.
    EXPECT_EQ(generation(*c.session), before + 1);
    EXPECT_EQ(drain_wakes(*c.session), 1);

    // Already edited, already live: nothing for the application to fetch.
    before = generation(*c.session);
    ASSERT_TRUE(call(*c.session, R"({"op":"input_bytes","id":1,"bytes":[121]})"));
    EXPECT_EQ(generation(*c.session), before);
    EXPECT_EQ(drain_wakes(*c.session), 0);
    EXPECT_EQ(c.typed(), "xy");

    // A fresh prompt hands the line back to the shell.
    feed(*c.session, "\x1b]133;A\x07");
    EXPECT_FALSE(c.prompt_edited());
    // The mark was cleared by the new prompt, so this key sets it again, and that change is worth
    // a wake.
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":"z"})"));
    EXPECT_EQ(drain_wakes(*c.session), 1);
}

// While an agent holds the lease, each blocked attempt by the person is audited and wakes the
// application, repeated ones included, and no byte reaches the queue.
TEST(SessionInput, AgentLeaseRefusesThePersonsInput) {
    Captured c;
    ASSERT_TRUE(call(*c.session, R"({"op":"control_acquire","id":1,"actor":"helper"})"));
    drain_wakes(*c.session);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reply_text(call(*c.session, R"({"op":"input","id":1,"text":"x"})")),
                  "error: agent controls this terminal; reclaim control before typing");
    }
    // Even an input of no bytes is refused, so the lease is checked before the content is looked
    // at.
    EXPECT_EQ(reply_text(call(*c.session, R"({"op":"input_bytes","id":1,"bytes":[]})")),
              "error: agent controls this terminal; reclaim control before typing");
    // Three refused texts and one refused byte request, with one wake for each.
    EXPECT_EQ(drain_wakes(*c.session), 4);
    EXPECT_TRUE(c.taken().empty());
    // Asking for events after 1 skips the acquire, leaving the four blocked attempts. They name
    // the agent holding the lease as the actor.
    auto audit = call(*c.session, R"({"op":"control_audit","id":1,"after":1})");
    ASSERT_TRUE(audit);
    const auto& events = *audit->find("events")->if_array();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) {
        EXPECT_EQ(*e.find("event"), json::Value("human_input_blocked"));
        EXPECT_EQ(*e.find("actor"), json::Value("helper"));
    }
    ASSERT_TRUE(call(*c.session, R"({"op":"control_reclaim","id":1})"));
    ASSERT_TRUE(call(*c.session, R"({"op":"input","id":1,"text":"x"})"));
    EXPECT_EQ(c.typed(), "x");
}

}  // namespace
}  // namespace ombrix::session
