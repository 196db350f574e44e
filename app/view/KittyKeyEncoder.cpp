/*
 * Turns a key event and the protocol flags into a CSI sequence, the legacy path or nothing. An
 * event first goes through make, which picks the unshifted character, filters the text and may
 * refuse the event. encode then tries the key tables in a fixed order and ends with the key's own
 * character, while encodeModifier handles modifier keys separately. The tables are built on first
 * use and not changed afterwards, and no other state is kept between calls.
 */
#include "app/view/KittyKeyEncoder.h"

#include <unicode/uchar.h>

#include <string_view>

namespace ombrix::app {

namespace {

/// A functional key: number and final byte. Keys whose final is '~' send their number, the
/// others send 1.
struct Functional {
    std::uint32_t number;
    char final;
};

// F3 is the odd one among F1 to F4: with a final 'R' its modified form would look like a cursor
// position report, so it sends 13 and '~'.
const std::map<Key, Functional>& functional() {
    static const std::map<Key, Functional> table{
        {Key::Up, {1, 'A'}},     {Key::Down, {1, 'B'}},     {Key::Right, {1, 'C'}},
        {Key::Left, {1, 'D'}},   {Key::Home, {1, 'H'}},     {Key::End, {1, 'F'}},
        {Key::F1, {1, 'P'}},     {Key::F2, {1, 'Q'}},       {Key::F3, {13, '~'}},
        {Key::F4, {1, 'S'}},     {Key::Insert, {2, '~'}},   {Key::Delete, {3, '~'}},
        {Key::PageUp, {5, '~'}}, {Key::PageDown, {6, '~'}}, {Key::F5, {15, '~'}},
        {Key::F6, {17, '~'}},    {Key::F7, {18, '~'}},      {Key::F8, {19, '~'}},
        {Key::F9, {20, '~'}},    {Key::F10, {21, '~'}},     {Key::F11, {23, '~'}},
        {Key::F12, {24, '~'}},
    };
    return table;
}

// These keys are reported with a final 'u' through csiU, unlike F1 to F12.
const std::map<Key, std::uint32_t>& extraFunction() {
    static const std::map<Key, std::uint32_t> table{
        {Key::F13, 57376}, {Key::F14, 57377}, {Key::F15, 57378}, {Key::F16, 57379},
        {Key::F17, 57380}, {Key::F18, 57381}, {Key::F19, 57382}, {Key::F20, 57383},
    };
    return table;
}

// The numbers are the ASCII codes of the keys' legacy bytes. Both Enter keys share 13 here; encode
// swaps in the keypad's own number when all keys are reported.
const std::map<Key, std::uint32_t>& editing() {
    static const std::map<Key, std::uint32_t> table{
        {Key::Escape, 27}, {Key::Return, 13},     {Key::KeypadEnter, 13},
        {Key::Tab, 9},     {Key::Backspace, 127},
    };
    return table;
}

// encode looks here only when all keys are reported; otherwise a keypad key goes by its character.
const std::map<Key, std::uint32_t>& keypad() {
    static const std::map<Key, std::uint32_t> table{
        {Key::Keypad0, 57399},        {Key::Keypad1, 57400},       {Key::Keypad2, 57401},
        {Key::Keypad3, 57402},        {Key::Keypad4, 57403},       {Key::Keypad5, 57404},
        {Key::Keypad6, 57405},        {Key::Keypad7, 57406},       {Key::Keypad8, 57407},
        {Key::Keypad9, 57408},        {Key::KeypadDecimal, 57409}, {Key::KeypadDivide, 57410},
        {Key::KeypadMultiply, 57411}, {Key::KeypadMinus, 57412},   {Key::KeypadPlus, 57413},
        {Key::KeypadEnter, 57414},    {Key::KeypadEqual, 57415},
    };
    return table;
}

/// Keypad Enter's own number, which it reports when every key is reported.
constexpr std::uint32_t keypadEnterNumber = 57414;

template <typename Value>
const Value* find(const std::map<Key, Value>& table, Key key) {
    // The pointer leads into the map itself, so `table` must outlive it; the static tables here
    // do.
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

bool has(int flags, int flag) {
    // With several bits in `flag`, one of them being set is enough.
    return (flags & flag) != 0;
}

/// The modifier parameter: the low byte of the bits plus one.
int parameter(KittyModifiers modifiers) {
    return static_cast<int>(modifiers.rawValue & 0xFF) + 1;
}

/// ":2" for a repeat and ":3" for a release when events are reported; empty otherwise.
std::string_view eventSuffix(KittyEventType event, int flags) {
    if (!has(flags, KittyKeyEncoder::reportEvents)) return {};
    switch (event) {
    case KittyEventType::repeat: return ":2";
    case KittyEventType::release: return ":3";
    case KittyEventType::press: break;
    }
    return {};
}

/// CSI code [alternates] [;mods[event]] [;text] u
std::string csiU(std::uint32_t code, std::optional<char32_t> shifted, std::optional<char32_t> base,
                 const KittyKeyInput& input, int mods, int flags, const std::u32string& text) {
    std::string out = "\x1b[" + std::to_string(code);
    // A base without a shifted character leaves an empty field between two colons. Cyrillic U+0444
    // on the A key gives "1092::97", so the reader can still tell the two alternates apart.
    if (has(flags, KittyKeyEncoder::reportAlternates) && (shifted || base)) {
        out += ':';
        if (shifted) out += std::to_string(static_cast<std::uint32_t>(*shifted));
        if (base) out += ':' + std::to_string(static_cast<std::uint32_t>(*base));
    }
    const std::string_view suffix = eventSuffix(input.event, flags);
    // Modifier parameter 1 means no modifiers, and with no event suffix the whole field can be
    // left out.
    const bool plain = mods == 1 && suffix.empty();
    const bool withText = has(flags, KittyKeyEncoder::reportAllKeys) &&
                          has(flags, KittyKeyEncoder::reportText) &&
                          input.event != KittyEventType::release && !text.empty();
    if (withText) {
        // The text is the third field, so the modifier field keeps its semicolon even when empty.
        // A plain press of "a" with flags 24 gives ESC [97;;97u.
        out += ';';
        if (!plain) out += std::to_string(mods) + std::string(suffix);
        out += ';';
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0) out += ':';
            out += std::to_string(static_cast<std::uint32_t>(text[i]));
        }
    } else if (!plain) {
        out += ';' + std::to_string(mods) + std::string(suffix);
    }
    out += 'u';
    return out;
}

/// Characters below U+0020, DEL and the private-use block U+F700 to U+F8FF (where some key
/// sources put function keys) are not text.
bool isKeyText(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0xF700 && c <= 0xF8FF);
}

std::optional<char32_t> firstScalar(std::u32string_view text) {
    // Only the first code point counts; the rest of a longer text is ignored.
    if (text.empty()) return std::nullopt;
    return text.front();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const KittyKeyResult& result) {
    switch (result.kind) {
    case KittyKeyResult::Kind::legacy: return out << "legacy";
    case KittyKeyResult::Kind::none: return out << "none";
    case KittyKeyResult::Kind::bytes: break;
    }
    out << '"';
    for (char c : result.bytes) {
        // ESC is tested before the general control range, which would otherwise print it as \x1b.
        if (c == '\x1b') {
            // The text shown is a backslash and an "e", not the byte itself.
            out << "\\e";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Two table lookups give the hex digits without changing the stream's number format; a
            // tab becomes \x09. The unsigned cast in the condition keeps bytes from 0x80 up, such
            // as UTF-8, out of this branch.
            out << "\\x"
                << "0123456789abcdef"[(c >> 4) & 0xF] << "0123456789abcdef"[c & 0xF];
        } else {
            out << c;
        }
    }
    return out << '"';
}

const std::map<Key, AnsiCharacters>& KittyKeyInput::ansi() {
    // Being in this table is what makes a key a character key for make. Space has the same
    // character twice, so encode never reports a shifted alternate for it on a layout where it
    // types a space.
    static const std::map<Key, AnsiCharacters> table{
        {Key::A, {U'a', U'A'}},           {Key::B, {U'b', U'B'}},
        {Key::C, {U'c', U'C'}},           {Key::D, {U'd', U'D'}},
        {Key::E, {U'e', U'E'}},           {Key::F, {U'f', U'F'}},
        {Key::G, {U'g', U'G'}},           {Key::H, {U'h', U'H'}},
        {Key::I, {U'i', U'I'}},           {Key::J, {U'j', U'J'}},
        {Key::K, {U'k', U'K'}},           {Key::L, {U'l', U'L'}},
        {Key::M, {U'm', U'M'}},           {Key::N, {U'n', U'N'}},
        {Key::O, {U'o', U'O'}},           {Key::P, {U'p', U'P'}},
        {Key::Q, {U'q', U'Q'}},           {Key::R, {U'r', U'R'}},
        {Key::S, {U's', U'S'}},           {Key::T, {U't', U'T'}},
        {Key::U, {U'u', U'U'}},           {Key::V, {U'v', U'V'}},
        {Key::W, {U'w', U'W'}},           {Key::X, {U'x', U'X'}},
        {Key::Y, {U'y', U'Y'}},           {Key::Z, {U'z', U'Z'}},
        {Key::Digit1, {U'1', U'!'}},      {Key::Digit2, {U'2', U'@'}},
        {Key::Digit3, {U'3', U'#'}},      {Key::Digit4, {U'4', U'$'}},
        {Key::Digit5, {U'5', U'%'}},      {Key::Digit6, {U'6', U'^'}},
        {Key::Digit7, {U'7', U'&'}},      {Key::Digit8, {U'8', U'*'}},
        {Key::Digit9, {U'9', U'('}},      {Key::Digit0, {U'0', U')'}},
        {Key::Minus, {U'-', U'_'}},       {Key::Equal, {U'=', U'+'}},
        {Key::LeftBracket, {U'[', U'{'}}, {Key::RightBracket, {U']', U'}'}},
        {Key::Backslash, {U'\\', U'|'}},  {Key::Semicolon, {U';', U':'}},
        {Key::Quote, {U'\'', U'"'}},      {Key::Comma, {U',', U'<'}},
        {Key::Period, {U'.', U'>'}},      {Key::Slash, {U'/', U'?'}},
        {Key::Grave, {U'`', U'~'}},       {Key::Space, {U' ', U' '}},
    };
    return table;
}

std::optional<KittyKeyInput> KittyKeyInput::make(const KeyEvent& event, bool optionAsAlt,
                                                 KittyEventType type) {
    if (!event.key) return std::nullopt;
    const AnsiCharacters* us = find(ansi(), *event.key);
    const KittyModifiers held = event.modifiers;

    // The set is rebuilt from the bits named here, so hyper, meta and numLock are dropped. Alt is
    // added below, after the check that may refuse the event.
    KittyModifiers modifiers;
    for (KittyModifiers m : {KittyModifiers::shift, KittyModifiers::ctrl, KittyModifiers::capsLock,
                             KittyModifiers::super}) {
        if (held.contains(m)) modifiers |= m;
    }
    if (held.contains(KittyModifiers::alt)) {
        // Without Alt as Meta, Alt on a character key composes a character of the layout.
        if (!optionAsAlt && us) return std::nullopt;
        // Keys outside the US table, such as arrows, keep Alt even when it does not act as Meta.
        modifiers |= KittyModifiers::alt;
    }
    const bool shift = modifiers.contains(KittyModifiers::shift);

    // Taken from the Shift-only lookup, so Ctrl+a still yields "a" here and not U+0001.
    std::optional<char32_t> ch = firstScalar(event.charactersIgnoringModifiers);
    if (ch && !isKeyText(*ch)) ch.reset();

    KittyKeyInput input;
    input.keyCode = *event.key;
    if (!ch) {
        // A dead key on a character key gives no character, so its US character stands in. Other
        // keys stay without one.
        if (us) input.key = us->base;
    } else if (u_isUAlphabetic(static_cast<UChar32>(*ch))) {
        // Letters are lower-cased whether Shift is held or not, so Shift+a and a share code 97.
        // The simple mapping gives one code point for one.
        input.key = static_cast<char32_t>(u_tolower(static_cast<UChar32>(*ch)));
    } else if (shift) {
        // Shift+2 reports the key 2, not the at sign it typed.
        if (us) input.key = us->base;
    } else {
        // Without Shift the layout's own symbol is the key: on a French layout the 1 key reports
        // "&", with "1" kept as the base layout key.
        input.key = ch;
    }

    std::u32string filtered;
    for (char32_t c : event.characters) {
        if (isKeyText(c)) filtered += c;
    }
    if (type != KittyEventType::release && !modifiers.contains(KittyModifiers::ctrl) &&
        !modifiers.contains(KittyModifiers::super)) {
        input.text = filtered;
    }
    if (shift) {
        // This reads the filtered characters and not input.text, which is empty under Ctrl or
        // Super. For Ctrl+Shift+a the layout gives only U+0001, which is filtered out, so "A"
        // comes from the US table.
        input.shiftedKey = firstScalar(filtered);
        if (!input.shiftedKey && us) input.shiftedKey = us->shifted;
    }
    if (us) input.baseLayoutKey = us->base;
    input.modifiers = modifiers;
    input.event = type;
    return input;
}

// Left and right keys have different numbers but set the same modifier bit.
const std::map<Key, KittyModifierKey>& KittyKeyEncoder::modifierKeys() {
    static const std::map<Key, KittyModifierKey> table{
        {Key::ShiftLeft, {57441, KittyModifiers::shift}},
        {Key::ShiftRight, {57447, KittyModifiers::shift}},
        {Key::ControlLeft, {57442, KittyModifiers::ctrl}},
        {Key::ControlRight, {57448, KittyModifiers::ctrl}},
        {Key::AltLeft, {57443, KittyModifiers::alt}},
        {Key::AltRight, {57449, KittyModifiers::alt}},
        {Key::SuperLeft, {57444, KittyModifiers::super}},
        {Key::SuperRight, {57450, KittyModifiers::super}},
    };
    return table;
}

std::optional<KittyModifiers> KittyKeyEncoder::modifier(Key keyCode) {
    const KittyModifierKey* entry = find(modifierKeys(), keyCode);
    if (!entry) return std::nullopt;
    return entry->modifier;
}

KittyKeyResult KittyKeyEncoder::encode(const KittyKeyInput& input, int flags) {
    const int f = flags & 31;
    const bool release = input.event == KittyEventType::release;
    // This comes before the release test, so without flags a release is answered with legacy too.
    if (f == 0) return KittyKeyResult::legacy();
    if (release && !has(f, reportEvents)) return KittyKeyResult::none();
    // The answer for keys that are not enhanced: a release has no legacy form, so it becomes none.
    const KittyKeyResult fallback = release ? KittyKeyResult::none() : KittyKeyResult::legacy();

    // With only alternates or text requested, Caps Lock must not turn a plain arrow into an
    // enhanced report. With disambiguate it counts, and Up under Caps Lock gives ESC [1;65A.
    const bool lockBitsCount = has(f, disambiguate | reportEvents | reportAllKeys);
    const KittyModifiers m = lockBitsCount ? input.modifiers : input.modifiers.withoutLocks();
    const int p = parameter(m);
    const bool allKeys = has(f, reportAllKeys);
    const bool enhanced = has(f, disambiguate) || allKeys;

    if (const Functional* key = find(functional(), input.keyCode)) {
        // An unmodified repeat also stays legacy while events are not reported, as nothing would
        // set it apart from a press.
        if (!allKeys && m.empty() &&
            (input.event == KittyEventType::press || !has(f, reportEvents))) {
            return KittyKeyResult::legacy();
        }
        const std::uint32_t n = key->final == '~' ? key->number : 1;
        // The modifier parameter is written even when it is 1, which gives the event suffix a
        // field to attach to: releasing Up with flags 2 gives ESC [1;1:3A, and Ctrl+Delete with
        // flags 1 gives ESC [3;5~.
        return KittyKeyResult::sending("\x1b[" + std::to_string(n) + ';' + std::to_string(p) +
                                       std::string(eventSuffix(input.event, f)) + key->final);
    }

    if (const std::uint32_t* code = find(extraFunction(), input.keyCode)) {
        // Reporting events alone is not enough here: a press takes the legacy path and a release
        // sends nothing.
        if (!enhanced) return fallback;
        return KittyKeyResult::sending(csiU(*code, {}, {}, input, p, f, {}));
    }

    if (const std::uint32_t* number = find(editing(), input.keyCode)) {
        if (allKeys) {
            const std::uint32_t code =
                input.keyCode == Key::KeypadEnter ? keypadEnterNumber : *number;
            return KittyKeyResult::sending(csiU(code, {}, {}, input, p, f, {}));
        }
        if (!enhanced) return fallback;
        // Escape is encoded even without modifiers, since its legacy byte also begins every escape
        // sequence. With flags 1 it gives ESC [27u.
        if (input.keyCode == Key::Escape) {
            return KittyKeyResult::sending(csiU(*number, {}, {}, input, p, f, {}));
        }
        // Plain Return, Tab and Backspace keep their legacy bytes; with modifiers their repeats
        // read as presses and their releases are not reported.
        if (input.modifiers.withoutLocks().empty()) return fallback;
        if (release) return KittyKeyResult::none();
        // The copy is marked as a press so that csiU adds no suffix: a repeat of Ctrl+Return with
        // flags 3 gives ESC [13;5u, not ESC [13;5:2u.
        KittyKeyInput press = input;
        press.event = KittyEventType::press;
        return KittyKeyResult::sending(csiU(*number, {}, {}, press, p, f, {}));
    }

    if (allKeys) {
        if (const std::uint32_t* code = find(keypad(), input.keyCode)) {
            // Unlike the editing keys, keypad keys pass their text on: Keypad1 typing "1" with
            // flags 24 gives ESC [57400;;49u.
            return KittyKeyResult::sending(csiU(*code, {}, {}, input, p, f, input.text));
        }
        if (!input.key) return fallback;
    } else {
        // Plain and shifted typing keeps the legacy path.
        const KittyModifiers beyondShift{input.modifiers.withoutLocks().rawValue &
                                         ~KittyModifiers::shift.rawValue};
        if (!input.key || !has(f, disambiguate) || beyondShift.empty()) return fallback;
    }

    // Both branches above return when input.key is empty, so it can be read here.
    const char32_t code = *input.key;
    std::optional<char32_t> shifted;
    // An alternate equal to the code would add nothing and is left out. Ctrl+Shift+a with flags 5
    // gives ESC [97:65;6u.
    if (input.modifiers.contains(KittyModifiers::shift) && input.shiftedKey &&
        *input.shiftedKey != code) {
        shifted = input.shiftedKey;
    }
    std::optional<char32_t> base;
    if (input.baseLayoutKey && *input.baseLayoutKey != code) base = input.baseLayoutKey;
    // Character keys count the lock bits only when all keys are reported, a narrower rule than the
    // one behind `p`. Ctrl+a under Caps Lock with flags 1 therefore sends 5, not 69.
    const int mods = parameter(allKeys ? input.modifiers : input.modifiers.withoutLocks());
    return KittyKeyResult::sending(csiU(code, shifted, base, input, mods, f, input.text));
}

KittyKeyResult KittyKeyEncoder::encodeModifier(Key keyCode, KittyModifiers modifiers, bool pressed,
                                               int flags) {
    const int f = flags & 31;
    const KittyModifierKey* key = find(modifierKeys(), keyCode);
    if (!has(f, reportAllKeys) || !key) return KittyKeyResult::none();
    // Lock bits in `modifiers` are kept. Left Shift going down with flags 8 gives ESC [57441;2u;
    // going up with flags 10 and nothing else held, ESC [57441;1:3u.
    std::string out =
        "\x1b[" + std::to_string(key->code) + ';' + std::to_string(parameter(modifiers));
    if (!pressed) {
        if (!has(f, reportEvents)) return KittyKeyResult::none();
        out += ":3";
    }
    out += 'u';
    return KittyKeyResult::sending(std::move(out));
}

}  // namespace ombrix::app
