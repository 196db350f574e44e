/*
 * Tests UserDefaults against real INI files in a scratch folder: round trips, strict parsing of
 * hand-written values, file modes, failed writes and the choice of the standard path. Where stored
 * content matters, a second UserDefaults on the same path reads it back, so the answer does not
 * rest on the state of the object that wrote it.
 */
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "app/support/UserDefaults.h"
#include "app/support/tests/support_test_support.h"

namespace {

using namespace ombrix;
using app::UserDefaults;
using app::testing::modeOf;

// Returns the message of the exception `body` throws, or an empty string when it returns normally,
// so comparing with the expected sentence also fails if nothing was thrown.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The members initialise in order, each path building on the one before. Neither the folder nor
// the file is created here, so a test starts without them unless it makes them itself.
class UserDefaultsTest : public ::testing::Test {
protected:
    app::testing::ScratchDirectory scratch;
    std::filesystem::path folder = scratch.path() / "config" / "vantor";
    std::filesystem::path file = folder / "Ombrix.conf";
};

TEST_F(UserDefaultsTest, ValuesRoundTripAlsoThroughAFreshStore) {
    const std::string json = R"({"fontSize":14,"fontName":"Mono, Regular","shell":"/bin/zsh"})";
    // The length is passed because the literal starts with a NUL, at which a plain C string would
    // end. The bytes are not valid UTF-8 either, so they show that data values survive unchanged.
    const std::string binary("\x00\xFF\x80z", 4);
    {
        UserDefaults defaults(file);
        defaults.setString("lastWorkspaceHost", "dev.example.com");
        // QSettings gives a leading @, commas, semicolons, quotes and line breaks a meaning of
        // their own in INI files, so each must be escaped on the way out and restored on the way
        // in.
        defaults.setString("odd", "@at, commas; = and \"quotes\"\nand lines \u00E9");
        defaults.setBool("restoreWorkspaceAtLaunch", true);
        defaults.setBool("enableAgentRequestsAtLaunch", false);
        defaults.setInteger("max", std::numeric_limits<std::int64_t>::max());
        defaults.setInteger("min", std::numeric_limits<std::int64_t>::min());
        defaults.setData("terminalPreferences", json);
        defaults.setData("binary", binary);
        defaults.setJSON("savedAgentApprovals.v1", app_json::Value::array({"ab", "cd"}));
        defaults.setString("gone", "soon");
        defaults.remove("gone");
        EXPECT_EQ(defaults.boolean("restoreWorkspaceAtLaunch"), true);
        EXPECT_EQ(defaults.data("terminalPreferences"), json);
    }
    const UserDefaults fresh(file);
    EXPECT_EQ(fresh.string("lastWorkspaceHost"), "dev.example.com");
    EXPECT_EQ(fresh.string("odd"), "@at, commas; = and \"quotes\"\nand lines \u00E9");
    EXPECT_EQ(fresh.boolean("restoreWorkspaceAtLaunch"), true);
    EXPECT_EQ(fresh.boolean("enableAgentRequestsAtLaunch"), false);
    EXPECT_EQ(fresh.integer("max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fresh.integer("min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(fresh.data("terminalPreferences"), json);
    EXPECT_EQ(fresh.json("terminalPreferences")->at("fontSize"), 14);
    EXPECT_EQ(fresh.data("binary"), binary);
    EXPECT_EQ(fresh.json("savedAgentApprovals.v1"), app_json::Value::array({"ab", "cd"}));
    EXPECT_FALSE(fresh.contains("gone"));
    EXPECT_FALSE(fresh.string("never"));
    // The host name is stored as text but does not parse as JSON, so it reads as nothing.
    EXPECT_FALSE(fresh.json("lastWorkspaceHost"));
}

TEST_F(UserDefaultsTest, HandEditedValuesReadOnlyWhenTheyParseExactly) {
    std::filesystem::create_directories(folder);
    // The quotes keep the leading blank of `space` from being trimmed by the INI reader. `big` is
    // 2^63, one more than the largest int64 value, 9223372036854775807.
    std::ofstream(file) << "[General]\n"
                           "yes=yes\nTrue=True\nok=true\nno=false\n"
                           "sevenX=7x\nplus=+7\nspace=\" 7\"\nneg=-12\nzero=0\n"
                           "big=9223372036854775808\nempty=\n";
    const UserDefaults defaults(file);
    EXPECT_EQ(defaults.string("yes"), "yes");
    EXPECT_EQ(defaults.boolean("yes"), std::nullopt);
    EXPECT_EQ(defaults.boolean("True"), std::nullopt);
    EXPECT_EQ(defaults.boolean("ok"), true);
    EXPECT_EQ(defaults.boolean("no"), false);
    EXPECT_EQ(defaults.integer("sevenX"), std::nullopt);
    EXPECT_EQ(defaults.integer("plus"), std::nullopt);
    EXPECT_EQ(defaults.integer("space"), std::nullopt);
    EXPECT_EQ(defaults.integer("neg"), -12);
    EXPECT_EQ(defaults.integer("zero"), 0);
    EXPECT_EQ(defaults.integer("big"), std::nullopt);
    // The key is present with empty text, which must read as nothing and not as 0.
    EXPECT_EQ(defaults.integer("empty"), std::nullopt);
    EXPECT_EQ(defaults.boolean("sevenX"), std::nullopt);
}

TEST_F(UserDefaultsTest, FileAndFolderArePrivateAfterEachWrite) {
    UserDefaults defaults(file);
    defaults.setBool("a", true);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(folder), 0700);

    // A file and folder someone opened up are closed again by the next write.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    defaults.setInteger("b", 2);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    // Reading through a new store shows that the value reached the file whose modes were just
    // reset.
    EXPECT_EQ(UserDefaults(file).integer("b"), 2);
}

TEST_F(UserDefaultsTest, AnExistingOpenFileIsMadePrivateByTheFirstWrite) {
    std::filesystem::create_directories(folder);
    std::ofstream(file) << "[General]\nkept=1\n";
    // Set explicitly, because the mode the stream gives a new file depends on the umask.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    UserDefaults defaults(file);
    defaults.setString("new", "x");
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(UserDefaults(file).integer("kept"), 1);
}

TEST_F(UserDefaultsTest, AFolderThatIsARegularFileFailsTheWriteAndKeepsTheValue) {
    // Root can write anywhere, but nobody can make a folder where a file is.
    std::filesystem::create_directories(folder.parent_path());
    // A regular file now sits where the `vantor` folder belongs, so no Ombrix.conf can be created
    // below it.
    std::ofstream(folder) << "not a folder";
    UserDefaults defaults(file);
    EXPECT_EQ(failureOf([&] { defaults.setBool("flag", true); }), "Settings could not be saved.");
    EXPECT_EQ(failureOf([&] { defaults.remove("flag"); }), "Settings could not be saved.");
    EXPECT_EQ(defaults.boolean("flag"), std::nullopt);
}

TEST_F(UserDefaultsTest, StandardPathFollowsAnAbsoluteConfigHomeOnly) {
    // Pins the fallback: with HOME set to the scratch folder, ~/.config resolves to a path the
    // test can name.
    app::testing::ScopedEnvironment home("HOME", scratch.path().string());
    {
        app::testing::ScopedEnvironment xdg("XDG_CONFIG_HOME", "/xdg/config");
        EXPECT_EQ(UserDefaults::standardPath(), "/xdg/config/vantor/Ombrix.conf");
    }
    // Two cases fall back to ~/.config: a relative path, and no value at all.
    for (std::optional<std::string> ignored :
         {std::optional<std::string>("relative/config"), std::optional<std::string>()}) {
        app::testing::ScopedEnvironment xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(UserDefaults::standardPath(), scratch.path() / ".config/vantor/Ombrix.conf");
    }
}

}  // namespace
