// Cells for the rendering tests, built as the bridge builds them from the engine's forms.
#pragma once

#include <cstdint>
#include <string>

#include "app/bridge/Cell.h"

namespace ombrix::app::testing {

/// A cell with white text on black and the given flags word (`Cell::Flag` bits).
inline Cell cell(std::int64_t row, std::int64_t col, std::string text, std::uint16_t flags = 0) {
    return Cell::make(row, col, std::move(text), CellColor::rgb(0xFFFFFF), CellColor::rgb(0), flags,
                      std::nullopt, std::nullopt);
}

}  // namespace ombrix::app::testing
