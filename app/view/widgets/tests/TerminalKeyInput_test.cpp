#include "app/view/widgets/TerminalKeyInput.h"

#include <gtest/gtest.h>

#include <QInputMethodEvent>

#include <string>
#include <vector>

#include "app/view/widgets/tests/KeyInputHarness.h"

namespace ombrix::app {
namespace {

using namespace testing::keys;
using testing::Sent;

class KeyInput : public ::testing::Test, public testing::KeyInputHarness {};

TEST_F(KeyInput, KeyPressesFollowTheOrderOfCopyPasteKittySuperAndLegacyKeys) {
    struct Case {
        const char* name;
        int kittyFlags;
        bool appCursor;
        bool optionAsAlt;
        quint32 keycode;
        quint32 state;
        std::string bytes;
    };
    const Case cases[] = {
        {"plain letter", 0, false, true, kA, 0, "a"},
        {"shifted letter", 0, false, true, kA, xShift, "A"},
        {"up", 0, false, true, kUp, 0, "\x1b[A"},
        {"up, application cursor", 0, true, true, kUp, 0, "\x1bOA"},
        {"shift up, application cursor", 0, true, true, kUp, xShift, "\x1b[1;2A"},
        {"ctrl alt left", 0, false, true, kLeft, xCtrl | xAlt, "\x1b[1;7D"},
        {"home, application cursor", 0, true, true, kHome, 0, "\x1bOH"},
        {"F1", 0, false, true, kF1, 0, "\x1bOP"},
        {"ctrl F5", 0, false, true, kF5, xCtrl, "\x1b[15;5~"},
        {"ctrl c", 0, false, true, kC, xCtrl, "\x03"},
        {"ctrl space", 0, false, true, kSpace, xCtrl, std::string(1, '\0')},
        {"ctrl backspace", 0, false, true, kBackspace, xCtrl, "\x08"},
        {"ctrl alt c", 0, false, true, kC, xCtrl | xAlt, "\x1b\x03"},
        {"shift tab", 0, false, true, kTab, xShift, "\x1b[Z"},
        {"alt return", 0, false, true, kReturn, xAlt, "\x1b\r"},
        {"alt b as meta", 0, false, true, kB, xAlt,
         "\x1b"
         "b"},
        {"alt b, meta off", 0, false, false, kB, xAlt, "b"},
        {"ctrl a, kitty 1", 1, false, true, kA, xCtrl, "\x1b[97;5u"},
        {"super shift k, kitty 1", 1, false, true, kK, xSuper | xShift, "\x1b[107;10u"},
        {"a, kitty 8", 8, false, true, kA, 0, "\x1b[97u"},
        {"escape, kitty 1", 1, false, true, kEscape, 0, "\x1b[27u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapshot.kitty_flags = c.kittyFlags;
        snapshot.app_cursor = c.appCursor;
        optionAsAlt = c.optionAsAlt;
        press(c.keycode, c.state);
        release(c.keycode, c.state);
        EXPECT_EQ(taken(), typed(c.bytes));
    }
    EXPECT_TRUE(actions.empty());
}

TEST_F(KeyInput, CtrlShiftCopiesAndPastesAndSuperSendsNothing) {
    press(kC, xCtrl | xShift);
    press(kV, xCtrl | xShift);
    press(kV, xCtrl | xShift | xAlt);  // not exactly Ctrl+Shift: typed as Alt-prefixed Ctrl+V
    EXPECT_EQ(taken(), typed("\x1b\x16"));

    // Super keys the kitty path leaves ask for the error sound and send nothing.
    press(kK, xSuper);
    press(kQ, xSuper | xShift);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(actions, (std::vector<std::string>{"copy", "paste", "beep", "beep"}));
}

TEST_F(KeyInput, KittyRepeatsAndReleasesAndX11AutoRepeatPairs) {
    snapshot.kitty_flags = 3;
    press(kUp, xCtrl);
    // X11's auto-repeat: a marked release (ignored) and a marked press (a repeat).
    release(kUp, xCtrl, true);
    press(kUp, xCtrl, true);
    release(kUp, xCtrl);
    std::vector<Sent> expected = typed("\x1b[1;5A");
    expected.push_back({"\x1b[1;5:2A", false});
    expected.push_back({"\x1b[1;5:3A", true});
    EXPECT_EQ(taken(), expected);

    // The server's detectable repeats: unmarked presses while the key is down, one release;
    // a held modifier key repeats without a second report.
    snapshot.kitty_flags = 8 | 2;
    press(kControlLeft);
    press(kControlLeft, xCtrl);
    press(kUp, xCtrl);
    press(kUp, xCtrl);
    release(kUp, xCtrl);
    press(kUp, xCtrl);
    release(kUp, xCtrl);
    release(kControlLeft, xCtrl);
    EXPECT_EQ(taken(), (std::vector<Sent>{{"\x1b[57442;5u", true},
                                          {"\x1b[1;5A", false},
                                          {"\x1b[1;5:2A", false},
                                          {"\x1b[1;5:3A", true},
                                          {"\x1b[1;5A", false},
                                          {"\x1b[1;5:3A", true},
                                          {"\x1b[57442;1:3u", true}}));

    // Without report events a kitty release is not sent, and the key is forgotten.
    snapshot.kitty_flags = 1;
    press(kA, xCtrl);
    release(kA, xCtrl);
    EXPECT_EQ(taken(), typed("\x1b[97;5u"));
}

TEST_F(KeyInput, ModifierKeysAreReportedUnderReportAllKeys) {
    snapshot.kitty_flags = 8 | 2;
    press(kShiftLeft);
    press(kShiftRight, xShift);
    release(kShiftLeft, xShift);  // right Shift still holds the shift bit
    release(kShiftRight, xShift);
    press(kControlLeft);
    release(kControlLeft, xCtrl);
    std::vector<Sent> expected = {
        {"\x1b[57441;2u", true},   {"\x1b[57447;2u", true}, {"\x1b[57441;2:3u", true},
        {"\x1b[57447;1:3u", true}, {"\x1b[57442;5u", true}, {"\x1b[57442;1:3u", true},
    };
    EXPECT_EQ(taken(), expected);

    // Without report-all-keys modifier keys send nothing; a press unreported is not released.
    snapshot.kitty_flags = 1;
    press(kShiftLeft);
    snapshot.kitty_flags = 10;
    release(kShiftLeft, xShift);
    press(kAltLeft);
    press(kSuperLeft, xAlt);
    EXPECT_EQ(taken(), (std::vector<Sent>{{"\x1b[57443;3u", true}, {"\x1b[57444;11u", true}}));
}

TEST_F(KeyInput, LosingFocusReleasesHeldKeysOnceAndForgetsThem) {
    snapshot.kitty_flags = 8 | 2;
    press(kControlLeft);
    press(kA, xCtrl);
    taken();
    input->focusOut();
    EXPECT_EQ(taken(), (std::vector<Sent>{{"\x1b[97;5:3u", true}, {"\x1b[57442;1:3u", true}}));
    release(kA, xCtrl);
    release(kControlLeft, xCtrl);
    input->focusOut();
    EXPECT_TRUE(taken().empty());

    // Without report events nothing is sent, yet the keys are forgotten all the same.
    snapshot.kitty_flags = 1;
    press(kA, xCtrl);
    taken();
    input->focusOut();
    snapshot.kitty_flags = 3;
    release(kA, xCtrl);
    EXPECT_TRUE(taken().empty());
}

TEST_F(KeyInput, FocusReportsSendEachChangeOnce) {
    snapshot.focus_reporting = true;
    input->focusIn();
    input->focusIn();
    input->focusOut();
    input->focusOut();
    EXPECT_EQ(taken(), (std::vector<Sent>{{"\x1b[I", true}, {"\x1b[O", true}}));

    // Turning reports off and on forgets the last report, and the next change is reported
    // against the focus the view had; a forced report is always sent.
    snapshot.focus_reporting = false;
    input->focusIn();
    EXPECT_TRUE(taken().empty());
    snapshot.focus_reporting = true;
    input->focusOut();
    input->reportFocus(false, true);
    EXPECT_EQ(taken(), (std::vector<Sent>{{"\x1b[O", true}, {"\x1b[O", true}}));
}

TEST_F(KeyInput, CompositionHoldsKeysUntilItsCommit) {
    snapshot.kitty_flags = 1;
    snapshot.cursor = {.row = 2, .col = 5};
    QInputMethodEvent preedit(QStringLiteral("nihao"), {});
    input->inputMethod(preedit);
    EXPECT_EQ(input->composition().text, "nihao");
    EXPECT_EQ(redraws, 1);

    // While it is open, keys that would be sent are the input method's, kitty's too.
    press(kReturn);
    press(kUp);
    press(kA, xCtrl);
    press(kShiftLeft);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(input->inputMethodQuery(Qt::ImCursorRectangle).toRectF(),
              QRectF(5 * 9 + 8, 2 * 18 + 8, 9, 18));
    EXPECT_TRUE(input->inputMethodQuery(Qt::ImEnabled).toBool());

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你好"));
    input->inputMethod(commit);
    EXPECT_TRUE(input->composition().empty());
    EXPECT_EQ(taken(), typed("你好"));
    EXPECT_EQ(redraws, 2);

    // A preedit past 4096 characters is cut; an empty one closes the composition.
    QInputMethodEvent longer(QString(5000, u'x'), {});
    input->inputMethod(longer);
    EXPECT_EQ(input->composition().text.size(), 4096u);
    QInputMethodEvent cancel;
    input->inputMethod(cancel);
    EXPECT_TRUE(input->composition().empty());
    press(kUp);
    EXPECT_EQ(taken(), typed("\x1b[A"));
}

}  // namespace
}  // namespace ombrix::app
