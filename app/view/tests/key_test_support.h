// Key events as a US keyboard types them, for the key encoding tests.
#pragma once

#include "app/view/Key.h"
#include "app/view/KittyModifiers.h"

namespace ombrix::app::testing {

inline constexpr KittyModifiers none{};
inline constexpr KittyModifiers shift = KittyModifiers::shift;
inline constexpr KittyModifiers alt = KittyModifiers::alt;
inline constexpr KittyModifiers ctrl = KittyModifiers::ctrl;
inline constexpr KittyModifiers super = KittyModifiers::super;
inline constexpr KittyModifiers caps = KittyModifiers::capsLock;

/// The event of `key` with `modifiers` on the US layout: its character with Shift alone, and
/// the text it types (a control character with Ctrl on a letter; nothing with Super).
[[nodiscard]] KeyEvent usKey(Key key, KittyModifiers modifiers = {});

}  // namespace ombrix::app::testing
