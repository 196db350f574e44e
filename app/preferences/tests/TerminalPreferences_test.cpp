/*
 * Stores terminal settings in a real file and checks how they load, get refused and are saved.
 * Loading is lenient: unusable JSON gives the default record, a bad field falls back alone and
 * profiles are repaired one by one. Saving is strict: a broken rule is thrown as a sentence, with
 * nothing stored or posted. The fixture plants raw JSON through one UserDefaults and reads through
 * a new one, so results come from the file. The last tests work on records and profiles in memory.
 */
#include "app/preferences/TerminalPreferences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/preferences/tests/preferences_test_support.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using Value = app_json::Value;
using testing::failureOf;
using testing::ScratchHome;
using testing::writeFile;

// The sentences are compared whole, so their wording and the en dashes are part of what is tested.
// This one answers for three fields: font name, font size and scrollback.
constexpr const char* fontSentence = "Choose a supported font, size 9–36, and scrollback 0–20,000.";
constexpr const char* cjkSentence = "Choose an installed CJK font, or Automatic.";
constexpr const char* shellSentence =
    "Shell must be an absolute path to an executable, without arguments.";
constexpr const char* directorySentence = "Choose an existing absolute starting directory.";
constexpr const char* themeSentence = "Choose one of the listed colour themes.";
constexpr const char* shortcutSentence = "Choose a valid quick terminal shortcut.";

/// A scratch home with a real settings file; each read goes through a fresh store on the file.
class Preferences : public ::testing::Test {
protected:
    ScratchHome home;
    fs::path file = home / ".config/vantor/Ombrix.conf";
    UserDefaults defaults{file};

    // A store made for this one read can't answer from anything the fixture's own store holds only
    // in memory.
    TerminalPreferences loadFresh() const { return TerminalPreferences::load(UserDefaults(file)); }

    TerminalPreferences loadStored(const Value& stored) {
        // Stored as data, since a string under the same key is not read as a record.
        defaults.setData(TerminalPreferences::defaultsKey, stored.dump());
        return loadFresh();
    }

    /// A valid record with no field at its default.
    TerminalPreferences customised() const {
        TerminalPreferences record;
        record.fontName = "DejaVu Sans Mono";
        record.cjkFont = "Noto Sans CJK JP";
        record.fontSize = 20;
        record.shell = "/bin/sh";
        record.directory = home.path().string();
        record.scrollback = 100;
        record.optionAsAlt = false;
        record.confirmPaste = false;
        record.audibleBell = true;
        record.quickShortcut = 2;
        record.theme = "solarized-dark";
        record.cursorStyle = CursorStyle::Bar;
        return record;
    }

    static TerminalProfile profile(std::string name) {
        TerminalProfile p;
        p.name = std::move(name);
        return p;
    }
};

TEST_F(Preferences, NothingUsableStoredLoadsTheDefaultRecord) {
    EXPECT_EQ(loadFresh(), TerminalPreferences());
    // Text that is no JSON, JSON cut short, then valid JSON that is no object: a list, a string
    // that merely looks like one, a number and a boolean.
    for (const char* text : {"plain text", "{\"fontSize\":", "[1,2]", "\"{}\"", "42", "true"}) {
        defaults.setData(TerminalPreferences::defaultsKey, text);
        EXPECT_EQ(loadFresh(), TerminalPreferences()) << text;
    }
    defaults.setString(TerminalPreferences::defaultsKey, "a string");
    EXPECT_EQ(loadFresh(), TerminalPreferences());
}

TEST_F(Preferences, WrongKindsLeaveOnlyTheirFieldAtItsDefault) {
    TerminalPreferences expected;
    expected.theme = "solarized-dark";
    // The text is no number, so the size falls back to its default while the theme beside it
    // survives.
    EXPECT_EQ(loadStored({{"fontSize", "14pt"}, {"theme", "solarized-dark"}}), expected);

    // Near misses count as wrong kinds: 2.5 is a number but not whole, 1e30 fits no integer, 0 is
    // no boolean, and cursor names are lower case. An unknown key is simply passed over.
    const Value wrongKinds[] = {
        {{"scrollback", 2.5}},      {{"scrollback", 1e30}},      {{"quickShortcut", "1"}},
        {{"optionAsAlt", "yes"}},   {{"confirmPaste", 0}},       {{"fontName", 12}},
        {{"cursorStyle", "Block"}}, {{"cursorStyle", 1}},        {{"profiles", {{"a", 1}}}},
        {{"theme", nullptr}},       {{"unknownKey", "ignored"}},
    };
    for (const Value& stored : wrongKinds) {
        EXPECT_EQ(loadStored(stored), TerminalPreferences()) << stored.dump();
    }
}

TEST_F(Preferences, SilentModeAndTheShellIntegrationMarker) {
    struct Case {
        Value stored;
        bool bell, errorSound, shellIntegration;
    };
    const Value sounds = {{"audibleBell", true}, {"errorSound", true}};
    auto with = [&](Value extra) {
        Value stored = sounds;
        stored.update(extra);
        return stored;
    };
    // Only a boolean true silences: the text "true" is ignored. The marker is read just as
    // strictly, so a stored false for shell integration counts in one case alone, with a marker of
    // true.
    const Case cases[] = {
        {with({{"silentMode", true}}), false, false, true},
        {with({{"silentMode", false}}), true, true, true},
        {with({{"silentMode", "true"}}), true, true, true},
        // Without the marker a stored "off" predates the default and is not honoured.
        {with({{"shellIntegration", false}}), true, true, true},
        {with({{"shellIntegration", false}, {"shellIntegrationDefaultOn", true}}), true, true,
         false},
        {with({{"shellIntegration", false}, {"shellIntegrationDefaultOn", "true"}}), true, true,
         true},
        {with({{"shellIntegration", false}, {"shellIntegrationDefaultOn", false}}), true, true,
         true},
    };
    for (const Case& c : cases) {
        const TerminalPreferences loaded = loadStored(c.stored);
        EXPECT_EQ(loaded.audibleBell, c.bell) << c.stored.dump();
        EXPECT_EQ(loaded.errorSound, c.errorSound) << c.stored.dump();
        EXPECT_EQ(loaded.shellIntegration, c.shellIntegration) << c.stored.dump();
    }
}

TEST_F(Preferences, OptionAsAltDefaultsOnAndAStoredChoiceIsHonoured) {
    EXPECT_TRUE(loadStored(Value::object()).optionAsAlt);
    EXPECT_FALSE(loadStored({{"optionAsAlt", false}}).optionAsAlt);
}

TEST_F(Preferences, EachBadFieldIsRepairedAloneAndRefusedBySave) {
    const fs::path plain = home / "not-executable";
    // Exists but lacks the execute bit, so it can serve as a bad shell and, being no folder, as a
    // bad directory.
    writeFile(plain, "#!/bin/sh\n", 0644);
    struct Case {
        const char* key;
        Value bad;
        const char* sentence;
    };
    // Many values sit just past a rule: sizes 8 and 36.5 lie outside 9 to 36, theme ids are
    // case-sensitive, and /tmp is executable but a folder. "/bin/sh -l" is taken as one file name,
    // and "~/src" is not expanded, so it is not absolute.
    const Case cases[] = {
        {"theme", "dracula", themeSentence},
        {"theme", "Ombrix-dark", themeSentence},
        {"quickShortcut", 3, shortcutSentence},
        {"quickShortcut", -1, shortcutSentence},
        {"fontName", "No Such Font", fontSentence},
        {"fontSize", 8, fontSentence},
        {"fontSize", 36.5, fontSentence},
        {"scrollback", 25000, fontSentence},
        {"scrollback", -1, fontSentence},
        // A macOS name is not installed here: the CJK font becomes Automatic.
        {"cjkFont", "PingFang SC", cjkSentence},
        {"shell", "/bin/sh -l", shellSentence},
        {"shell", "sh", shellSentence},
        {"shell", "/tmp", shellSentence},
        {"shell", plain.string(), shellSentence},
        {"shell", "/gone/zsh", shellSentence},
        {"directory", "~/src", directorySentence},
        {"directory", (home / "missing").string(), directorySentence},
        {"directory", plain.string(), directorySentence},
    };
    const TerminalPreferences good = customised();
    const TerminalPreferences defaults;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.bad.dump());
        Value stored = good.encoded();
        stored[c.key] = c.bad;
        const TerminalPreferences loaded = loadStored(stored);

        // The valid record with this one key at its default. Comparing whole records shows that
        // the repair touched nothing else.
        Value expected = good.encoded();
        expected[c.key] = defaults.encoded()[c.key];
        EXPECT_EQ(loaded, *TerminalPreferences::decoded(expected));

        // Decoding keeps an out-of-range value that load would repair, which is how the same bad
        // field can be put to validation.
        const TerminalPreferences bad = *TerminalPreferences::decoded(stored);
        EXPECT_EQ(failureOf([&] { (void)bad.validatedFields(); }), c.sentence);
    }
}

TEST_F(Preferences, SystemThemeAndLinkedFoldersAreValid) {
    fs::create_directory(home / "real");
    fs::create_directory_symlink(home / "real", home / "link");
    TerminalPreferences record = customised();
    record.theme = "system";
    record.directory = (home / "link").string();
    // Equality also shows that the link's own path is kept, not the folder it leads to.
    EXPECT_EQ(loadStored(record.encoded()), record);
}

TEST_F(Preferences, StoredProfilesAreRepairedOneByOne) {
    TerminalPreferences stored = customised();
    // The first three are one name when case is ignored, so the later two get the numbers 2 and 3.
    // The blank one becomes "Profile", and the 45 letters added next are cut to 40.
    for (std::string name : {"Work", "work", "WORK", "   "})
        stored.profiles.push_back(profile(name));
    stored.profiles.push_back(profile(std::string(45, 'n')));
    stored.profiles[0].shell = "/gone/zsh";
    stored.profiles[1].fontSize = 40;
    stored.profiles[2].cursorStyle = CursorStyle::Underline;
    stored.profiles[2].theme = "high-contrast";
    Value json = stored.encoded();
    // Added as JSON because a TerminalProfile can't hold a size that is text. A wrong kind drops
    // the whole profile, while an unknown cursor name only falls back to the default.
    json["profiles"].push_back({{"name", "Dropped"}, {"fontSize", "big"}});
    json["profiles"].push_back({{"name", "Odd cursor"}, {"cursorStyle", "beam"}});

    const TerminalPreferences loaded = loadStored(json);
    ASSERT_EQ(loaded.profiles.size(), 6u);
    std::vector<std::string> names;
    for (const TerminalProfile& p : loaded.profiles) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Work", "work 2", "WORK 3", "Profile",
                                               std::string(40, 'n'), "Odd cursor"}));
    EXPECT_EQ(loaded.profiles[0].shell, "/bin/sh");  // the record's
    EXPECT_EQ(loaded.profiles[0].id, stored.profiles[0].id);
    // 40 is over the limit of 36, so the size comes from the record's 20, not from the built-in
    // default.
    EXPECT_EQ(loaded.profiles[1].fontSize, 20);
    EXPECT_EQ(loaded.profiles[2].cursorStyle, CursorStyle::Underline);
    EXPECT_EQ(loaded.profiles[2].theme, "high-contrast");
    EXPECT_EQ(loaded.profiles[5].cursorStyle, CursorStyle::Outline);
    // The record's own fields are untouched by its profiles' repair.
    TerminalPreferences withoutProfiles = loaded;
    withoutProfiles.profiles.clear();
    EXPECT_EQ(withoutProfiles, customised());
}

// A long name cut just before a space used to keep that space, so two names that validation
// (which trims) sees as one survived the repair, and the whole list was then dropped.
TEST_F(Preferences, ANameCutBeforeASpaceIsTrimmedBeforeItIsCompared) {
    const std::string stem(39, 'a');
    TerminalPreferences stored;
    // Cutting the first name at 40 leaves 39 letters and a space, which trims to the second name.
    stored.profiles = {profile(stem + " and more"), profile(stem), profile("Other")};
    const TerminalPreferences loaded = loadStored(stored.encoded());
    ASSERT_EQ(loaded.profiles.size(), 3u);
    EXPECT_EQ(loaded.profiles[0].name, stem);
    // 39 letters and " 2" would make 41, over the limit of 40, so the repair shortens the stem
    // first, here to 36.
    EXPECT_EQ(loaded.profiles[1].name, stem.substr(0, 36) + " 2");
    EXPECT_EQ(loaded.profiles[2].name, "Other");
}

TEST_F(Preferences, FortyStoredProfilesLoadAsTheFirstThirtyTwo) {
    TerminalPreferences stored;
    for (int i = 0; i < 40; ++i) stored.profiles.push_back(profile("P" + std::to_string(i)));
    const TerminalPreferences loaded = loadStored(stored.encoded());
    // Loading drops the surplus quietly and keeps the order; validation refuses a record with 33.
    ASSERT_EQ(loaded.profiles.size(), 32u);
    EXPECT_TRUE(
        std::equal(loaded.profiles.begin(), loaded.profiles.end(), stored.profiles.begin()));
}

TEST_F(Preferences, ProfileRules) {
    struct Case {
        const char* what;
        std::vector<TerminalProfile> profiles;
        std::string cjkFont;
        std::string sentence;
    };
    TerminalProfile big = profile("Work");
    big.fontSize = 40;
    TerminalProfile system = profile("Match");
    system.theme = "system";
    // Characters are grapheme clusters: 40 of them here take 120 bytes.
    std::string accented;
    // A letter and a combining accent: two code points and three bytes that count as one
    // character.
    for (int i = 0; i < 40; ++i) accented += "e\u0301";
    std::vector<TerminalProfile> many;
    for (int i = 0; i < 33; ++i) many.push_back(profile("P" + std::to_string(i)));
    // Names are trimmed before they are measured, compared or quoted, so " work" clashes with
    // "Work" and is reported as "work". The record's CJK font is checked along with a profile:
    // with one present the missing font is reported under its name, and without one by the
    // record's own check.
    const Case cases[] = {
        {"33 profiles", many, "", "Keep at most 32 profiles."},
        {"blank name", {profile(" \t\n")}, "", "Profile names must be 1–40 characters."},
        {"41 characters",
         {profile(std::string(41, 'x'))},
         "",
         "Profile names must be 1–40 characters."},
        {"40 characters in spaces", {profile("  " + std::string(40, 'x') + "\n")}, "", ""},
        {"40 accented characters", {profile(accented)}, "", ""},
        {"same name in another case",
         {profile("Work"), profile(" work")},
         "",
         "Profile names must be unique (work)."},
        {"bad size", {big}, "", std::string("Profile Work: ") + fontSentence},
        {"system theme", {system}, "", ""},
        {"record's CJK font",
         {profile("Any")},
         "Missing CJK",
         std::string("Profile Any: ") + cjkSentence},
        {"record's CJK font alone", {}, "Missing CJK", cjkSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TerminalPreferences record;
        record.profiles = c.profiles;
        record.cjkFont = c.cjkFont;
        EXPECT_EQ(failureOf([&] {
                      // Profiles go first, so a fault they share with the record carries the
                      // profile's name.
                      record.validateProfiles();
                      (void)record.validatedFields();
                  }),
                  c.sentence);
    }
}

TEST_F(Preferences, SaveRefusesBadRecordsWithoutStoringOrPosting) {
    int posts = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        std::string(TerminalPreferences::terminalPreferencesChanged), [&] { ++posts; });

    TerminalPreferences bad;
    bad.theme = "unknown";
    TerminalProfile bigFont = profile("Work");
    bigFont.fontSize = 40;
    // Both theme and profile are wrong here; the profile's sentence comes out, so save checks
    // profiles before the record's own fields.
    bad.profiles = {bigFont};
    EXPECT_EQ(failureOf([&] { bad.save(defaults); }), std::string("Profile Work: ") + fontSentence);
    bad.profiles.clear();
    EXPECT_EQ(failureOf([&] { bad.save(defaults); }), themeSentence);
    EXPECT_FALSE(UserDefaults(file).contains(TerminalPreferences::defaultsKey));

    // A store that cannot write: its folder is a regular file.
    writeFile(home / "blocked", "");
    // A path through a regular file fails for root too, where read-only permissions would not stop
    // the write. The record is valid, so only the write can fail.
    UserDefaults broken(home / "blocked/Ombrix.conf");
    EXPECT_EQ(failureOf([&] { customised().save(broken); }), "Settings could not be saved.");
    EXPECT_EQ(posts, 0);
}

TEST_F(Preferences, SaveStoresThenPostsOnceAndLoadsBackEqual) {
    TerminalPreferences record = customised();
    record.profiles = {profile("Work"), profile("Play")};
    record.profiles[1].cursorStyle = CursorStyle::Block;
    // An earlier record with keys that save does not write. It must be replaced, not merged: a
    // silentMode left behind would turn the bell off again on loading.
    defaults.setData(TerminalPreferences::defaultsKey,
                     R"({"silentMode":true,"legacy":1,"fontName":"DejaVu Sans Mono"})");

    // Filled by loading from the file inside the observer, so a notification sent before the write
    // would catch the old record.
    std::vector<TerminalPreferences> seen;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        std::string(TerminalPreferences::terminalPreferencesChanged),
        [&] { seen.push_back(loadFresh()); });
    record.save(defaults);
    // The observer ran before save returned and already read the new record.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], record);

    const Value stored =
        app_json::parse(*UserDefaults(file).data(TerminalPreferences::defaultsKey));
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"fontName",
                                              "cjkFont",
                                              "fontSize",
                                              "shell",
                                              "directory",
                                              "scrollback",
                                              "optionAsAlt",
                                              "confirmPaste",
                                              "confirmClipboardWrite",
                                              "audibleBell",
                                              "errorSound",
                                              "programChrome",
                                              "shellIntegration",
                                              "folderHistory",
                                              "shellIntegrationDefaultOn",
                                              "quickTerminal",
                                              "quickShortcut",
                                              "theme",
                                              "cursorStyle",
                                              "profiles"}));
    // Saved along with the choice, since without it a stored false would be ignored on loading.
    EXPECT_EQ(stored["shellIntegrationDefaultOn"], true);
    EXPECT_EQ(stored["cursorStyle"], "bar");
    EXPECT_EQ(stored["profiles"][0]["id"], record.profiles[0].id.uuidString());
    EXPECT_EQ(loadFresh(), record);
}

TEST_F(Preferences, ASavedShellIntegrationChoiceIsHonoured) {
    TerminalPreferences record;
    record.shellIntegration = false;
    record.save(defaults);
    EXPECT_FALSE(loadFresh().shellIntegration);
}

TEST(TerminalProfile, DecodingIsStrictPerProfileButLenientOnTheCursor) {
    const TerminalProfile empty = *TerminalProfile::decoded(Value::object());
    TerminalProfile expected;
    // An id missing from the JSON is made up anew at each decoding, so it has to be taken over
    // before the rest is compared with the defaults.
    expected.id = empty.id;
    EXPECT_EQ(empty, expected);
    EXPECT_NE(TerminalProfile::decoded(Value::object())->id, empty.id);

    // Unlike a record, a profile with one field of the wrong kind is lost entirely; an id that is
    // text but no UUID counts as such.
    const Value dropped[] = {
        Value::array(),         "Work",      {{"fontSize", "14"}}, {{"scrollback", 1.5}},
        {{"id", "not-a-uuid"}}, {{"id", 7}}, {{"name", false}},
    };
    for (const Value& element : dropped) {
        EXPECT_EQ(TerminalProfile::decoded(element), std::nullopt) << element.dump();
    }
    // Null counts as absent, so the name takes its default, and an unknown cursor does not cost
    // the profile.
    const auto odd = TerminalProfile::decoded({{"cursorStyle", "beam"}, {"name", nullptr}});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->cursorStyle, CursorStyle::Outline);
    EXPECT_EQ(odd->name, "Profile");

    const auto id = UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto parsed = TerminalProfile::decoded({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, id);
    EXPECT_EQ(parsed->encoded()["id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(TerminalPreferences, EffectiveLaysTheProfileOverTheRecord) {
    TerminalPreferences record;
    record.shell = "/bin/sh";
    record.cjkFont = "Noto Sans CJK SC";
    TerminalProfile work;
    work.name = "Work";
    work.fontSize = 18;
    work.cursorStyle = CursorStyle::Underline;
    record.profiles = {work};

    EXPECT_EQ(record.effective(std::nullopt), record);
    // An id that matches no profile, such as one since deleted, gives the plain record instead of
    // an error.
    EXPECT_EQ(record.effective(UUID::random()), record);
    const TerminalPreferences laid = record.effective(work.id);
    EXPECT_EQ(laid.shell, "");  // an empty override replaces the record's shell
    EXPECT_EQ(laid.fontSize, 18);
    EXPECT_EQ(laid.cursorStyle, CursorStyle::Underline);
    EXPECT_EQ(laid.cjkFont, "Noto Sans CJK SC");
    EXPECT_EQ(laid.profiles, record.profiles);
}

TEST(TerminalPreferences, UnusedProfileNames) {
    const std::string forty(40, 'w');
    struct Case {
        std::vector<std::string> taken;
        std::string base, name;
    };
    // Taken names are compared trimmed and without case, and numbering starts at 2 and goes past
    // used numbers. The result stays within 40 characters: for the 40-letter name the suffix takes
    // two, which leaves 38 letters. A free base is still trimmed, and cut from 43 to 40.
    const Case cases[] = {
        {{}, "Profile", "Profile"},
        {{" profile\n"}, "Profile", "Profile 2"},
        {{"Profile", "profile 2"}, "Profile", "Profile 3"},
        {{"Work Copy"}, "Work Copy", "Work Copy 2"},
        {{forty}, forty, forty.substr(0, 38) + " 2"},
        {{}, "  Spaced  ", "Spaced"},
        {{}, forty + "xyz", forty},
    };
    for (const Case& c : cases) {
        TerminalPreferences record;
        for (const std::string& name : c.taken) {
            TerminalProfile p;
            p.name = name;
            record.profiles.push_back(p);
        }
        EXPECT_EQ(record.unusedProfileName(c.base), c.name) << c.base;
    }
}

}  // namespace
}  // namespace ombrix::app
