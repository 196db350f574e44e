// The per-cell tests that decide whether the GPU text path can reproduce a cell exactly from
// atlas tiles; a frame with one cell that fails them is drawn on the CPU. Pure functions of a
// cell or of a snapshot's cells; Unicode properties come from ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/bridge/Cell.h"
#include "app/rendering/GlyphClusters.h"

namespace ombrix::app::TextEligibility {

/// How a cell's text can be drawn on the GPU path.
enum class Glyph {
    Plain,   ///< plain text, a procedural tile or nothing
    Fitted,  ///< one glyph scaled to its cell
    Colour,  ///< a colour emoji cluster within one cell
    Other,   ///< acceptable only as the start of a joined colour sequence
};

/// The cell's only scalar when it is one non-ASCII, non-emoji, non-mark glyph that may be
/// scaled into the cell; nothing otherwise.
std::optional<char32_t> fittedScalar(const Cell& cell);

/// (base, mark) when `text` is a cased letter followed by one combining diacritic of
/// U+0300–U+036F (not the grapheme joiner U+034F).
std::optional<std::pair<char32_t, char32_t>> accent(std::string_view text);

/// Whether the cell holds a colour emoji cluster of at most 8 scalars without joiners or
/// regional indicators.
bool colourCluster(const Cell& cell);

/// The verdict for one cell.
Glyph classify(const Cell& cell);

/// The joined flag or emoji ZWJ sequence starting at `at`, two columns wide and drawable as one
/// colour glyph; nothing otherwise.
std::optional<GlyphClusters::Join> joinedColour(std::span<const Cell> cells, std::size_t at);

}  // namespace ombrix::app::TextEligibility
