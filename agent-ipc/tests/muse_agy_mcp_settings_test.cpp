/*
 * Runs the two MCP settings installers on real files in a scratch home and checks what they write,
 * recognise and leave alone. Both own one entry named "ombrix" per place they write to; Muse keeps
 * server and hooks in one file, AGY in two. The state comes from comparing the file contents with
 * what install would write: a recognised but differing or incomplete setup is partial, and a
 * foreign entry under the same name is a conflict. Install repairs the first and refuses the
 * second, while uninstall removes what is recognised and leaves the rest.
 */
#include <gtest/gtest.h>

#include "agent-ipc/agy_mcp_settings.h"
#include "agent-ipc/muse_mcp_settings.h"
#include "agent-ipc/tests/installer_test_support.h"

namespace ombrix::agent_ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using State = AgentHookSettings::State;
using installer_testing::companion;
using installer_testing::existsAt;
using installer_testing::failureOf;
using installer_testing::modeOf;
using installer_testing::readFile;
using installer_testing::readJSON;
using installer_testing::ScratchHome;
using installer_testing::writeFile;
using installer_testing::writeJSON;

// Follows the path of the file at fault; both installers end their refusal with it.
const std::string foreignServerEnding =
    " already has an MCP server named \"ombrix\" that Ombrix did not add; it was left unchanged.";

TEST(MuseMCPSettings, InstallIntoMissingFileAndUninstallKeepsSchemaVersion) {
    ScratchHome home;
    fs::path file = home / ".config/muse/settings.json";
    MuseMCPSettings muse(file, companion);
    EXPECT_EQ(muse.state(), State::NotInstalled);
    // Uninstalling when nothing is installed must not create the file or even its directory.
    muse.uninstall();
    EXPECT_FALSE(existsAt(home / ".config"));

    muse.install();
    json written = readJSON(file);
    EXPECT_EQ(written["schema_version"], 1);
    // The braces around "mcp" make a JSON array with one string, not a plain string.
    EXPECT_EQ(written["mcpServers"]["ombrix"], json({{"type", "stdio"},
                                                     {"command", companion},
                                                     {"args", {"mcp"}},
                                                     {"required", false},
                                                     {"framing", "line_delimited_json"},
                                                     {"tool_timeout_sec", 150}}));
    EXPECT_EQ(written["hooks"].size(), 2u);
    // The path is in single quotes because the hook command is one shell string, whereas the
    // server entry above keeps command and arguments apart.
    EXPECT_EQ(written["hooks"]["SessionEnd"][0]["hooks"][0]["command"],
              "'/opt/ombrix/bin/ombrix-agent' muse-hook");
    // A file that install creates is readable by its owner alone; an existing file keeps its mode,
    // as the next test shows with 0640.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(muse.state(), State::Installed);

    muse.uninstall();
    // The emptied "mcpServers" and "hooks" objects go away too, but the version stays, since a
    // non-empty file without it is refused.
    EXPECT_EQ(readJSON(file), json({{"schema_version", 1}}));
}

TEST(MuseMCPSettings, ForeignSettingsStayAndEditedEntryIsPartial) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    const json mine = {{"schema_version", 1.0},
                       {"theme", "dark"},
                       {"mcpServers", {{"git", {{"command", "/usr/bin/git-mcp"}}}}}};
    writeJSON(file, mine, 0640);
    // Raw text, so that the backup is compared byte for byte and not just as equal JSON.
    std::string original = readFile(file);
    MuseMCPSettings muse(file, companion);
    muse.install();
    EXPECT_EQ(readFile(home / "settings.json.ombrix-backup"), original);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(muse.state(), State::Installed);

    json edited = readJSON(file);
    // One changed value, 150 to 300, leaves the entry recognisable as Ombrix's own, hence partial
    // and not a conflict.
    edited["mcpServers"]["ombrix"]["tool_timeout_sec"] = 300;
    writeJSON(file, edited);
    EXPECT_EQ(muse.state(), State::Partial);
    // "required": 0 is the same JSON value as false here.
    edited["mcpServers"]["ombrix"]["tool_timeout_sec"] = 150;
    // The JSON library's own comparison holds 0 and false to be different, so the state check has
    // to be more lenient than a plain ==.
    edited["mcpServers"]["ombrix"]["required"] = 0;
    writeJSON(file, edited);
    EXPECT_EQ(muse.state(), State::Installed);

    muse.uninstall();
    json restored = mine;
    restored["schema_version"] = 1;  // install writes the integer
    EXPECT_EQ(readJSON(file), restored);

    // The same name with an unknown command belongs to someone else. Install throws, but uninstall
    // returns quietly and changes nothing.
    const json foreign = {{"schema_version", 1}, {"mcpServers", {{"ombrix", {{"command", "x"}}}}}};
    writeJSON(file, foreign);
    EXPECT_EQ(muse.state(), State::Conflict);
    EXPECT_EQ(failureOf([&] { muse.install(); }), file.string() + foreignServerEnding);
    muse.uninstall();
    EXPECT_EQ(readJSON(file), foreign);
}

TEST(MuseMCPSettings, NonEmptyFileNeedsSchemaVersionOne) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    MuseMCPSettings muse(file, companion);
    const std::string sentence =
        file.string() + " must contain \"schema_version\": 1 for Muse Code; it was left unchanged.";
    // No version, a wrong number, a string and a boolean. The last shows that true does not pass
    // for 1 here, although 0 passes for false in the server entry.
    for (const char* bytes : {"{\"a\": 1}", "{\"schema_version\": 2}",
                              "{\"schema_version\": \"1\"}", "{\"schema_version\": true}"}) {
        SCOPED_TRACE(bytes);
        writeFile(file, bytes);
        // Even the read-only query throws, so a caller asking for the state must be ready for the
        // error.
        EXPECT_EQ(failureOf([&] { muse.state(); }), sentence);
        EXPECT_EQ(failureOf([&] { muse.install(); }), sentence);
        EXPECT_EQ(failureOf([&] { muse.uninstall(); }), sentence);
        EXPECT_EQ(readFile(file), bytes);
    }
    // The version is right this time, so the check gets as far as the hooks and names the exact
    // key that has the wrong type.
    writeFile(file, "{\"schema_version\": 1, \"hooks\": {\"SessionEnd\": 5}}");
    EXPECT_EQ(
        failureOf([&] { muse.install(); }),
        file.string() + ": hooks.SessionEnd is not a list of hook groups; it was left unchanged.");
}

TEST(AGYMCPSettings, InstallAndUninstallKeepOtherKeys) {
    ScratchHome home;
    fs::path mcp = home / ".gemini/config/mcp_config.json";
    fs::path hooks = home / ".gemini/config/hooks.json";
    // The foreign hook set has an empty list, which uninstall must not tidy away along with its
    // own entry.
    writeJSON(hooks, {{"mine", {{"SessionStart", json::array()}}}}, 0644);
    std::string original_hooks = readFile(hooks);
    AGYMCPSettings agy(mcp, hooks, companion);
    EXPECT_EQ(agy.state(), State::NotInstalled);

    agy.install();
    EXPECT_EQ(readJSON(mcp)["mcpServers"]["ombrix"],
              json({{"command", companion}, {"args", {"mcp"}}, {"disabled", false}}));
    json written = readJSON(hooks);
    EXPECT_EQ(written["mine"], json({{"SessionStart", json::array()}}));
    EXPECT_EQ(written["ombrix"], json({{"SessionStart",
                                        {{{"hooks",
                                           {{{"type", "command"},
                                             {"command", "'/opt/ombrix/bin/ombrix-agent' agy-hook"},
                                             {"timeout", 10}}}}}}}}));
    EXPECT_EQ(modeOf(hooks), 0644u);
    EXPECT_EQ(agy.state(), State::Installed);

    agy.uninstall();
    // Comparing bytes means that the layout and key order must come back too, not just the same
    // values.
    EXPECT_EQ(readFile(hooks), original_hooks);
    // The server file did not exist before install; it stays behind as an empty object and is not
    // deleted.
    EXPECT_EQ(readJSON(mcp), json::object());
}

TEST(AGYMCPSettings, HookSetRecognitionAndStates) {
    ScratchHome home;
    fs::path mcp = home / "mcp_config.json";
    fs::path hooks = home / "hooks.json";
    AGYMCPSettings agy(mcp, hooks, companion);
    // The entry that install would write. Each variant below changes it in one respect.
    const json own = agy.hookEntry();

    json slow = own;
    slow["SessionStart"][0]["hooks"][0]["timeout"] = 30;
    json other_copy = own;
    // Another path before the same agy-hook argument still counts as Ombrix's own, so a copy that
    // has moved can be repaired.
    other_copy["SessionStart"][0]["hooks"][0]["command"] =
        "'/Old/Ombrix.app/Contents/MacOS/ombrix-agent' agy-hook";
    json second_hook = own;
    // The added hook is an exact duplicate, yet the set no longer has the expected shape and is
    // treated as foreign.
    second_hook["SessionStart"][0]["hooks"].push_back(own["SessionStart"][0]["hooks"][0]);
    json with_matcher = own;
    with_matcher["SessionStart"][0]["matcher"] = "*";
    json extra_key = own;
    extra_key["SessionStart"][0]["hooks"][0]["note"] = "x";

    struct Case {
        const char* name;
        json value;
        State state;
    };
    // A different time-out or program path gives partial, while a change of structure gives a
    // conflict. A null value is a conflict as well, because the key is present.
    const Case cases[] = {
        {"exact", own, State::Installed},           {"time-out 30", slow, State::Partial},
        {"other copy", other_copy, State::Partial}, {"second hook", second_hook, State::Conflict},
        {"matcher", with_matcher, State::Conflict}, {"extra key", extra_key, State::Conflict},
        {"null", nullptr, State::Conflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agy.hookState({{"ombrix", c.value}}), c.state);
    }
    EXPECT_EQ(agy.hookState(json::object()), State::NotInstalled);

    // A foreign hook set blocks install after the server check and survives uninstall.
    writeJSON(hooks, {{"ombrix", second_hook}});
    std::string before = readFile(hooks);
    EXPECT_EQ(agy.state(), State::Conflict);
    EXPECT_EQ(
        failureOf([&] { agy.install(); }),
        hooks.string() +
            " already has an \"ombrix\" hook that Ombrix did not add; it was left unchanged.");
    // The server file would have been free to write, so its absence shows that both files are
    // checked before either is changed.
    EXPECT_FALSE(existsAt(mcp));
    agy.uninstall();
    EXPECT_EQ(readFile(hooks), before);

    // A recognised set with another time-out is rewritten by install.
    writeJSON(hooks, {{"ombrix", slow}});
    agy.install();
    // The time-out of 30 is back at 10; install replaces a recognised set as a whole.
    EXPECT_EQ(readJSON(hooks)["ombrix"], own);
}

TEST(AGYMCPSettings, ServerWithoutHookSetIsPartialAndUninstallLeavesHooksUnwritten) {
    ScratchHome home;
    fs::path mcp = home / "mcp_config.json";
    fs::path hooks = home / "hooks.json";
    AGYMCPSettings agy(mcp, hooks, companion);
    // Writes the server half by hand, which is how things would look if the hook set had been
    // removed later.
    writeJSON(mcp, {{"mcpServers", {{"ombrix", agy.entry()}}}});
    // Compact text with no line break at the end, so that reformatting by a rewrite would show in
    // the byte comparison.
    writeFile(hooks, "{\"other\":1}", 0644);
    EXPECT_EQ(agy.state(), State::Partial);
    agy.uninstall();
    EXPECT_EQ(readJSON(mcp), json::object());
    EXPECT_EQ(readFile(hooks), "{\"other\":1}");
    // The missing backup is a second sign that uninstall did not write to a file holding nothing
    // of its own.
    EXPECT_FALSE(existsAt(home / "hooks.json.ombrix-backup"));

    // Now the server entry is the foreign one. That alone makes the overall state a conflict, and
    // install must leave the hooks file as it was.
    writeJSON(mcp, {{"mcpServers", {{"ombrix", {{"command", "/usr/bin/x"}}}}}});
    EXPECT_EQ(agy.state(), State::Conflict);
    EXPECT_EQ(failureOf([&] { agy.install(); }), mcp.string() + foreignServerEnding);
    EXPECT_EQ(readFile(hooks), "{\"other\":1}");
}

}  // namespace
}  // namespace ombrix::agent_ipc
