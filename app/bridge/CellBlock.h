// The binary cell block of a snapshot reply: packed little-endian cell records, each length
// checked, so that a damaged block is refused whole and never read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/bridge/Cell.h"

namespace ombrix::app {

class CellBlock {
public:
    CellBlock() = delete;

    /// The refusal of a block; carries nothing.
    struct Invalid {};

    /// The `count` cells of `block` in block order. Throws `Invalid` for a negative count, more
    /// cells than 16-byte records fit, a record cut off, an ext byte above 3, text that is not
    /// UTF-8, or bytes left after the last record.
    [[nodiscard]] static std::vector<Cell> decode(std::span<const std::uint8_t> block,
                                                  std::int64_t count);
};

}  // namespace ombrix::app
