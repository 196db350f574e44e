/*
 * Works out, from counts and indices alone, which shortcut text a chip shows and which tab a
 * numbered or stepwise selection lands on. `chipShortcut` counts positions from 1, the other two
 * functions count from 0.
 */
#include "app/windows/TabStripRules.h"

namespace ombrix::app {

namespace {
/// The menu's digits select the first eight tabs; 9 selects the last.
constexpr std::size_t numberedTabs = 8;
}  // namespace

std::string chipShortcut(std::size_t position, std::size_t count) {
    if (count <= 1 || position < 1) return "";
    if (position <= numberedTabs) return "Ctrl+Shift+" + std::to_string(position);
    if (position == count) return "Ctrl+Shift+9";
    return "";
}

std::optional<std::size_t> numberedTab(int index, std::size_t count) {
    if (index == static_cast<int>(numberedTabs)) {
        if (count == 0) return std::nullopt;
        return count - 1;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= count) return std::nullopt;
    return static_cast<std::size_t>(index);
}

std::optional<std::size_t> adjacentTab(std::size_t selected, int offset, std::size_t count) {
    if (count < 2 || selected >= count) return std::nullopt;
    const long n = static_cast<long>(count);
    // `%` keeps the sign of its left side, so n is added before the second remainder: tab 0 of 5
    // with offset -1 gives -1, then 4.
    return static_cast<std::size_t>(((static_cast<long>(selected) + offset) % n + n) % n);
}

}  // namespace ombrix::app
