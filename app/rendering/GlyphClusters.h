// Which cells are drawn as one unit: the engine hands over one grapheme cluster per cell, but
// emoji joined by ZERO WIDTH JOINER and flags of two regional indicators can arrive spread over
// neighbouring cells; these are put back together so they are shaped as one glyph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/Cell.h"

namespace ombrix::app::GlyphClusters {

/// One unit to draw. `cell` (the cell where it starts, whose attributes it takes) points into
/// the cells given to `merge` and lives as long as they do.
struct Drawn {
    const Cell* cell = nullptr;
    std::string text;
    int columns = 1;  ///< 1 or 2
};

/// The result of joining: the joined text, its columns (1 or 2) and the index of the first
/// cell after the joined run and its trailing blanks.
struct Join {
    std::string text;
    int columns = 1;
    std::size_t next = 0;

    friend bool operator==(const Join&, const Join&) = default;
};

/// Empty or a single space.
bool isBlank(std::string_view text);
/// Exactly one scalar in U+1F1E6–U+1F1FF.
bool isRegionalIndicator(std::string_view text);

/// The scalars of UTF-8 `text` (an invalid byte reads as U+FFFD).
std::u32string scalars(std::string_view text);

/// The next cell at (`row`, `column`) that continues a cluster, walking from `from` over blank
/// cells of that row before the column; nothing at a gap, another row or a blank.
std::optional<std::pair<std::size_t, const Cell*>> follower(std::span<const Cell> cells,
                                                            std::size_t from, std::int64_t row,
                                                            std::int64_t column);

/// The cell at `at` joined with its followers when its text is a regional indicator or ends in
/// U+200D; nothing when nothing joins or the joined text would exceed `maxScalars`.
std::optional<Join> joined(std::span<const Cell> cells, std::size_t at,
                           std::optional<std::size_t> maxScalars = std::nullopt);

/// The units to draw for a snapshot's cells (row-major order).
std::vector<Drawn> merge(std::span<const Cell> cells);

}  // namespace ombrix::app::GlyphClusters
