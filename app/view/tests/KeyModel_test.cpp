// What keys type on keymaps compiled from layout names: text, the character under Shift alone,
// modifiers, layout groups, AltGr and dead keys, and the key tables fed from it.
#include "app/view/KeyModel.h"

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include "app/view/KittyKeyEncoder.h"
#include "app/view/LegacyKeys.h"

namespace ombrix::app {
namespace {

using namespace x11;
/// The X11 key code of evdev code `code`.
constexpr std::uint32_t keycode(std::uint32_t code) {
    // X11 key codes run 8 above the evdev ones: KEY_A is evdev 30 and X11 38.
    return code + 8;
}

// A layout that does not compile throws here, so a test ends with the model's own message instead
// of reading an empty result. A list such as "us,de" gives one model with a group for each layout.
KeyModel model(const char* layout) {
    auto made = KeyModel::fromNames({.layout = layout});
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
}

TEST(KeyModel, TypesTheLayoutsCharacters) {
    KeyModel us = model("us");
    KeyModel de = model("de");
    KeyModel both = model("us,de");
    struct Case {
        const char* name;
        KeyModel& keys;
        std::uint32_t code;
        std::uint32_t state;
        std::u32string characters;
        // What the key gives with Shift and the layout group alone applied: Caps Lock+a is a,
        // Ctrl+Shift+2 is the at sign, AltGr+q is q.
        std::u32string ignoringModifiers;
        KittyModifiers modifiers;
    };
    const Case cases[] = {
        {"a", us, KEY_A, 0, U"a", U"a", {}},
        {"Shift+a", us, KEY_A, shiftMask, U"A", U"A", KittyModifiers::shift},
        {"Caps Lock+a", us, KEY_A, lockMask, U"A", U"a", KittyModifiers::capsLock},
        {"Ctrl+a", us, KEY_A, controlMask, U"\x01", U"a", KittyModifiers::ctrl},
        {"Alt+b", us, KEY_B, mod1Mask, U"b", U"b", KittyModifiers::alt},
        {"Super+Shift+k", us, KEY_K, mod4Mask | shiftMask, U"K", U"K",
         KittyModifiers::super | KittyModifiers::shift},
        {"Ctrl+Shift+2 types NUL, which is no text", us, KEY_2, controlMask | shiftMask, U"", U"@",
         KittyModifiers::ctrl | KittyModifiers::shift},
        {"Backspace gives DEL", us, KEY_BACKSPACE, 0, U"\x7f", U"\x7f", {}},
        {"forward Delete gives nothing", us, KEY_DELETE, 0, U"", U"", {}},
        {"Return", us, KEY_ENTER, 0, U"\r", U"\r", {}},
        {"Up", us, KEY_UP, 0, U"", U"", {}},
        {"German y key types z", de, KEY_Y, 0, U"z", U"z", {}},
        {"AltGr+q is the layout's at sign", de, KEY_Q, mod5Mask, U"@", U"q", {}},
        {"a dead key types nothing", de, KEY_EQUAL, 0, U"", U"", {}},
        {"second group", both, KEY_Y, groupMask(1), U"z", U"z", {}},
        {"second group with Shift", both, KEY_SEMICOLON, groupMask(1) | shiftMask, U"Ö", U"Ö",
         KittyModifiers::shift},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The event takes the X11 code, yet its key is checked against the evdev code, so the
        // model has to take the 8 off again. The key names the position, not the character: KEY_Y
        // on the German layout types z and stays the same key.
        const KeyEvent event = c.keys.event(keycode(c.code), c.state);
        EXPECT_EQ(event.characters, c.characters);
        EXPECT_EQ(event.charactersIgnoringModifiers, c.ignoringModifiers);
        EXPECT_EQ(event.modifiers, c.modifiers);
        EXPECT_EQ(event.key, keyFromEvdev(c.code));
    }
}

TEST(KeyModel, FeedsTheKeyTables) {
    KeyModel de = model("de");
    // The German z reports the US key it sits on as its base key.
    std::optional<KittyKeyInput> z =
        KittyKeyInput::make(de.event(keycode(KEY_Y), shiftMask), true, KittyEventType::press);
    ASSERT_TRUE(z);
    // Flags 12 are 8, which turns plain character keys into escape sequences, and 4, which adds
    // the alternates: 122 is z, 90 is Z, 121 is the US y, and 2 is 1 plus the Shift bit.
    EXPECT_EQ(KittyKeyEncoder::encode(*z, 12), KittyKeyResult::sending("\x1b[122:90:121;2u"));
    EXPECT_EQ(legacyKey(de.event(keycode(KEY_BACKSPACE), controlMask), {}), "\x08");
    // The expected literal is in two parts because a hex escape takes in the hex digits that
    // follow it, and b is one.
    EXPECT_EQ(legacyKey(de.event(keycode(KEY_B), mod1Mask), {}),
              "\x1b"
              "b");
    // AltGr is not Alt: the character goes to the input method.
    EXPECT_EQ(legacyKey(de.event(keycode(KEY_Q), mod5Mask), {}), std::nullopt);
}

TEST(KeyModel, RefusesAnUnknownLayout) {
    auto made = KeyModel::fromNames({.layout = "no-such-layout"});
    // The error may be read only when no model was made, so the test has to stop here otherwise.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "The keyboard layout \"no-such-layout\" could not be compiled.");
}

}  // namespace
}  // namespace ombrix::app
