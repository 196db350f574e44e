/*
 * Tests the settings draft without a window. The first test merges the confirmation flags of an
 * outside save into a PreferencesDraft; the others drive PreferencesState::apply and look at what
 * reached the hot key, the store and the updater. The hot key and the updater are test doubles
 * that record what they are told, and the settings files lie in a scratch folder.
 */
#include "app/settings/PreferencesDraft.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/settings/tests/settings_test_support.h"
#include "app/support/NotificationCenter.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUpdater;
using testing::ScratchHome;
using testing::ScriptedHotKey;
using testing::testFonts;

// The scripted hot key gives this text as its refusal, and the tests expect it back unchanged from
// error().
constexpr const char* busyKey =
    "Quick terminal shortcut is unavailable or already in use (10). Choose another shortcut.";

// The saved value always takes the stored one, while the draft follows only if it equalled the
// saved value before the merge. In the third case saved is false and the draft true; the store
// then also says true, so the draft stays and no longer counts as an edit.
TEST(PreferencesDraft, ConfirmationsFollowTheStoreUnlessChangedHere) {
    struct Case {
        const char* what;
        bool saved;
        bool drafted;
        bool stored;
        bool draftAfter;
    };
    const Case cases[] = {
        {"unedited follows the store", true, true, false, false},
        {"edited here keeps the user's value", true, false, true, false},
        {"edited back to the stored value stays", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool TerminalPreferences::*flag :
             {&TerminalPreferences::confirmPaste, &TerminalPreferences::confirmClipboardWrite}) {
            // A fresh draft for each flag keeps the merge of one from affecting the other.
            PreferencesDraft state;
            state.saved.*flag = c.saved;
            state.draft.*flag = c.drafted;
            TerminalPreferences stored;
            stored.*flag = c.stored;
            // Nothing else of an outside save reaches the window.
            stored.theme = "high-contrast";
            // Both values differ from the defaults expected below, so a merge that copied the
            // whole record would be noticed.
            stored.fontSize = 30;
            state.mergeConfirmations(stored);
            EXPECT_EQ(state.draft.*flag, c.draftAfter);
            EXPECT_EQ(state.saved.*flag, c.stored);
            EXPECT_EQ(state.draft.theme, "ombrix-dark");
            EXPECT_EQ(state.saved.fontSize, 14);
        }
    }
}

/// Apply's steps in order (check, hot key, store, updater flag), each one able to stop it.
class ApplyOrder : public ::testing::Test {
protected:
    // The order of these members matters: the file path is built from home, and defaults from the
    // path.
    ScratchHome home;
    fs::path file = home / ".config/vantor/Ombrix.conf";
    UserDefaults defaults{file};
    RecordingUpdater updater;
    ScriptedHotKey hotKey;
};

TEST_F(ApplyOrder, EachStepRunsOnlyAfterThoseBeforeItSucceeded) {
    struct Case {
        const char* what;
        bool withHotKey;
        std::function<void(TerminalPreferences&)> edit;
        // The scripted answer of the hot key; without a value it accepts the shortcut.
        std::optional<std::string> refusal;
        bool storeBroken;
        std::vector<std::string> calls;
        std::string message;
    };
    const auto quick = [](std::int64_t choice) {
        return [choice](TerminalPreferences& draft) {
            draft.quickTerminal = true;
            draft.quickShortcut = choice;
        };
    };
    // When the store fails, the key has already been configured and is not put back: the calls
    // hold configure(on,1) and nothing after it. In the last row a refusal is set but no hot key
    // is passed, so the empty message shows that the step was skipped.
    const Case cases[] = {
        {"a free key is registered, then stored",
         true,
         quick(1),
         {},
         false,
         {"configure(on,1)"},
         ""},
        {"a refused key stores nothing",
         true,
         quick(2),
         busyKey,
         false,
         {"configure(on,2)"},
         busyKey},
        {"quick terminal off removes the key and hides it",
         true,
         [](TerminalPreferences& draft) { draft.quickShortcut = 2; },
         {},
         false,
         {"configure(off,2)", "hide"},
         ""},
        {"a store that cannot write fails after the key changed",
         true,
         quick(1),
         {},
         true,
         {"configure(on,1)"},
         "Settings could not be saved."},
        {"an invalid draft reaches no key",
         true,
         [](TerminalPreferences& draft) {
             // With the quick terminal on, the key step would be due, so an empty call list shows
             // that the shell was checked first.
             draft.quickTerminal = true;
             draft.shell = "zsh";
         },
         {},
         false,
         {},
         "Shell must be an absolute path to an executable, without arguments."},
        {"without a quick terminal the key step is skipped",
         false,
         quick(1),
         busyKey,
         false,
         {},
         ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, case-1 to case-6, so no case loads what an earlier one
        // stored.
        const fs::path folder = home / ("case-" + std::to_string(++number));
        UserDefaults store(folder / "Ombrix.conf");
        // Replacing the whole object drops the calls of the previous case. The refusal has to be
        // set after this, or it would be lost.
        hotKey = ScriptedHotKey();
        hotKey.refusal = c.refusal;
        updater.flag = false;
        const SettingsServices services{&updater, c.withHotKey ? &hotKey : nullptr, {}};
        PreferencesState state(services, store, testFonts());
        state.edit(c.edit);
        state.setAutomaticChecks(true);
        const bool fails = !c.message.empty();
        // A folder that is a regular file: no user, root included, can write below it.
        if (c.storeBroken) testing::writeFile(folder, "");
        int notified = 0;
        // The observation must be held in a variable to last through apply(). It is declared after
        // the counter it increments, so it is destroyed first.
        auto observation = NotificationCenter::defaultCenter().addObserver(
            std::string(TerminalPreferences::terminalPreferencesChanged), [&] { ++notified; });

        state.apply();

        EXPECT_EQ(hotKey.calls, c.calls);
        EXPECT_EQ(state.error(), c.message);
        EXPECT_EQ(state.state().isDirty(), fails);
        // The updater's flag is set last, so a failure in an earlier step leaves it false.
        EXPECT_EQ(updater.flag, !fails);
        EXPECT_EQ(notified, fails ? 0 : 1);
        // A second UserDefaults on the same path compares with what reached the file, not with
        // what the first store holds in memory.
        EXPECT_EQ(TerminalPreferences::load(UserDefaults(folder / "Ombrix.conf")),
                  fails ? TerminalPreferences() : state.draft());
    }
}

TEST_F(ApplyOrder, AFailedApplyKeepsTheDraftAndTheNextOneClearsTheMessage) {
    hotKey.refusal = busyKey;
    PreferencesState state(SettingsServices{&updater, &hotKey, {}}, defaults, testFonts());
    state.edit([](TerminalPreferences& draft) {
        draft.quickTerminal = true;
        draft.theme = "solarized-dark";
    });
    state.apply();
    EXPECT_EQ(state.error(), busyKey);
    EXPECT_EQ(state.draft().theme, "solarized-dark");
    // The user picks another shortcut, which is free.
    hotKey.refusal.reset();
    // Only the shortcut is edited again. The theme must come through from the failed attempt for
    // the second apply to store it.
    state.edit([](TerminalPreferences& draft) { draft.quickShortcut = 1; });
    state.apply();
    EXPECT_EQ(state.error(), "");
    EXPECT_FALSE(state.state().isDirty());
    EXPECT_EQ(TerminalPreferences::load(defaults).theme, "solarized-dark");
    // The first entry shows the default choice, 0, being refused; the second is the retry with 1.
    EXPECT_EQ(hotKey.calls, (std::vector<std::string>{"configure(on,0)", "configure(on,1)"}));
}

}  // namespace
}  // namespace ombrix::app
