// Find in all terminals without a display: replies read into hits (an injected reply lacking a
// member), the result list's header rows, the selection wrapping over match rows only, and what
// a reveal's reply means.
#include <gtest/gtest.h>

#include "app/commands/GlobalFind.h"

namespace ombrix::app {
namespace {

using globalFind::DisplayRow;

// Only the addresses are used here: they serve as distinct window and tab identities.
char windowA, windowB, tabA1, tabA2, tabB1;

// Builds a hit whose titles follow from its ids. The pane title and folder keep their defaults,
// which the headline test starts from.
GlobalFindHit hit(const void* window, const void* tab, std::string snippet) {
    GlobalFindHit h;
    h.snippet = std::move(snippet);
    h.windowID = window;
    h.tabID = tab;
    h.windowTitle = window == &windowA ? "A" : "B";
    h.tabTitle = tab == &tabA1 ? "a1" : tab == &tabA2 ? "a2" : "b1";
    return h;
}

TEST(GlobalFind, AReplyBecomesHitsAndAMatchLackingAMemberIsLeftOut) {
    const GlobalFindTarget target{&windowA, &tabA1, "Ombrix", "bash", nullptr};
    // Three matches, the middle one without a "snippet". The members next_row_id 7 and
    // next_generation 2 together form the cursor {7, 2}.
    const std::string reply =
        R"({"capped":false,"lost":false,"next_row_id":7,"next_generation":2,"matches":[)"
        R"({"row_id":9,"generation":2,"col":4,"end_col":7,"line":-1,"snippet":"a foo"},)"
        R"({"row_id":8,"generation":2,"col":0,"end_col":3,"line":-2},)"
        R"({"row_id":8,"generation":2,"col":5,"end_col":8,"line":-2,"snippet":"foo foo"}]})";
    int asked = 0;
    ShellState state;
    state.title = "vim";
    state.shell = ShellSummary{.cwd = "/srv"};
    const auto chunk = globalFind::readChunk(target, "foo", reply, [&] {
        ++asked;
        return std::optional(state);
    });
    // Three matches less the incomplete one leave two, in the reply's order, so `hits[1]` is the
    // third match. The shell state is fetched once for the whole chunk and shared by its hits.
    ASSERT_EQ(chunk.hits.size(), 2u);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(chunk.hits[0].snippet, "a foo");
    EXPECT_EQ(chunk.hits[0].col, 4);
    EXPECT_EQ(chunk.hits[0].endCol, 7);
    EXPECT_EQ(chunk.hits[1].snippet, "foo foo");
    EXPECT_EQ(chunk.hits[1].paneTitle, "vim");
    EXPECT_EQ(chunk.hits[1].folder, "/srv");
    EXPECT_EQ(chunk.hits[1].windowTitle, "Ombrix");
    EXPECT_EQ(chunk.hits[1].tabTitle, "bash");
    EXPECT_EQ(chunk.next, (ScanCursor{7, 2}));
    EXPECT_FALSE(chunk.capped);

    // Without a shell state the tab's label names the pane; none is asked for no matches.
    const auto bare =
        globalFind::readChunk(target, "foo", reply, [] { return std::optional<ShellState>(); });
    EXPECT_EQ(bare.hits[0].paneTitle, "bash");
    EXPECT_EQ(bare.hits[0].folder, std::nullopt);
    asked = 0;
    // There is no hit to label here, so the shell state is not needed. The row id is null and the
    // generation is absent, so no cursor can be formed.
    const auto none = globalFind::readChunk(
        target, "foo", R"({"capped":false,"matches":[],"next_row_id":null})", [&] {
            ++asked;
            return std::optional(state);
        });
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(none.hits.empty());
    EXPECT_EQ(none.next, std::nullopt) << "a malformed cursor ends the pane's scan";
}

TEST(GlobalFind, RepliesThatGiveNothing) {
    const GlobalFindTarget target{&windowA, &tabA1, "Ombrix", "bash", nullptr};
    // A bare number among the matches discards the whole reply, its cap and cursor included,
    // whereas an object that merely lacks a member costs only that match. In the last reply "lost"
    // outweighs a cursor and a cap that are otherwise well formed.
    for (const char* reply : {
             "not json",
             "[]",
             R"({"capped":true})",
             R"({"matches":[1],"capped":true,"next_row_id":1,"next_generation":1})",
             R"({"lost":true,"capped":true,"matches":[],"next_row_id":1,"next_generation":1})",
         }) {
        SCOPED_TRACE(reply);
        const auto chunk =
            globalFind::readChunk(target, "foo", reply, [] { return std::optional<ShellState>(); });
        EXPECT_TRUE(chunk.hits.empty());
        EXPECT_FALSE(chunk.capped);
        EXPECT_EQ(chunk.next, std::nullopt);
    }
}

TEST(GlobalFind, HeadersStartEachRunOfAWindowAndOfATab) {
    const auto rows =
        globalFind::displayRows({hit(&windowA, &tabA1, "1"), hit(&windowA, &tabA1, "2"),
                                 hit(&windowA, &tabA2, "3"), hit(&windowB, &tabB1, "4")});
    std::vector<std::string> shown;
    // A row holds either a header string or a hit. The "# " prefix keeps the two apart in the flat
    // list, so a header can't pass for a snippet.
    for (const DisplayRow& row : rows) {
        if (const auto* header = std::get_if<std::string>(&row))
            shown.push_back("# " + *header);
        else
            shown.push_back(std::get<GlobalFindHit>(row).snippet);
    }
    // Going from "2" to "3" changes only the tab and adds one header; going from "3" to "4"
    // changes the window and adds both.
    EXPECT_EQ(shown,
              (std::vector<std::string>{"# A", "# a1", "1", "2", "# a2", "3", "# B", "# b1", "4"}));
}

TEST(GlobalFind, ArrowsMoveOverMatchRowsAndWrap) {
    const auto rows = globalFind::displayRows(
        {hit(&windowA, &tabA1, "1"), hit(&windowA, &tabA1, "2"), hit(&windowB, &tabB1, "3")});
    // Rows: 0 A, 1 a1, 2 "1", 3 "2", 4 B, 5 b1, 6 "3".
    struct Case {
        std::optional<std::size_t> from;
        int delta;
        std::size_t to;
    };
    // From row 3, +1 skips the headers at 4 and 5 and lands on 6; from 6 it wraps past 0 and 1 to
    // 2. With no selection, +1 gives the first match and -1 the last. A header row counts as no
    // selection, which is why 4 with -1 gives 6 and not the nearer 3.
    for (const Case& c : std::vector<Case>{{2, -1, 6},
                                           {6, +1, 2},
                                           {2, +1, 3},
                                           {3, +1, 6},
                                           {std::nullopt, +1, 2},
                                           {std::nullopt, -1, 6},
                                           {0, +1, 2},
                                           {4, -1, 6}}) {
        // The 99 is only a label in the failure message for a case without a selection.
        SCOPED_TRACE(testing::Message() << c.from.value_or(99) << " " << c.delta);
        EXPECT_EQ(globalFind::movedSelection(rows, c.from, c.delta), c.to);
    }
    // A list of headers alone has no row to select, so the result is empty even though a starting
    // row is given.
    EXPECT_EQ(globalFind::movedSelection({DisplayRow("A")}, 0, 1), std::nullopt);
}

TEST(GlobalFind, AMatchRowNamesItsPaneAndFolder) {
    GlobalFindHit h = hit(&windowA, &tabA1, "make all");
    // With neither pane title nor folder the headline is empty, and the dot appears only once both
    // are set. The accessible label puts the window, the tab, the headline and the snippet in that
    // order.
    EXPECT_EQ(globalFind::hitHeadline(h), "");
    h.folder = "/src";
    EXPECT_EQ(globalFind::hitHeadline(h), "/src");
    h.paneTitle = "bash";
    EXPECT_EQ(globalFind::hitHeadline(h), "bash \u00B7 /src");
    EXPECT_EQ(globalFind::hitAccessibleLabel(h), "A, a1, bash \u00B7 /src, make all");
}

TEST(GlobalFind, WhatARevealReplyMeans) {
    using globalFind::RevealOutcome;
    struct Case {
        std::expected<std::string, std::string> reply;
        RevealOutcome outcome;
    };
    // Found needs a JSON `true` for "found" and no expiry, so "expired" wins when both are true.
    // Valid JSON of another shape reads as Expired, while text that is not JSON is treated like a
    // failed call.
    const std::vector<Case> cases = {
        {R"({"found":true,"expired":false,"wrapped":false})", RevealOutcome::Found},
        {R"({"found":false,"expired":true})", RevealOutcome::Expired},
        {R"({"found":true,"expired":true})", RevealOutcome::Expired},
        {R"({"found":false})", RevealOutcome::Expired},
        {R"({"found":"yes"})", RevealOutcome::Expired},
        {"[]", RevealOutcome::Expired},
        {"not json", RevealOutcome::PaneClosed},
        {std::unexpected(std::string("Session is closed")), RevealOutcome::PaneClosed},
    };
    for (const Case& c : cases) {
        // value_or evaluates its argument even when a value is present, and error() may be called
        // only when there is none, hence the inner condition.
        SCOPED_TRACE(c.reply.value_or(c.reply ? "" : c.reply.error()));
        EXPECT_EQ(globalFind::readReveal(c.reply), c.outcome);
    }
}

}  // namespace
}  // namespace ombrix::app
