// The legacy key tables byte for byte: cursor and editing keys with modifiers in normal and
// application cursor mode, Ctrl and Alt keys, the basic keys, and what goes to the input method.
#include "app/view/LegacyKeys.h"

#include <gtest/gtest.h>

#include "app/view/tests/key_test_support.h"

namespace ombrix::app {
namespace {

using namespace testing;

// The defaults are normal cursor mode, Alt as Meta and no composition under way. Each context
// below changes one of them.
constexpr LegacyKeyContext normal{};
constexpr LegacyKeyContext appCursor{.appCursor = true};
// Without Meta, Alt loses its escape prefix on characters and basic keys, but cursor keys still
// count it: Alt+Down stays 1;3B.
constexpr LegacyKeyContext noMeta{.optionAsAlt = false};
// During a composition the keys belong to the input method, even Ctrl+c and Escape, which
// otherwise send bytes. Sending them too would act on the terminal in the middle of the
// composition.
constexpr LegacyKeyContext composing{.composing = true};

TEST(LegacyKeys, SendsTheKeyTables) {
    struct Case {
        const char* name;
        KeyEvent event;
        LegacyKeyContext context;
        // Empty means the tables send nothing and the key is left to others, such as the input
        // method. That differs from a string holding one NUL byte, which is sent; it is built with
        // a count because the literal "\0" would make an empty string.
        std::optional<std::string> expected;
    };
    // The modifier number is 1 plus Shift 1, Alt 2 and Ctrl 4, so Ctrl+Alt is 7 and all three are
    // 8; Caps Lock is left out here, unlike in the kitty form. Application cursor mode changes
    // only unmodified cursor keys, Home and End: Up becomes ESC O A, while Shift+Up stays 1;2A in
    // both modes.
    const Case cases[] = {
        {"Up", usKey(Key::Up), normal, "\x1b[A"},
        {"Up in application cursor mode", usKey(Key::Up), appCursor, "\x1bOA"},
        {"Shift+Up", usKey(Key::Up, shift), normal, "\x1b[1;2A"},
        {"Shift+Up in application cursor mode", usKey(Key::Up, shift), appCursor, "\x1b[1;2A"},
        {"Down", usKey(Key::Down), normal, "\x1b[B"},
        {"Right in application cursor mode", usKey(Key::Right), appCursor, "\x1bOC"},
        {"Ctrl+Alt+Left", usKey(Key::Left, ctrl | alt), normal, "\x1b[1;7D"},
        {"Ctrl+Alt+Shift+Left", usKey(Key::Left, ctrl | alt | shift), appCursor, "\x1b[1;8D"},
        {"Alt+Down without Meta still counts Alt", usKey(Key::Down, alt), noMeta, "\x1b[1;3B"},
        {"Caps Lock does not count", usKey(Key::Up, caps), normal, "\x1b[A"},

        {"Home", usKey(Key::Home), normal, "\x1b[H"},
        {"Home in application cursor mode", usKey(Key::Home), appCursor, "\x1bOH"},
        {"End in application cursor mode", usKey(Key::End), appCursor, "\x1bOF"},
        {"Ctrl+End", usKey(Key::End, ctrl), appCursor, "\x1b[1;5F"},
        {"F1", usKey(Key::F1), normal, "\x1bOP"},
        {"F1 in application cursor mode", usKey(Key::F1), appCursor, "\x1bOP"},
        {"F4", usKey(Key::F4), normal, "\x1bOS"},
        {"Shift+F3", usKey(Key::F3, shift), normal, "\x1b[1;2R"},
        {"F5", usKey(Key::F5), normal, "\x1b[15~"},
        {"Ctrl+F5", usKey(Key::F5, ctrl), normal, "\x1b[15;5~"},
        {"F12", usKey(Key::F12), appCursor, "\x1b[24~"},
        {"Shift+F13", usKey(Key::F13, shift), normal, "\x1b[25;2~"},
        {"F20", usKey(Key::F20), normal, "\x1b[34~"},
        {"Delete", usKey(Key::Delete), normal, "\x1b[3~"},
        {"Insert", usKey(Key::Insert), normal, "\x1b[2~"},
        {"Alt+Page Up", usKey(Key::PageUp, alt), normal, "\x1b[5;3~"},
        {"Shift+Page Down", usKey(Key::PageDown, shift), normal, "\x1b[6;2~"},

        {"Ctrl+c", usKey(Key::C, ctrl), normal, "\x03"},
        {"Ctrl+Space", usKey(Key::Space, ctrl), normal, std::string(1, '\0')},
        {"Ctrl+Backspace", usKey(Key::Backspace, ctrl), normal, "\x08"},
        {"Ctrl+[", usKey(Key::LeftBracket, ctrl), normal, "\x1b"},
        {"Ctrl+Shift+2 is the at sign", usKey(Key::Digit2, ctrl | shift), normal,
         std::string(1, '\0')},
        {"Ctrl+`", usKey(Key::Grave, ctrl), normal, std::string(1, '\0')},
        {"Ctrl+Alt+c as Meta", usKey(Key::C, ctrl | alt), normal, "\x1b\x03"},
        {"Ctrl+Alt+c without Meta", usKey(Key::C, ctrl | alt), noMeta, "\x03"},
        {"Ctrl+1 has no control character", usKey(Key::Digit1, ctrl), normal, std::nullopt},
        {"Ctrl+Return", usKey(Key::Return, ctrl), normal, "\r"},

        {"Return", usKey(Key::Return), normal, "\r"},
        {"keypad Enter", usKey(Key::KeypadEnter), normal, "\r"},
        {"Tab", usKey(Key::Tab), normal, "\t"},
        {"Shift+Tab", usKey(Key::Tab, shift), normal, "\x1b[Z"},
        {"Backspace", usKey(Key::Backspace), normal, "\x7f"},
        {"Escape", usKey(Key::Escape), normal, "\x1b"},
        {"Alt+Return as Meta", usKey(Key::Return, alt), normal, "\x1b\r"},
        {"Alt+Return without Meta", usKey(Key::Return, alt), noMeta, "\r"},
        {"Alt+Backspace as Meta", usKey(Key::Backspace, alt), normal, "\x1b\x7f"},

        {"Alt+b as Meta", usKey(Key::B, alt), normal,
         "\x1b"
         "b"},
        {"Alt+Shift+b as Meta", usKey(Key::B, alt | shift), normal,
         "\x1b"
         "B"},
        {"Alt+b without Meta goes to the input method", usKey(Key::B, alt), noMeta, std::nullopt},
        {"Alt with a non-ASCII character", KeyEvent{Key::Semicolon, alt, U"ö", U"ö"}, normal,
         "\x1b\xc3\xb6"},
        {"a goes to the input method", usKey(Key::A), normal, std::nullopt},
        {"a key outside the table", KeyEvent{std::nullopt, none, U"x", U"x"}, normal, std::nullopt},

        {"composing: Return", usKey(Key::Return), composing, std::nullopt},
        {"composing: Escape", usKey(Key::Escape), composing, std::nullopt},
        {"composing: Up", usKey(Key::Up), composing, std::nullopt},
        {"composing: Ctrl+c", usKey(Key::C, ctrl), composing, std::nullopt},
        {"composing: Alt+b", usKey(Key::B, alt), composing, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ctrl is applied before Meta: Ctrl+Alt+c first becomes 0x03 and then gets the escape in
        // front. Characters beyond ASCII follow the escape as UTF-8, so ö gives c3 b6.
        EXPECT_EQ(legacyKey(c.event, c.context), c.expected);
    }
}

TEST(LegacyKeys, ControlKeyCoversItsRange) {
    // The at sign through the tilde fold onto 0x00..0x1F; the neighbours do not.
    EXPECT_EQ(legacyControlKey(U'@', false, false), std::string(1, '\0'));
    // The low five bits are kept: 0x7E becomes 0x1E, just as [ at 0x5B becomes 0x1B and the
    // backquote at 0x60 becomes NUL.
    EXPECT_EQ(legacyControlKey(U'~', false, false), "\x1e");
    EXPECT_EQ(legacyControlKey(U'?', false, false), std::nullopt);
    // The range has to be checked before the bits are cut: 0x80 would otherwise turn into NUL, and
    // the question mark, 0x3F, into 0x1F.
    EXPECT_EQ(legacyControlKey(0x80, false, false), std::nullopt);
    // Setting the second argument alone adds no escape in front; only the control character comes
    // back.
    EXPECT_EQ(legacyControlKey(U'a', true, false), "\x01");
    // A letter is no editing key, so this table answers empty and leaves it to the others.
    EXPECT_EQ(legacyEditingKey(Key::A, none, false), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
