// The running record of which grid rows changed since the last redraw: the view folds every
// applied snapshot into it, and the renderers redraw only those rows.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "app/bridge/Snapshot.h"

namespace ombrix::app {

struct GridDamage {
    /// Rows to redraw; nothing means the whole grid.
    std::optional<std::set<std::int64_t>> rows;
    /// Rows the content moved up since the last redraw.
    std::int64_t scroll = 0;

    /// Folds one applied snapshot in: a complete snapshot, a dirty row outside the grid or a
    /// shift that leaves nothing of the old screen makes the damage whole; a shift moves the
    /// recorded rows up and adds the rows it brings in.
    void merge(const Snapshot& snapshot);

    friend bool operator==(const GridDamage&, const GridDamage&) = default;
};

}  // namespace ombrix::app
