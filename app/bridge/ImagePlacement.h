// The two small records of every snapshot: the image placements on the grid and the cursor.
#pragma once

#include <cstdint>
#include <optional>

#include "app/base/app_json.h"

namespace ombrix::app {

/// Part of one image (its pixels fetched by id through the pane session) shown on a rectangle of
/// grid cells. Offsets and drawn sizes count in device pixels.
struct ImagePlacement {
    std::uint32_t id = 0;
    /// The generation of the image's pixels: a new value means new pixels.
    std::uint64_t gen = 0;
    /// The image's size in pixels.
    std::int64_t w = 0;
    std::int64_t h = 0;
    /// Grid position of the top-left cell (negative above the top row) and extent in cells.
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    /// Stacking order; negative values lie under the text.
    std::int64_t z = 0;
    /// The source rectangle in image pixels.
    std::optional<std::int64_t> sx = {};
    std::optional<std::int64_t> sy = {};
    std::optional<std::int64_t> sw = {};
    std::optional<std::int64_t> sh = {};
    /// Offset of the image inside the top-left cell.
    std::optional<std::int64_t> ox = {};
    std::optional<std::int64_t> oy = {};
    /// Drawn size.
    std::optional<std::int64_t> dw = {};
    std::optional<std::int64_t> dh = {};

    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };

    /// Throws `DecodingError`.
    [[nodiscard]] static ImagePlacement decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;

    /// The part of the image to show, clamped to the image (width or height 0 shows nothing).
    [[nodiscard]] Rect sourceRect() const noexcept;

    bool operator==(const ImagePlacement&) const = default;
};

struct Cursor {
    /// May lie outside the grid.
    std::int64_t row = 0;
    std::int64_t col = 0;
    bool visible = false;

    /// Throws `DecodingError`.
    [[nodiscard]] static Cursor decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;

    bool operator==(const Cursor&) const = default;
};

}  // namespace ombrix::app
