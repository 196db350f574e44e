// The layout a renderer draws a frame for, by one rule for the CPU rasteriser and the text
// composer: the frame's device pixels, its fonts and its grid. While it stays equal a renderer
// keeps its faces, caches and pixels; a request whose geometry cannot be drawn makes none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/rendering/Geometry.h"

namespace ombrix::app {

struct RenderLayout {
    /// Points between the drawable's edge and the grid's first cell (left and top).
    static constexpr double gridInset = 8;
    /// No side of a frame has more device pixels than this, whatever a renderer allows.
    static constexpr int largestSide = 1 << 24;

    int width = 0;  ///< device pixels
    int height = 0;
    double scale = 1;
    std::string fontName;
    std::string cjkFontName;
    double fontSize = 0;
    Size cell;  ///< one cell in points
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    /// The CJK cascade's first font (`cascadeKey(languages)`).
    std::string cascadeKey;

    /// The layout of `request`'s frame: `size` points at `scale`, at least one pixel a side.
    /// Nothing when the scale or the font size is not finite and positive, the size is not finite
    /// and non-negative, the cell is not finite, or a side would exceed `largestSide`.
    template <class Request>
    static std::optional<RenderLayout> of(const Request& request, std::string cascadeKey) {
        return make(request.size, request.scale, request.cell, request.fontName, request.fontSize,
                    request.cjkFontName, *request.snapshot, std::move(cascadeKey));
    }

    static std::optional<RenderLayout> make(Size size, double scale, Size cell,
                                            std::string fontName, double fontSize,
                                            std::string cjkFontName, const Snapshot& snapshot,
                                            std::string cascadeKey);

    friend bool operator==(const RenderLayout&, const RenderLayout&) = default;
};

/// The first of `languages` that has a CJK font, by that font's name; "" when none has one.
/// Glyphs cascade differently when it changes.
std::string cascadeKey(const std::vector<std::string>& languages);

}  // namespace ombrix::app
