// The labels of the quick terminal's three hot keys, by the preferences' `quickShortcut` index:
// the Keyboard tab's picker shows them, and the hot key's own code names its choices with them.
#pragma once

#include <array>
#include <string_view>

namespace ombrix::app {

/// The hot keys' labels, by index 0 to 2 (the dashes are en dashes).
inline constexpr std::array<std::string_view, 3> globalShortcutNames = {
    "Ctrl–Alt–Space", "Ctrl–Alt–`", "Ctrl–Shift–Alt–Return"};

}  // namespace ombrix::app
