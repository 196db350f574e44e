/*
 * Builds test key events from the ANSI table that KittyKeyInput holds, so their base and shifted
 * characters agree with it. Keys outside the table get a control character or the digit 5 from a
 * short switch, and the rest come back with no text.
 */
#include "app/view/tests/key_test_support.h"

#include "app/view/KittyKeyEncoder.h"

namespace ombrix::app::testing {

KeyEvent usKey(Key key, KittyModifiers modifiers) {
    KeyEvent event{key, modifiers, {}, {}};
    const auto& ansi = KittyKeyInput::ansi();
    if (auto it = ansi.find(key); it != ansi.end()) {
        const bool letter = it->second.base >= U'a' && it->second.base <= U'z';
        // Caps Lock acts on letters only and Shift cancels it: Shift with Caps on the A key types
        // a, while charactersIgnoringModifiers follows Shift alone and holds A.
        const bool upper = modifiers.contains(shift) != (letter && modifiers.contains(caps));
        const char32_t c = upper ? it->second.shifted : it->second.base;
        event.charactersIgnoringModifiers = {modifiers.contains(shift) ? it->second.shifted
                                                                       : it->second.base};
        if (modifiers.contains(ctrl) && letter) {
            // Keeping the low five bits gives the same control character for both cases: c (0x63)
            // and C (0x43) become 0x03.
            event.characters = {static_cast<char32_t>(c & 0x1F)};
        } else if (!modifiers.contains(super)) {
            event.characters = {c};
        }
        return event;
    }
    char32_t c = 0;
    switch (key) {
    case Key::Return:
    case Key::KeypadEnter: c = U'\r'; break;
    case Key::Tab: c = U'\t'; break;
    case Key::Backspace: c = 0x7F; break;
    case Key::Escape: c = 0x1B; break;
    case Key::Keypad5: c = U'5'; break;
    default: return event;
    }
    event.characters = {c};
    event.charactersIgnoringModifiers = {c};
    return event;
}

}  // namespace ombrix::app::testing
