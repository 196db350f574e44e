// Keys through the whole road on a real X server: XTEST key events by key code, the X server's
// keymap, Qt's key events, the terminal view and its key input, the engine, a pseudo-terminal
// and the keylog helper, whose log must hold the bytes of the tables. The X server is the GUI
// session's Xvfb.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

#include <fstream>
#include <string>
#include <vector>

#include "app/view/widgets/tests/InputMethodBus.h"
#include "app/view/widgets/tests/KeylogPane.h"
#include "app/view/widgets/tests/XTest.h"

namespace ombrix::app::testing {
namespace {

// Each test opens a view with the modes it needs, then goes through `logOf` key by key. Expected
// bytes are written raw and compared as hex, since the log is kept in hex.
class KeyRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        // Connects only after the application is up, because the X server belongs to the GUI
        // session.
        xtest.emplace();
        ASSERT_TRUE(xtest->connected());
    }

    /// A focused terminal view running the helper with `modes`.
    void open(const std::vector<std::string>& modes, bool optionAsAlt = true) {
        // The former view is destroyed before the next one is built, so two never compete for the
        // focus.
        pane.reset();
        pane.emplace(modes, optionAsAlt);
        ASSERT_TRUE(pane->ready());
    }

    /// The bytes the helper reads while `keys` runs, once `expected` has arrived.
    std::string logOf(const std::function<void()>& keys, const std::string& expected) {
        // Clearing first keeps the bytes of earlier keys out of this answer. The keys arrive
        // through the X server later than `keys()` returns, hence the wait.
        pane->log().clear();
        keys();
        return pane->log().waitFor(expected);
    }

    std::optional<XTest> xtest;
    std::optional<KeylogView> pane;
};

using namespace evdev;

/// The modifier number of the legacy tables (Shift 1, Alt 2, Ctrl 4) and the keys that hold it.
struct Modifiers {
    // A sum of bits that has to match `keys`: Ctrl+Alt is 4 + 2 = 6. The escape sequences carry
    // this number plus one.
    int m;
    std::initializer_list<std::uint8_t> keys;
};
const Modifiers everyModifier[] = {
    {0, {}},
    {1, {shiftLeft}},
    {2, {altLeft}},
    {3, {shiftLeft, altLeft}},
    {4, {controlLeft}},
    {5, {controlLeft, shiftLeft}},
    {6, {controlLeft, altLeft}},
    {7, {controlLeft, altLeft, shiftLeft}},
};

TEST_F(KeyRoad, CursorEditingAndFunctionKeysWithEveryModifierInBothCursorModes) {
    struct Letter {
        std::uint8_t key;
        char letter;
        /// Without modifiers: SS3 in application cursor mode (cursor keys) or always (F1–F4).
        bool ss3Always;
    };
    // `f1 + 1` to `f1 + 3` work because the key codes of F1 to F10 are consecutive.
    const Letter letters[] = {
        {up, 'A', false},    {down, 'B', false},  {right, 'C', false}, {left, 'D', false},
        {home, 'H', false},  {end, 'F', false},   {f1, 'P', true},     {f1 + 1, 'Q', true},
        {f1 + 2, 'R', true}, {f1 + 3, 'S', true},
    };
    struct Tilde {
        std::uint8_t key;
        int n;
    };
    std::vector<Tilde> tildes = {{insert, 2}, {deleteKey, 3}, {pageUp, 5}, {pageDown, 6}};
    // The numbers skip 16 and 22. The loop takes the first six for F5 to F10, ending with `f1 + 9`
    // and 21; F11 and F12 are added by hand because their key codes don't follow F10's.
    const int fiveToTwelve[] = {15, 17, 18, 19, 20, 21, 23, 24};
    for (int i = 0; i < 6; ++i) tildes.push_back({std::uint8_t(f1 + 4 + i), fiveToTwelve[i]});
    tildes.push_back({f11, 23});
    tildes.push_back({f12, 24});
    // F13 to F20 have consecutive key codes again, but their numbers skip 27 and 30: F14 is 26 and
    // F15 is 28.
    const int thirteenToTwenty[] = {25, 26, 28, 29, 31, 32, 33, 34};
    for (int i = 0; i < 8; ++i) tildes.push_back({std::uint8_t(f13 + i), thirteenToTwenty[i]});

    // Ctrl+Alt+F1 to F12 switch virtual terminals in the server's keymap, which keeps them.
    const auto switchesTerminal = [](std::uint8_t key, int m) {
        // Only exactly Ctrl+Alt is left out. With Shift added (m 7) the same keys are still
        // tested.
        return m == 6 && ((key >= f1 && key < f1 + 10) || key == f11 || key == f12);
    };
    for (const bool appCursor : {false, true}) {
        open(appCursor ? std::vector<std::string>{"decckm"} : std::vector<std::string>{});
        for (const Modifiers& mods : everyModifier) {
            // Ctrl+Shift is m 5 and so parameter 6: Ctrl+Shift+Up gives `\x1b[1;6A`.
            const std::string parameter = std::to_string(mods.m + 1);
            for (const Letter& key : letters) {
                if (switchesTerminal(key.key, mods.m)) continue;
                // A modifier rules out SS3 in both cursor modes. F1 alone is `\x1bOP` in either
                // mode, Up alone is `\x1bOA` only in application mode, and Shift+F1 is
                // `\x1b[1;2P`.
                const bool ss3 = mods.m == 0 && (appCursor || key.ss3Always);
                const std::string expected = mods.m == 0
                                                 ? std::string(ss3 ? "\x1bO" : "\x1b[") + key.letter
                                                 : "\x1b[1;" + parameter + key.letter;
                SCOPED_TRACE(::testing::Message() << "key " << int(key.key) << " m " << mods.m
                                                  << " app cursor " << appCursor);
                EXPECT_EQ(logOf([&] { xtest->tap(key.key, mods.keys); }, expected), hex(expected));
            }
            for (const Tilde& key : tildes) {
                if (switchesTerminal(key.key, mods.m)) continue;
                const std::string n = std::to_string(key.n);
                // F5 alone gives `\x1b[15~` and Ctrl+F5 `\x1b[15;5~`. The cursor mode plays no
                // part here, so both passes expect the same bytes.
                const std::string expected =
                    mods.m == 0 ? "\x1b[" + n + "~" : "\x1b[" + n + ";" + parameter + "~";
                SCOPED_TRACE(::testing::Message() << "key " << int(key.key) << " m " << mods.m
                                                  << " app cursor " << appCursor);
                EXPECT_EQ(logOf([&] { xtest->tap(key.key, mods.keys); }, expected), hex(expected));
            }
        }
    }
}

TEST_F(KeyRoad, CtrlAltAndTheBasicKeys) {
    struct Row {
        std::uint8_t key;
        std::initializer_list<std::uint8_t> modifiers;
        std::string bytes;
    };
    // Ctrl keeps the low five bits of a letter: z is 0x7a and becomes 0x1a. Alt puts an escape in
    // front. The literals for Alt+b are split because `b` is a hex digit and would be read into
    // `\x1b`. NUL needs the counted constructor, as a string built from `"\0"` would be empty.
    const Row meta[] = {
        {a, {controlLeft}, "\x01"},
        {z, {controlLeft}, "\x1a"},
        {c, {controlLeft}, "\x03"},
        {space, {controlLeft}, std::string(1, '\0')},
        {backspace, {controlLeft}, "\x08"},
        {backspace, {}, "\x7f"},
        {c, {controlLeft, altLeft}, "\x1b\x03"},
        {b,
         {altLeft},
         "\x1b"
         "b"},
        {b,
         {altRight},
         "\x1b"
         "b"},
        {tab, {shiftLeft}, "\x1b[Z"},
        {tab, {}, "\t"},
        {returnKey, {}, "\r"},
        {returnKey, {altLeft}, "\x1b\r"},
        {escape, {}, "\x1b"},
        {a, {shiftLeft}, "A"},
    };
    open({});
    for (const Row& row : meta) {
        SCOPED_TRACE(::testing::Message() << "key " << int(row.key) << " " << hex(row.bytes));
        EXPECT_EQ(logOf([&] { xtest->tap(row.key, row.modifiers); }, row.bytes), hex(row.bytes));
    }

    // "Use Alt as Meta" off: Alt+b types the plain character.
    open({}, false);
    EXPECT_EQ(logOf([&] { xtest->tap(b, {altLeft}); }, "b"), hex("b"));
    // Return loses its escape prefix too: the table above has `\x1b\r` for the same keys.
    EXPECT_EQ(logOf([&] { xtest->tap(returnKey, {altLeft}); }, "\r"), hex("\r"));
}

TEST_F(KeyRoad, KittyFlagsWithReleasesKeypadModifierKeysAndCapsLock) {
    // The keys are a function and not a list, since the Caps Lock rows need more than one key held
    // around another.
    struct Row {
        std::function<void(XTest&)> keys;
        std::string bytes;
    };
    auto tap = [](std::uint8_t key, std::initializer_list<std::uint8_t> modifiers = {}) {
        // The closure runs long after this call, when the array behind the initializer list is
        // gone, so the modifiers are copied. They are released in reverse order, which fixes the
        // order of the release reports in the rows.
        const std::vector<std::uint8_t> held(modifiers);
        return [key, held](XTest& x) {
            for (std::uint8_t m : held) x.press(m);
            x.press(key);
            x.release(key);
            for (auto it = held.rbegin(); it != held.rend(); ++it) x.release(*it);
        };
    };
    // Locks, taps the key and unlocks again, so the lock doesn't carry over into the next row.
    const auto capsLocked = [](std::uint8_t key) {
        return [key](XTest& x) {
            x.press(capsLock);
            x.release(capsLock);
            x.press(key);
            x.release(key);
            x.press(capsLock);
            x.release(capsLock);
        };
    };
    // In the rows the modifier parameter is one plus a sum of bits: Shift 1, Alt 2, Ctrl 4, Super
    // 8, Caps Lock 64. Super+a thus has 9, and Up under Caps Lock has 65.
    struct Flags {
        int flags;
        std::vector<Row> rows;
    };
    // Flag 2 adds releases, marked `:3`; with 8 as well, Shift's own release has parameter 1,
    // because Shift is no longer held by then. Flag 4 adds the shifted character after a colon, as
    // in `97:65` for a and A. Flag 16 adds the text as a third field: `97;2;65` for Shift+a, but
    // none for Ctrl+a, which types nothing. Under 3, Ctrl+Return reports no release.
    const Flags tables[] = {
        {1,
         {
             {tap(a), "a"},
             {tap(a, {shiftLeft}), "A"},
             {tap(a, {controlLeft}), "\x1b[97;5u"},
             {tap(a, {altLeft}), "\x1b[97;3u"},
             {tap(escape), "\x1b[27u"},
             {tap(returnKey), "\r"},
             {tap(returnKey, {controlLeft}), "\x1b[13;5u"},
             {tap(up), "\x1b[A"},
             {tap(up, {controlLeft}), "\x1b[1;5A"},
             {tap(f1 + 4, {shiftLeft}), "\x1b[15;2~"},
             {tap(f13), "\x1b[57376u"},
             {capsLocked(up), "\x1b[1;65A"},
             {capsLocked(a), "A"},
         }},
        {3,
         {
             {tap(up, {controlLeft}), "\x1b[1;5A\x1b[1;5:3A"},
             {tap(returnKey, {controlLeft}), "\x1b[13;5u"},
             {tap(a), "a"},
         }},
        {8,
         {
             {tap(a), "\x1b[97u"},
             {tap(a, {shiftLeft}), "\x1b[57441;2u\x1b[97;2u"},
             {tap(returnKey), "\x1b[13u"},
             {tap(keypadEnter), "\x1b[57414u"},
             {tap(keypad5), "\x1b[57404u"},
             {tap(up), "\x1b[1;1A"},
             {tap(a, {controlRight}), "\x1b[57448;5u\x1b[97;5u"},
             {tap(a, {altRight}), "\x1b[57449;3u\x1b[97;3u"},
             {tap(a, {superLeft}), "\x1b[57444;9u\x1b[97;9u"},
             {capsLocked(a), "\x1b[97;65u"},
         }},
        {8 | 2,
         {
             {tap(a), "\x1b[97u\x1b[97;1:3u"},
             {tap(a, {shiftLeft}), "\x1b[57441;2u\x1b[97;2u\x1b[97;2:3u\x1b[57441;1:3u"},
         }},
        {8 | 4,
         {
             {tap(a, {shiftLeft}), "\x1b[57441;2u\x1b[97:65;2u"},
             {tap(digit1, {shiftLeft}), "\x1b[57441;2u\x1b[49:33;2u"},
         }},
        {8 | 16,
         {
             {tap(a), "\x1b[97;;97u"},
             {tap(a, {shiftLeft}), "\x1b[57441;2u\x1b[97;2;65u"},
             {tap(a, {controlLeft}), "\x1b[57442;5u\x1b[97;5u"},
         }},
    };
    for (const Flags& table : tables) {
        // Every flag set gets a fresh view, named by its decimal sum: `8 | 2` opens `kitty=10`.
        // Its rows share that view, so each row has to release all it pressed.
        open({"kitty=" + std::to_string(table.flags)});
        for (std::size_t i = 0; i < table.rows.size(); ++i) {
            const Row& row = table.rows[i];
            SCOPED_TRACE(::testing::Message() << "flags " << table.flags << " row " << i);
            EXPECT_EQ(logOf([&] { row.keys(*xtest); }, row.bytes), hex(row.bytes));
        }
    }
}

TEST_F(KeyRoad, KittyRepeatsOfAKeyHeldDown) {
    // The server's own auto-repeat: the key stays down until its first repeat has arrived.
    struct Row {
        // The expected bytes for each phase; an empty `release` means that nothing may be sent.
        std::uint8_t key;
        std::string press, repeat, release;
    };
    const Row rows[] = {
        {up, "\x1b[1;5A", "\x1b[1;5:2A", "\x1b[1;5:3A"},
        // Return's repeats read as presses, and its release is not reported.
        {returnKey, "\x1b[13;5u", "\x1b[13;5u", ""},
    };
    open({"kitty=3"});
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "key " << int(row.key));
        // `logOf` doesn't fit here: the number of repeats depends on timing, so there is no single
        // expected string to wait for.
        pane->log().clear();
        xtest->press(controlLeft);
        xtest->press(row.key);
        // Waits by length: for Up, 6 bytes of press and 8 of one repeat. Cutting the log by these
        // lengths works only because the hex of joined strings is the joined hex of each.
        ASSERT_TRUE(runUntil(
            [&] { return pane->log().logged().size() >= hex(row.press + row.repeat).size(); }));
        xtest->release(row.key);
        xtest->release(controlLeft);
        // The plain `a` marks the end of the log. Return's release sends nothing, so without the
        // marker there would be nothing to wait for.
        const std::string tail = hex(row.release + "a");
        xtest->tap(a);
        // A timeout is not checked here; the assertion below then fails and prints the log.
        runUntil([&] { return pane->log().logged().ends_with(tail); });
        std::string log = pane->log().logged();
        ASSERT_TRUE(log.starts_with(hex(row.press)) && log.ends_with(tail)) << log;
        // Cuts off the press in front and the release and marker behind, leaving only the repeats.
        log = log.substr(hex(row.press).size(), log.size() - hex(row.press).size() - tail.size());
        const std::string repeat = hex(row.repeat);
        // An empty rest would pass the loop below without a single comparison.
        ASSERT_FALSE(log.empty());
        // Goes through the rest one repeat at a time. A stray or incomplete sequence makes some
        // piece differ.
        for (std::size_t at = 0; at < log.size(); at += repeat.size()) {
            EXPECT_EQ(log.substr(at, repeat.size()), repeat);
        }
    }
}

TEST_F(KeyRoad, FocusReportsAndAHeldKeyReleasedOnFocusLoss) {
    open({"kitty=3", "focus"});
    // A second window of the same program, there only to take the focus away from the terminal.
    QWidget elsewhere;
    elsewhere.resize(100, 100);
    elsewhere.show();

    const std::string held = "\x1b[1;5A";
    EXPECT_EQ(logOf(
                  [&] {
                      xtest->press(controlLeft);
                      xtest->press(up);
                  },
                  held),
              hex(held));
    // The view itself ends the held key when it loses the focus: first Up's release, still with
    // Ctrl (5), then the focus-out report.
    const std::string away = "\x1b[1;5:3A\x1b[O";
    EXPECT_EQ(logOf([&] { elsewhere.activateWindow(); }, away), hex(away));
    // The real releases come while the other window has the focus. They must not reach the helper
    // as a second release, and they leave no key down in the X server for the last tap.
    xtest->release(up);
    xtest->release(controlLeft);

    const std::string back = "\x1b[I";
    EXPECT_EQ(logOf([&] { pane->host().activateWindow(); }, back), hex(back));
    // A key after the focus changes: nothing else went out in between.
    EXPECT_EQ(logOf([&] { xtest->tap(a); }, "a"), hex("a"));
}

/// Qt's input context on a real IBus with its pinyin engine. The input context is chosen when
/// the application starts: the test runs in a test program of its own (as ctest runs it).
TEST(KeyRoadIBus, PinyinComposesAtTheCursorAndCommitsItsText) {
    // This is a plain `TEST` because the fixture's `SetUp` would start the application before IBus
    // is ready. The order is fixed: daemon, engine, address file, environment, and only then the
    // application.
    if (QCoreApplication::instance()) GTEST_SKIP() << "needs a test program of its own";
    Daemon ibus;
    ibus.startIBus();
    ASSERT_TRUE(ibus.running());
    ASSERT_TRUE(selectIBusEngine(ibus.address(), QStringLiteral("libpinyin")));
    // Qt's input context finds IBus through its address file only, with a live daemon's pid.
    const ombrix::testing::ScratchDirectory folder;
    const std::string file = (folder / "ibus-address").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Qt reads it.
    std::ofstream(file) << "IBUS_ADDRESS=" << ibus.address().toStdString()
                        << "\nIBUS_DAEMON_PID=" << ibus.pid() << "\n";
    const ombrix::testing::ScopedEnvironment addressFile("IBUS_ADDRESS_FILE", file);
    const ombrix::testing::ScopedEnvironment module("QT_IM_MODULE", "ibus");
    ensureApplication();

    XTest xtest;
    ASSERT_TRUE(xtest.connected());
    KeylogView pane({"kitty=1"});
    ASSERT_TRUE(pane.ready());
    const TerminalView& view = pane.view();

    using namespace evdev;
    // IBus answers asynchronously; the engine composes the converted text as the keys come.
    const std::uint8_t nihao[] = {n, i, h, a, o};
    // The keys are sent without waiting between them; the wait below covers the whole word.
    for (std::uint8_t key : nihao) xtest.tap(key);
    ASSERT_TRUE(runUntil([&] { return view.composition().text == "你好"; }))
        << view.composition().text;
    // While composing, the text stays in the view and no byte reaches the program in the terminal.
    EXPECT_EQ(pane.log().logged(), "");
    // The engine takes the space as the choice of the composed text, so the log must hold the two
    // characters and no space.
    xtest.tap(space);
    const std::string committed = hex("你好");
    EXPECT_EQ(pane.log().waitFor("你好"), committed);
    // Read without a wait: the composition has to be gone by the time its text is in the log.
    EXPECT_TRUE(view.composition().empty());
}

}  // namespace
}  // namespace ombrix::app::testing
