/*
 * Folds successive snapshots into one set of rows and one scroll distance, both in terms of the
 * newest screen. Damage that has become whole stays whole through later merges.
 */
#include "app/rendering/GridDamage.h"

#include <algorithm>

namespace ombrix::app {

void GridDamage::merge(const Snapshot& snapshot) {
    const std::int64_t R = snapshot.rows;
    auto whole = [this] {
        rows.reset();
        scroll = 0;
    };
    if (!snapshot.isPartial() || !snapshot.dirty) return whole();
    const std::vector<std::int64_t>& dirty = *snapshot.dirty;
    // A row outside the grid (also a negative one) cannot be placed: redraw everything.
    if (std::any_of(dirty.begin(), dirty.end(), [R](std::int64_t r) { return r < 0 || r >= R; }))
        return whole();
    if (!rows) return;
    const std::int64_t s = snapshot.shift.value_or(0);
    if (s < 0 || s >= R || s + scroll >= R) return whole();
    if (s > 0) {
        std::set<std::int64_t> moved;
        // With 10 rows, a shift of 2 and recorded rows 1 and 5, row 1 leaves the screen, 5 becomes
        // 3, and 8 and 9 are added.
        for (std::int64_t r : *rows) {
            if (r >= s) moved.insert(r - s);
        }
        for (std::int64_t r = R - s; r < R; ++r) moved.insert(r);
        rows = std::move(moved);
        scroll += s;
    }
    rows->insert(dirty.begin(), dirty.end());
}

}  // namespace ombrix::app
