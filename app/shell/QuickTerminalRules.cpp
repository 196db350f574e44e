/*
 * Answers the quick terminal's display-free questions with pure functions: a lookup in a fixed key
 * table, a set of modifier masks, a search through rectangles and a scaled rectangle.
 */
#include "app/shell/QuickTerminalRules.h"

#include <cmath>

namespace ombrix::app {

std::optional<HotKey> hotKey(std::int64_t choice) {
    using namespace modifierMask;
    static constexpr std::array<HotKey, 3> keys = {{
        {65, control | alt},
        {49, control | alt},
        {36, control | shift | alt},
    }};
    // The range is tested on the signed value before the cast, so -1 cannot become a huge index; 3
    // is already out.
    if (choice < 0 || choice >= static_cast<std::int64_t>(keys.size())) return std::nullopt;
    return keys[static_cast<std::size_t>(choice)];
}

std::array<std::uint16_t, 4> lockVariants(std::uint16_t modifiers, std::uint16_t numLock) {
    const auto lock = modifierMask::lock;
    return {modifiers, static_cast<std::uint16_t>(modifiers | lock),
            static_cast<std::uint16_t>(modifiers | numLock),
            static_cast<std::uint16_t>(modifiers | lock | numLock)};
}

std::optional<std::size_t> screenAt(const std::vector<QRect>& frames, QPoint pointer) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].contains(pointer)) return i;
    return std::nullopt;
}

QRect quickTerminalFrame(const QRect& available) {
    const auto part = [](int length, double share) {
        return static_cast<int>(std::lround(length * share));
    };
    // An area 1920 wide and 1040 high at x 1920 gives x 2112, width 1536, height 520.
    return {available.x() + part(available.width(), 0.1), available.y(),
            part(available.width(), 0.8), part(available.height(), 0.5)};
}

}  // namespace ombrix::app
