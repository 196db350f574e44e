/*
 * Checks a frame's geometry and turns it into a layout in whole device pixels, and names the font
 * that leads the CJK cascade, so that two requests can be compared by plain values.
 */
#include "app/rendering/RenderLayout.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/rendering/GlyphFonts.h"

namespace ombrix::app {

namespace {

bool finitePositive(double value) {
    return std::isfinite(value) && value > 0;
}

}  // namespace

std::optional<RenderLayout> RenderLayout::make(Size size, double scale, Size cell,
                                               std::string fontName, double fontSize,
                                               std::string cjkFontName, const Snapshot& snapshot,
                                               std::string cascadeKey) {
    if (!finitePositive(scale) || !std::isfinite(size.width) || !std::isfinite(size.height) ||
        size.width < 0 || size.height < 0 || !std::isfinite(cell.width) ||
        !std::isfinite(cell.height) || !finitePositive(fontSize))
        return std::nullopt;
    // Rounds up so that a partly covered last pixel still belongs to the frame: 100.5 points at
    // scale 1.5 make 150.75, hence 151 pixels.
    const double width = std::ceil(size.width * scale), height = std::ceil(size.height * scale);
    // Compared as doubles, before the casts to int: a product too large for an int, or one that
    // overflowed to infinity, is refused here.
    if (width > largestSide || height > largestSide) return std::nullopt;
    return RenderLayout{std::max(1, static_cast<int>(width)),
                        std::max(1, static_cast<int>(height)),
                        scale,
                        std::move(fontName),
                        std::move(cjkFontName),
                        fontSize,
                        cell,
                        snapshot.cols,
                        snapshot.rows,
                        std::move(cascadeKey)};
}

std::string cascadeKey(const std::vector<std::string>& languages) {
    for (const std::string& language : languages) {
        if (auto name = GlyphFonts::font(language)) return std::string(*name);
    }
    return {};
}

}  // namespace ombrix::app
