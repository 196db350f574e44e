/*
 * Checks how hooks are installed, classified and removed, using real settings files in a scratch
 * home. The helpers build hook groups as JSON; the tests write them to disk, run the installer and
 * read the file back, often byte for byte so that a needless rewrite shows. Throughout, a hook
 * belongs to the system because of its command text, not because of its event, matcher or
 * time-out. Everything else in the file must survive.
 */
#include "agent-ipc/agent_hook_settings.h"

#include <gtest/gtest.h>

#include "agent-ipc/installer_support.h"
#include "agent-ipc/settings_file.h"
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
using installer_testing::ScopedEnvironment;
using installer_testing::ScratchHome;
using installer_testing::writeFile;
using installer_testing::writeJSON;

// The path is quoted and the subcommand is not. This must agree with `companion`, from which the
// installer builds the same text.
const std::string claudeCommand = "'/opt/ombrix/bin/ombrix-agent' claude-hook";

json hook(const std::string& command, int timeout) {
    return {{"type", "command"}, {"command", command}, {"timeout", timeout}};
}

json group(json hooks, std::optional<std::string> matcher = std::nullopt) {
    json g = {{"hooks", std::move(hooks)}};
    // Without a matcher the key is left out altogether; a null value would make the group unequal
    // to an installed one.
    if (matcher) g["matcher"] = *matcher;
    return g;
}

// The user's own settings: keys, events and hooks that the installer must never change.
json foreignSettings() {
    // "Custom" holds a number on purpose: an event that the installer does not manage need not
    // even be a list.
    return {{"model", "opus"},
            {"permissions", {{"allow", json::array({"Bash(ls:*)"})}}},
            {"hooks",
             {{"Stop", json::array({group(json::array({hook("/usr/local/bin/notify done", 7)}))})},
              {"PreToolUse", json::array({group(json::array({hook("echo pre", 2)}), "Write")})},
              {"Custom", 42}}}};
}

TEST(AgentHookSettings, InstallIntoMissingFileThenReinstallAndUninstall) {
    ScratchHome home;
    AgentHookSettings settings(HookAgent::ClaudeCode, std::nullopt, companion);
    fs::path file = home / ".claude/settings.json";
    EXPECT_EQ(settings.path(), file);
    EXPECT_EQ(settings.command(), claudeCommand);

    EXPECT_EQ(settings.state(), State::NotInstalled);
    // Uninstalling when there is nothing to remove must not create the file or its directory.
    settings.uninstall();
    EXPECT_FALSE(existsAt(home / ".claude"));

    settings.install();
    EXPECT_EQ(modeOf(file), 0600u);
    json written = readJSON(file);
    // "hooks" is the only top-level key, so the installer adds nothing beside it.
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written["hooks"].size(), 6u);
    // Whole lists are compared, so a duplicate group or an extra key would fail as well. This
    // event carries a matcher, while SessionEnd below has none.
    EXPECT_EQ(written["hooks"]["PermissionRequest"],
              json::array({group(json::array({hook(claudeCommand, 150)}), "Bash")}));
    EXPECT_EQ(written["hooks"]["SessionEnd"],
              json::array({group(json::array({hook(claudeCommand, 10)}))}));
    EXPECT_EQ(settings.state(), State::Installed);

    // A second install must replace the system's groups instead of appending to them, and must
    // write them in the same order.
    std::string first = readFile(file);
    settings.install();
    EXPECT_EQ(readFile(file), first);

    settings.uninstall();
    // The emptied "hooks" object is dropped, but the file itself stays and holds an empty object.
    EXPECT_EQ(readJSON(file), json::object());
    EXPECT_EQ(settings.state(), State::NotInstalled);
}

TEST(AgentHookSettings, ForeignEntriesSurviveAndUninstallRestoresTheFile) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    // Mode 0640 differs from the 0600 of a new file, so the test can tell kept permissions from
    // default ones. The byte comparison after uninstalling also needs writeJSON to use the same
    // layout as the installer's save.
    writeJSON(file, foreignSettings(), 0640);
    std::string original = readFile(file);
    AgentHookSettings settings(HookAgent::ClaudeCode, file, companion);

    EXPECT_EQ(settings.state(), State::NotInstalled);
    settings.install();
    EXPECT_EQ(modeOf(file), 0640u);
    // The backup holds the bytes from before the first change.
    EXPECT_EQ(readFile(home / "settings.json.ombrix-backup"), original);
    json installed = readJSON(file);
    EXPECT_EQ(installed["model"], "opus");
    EXPECT_EQ(installed["hooks"]["Custom"], 42);
    EXPECT_EQ(installed["hooks"]["PreToolUse"], foreignSettings()["hooks"]["PreToolUse"]);
    // The user's Stop group stays first; the system's is appended after it.
    ASSERT_EQ(installed["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(installed["hooks"]["Stop"][0], foreignSettings()["hooks"]["Stop"][0]);
    EXPECT_EQ(settings.state(), State::Installed);

    settings.uninstall();
    // Removing the added groups leaves the user's single Stop group and no empty events behind, so
    // even the bytes match.
    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(modeOf(file), 0640u);
}

TEST(AgentHookSettings, UninstallWithoutOwnHooksLeavesFileUntouched) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    // Deliberately not in the saved form: a rewrite would show.
    writeFile(file, "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"x\"}]}]},\"a\":1.50}", 0644);
    // A save would print 1.50 as 1.5 and spread the object over several lines, so equal bytes
    // prove that nothing was written.
    std::string original = readFile(file);
    AgentHookSettings(HookAgent::ClaudeCode, file, companion).uninstall();
    EXPECT_EQ(readFile(file), original);
    // Saving is what makes the backup, so its absence is a second sign that no save took place.
    EXPECT_FALSE(existsAt(home / "settings.json.ombrix-backup"));
}

TEST(AgentHookSettings, StateOfOutdatedOrForeignHooks) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    AgentHookSettings settings(HookAgent::ClaudeCode, file, companion);
    // The complete set is built in memory by merging into an empty object; the variants below each
    // change one thing in a copy of it.
    const json full = settings.managedHooks().installing(json::object());

    // With this single hook the state shows whether its command is recognised: Partial if it is
    // the system's, since the other events are missing, and NotInstalled if it is foreign.
    auto with_stop_command = [&](const std::string& command) {
        json s = json::object();
        s["hooks"]["Stop"] = json::array({group(json::array({hook(command, 5)}))});
        return s;
    };
    json edited_timeout = full;
    // The installed value is 150, so the hook is still the system's own but no longer current.
    edited_timeout["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"] = 20;
    json float_timeout = full;
    // Numbers are compared by value, so 150.0 read back as a floating-point number still equals
    // 150.
    float_timeout["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"] = 150.0;
    json missing_type = full;
    // The command alone marks the hook as the system's; the missing key only makes it outdated.
    missing_type["hooks"]["Stop"][0]["hooks"][0].erase("type");
    json moved = json::object();
    // The right command under an unmanaged event must still be noticed, or a leftover hook would
    // be reported as not installed.
    moved["hooks"]["Elsewhere"] = json::array({group(json::array({hook(claudeCommand, 5)}))});
    json with_strays = full;
    // A further hook of the system's under another event does not spoil an otherwise complete set.
    with_strays["hooks"]["Other"] = with_stop_command(
        "'/Other/Place/Ombrix.app/Contents/MacOS/ombrix-agent' claude-hook")["hooks"]["Stop"];

    struct Case {
        const char* name;
        json settings;
        State state;
    };
    // A recognised command is one quoted absolute path to the companion followed by the expected
    // subcommand. In the case with a quote, '/home/x'\''y/bin/ombrix-agent' is the single path
    // /home/x'y/bin/ombrix-agent. The compound command begins with a quote and ends like a real
    // hook, so looking at its two ends alone would wrongly accept it.
    const Case cases[] = {
        {"complete", full, State::Installed},
        {"time-out edited", edited_timeout, State::Partial},
        {"time-out as 150.0", float_timeout, State::Installed},
        {"type missing", missing_type, State::Partial},
        {"moved to another event", moved, State::Partial},
        {"complete with a stray own hook", with_strays, State::Installed},
        {"other bundle copy",
         with_stop_command("'/Other/Place/Ombrix.app/Contents/MacOS/ombrix-agent' claude-hook"),
         State::Partial},
        {"other install on Linux", with_stop_command("'/usr/lib/ombrix/ombrix-agent' claude-hook"),
         State::Partial},
        {"quoted path with a quote",
         with_stop_command("'/home/x'\\''y/bin/ombrix-agent' claude-hook"), State::Partial},
        {"other subcommand", with_stop_command("'/usr/lib/ombrix/ombrix-agent' codex-hook"),
         State::NotInstalled},
        {"wrapper", with_stop_command("env X=1 /usr/lib/ombrix/ombrix-agent claude-hook"),
         State::NotInstalled},
        {"compound command",
         with_stop_command("'/bin/true' ; rm -rf ~ ; '/usr/lib/ombrix/ombrix-agent' claude-hook"),
         State::NotInstalled},
        {"two words", with_stop_command("'/bin/sh' '/x/ombrix-agent' claude-hook"),
         State::NotInstalled},
        {"relative", with_stop_command("'bin/ombrix-agent' claude-hook"), State::NotInstalled},
        {"no hooks", json::object(), State::NotInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One settings object serves all the cases, which works because state() reads the file
        // again on each call.
        writeJSON(file, c.settings);
        EXPECT_EQ(settings.state(), c.state);
    }
}

TEST(AgentHookSettings, InstallReplacesAndUninstallRemovesOnlyOwnHooks) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    // This path differs from `companion`, yet the command has the recognised form, so it counts as
    // the system's.
    const std::string old_copy =
        "'/Other/Place/Ombrix.app/Contents/MacOS/ombrix-agent' claude-hook";
    // This ends in the same words but starts another program, so it must be treated as the user's.
    const std::string wrapper = "/usr/bin/env ombrix-agent claude-hook";
    json s = json::object();
    // The first group mixes a foreign hook with one of the system's; the second holds only the
    // system's, under a different matcher.
    s["hooks"]["PermissionRequest"] = json::array({
        group(json::array({hook("echo mine", 1), hook(old_copy, 150)}), "Bash"),
        group(json::array({hook(old_copy, 150)}), "Bash|Write"),
    });
    s["hooks"]["Stop"] = json::array({group(json::array({hook(wrapper, 5)}))});
    s["hooks"]["Empty"] = json::array();
    writeJSON(file, s);
    AgentHookSettings settings(HookAgent::ClaudeCode, file, companion);
    // Recognised hooks are present, but they name another copy and most events are missing.
    EXPECT_EQ(settings.state(), State::Partial);

    settings.uninstall();
    json after = readJSON(file);
    // The group that held a foreign hook keeps it and its matcher; the one left empty goes; the
    // wrapper is not the system's; the empty event list is dropped.
    EXPECT_EQ(after["hooks"]["PermissionRequest"],
              json::array({group(json::array({hook("echo mine", 1)}), "Bash")}));
    // The wrapper's group comes back unchanged, time-out included.
    EXPECT_EQ(after["hooks"]["Stop"], s["hooks"]["Stop"]);
    EXPECT_FALSE(after["hooks"].contains("Empty"));

    // Uninstalling has changed the file, so the install half starts again from the same input.
    writeJSON(file, s);
    settings.install();
    json installed = readJSON(file);
    EXPECT_EQ(settings.state(), State::Installed);
    // The old hooks are taken out before the current group is appended. The mixed group shrinks to
    // its foreign hook, the "Bash|Write" group disappears and the new group comes last, which
    // leaves two.
    EXPECT_EQ(installed["hooks"]["PermissionRequest"],
              json::array({group(json::array({hook("echo mine", 1)}), "Bash"),
                           group(json::array({hook(claudeCommand, 150)}), "Bash")}));
    // The foreign wrapper does not count as installed, so the system's own group is added after
    // it.
    EXPECT_EQ(installed["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(installed["hooks"]["Stop"][0], s["hooks"]["Stop"][0]);
    EXPECT_FALSE(installed["hooks"].contains("Empty"));
}

TEST(AgentHookSettings, MalformedFilesFailEveryOperationAndStayUnchanged) {
    ScratchHome home;
    fs::path file = home / "settings.json";
    struct Case {
        std::string bytes;
        std::string sentence;
    };
    // These are valid JSON of the wrong shape. Each sentence is the text expected right after the
    // file's path, and `[1]` shows that the elements of a managed event's list are checked too.
    const Case cases[] = {
        {"{\"hooks\": []}", ": \"hooks\" is not an object; it was left unchanged."},
        {"{\"hooks\": {\"Stop\": {}}}",
         ": hooks.Stop is not a list of hook groups; it was left unchanged."},
        {"{\"hooks\": {\"Stop\": [1]}}",
         ": hooks.Stop is not a list of hook groups; it was left unchanged."},
        {"[]", " is not a JSON object; it was left unchanged."},
    };
    AgentHookSettings settings(HookAgent::ClaudeCode, file, companion);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeFile(file, c.bytes, 0644);
        // Even the read-only query fails, instead of reporting a file it cannot interpret as not
        // installed.
        EXPECT_EQ(failureOf([&] { settings.state(); }), file.string() + c.sentence);
        EXPECT_EQ(failureOf([&] { settings.install(); }), file.string() + c.sentence);
        EXPECT_EQ(failureOf([&] { settings.uninstall(); }), file.string() + c.sentence);
        EXPECT_EQ(readFile(file), c.bytes);
        // The failure comes before any save, so no backup may appear either.
        EXPECT_FALSE(existsAt(home / "settings.json.ombrix-backup"));
    }
    // The bracket is never closed, so the parser itself fails. Its wording is part of the message,
    // hence only a fixed fragment is compared.
    writeFile(file, "{\"hooks\": {\"Stop\": [1}}");
    EXPECT_NE(failureOf([&] { settings.install(); }).find("is not valid JSON"), std::string::npos);
    EXPECT_EQ(readFile(file), "{\"hooks\": {\"Stop\": [1}}");

    // A value under an event the system does not manage is the user's business.
    writeFile(file, "{\"hooks\": {\"Custom\": 3}}");
    settings.install();
    EXPECT_EQ(readJSON(file)["hooks"]["Custom"], 3);
}

TEST(AgentHookSettings, CodexUsesCodexHomeOnlyWhenAbsolute) {
    ScratchHome home;
    EXPECT_EQ(defaultSettingsPath(HookAgent::Codex), home / ".codex/hooks.json");
    const std::string advice =
        "If you set CODEX_HOME in your shell, run `ombrix-agent codex-hooks install` from that "
        "shell instead: apps opened from the file manager do not see it.";
    // Codex gets the advice even while the variable is unset, because a shell may set it where a
    // desktop app cannot see it.
    EXPECT_EQ(codexHomeWarning(HookAgent::Codex), advice);
    EXPECT_EQ(codexHomeWarning(HookAgent::ClaudeCode), std::nullopt);
    {
        // The inner block limits the relative value to these checks. The value is ignored for the
        // path, and the warning quotes it.
        ScopedEnvironment relative("CODEX_HOME", "relative/dir");
        EXPECT_EQ(defaultSettingsPath(HookAgent::Codex), home / ".codex/hooks.json");
        EXPECT_EQ(codexHomeWarning(HookAgent::Codex),
                  "CODEX_HOME (relative/dir) is not an absolute path, so ~/.codex/hooks.json is "
                  "used.");
    }
    // This one stays in force to the end of the test, so the default path used by the install
    // below lies in codex-home.
    ScopedEnvironment absolute("CODEX_HOME", (home / "codex-home").string());
    EXPECT_EQ(defaultSettingsPath(HookAgent::Codex), home / "codex-home/hooks.json");
    EXPECT_EQ(codexHomeWarning(HookAgent::Codex), advice);

    AgentHookSettings codex(HookAgent::Codex, std::nullopt, companion);
    codex.install();
    json hooks = readJSON(home / "codex-home/hooks.json")["hooks"];
    // Codex gets one event fewer than the six of Claude Code: there is no Notification.
    EXPECT_EQ(hooks.size(), 5u);
    EXPECT_FALSE(hooks.contains("Notification"));
    // The time-out depends on the agent: 3 here, against 10 for the same event in the first test.
    EXPECT_EQ(hooks["SessionEnd"][0]["hooks"][0],
              hook("'/opt/ombrix/bin/ombrix-agent' codex-hook", 3));
    EXPECT_EQ(codex.state(), State::Installed);
}

TEST(AgentHookSettings, CompanionPathIsResolvedAndQuotedForTheShell) {
    ScratchHome home;
    fs::path real = home / "x'y/bin/ombrix-agent";
    writeFile(real, "#!/bin/sh\n", 0755);
    fs::create_symlink(real, home / "link");
    AgentHookSettings settings(HookAgent::ClaudeCode, home / "s.json", home / "link");
    // The path of the link's target is stored, not that of the link. The comparison also needs the
    // scratch home's own path to be free of links.
    EXPECT_EQ(settings.executable(), real.string());
    // Inside single quotes the shell has no escape, so a quote is written by closing, adding an
    // escaped quote and opening again: x'y becomes 'x'\''y'.
    const std::string expected = std::string("'")
                                     .append(home.path().string())
                                     .append("/x'\\''y/bin/ombrix-agent' claude-hook");
    EXPECT_EQ(settings.command(), expected);
    // Recognition must undo exactly this quoting, or the installer would take its own hook for a
    // foreign one.
    EXPECT_TRUE(detail::isCompanionHookCommand(expected, "claude-hook"));

    // A quoted path is one word whatever it holds, so the shell runs it as one program.
    settings.install();
    // The command also passes through the file here, where JSON escapes its backslash, and must
    // still match when read back.
    EXPECT_EQ(settings.state(), State::Installed);
}

}  // namespace
}  // namespace ombrix::agent_ipc
