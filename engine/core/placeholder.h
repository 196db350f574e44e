// Unicode placeholder images: cells holding U+10EEEE whose colours name an image and a virtual
// placement, and the image fragments that runs of such cells show in a snapshot. The
// snapshot builder finds the cells and writes the fragments; this module does the geometry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/graphics.h"

namespace ombrix::placeholder {

/// The placeholder code point.
inline constexpr char32_t code_point = 0x10EEEE;
/// Most image objects one snapshot may carry.
inline constexpr std::size_t max_objects = 4096;

/// One placeholder cell of a row.
struct Cell {
    std::optional<std::uint32_t> row;     ///< value of the first diacritic
    std::optional<std::uint32_t> column;  ///< value of the second diacritic
    std::optional<std::uint32_t> msb;     ///< third diacritic: most significant byte of the id
    std::uint64_t col = 0;                ///< the cell's column in the snapshot row
    std::uint32_t image = 0;              ///< image id from the foreground colour
    std::uint32_t placement = 0;          ///< placement id from the underline colour, 0 = none
};

/// The part of one image that one run of placeholder cells shows.
struct Fragment {
    std::uint64_t row = 0;                         ///< snapshot row
    std::uint64_t col = 0;                         ///< snapshot column of the run's first cell
    std::uint32_t image = 0;                       ///< full image id
    std::uint32_t cols = 0;                        ///< cells in the run
    std::uint32_t sx = 0, sy = 0, sw = 0, sh = 0;  ///< source rectangle in image pixels
    std::uint32_t ox = 0, oy = 0;  ///< offset of the visible part inside the first cell
    std::uint32_t dw = 0, dh = 0;  ///< size of the visible part in pixels
    std::uint32_t placement = 0;   ///< placement id
    bool operator==(const Fragment&) const = default;
};

/// The value of a row/column diacritic (its position in the protocol's list), or none.
[[nodiscard]] std::optional<std::uint32_t> diacritic_value(char32_t mark);

/// Detects a placeholder cell. `foreground` and `underline_color` are colours in their 32-bit
/// form (kind in bits 0-7: 0/1 default, 2 indexed with the index in bits 8-15, 3 direct with
/// red, green, blue in bits 8-15, 16-23, 24-31; 255 for an absent underline colour); `marks`
/// are the cell's combining marks in order; `col` its column.
[[nodiscard]] std::optional<Cell> placeholder_cell(char32_t cell_code_point,
                                                   std::uint32_t foreground,
                                                   std::uint32_t underline_color,
                                                   std::span<const std::uint32_t> marks,
                                                   std::uint64_t col);

/// The fragments of one snapshot row, in cell order. `cells` are the row's placeholder cells
/// in column order; `cell_width` × `cell_height` is the model's `cell_pixels` (0 width means
/// 8 × 16); `alternate` is the terminal's `alternate_active`.
[[nodiscard]] std::vector<Fragment> fragments(std::span<const Cell> cells, std::uint64_t row,
                                              const graphics::Graphics& graphics,
                                              std::uint32_t cell_width, std::uint32_t cell_height,
                                              bool alternate);

/// The virtual placement a placeholder names on one screen: by placement id when non-zero,
/// else the first virtual placement of the image.
[[nodiscard]] const graphics::Placement* virtual_placement(const graphics::Graphics& graphics,
                                                           bool alternate, std::uint32_t image,
                                                           std::uint32_t placement);

/// The snapshot image object of `fragment`, looked up again in the store; fails with
/// "placeholder fragments exceed the 4096 per-snapshot limit" when the list already holds
/// `objects_so_far` ≥ 4096 objects, and "placeholder fragment no longer resolves" when its
/// placement or image is gone.
[[nodiscard]] std::expected<graphics::ImageObject, std::string> fragment_object(
    const Fragment& fragment, const graphics::Graphics& graphics, bool alternate,
    std::size_t objects_so_far);

}  // namespace ombrix::placeholder
