/*
 * Tests how successive snapshots fold into one damage value: a set of rows to redraw plus the
 * distance the screen has scrolled since it was last drawn. An absent row set stands for the whole
 * grid, the fallback whenever a snapshot cannot be described row by row. One test merges
 * hand-built snapshots and compares the exact result; the other accumulates merges from a live
 * session and checks them against the text last drawn.
 */
#include "app/rendering/GridDamage.h"

#include <gtest/gtest.h>

#include <random>

#include "app/bridge/TerminalSession.h"

namespace ombrix::app {
namespace {

using Rows = std::set<std::int64_t>;

// The dirty list is set even when it is empty, which means "nothing changed"; a case that needs a
// missing list has to reset it afterwards.
Snapshot partial(std::int64_t rows, std::vector<std::int64_t> dirty,
                 std::optional<std::int64_t> shift = std::nullopt) {
    Snapshot s;
    s.rows = rows;
    s.partial = true;
    s.dirty = std::move(dirty);
    s.shift = shift;
    return s;
}

TEST(GridDamage, FoldsSnapshots) {
    Snapshot complete;
    complete.rows = 24;
    Snapshot noDirty = partial(24, {});
    noDirty.dirty.reset();
    // In the first case rows 3 and 7 move up by 2 to 1 and 5, and the uncovered rows 22 and 23
    // join them. Dirty row 5 stays 5, so dirty rows are numbered after the shift. In the last case
    // 2 + 23 = 25 exceeds the 24 rows, so nothing drawn earlier can be kept.
    const struct {
        const char* name;
        GridDamage before;
        Snapshot snapshot;
        GridDamage after;
    } cases[] = {
        {"shift moves rows up and adds the new ones",
         {Rows{3, 7}, 0},
         partial(24, {5}, 2),
         {Rows{1, 5, 22, 23}, 2}},
        {"dirty rows are added", {Rows{1}, 0}, partial(24, {0, 4}), {Rows{0, 1, 4}, 0}},
        {"a complete snapshot", {Rows{1}, 0}, complete, {std::nullopt, 0}},
        {"no dirty list", {Rows{1}, 0}, noDirty, {std::nullopt, 0}},
        {"dirty row past the grid", {Rows{1}, 0}, partial(24, {24}), {std::nullopt, 0}},
        {"negative dirty row", {Rows{1}, 0}, partial(24, {-1}), {std::nullopt, 0}},
        {"whole stays whole", {std::nullopt, 0}, partial(24, {3}), {std::nullopt, 0}},
        {"negative shift", {Rows{1}, 0}, partial(24, {}, -1), {std::nullopt, 0}},
        {"shift of the whole grid", {Rows{1}, 0}, partial(24, {}, 24), {std::nullopt, 0}},
        {"second shift past the grid", {Rows{1}, 2}, partial(24, {}, 23), {std::nullopt, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridDamage damage = c.before;
        damage.merge(c.snapshot);
        EXPECT_EQ(damage, c.after);
    }
}

// Random output through a real headless session: at every redraw the damage names every row
// whose text differs from the screen last drawn, moved up by the recorded scroll.
TEST(GridDamage, CoversEveryChangedRowOfARealSession) {
    auto session = TerminalSession::create({.cols = 12, .rows = 6, .headless = true});
    ASSERT_TRUE(session);
    std::optional<Snapshot> held = session->snapshot();
    ASSERT_TRUE(held);
    Snapshot drawn = *held;
    GridDamage damage{Rows{}, 0};
    const std::vector<std::string> pieces = {
        "ab",      "\r\n",   "\r\n\r\n",           "\x1b[3;4Hx",
        "\x1b[2K", "\x1b[S", std::string(15, 'q'), "\x1b[H\x1b[2J"};
    std::mt19937 random(7);
    int shifted = 0, partialMerges = 0;
    for (int step = 0; step < 200; ++step) {
        (void)session->call("feed", {{"text", pieces[random() % pieces.size()]}});
        if (auto next = session->snapshot(held->revision, &*held)) {
            damage.merge(*next);
            partialMerges += next->isPartial();
            shifted += next->shift.value_or(0) > 0;
            held = std::move(next);
        }
        // Drawing on every third step lets several merges pile up, so scrolls and dirty rows have
        // to combine correctly.
        if (step % 3 != 2) continue;
        if (damage.rows) {
            for (std::int64_t r = 0; r < held->rows; ++r) {
                // With a scroll of 2 on 6 rows, row 4 maps to 6, past the drawn screen, so it
                // counts as changed and the lookup is skipped.
                const std::int64_t was = r + damage.scroll;
                const bool changed = was >= drawn.rows || held->lines[r] != drawn.lines[was];
                if (changed) {
                    EXPECT_TRUE(damage.rows->contains(r)) << "step " << step << " row " << r;
                }
            }
        }
        drawn = *held;
        // Rows and scroll are relative to the drawn screen, so both restart together with it.
        damage = {Rows{}, 0};
    }
    // Whole-grid damage skips the row checks, so without enough partial merges the test could pass
    // while checking little.
    EXPECT_GT(partialMerges, 50);
    EXPECT_GT(shifted, 0);
    session->close();
}

}  // namespace
}  // namespace ombrix::app
