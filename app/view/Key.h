// The physical keys the terminal view encodes, named for their place on a US keyboard, with the
// one table from Linux evdev codes (an X11 key code minus 8) and the view's form of a key event.
// What a key types comes from the active layout (KeyModel); this table only names the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/view/KittyModifiers.h"

namespace ombrix::app {

/// A key by position. Backspace is the key above Return (it sends DEL), Delete the forward
/// delete key of the editing block, Insert the key beside Home.
// clang-format off
enum class Key : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
    Grave, Space,
    /// The extra key beside left Shift on ISO keyboards; it has no US character.
    IntlBackslash,
    Return, Tab, Backspace, Escape,
    Insert, Delete, Home, End, PageUp, PageDown, Left, Right, Up, Down,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadDivide, KeypadMultiply, KeypadMinus, KeypadPlus, KeypadEnter,
    KeypadEqual,
    ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, SuperLeft, SuperRight,
};
// clang-format on

/// The key at evdev code `code` (X11 key code − 8); nothing for keys the view does not encode
/// by position (media keys, Caps Lock, Num Lock …), which reach programs only through the text
/// they type.
[[nodiscard]] std::optional<Key> keyFromEvdev(std::uint32_t code) noexcept;

/// One key press, repeat or release as the view's key handler sees it, without a toolkit type.
struct KeyEvent {
    /// The key by position; nothing for keys outside the table.
    std::optional<Key> key;
    /// The modifiers held. `alt` is the Alt key itself, whether or not it acts as Meta; `super`
    /// is the Super key. Only shift, alt, ctrl, super and capsLock are ever set.
    KittyModifiers modifiers;
    /// The text the key typed with every modifier applied, UTF-32.
    std::u32string characters;
    /// The key's character in the active layout with Shift alone applied (Ctrl, Alt and Super
    /// ignored); DEL for Backspace, empty for keys without a character (arrows, F-keys, Delete).
    std::u32string charactersIgnoringModifiers;
};

}  // namespace ombrix::app
