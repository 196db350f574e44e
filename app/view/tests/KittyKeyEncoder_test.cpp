// The kitty keyboard encoding of key events under every flag combination, from the event the view
// sees to the bytes sent, and the modifier-key reports.
#include "app/view/KittyKeyEncoder.h"

#include <gtest/gtest.h>

#include "app/view/tests/key_test_support.h"

namespace ombrix::app {
namespace {

using namespace testing;
using Type = KittyEventType;

KittyKeyResult bytes(const char* text) {
    return KittyKeyResult::sending(text);
}
// Two different answers that carry no kitty bytes: legacy hands the key on to the older tables,
// while none sends nothing at all, as for a release nobody asked to hear about.
const KittyKeyResult legacy = KittyKeyResult::legacy();
const KittyKeyResult nothing = KittyKeyResult::none();

/// The physical key Y of a German layout, which types z.
KeyEvent germanZ(KittyModifiers modifiers) {
    // Only Shift is looked at, and both character fields get the same letter. That holds for a
    // plain or shifted z; a Ctrl or Alt event would need characters of its own.
    const char32_t c = modifiers.contains(shift) ? U'Z' : U'z';
    return {Key::Y, modifiers, {c}, {c}};
}

/// What the view's kitty path answers: an input that cannot be built takes the legacy path.
KittyKeyResult kittyKey(const KeyEvent& event, bool optionAsAlt, Type type, int flags) {
    // The Alt setting takes effect while the input is built and the flags only when it is encoded,
    // so both steps are needed to cover a row.
    std::optional<KittyKeyInput> input = KittyKeyInput::make(event, optionAsAlt, type);
    return input ? KittyKeyEncoder::encode(*input, flags) : legacy;
}

TEST(KittyKeyEncoder, EncodesKeysUnderEachFlagCombination) {
    struct Case {
        const char* name;
        KeyEvent event;
        // A sum of bits: 1 tells ambiguous keys apart, 2 reports repeats and releases, 4 adds
        // alternate keys, 8 reports all keys as escape sequences and 16 adds the text. So 12 is 8
        // + 4 and 26 is 16 + 8 + 2. Bit 32 is masked off, which leaves 0 and makes even Ctrl+a
        // legacy.
        int flags;
        KittyKeyResult expected;
        // A repeat ends in :2 and a release in :3, and both need bit 2. The modifier number is
        // then written even when it is 1, as in 97;1:3. Under flags 3 the releases of a and
        // Ctrl+Return send nothing while that of Escape is reported; under 26 the release of a is
        // reported too.
        Type type = Type::press;
        bool optionAsAlt = true;
    };
    // The modifier number is 1 plus the bits Shift 1, Alt 2, Ctrl 4, Super 8 and Caps Lock 64:
    // Ctrl gives 5, Super+Shift 10, Caps Lock 65. Caps Lock alone moves Up out of its legacy form
    // under flags 1, but leaves a typed as text.
    const Case cases[] = {
        {"flags 0: a", usKey(Key::A), 0, legacy},
        {"flags 0: release of a", usKey(Key::A), 0, legacy, Type::release},
        {"flags 0: Ctrl+Up", usKey(Key::Up, ctrl), 0, legacy},
        {"only the low five bits count", usKey(Key::A, ctrl), 32, legacy},

        {"flags 1: a", usKey(Key::A), 1, legacy},
        {"flags 1: Shift+a", usKey(Key::A, shift), 1, legacy},
        {"flags 1: Caps Lock+a", usKey(Key::A, caps), 1, legacy},
        {"flags 1: Ctrl+a", usKey(Key::A, ctrl), 1, bytes("\x1b[97;5u")},
        {"flags 1: Alt+a as Meta", usKey(Key::A, alt), 1, bytes("\x1b[97;3u")},
        {"flags 1: Alt+a composes without Meta", usKey(Key::A, alt), 1, legacy, Type::press, false},
        {"flags 1: Escape", usKey(Key::Escape), 1, bytes("\x1b[27u")},
        {"flags 1: Return", usKey(Key::Return), 1, legacy},
        {"flags 1: Ctrl+Return", usKey(Key::Return, ctrl), 1, bytes("\x1b[13;5u")},
        {"flags 1: Up", usKey(Key::Up), 1, legacy},
        {"flags 1: Ctrl+Up", usKey(Key::Up, ctrl), 1, bytes("\x1b[1;5A")},
        {"flags 1: F5", usKey(Key::F5), 1, legacy},
        {"flags 1: Shift+F5", usKey(Key::F5, shift), 1, bytes("\x1b[15;2~")},
        {"flags 1: Ctrl+F3 keeps its number", usKey(Key::F3, ctrl), 1, bytes("\x1b[13;5~")},
        {"flags 1: Caps Lock counts for Up", usKey(Key::Up, caps), 1, bytes("\x1b[1;65A")},
        {"flags 1: Alt+Up without Meta is alt", usKey(Key::Up, alt), 1, bytes("\x1b[1;3A"),
         Type::press, false},
        {"flags 1: Super+Shift+k", usKey(Key::K, super | shift), 1, bytes("\x1b[107;10u")},
        {"flags 1: F13", usKey(Key::F13), 1, bytes("\x1b[57376u")},
        {"flags 4: F13", usKey(Key::F13), 4, legacy},

        {"flags 3: repeat of Ctrl+Up", usKey(Key::Up, ctrl), 3, bytes("\x1b[1;5:2A"), Type::repeat},
        {"flags 3: release of Ctrl+Up", usKey(Key::Up, ctrl), 3, bytes("\x1b[1;5:3A"),
         Type::release},
        {"flags 3: repeat of Ctrl+Return is a press", usKey(Key::Return, ctrl), 3,
         bytes("\x1b[13;5u"), Type::repeat},
        {"flags 3: release of Ctrl+Return", usKey(Key::Return, ctrl), 3, nothing, Type::release},
        {"flags 3: release of a", usKey(Key::A), 3, nothing, Type::release},
        {"flags 3: release of Escape", usKey(Key::Escape), 3, bytes("\x1b[27;1:3u"), Type::release},
        {"flags 1: release without report events", usKey(Key::A, ctrl), 1, nothing, Type::release},

        {"flags 8: a", usKey(Key::A), 8, bytes("\x1b[97u")},
        {"flags 8: Shift+a", usKey(Key::A, shift), 8, bytes("\x1b[97;2u")},
        {"flags 8: Caps Lock+a", usKey(Key::A, caps), 8, bytes("\x1b[97;65u")},
        {"flags 8: Return", usKey(Key::Return), 8, bytes("\x1b[13u")},
        {"flags 8: keypad Enter", usKey(Key::KeypadEnter), 8, bytes("\x1b[57414u")},
        {"flags 8: keypad 5", usKey(Key::Keypad5), 8, bytes("\x1b[57404u")},
        {"flags 8: Up", usKey(Key::Up), 8, bytes("\x1b[1;1A")},
        {"flags 8: Backspace", usKey(Key::Backspace), 8, bytes("\x1b[127u")},

        {"flags 12: Shift+a", usKey(Key::A, shift), 12, bytes("\x1b[97:65;2u")},
        {"flags 12: Shift+1", usKey(Key::Digit1, shift), 12, bytes("\x1b[49:33;2u")},
        {"flags 12: German z", germanZ(none), 12, bytes("\x1b[122::121u")},
        {"flags 12: German Shift+z", germanZ(shift), 12, bytes("\x1b[122:90:121;2u")},

        {"flags 24: a", usKey(Key::A), 24, bytes("\x1b[97;;97u")},
        {"flags 24: Shift+a", usKey(Key::A, shift), 24, bytes("\x1b[97;2;65u")},
        {"flags 24: Ctrl+a", usKey(Key::A, ctrl), 24, bytes("\x1b[97;5u")},
        {"flags 24: keypad 5", usKey(Key::Keypad5), 24, bytes("\x1b[57404;;53u")},
        {"flags 24: release of a", usKey(Key::A), 24, nothing, Type::release},
        {"flags 26: release of a", usKey(Key::A), 26, bytes("\x1b[97;1:3u"), Type::release},
        {"flags 26: repeat of a", usKey(Key::A), 26, bytes("\x1b[97;1:2;97u"), Type::repeat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kittyKey(c.event, c.optionAsAlt, c.type, c.flags), c.expected);
    }
}

TEST(KittyKeyEncoder, BuildsTheInputFromTheEvent) {
    // Shift+2 reports the key 2 with the at sign as its shifted key and text.
    std::optional<KittyKeyInput> at =
        KittyKeyInput::make(usKey(Key::Digit2, shift), true, Type::press);
    ASSERT_TRUE(at);
    // The characters are, in order, the key's own, the shifted one and the one on the US layout.
    // Here the last equals the first; the encoder leaves such a repeat out, as Shift+1 under flags
    // 12 shows with 49:33 and no third number.
    EXPECT_EQ(*at, (KittyKeyInput{Key::Digit2, U'2', U'@', U'2', U"@", shift, Type::press}));

    // Control characters and the function keys' private-use codes are not text; a release
    // carries none.
    KeyEvent odd{Key::F1, none, U"\x1b\uF704x\x7f", U"\uF704"};
    std::optional<KittyKeyInput> f1 = KittyKeyInput::make(odd, true, Type::press);
    ASSERT_TRUE(f1);
    // The function key still gets an input, only with this field empty; a key outside the table,
    // further down, gets no input at all.
    EXPECT_EQ(f1->key, std::nullopt);
    // Of the four characters, escape, the private-use code and DEL are dropped, and x alone is
    // left.
    EXPECT_EQ(f1->text, U"x");
    EXPECT_EQ(KittyKeyInput::make(odd, true, Type::release)->text, U"");

    // A key outside the table has no input.
    EXPECT_EQ(KittyKeyInput::make(KeyEvent{std::nullopt, none, U"x", U"x"}, true, Type::press),
              std::nullopt);
}

TEST(KittyKeyEncoder, ReportsModifierKeysOnlyWhenAllKeysAre) {
    struct Case {
        const char* name;
        Key key;
        // The modifiers once the event has taken effect: Shift going down already counts itself
        // and reports 2, Shift going up no longer does and reports 1.
        KittyModifiers after;
        bool pressed;
        // Bit 8 is what lets modifier keys be reported: 7 has the three lower bits and still sends
        // nothing. A release needs bit 2 as well, hence 10.
        int flags;
        KittyKeyResult expected;
    };
    const Case cases[] = {
        {"left Shift down", Key::ShiftLeft, shift, true, 8, bytes("\x1b[57441;2u")},
        {"right Super down", Key::SuperRight, super, true, 8, bytes("\x1b[57450;9u")},
        {"left Shift up with events", Key::ShiftLeft, none, false, 10, bytes("\x1b[57441;1:3u")},
        {"left Shift up without events", Key::ShiftLeft, none, false, 8, nothing},
        {"without report all keys", Key::ControlLeft, ctrl, true, 7, nothing},
        {"not a modifier key", Key::A, none, true, 8, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KittyKeyEncoder::encodeModifier(c.key, c.after, c.pressed, c.flags), c.expected);
    }
    // The right Alt key stands for the same alt flag the modifier sets use. A key that is no
    // modifier has no flag, so a caller must expect an empty answer.
    EXPECT_EQ(KittyKeyEncoder::modifier(Key::AltRight), alt);
    EXPECT_EQ(KittyKeyEncoder::modifier(Key::Space), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
