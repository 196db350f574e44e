/*
 * Encodes key events as the classic terminal byte sequences. legacyKey tries its rules in order:
 * Ctrl with a character, arrows, editing and function keys, the basic keys, then Meta with a
 * character. The first match gives the bytes, and an empty result means that no rule applied or a
 * composition is open. The order matters where rules overlap, as for Ctrl+Backspace. Apart from
 * constant tables, no state is kept.
 */
#include "app/view/LegacyKeys.h"

#include <map>

#include "engine/common/utf8.h"

namespace ombrix::app {

namespace {

constexpr std::string_view csi = "\x1b[";
constexpr std::string_view ss3 = "\x1bO";
constexpr char esc = '\x1b';

/// Shift 1, Alt 2, Ctrl 4; Super and Caps Lock do not count.
int modifierNumber(KittyModifiers modifiers) {
    int m = 0;
    if (modifiers.contains(KittyModifiers::shift)) m += 1;
    if (modifiers.contains(KittyModifiers::alt)) m += 2;
    if (modifiers.contains(KittyModifiers::ctrl)) m += 4;
    return m;
}

/// CSI 1;(m+1) letter, the form of every letter key with modifiers.
std::string withModifiers(int m, char letter) {
    // Ctrl+Up has m = 4 and gives ESC [1;5A.
    return std::string(csi) + "1;" + std::to_string(m + 1) + letter;
}

std::optional<char> arrowLetter(Key key) {
    switch (key) {
    case Key::Up: return 'A';
    case Key::Down: return 'B';
    case Key::Right: return 'C';
    case Key::Left: return 'D';
    default: return std::nullopt;
    }
}

// The numbers skip 16, 22, 27 and 30, so they cannot be computed from the function key's number.
const std::map<Key, int>& tildeKeys() {
    static const std::map<Key, int> table{
        {Key::Insert, 2}, {Key::Delete, 3}, {Key::PageUp, 5}, {Key::PageDown, 6}, {Key::F5, 15},
        {Key::F6, 17},    {Key::F7, 18},    {Key::F8, 19},    {Key::F9, 20},      {Key::F10, 21},
        {Key::F11, 23},   {Key::F12, 24},   {Key::F13, 25},   {Key::F14, 26},     {Key::F15, 28},
        {Key::F16, 29},   {Key::F17, 31},   {Key::F18, 32},   {Key::F19, 33},     {Key::F20, 34},
    };
    return table;
}

// F3 ends in 'R' here, while the kitty encoder's table sends it as 13 and '~'.
const std::map<Key, char>& letterKeys() {
    static const std::map<Key, char> table{
        {Key::Home, 'H'}, {Key::End, 'F'}, {Key::F1, 'P'},
        {Key::F2, 'Q'},   {Key::F3, 'R'},  {Key::F4, 'S'},
    };
    return table;
}

/// Return, keypad Enter, Tab, Backspace and Escape; Shift+Tab is back-tab.
std::optional<std::string> basicKey(Key key, KittyModifiers modifiers) {
    switch (key) {
    case Key::Return:
    case Key::KeypadEnter: return "\r";
    case Key::Tab:
        // Shift on Tab is the only modifier that changes a result here; the caller adds the ESC
        // for Meta.
        if (modifiers.contains(KittyModifiers::shift)) return std::string(csi) + 'Z';
        return "\t";
    case Key::Backspace: return "\x7f";
    case Key::Escape: return std::string(1, esc);
    default: return std::nullopt;
    }
}

std::string withEscape(bool prefixed, std::string bytes) {
    return prefixed ? esc + bytes : bytes;
}

}  // namespace

std::optional<std::string> legacyControlKey(char32_t scalar, bool optionAsAlt, bool optionPressed) {
    std::optional<char> byte;
    if (scalar == 0x7F) {
        // Ctrl+Backspace arrives as DEL and sends the other erase byte, 0x08.
        byte = '\x08';
    } else if (scalar >= 0x40 && scalar <= 0x7E) {
        // Keeping the low five bits maps both cases of a letter to one byte: "c" (0x63) and "C"
        // (0x43) give 0x03, and "[" (0x5B) gives ESC.
        byte = static_cast<char>(scalar & 0x1F);
    } else if (scalar == U' ') {
        byte = '\0';
    }
    // Digits and control characters such as carriage return end here, which lets legacyKey go on
    // to its tables.
    if (!byte) return std::nullopt;
    // The string is built with an explicit length, so the NUL of Ctrl+Space stays a real byte.
    return withEscape(optionAsAlt && optionPressed, std::string(1, *byte));
}

std::optional<std::string> legacyEditingKey(Key key, KittyModifiers modifiers, bool appCursor) {
    const int m = modifierNumber(modifiers);
    if (auto it = tildeKeys().find(key); it != tildeKeys().end()) {
        std::string out = std::string(csi) + std::to_string(it->second);
        // The modifier field appears only when needed: Delete gives ESC [3~ and Ctrl+Delete gives
        // ESC [3;5~.
        if (m != 0) out += ';' + std::to_string(m + 1);
        return out + '~';
    }
    auto it = letterKeys().find(key);
    if (it == letterKeys().end()) return std::nullopt;
    if (m != 0) return withModifiers(m, it->second);
    const bool cursorKey = key == Key::Home || key == Key::End;
    // Without modifiers F1 to F4 use SS3 in both cursor modes, while Home and End use it only in
    // application mode.
    return std::string(cursorKey && !appCursor ? csi : ss3) + it->second;
}

std::optional<std::string> legacyKey(const KeyEvent& event, const LegacyKeyContext& context) {
    // An open composition takes every key the tables below would send.
    if (context.composing) return std::nullopt;
    const KittyModifiers held = event.modifiers;
    const bool alt = held.contains(KittyModifiers::alt);
    const bool meta = context.optionAsAlt && alt;

    // Runs before the tables so that Ctrl+Backspace gives 0x08 and not the DEL of basicKey. The
    // Shift-only character is used because the typed one may already be a control code.
    if (held.contains(KittyModifiers::ctrl) && !event.charactersIgnoringModifiers.empty()) {
        if (auto bytes = legacyControlKey(event.charactersIgnoringModifiers.front(),
                                          context.optionAsAlt, alt)) {
            return bytes;
        }
    }
    if (event.key) {
        const Key key = *event.key;
        if (std::optional<char> letter = arrowLetter(key)) {
            const int m = modifierNumber(held);
            // Modifiers force the CSI form even in application cursor mode. Alt counts here
            // whether or not it acts as Meta.
            if (m != 0) return withModifiers(m, *letter);
            return std::string(context.appCursor ? ss3 : csi) + *letter;
        }
        if (auto bytes = legacyEditingKey(key, held, context.appCursor)) return bytes;
        // With Meta the ESC goes before the whole sequence, so Meta+Shift+Tab gives ESC ESC [Z.
        if (auto bytes = basicKey(key, held)) return withEscape(meta, *bytes);
    }
    // Meta+Shift+a sends ESC and "A": the Shift-only character leaves out what Alt would compose.
    if (meta && !event.charactersIgnoringModifiers.empty()) {
        std::string out(1, esc);
        for (char32_t c : event.charactersIgnoringModifiers) {
            // Surrogates and values above U+10FFFF have no valid UTF-8 form, so U+FFFD replaces
            // them.
            const bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
            utf8::append(out, scalar ? c : U'\uFFFD');
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace ombrix::app
