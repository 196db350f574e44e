/*
 * Drives the agents' settings objects through install, state and uninstall, and compares the files
 * they leave on disk. Tests that use default paths create a ScratchHome first, because those paths
 * are resolved against it when settings() or defaultPath() runs. The same companion path stands in
 * as the executable, so expected commands can be written out literally. The MCPConfig,
 * combinedState and GrokHookSettings tests cover the parts beneath: which server entries count as
 * the system's own, how paths are quoted for TOML, how two part states merge, and how session
 * hooks share a JSON file with foreign entries.
 */
#include "agent-ipc/agent_mcp_settings.h"

#include <map>

#include <gtest/gtest.h>

#include "agent-ipc/agy_mcp_settings.h"
#include "agent-ipc/grok_hook_settings.h"
#include "agent-ipc/grok_mcp_settings.h"
#include "agent-ipc/kimi_mcp_settings.h"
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
using installer_testing::readJSON;
using installer_testing::ScopedEnvironment;
using installer_testing::ScratchHome;
using installer_testing::writeFile;
using installer_testing::writeJSON;

// Pins the order of allMCPIntegrationAgents as well as the names, since the vector is compared as
// a whole.
TEST(MCPIntegrationAgent, NamesAndRawValues) {
    std::vector<std::string> names;
    for (MCPIntegrationAgent agent : allMCPIntegrationAgents) {
        names.push_back(settingsCommand(agent) + "/" + std::string(displayName(agent)));
        // Raw values must survive the round trip through the parser.
        EXPECT_EQ(mcpIntegrationAgentFromRawValue(rawValue(agent)), agent);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tarnwick-mcp/Tarnwick", "grok-mcp/Grok",
                                               "muse-mcp/Muse Code", "kimi-mcp/Kimi Code",
                                               "agy-mcp/AGY"}));
    // Lookup is exact: neither the display name with its capital letter nor the settings command
    // is accepted as a raw value, and a miss gives nullopt instead of failing.
    EXPECT_EQ(mcpIntegrationAgentFromRawValue("Grok"), std::nullopt);
    EXPECT_EQ(mcpIntegrationAgentFromRawValue("grok-mcp"), std::nullopt);
}

// Environment overrides count only when they hold an absolute path; a relative or empty value
// falls back to the home directory.
TEST(MCPIntegrationAgent, DefaultPathsFollowAbsoluteEnvironmentOnly) {
    ScratchHome home;
    auto grok = settings(MCPIntegrationAgent::Grok, std::nullopt, std::nullopt, companion);
    EXPECT_EQ(grok->path(), home / ".grok/config.toml");
    // The cast to a reference throws std::bad_cast if settings() built another type, so this line
    // also checks the type chosen for the agent.
    EXPECT_EQ(dynamic_cast<GrokMCPSettings&>(*grok).hooksPath(), home / ".grok/hooks/ombrix.json");

    // Without a hooks path, Grok's is derived from the folder of the configuration file:
    // /tmp/g/config.toml gives /tmp/g/hooks/ombrix.json. A hooks path that is passed in is used as
    // it is.
    auto given = settings(MCPIntegrationAgent::Grok, "/tmp/g/config.toml", std::nullopt, companion);
    EXPECT_EQ(dynamic_cast<GrokMCPSettings&>(*given).hooksPath(), "/tmp/g/hooks/ombrix.json");
    auto explicit_hooks =
        settings(MCPIntegrationAgent::Grok, "/tmp/g/config.toml", "/h.json", companion);
    EXPECT_EQ(dynamic_cast<GrokMCPSettings&>(*explicit_hooks).hooksPath(), "/h.json");

    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Muse), home / ".config/muse/settings.json");
    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Tarnwick), home / ".config/tarnwick/tarnwick.json");
    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Kimi), home / ".kimi-code/mcp.json");
    auto kimi = settings(MCPIntegrationAgent::Kimi, std::nullopt, std::nullopt, companion);
    EXPECT_EQ(dynamic_cast<KimiMCPSettings&>(*kimi).hooksPath(), home / ".kimi-code/config.toml");
    auto agy = settings(MCPIntegrationAgent::Agy, std::nullopt, std::nullopt, companion);
    EXPECT_EQ(agy->path(), home / ".gemini/config/mcp_config.json");
    EXPECT_EQ(dynamic_cast<AGYMCPSettings&>(*agy).hooksPath(), home / ".gemini/config/hooks.json");

    {
        // The inner block confines these two unusable values to the fallback checks, before
        // absolute ones are set below.
        ScopedEnvironment relative("XDG_CONFIG_HOME", "relative");
        ScopedEnvironment empty("GROK_HOME", "");
        EXPECT_EQ(defaultPath(MCPIntegrationAgent::Muse), home / ".config/muse/settings.json");
        EXPECT_EQ(defaultPath(MCPIntegrationAgent::Grok), home / ".grok/config.toml");
    }
    // The variables replace different levels. XDG_CONFIG_HOME takes the place of ~/.config, so
    // Muse and Tarnwick both move and keep their own subfolder, while GROK_HOME and KIMI_CODE_HOME
    // take the place of the agent's whole folder.
    ScopedEnvironment xdg("XDG_CONFIG_HOME", "/x/conf");
    ScopedEnvironment grok_home("GROK_HOME", "/x/grok");
    ScopedEnvironment kimi_home("KIMI_CODE_HOME", "/x/kimi");
    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Muse), "/x/conf/muse/settings.json");
    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Tarnwick), "/x/conf/tarnwick/tarnwick.json");
    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Grok), "/x/grok/config.toml");
    EXPECT_EQ(defaultPath(MCPIntegrationAgent::Kimi), "/x/kimi/mcp.json");
}

// The written command names the link's target, so the entry does not depend on the link staying in
// place.
TEST(MCPIntegrationAgent, ExecutableGivenThroughLinkIsWrittenResolved) {
    ScratchHome home;
    fs::path real = home / "opt/ombrix/ombrix-agent";
    writeFile(real, "", 0755);
    fs::create_symlink(real, home / "ombrix-agent");
    auto agy = settings(MCPIntegrationAgent::Agy, home / "mcp_config.json", std::nullopt,
                        home / "ombrix-agent");
    agy->install();
    EXPECT_EQ(readJSON(home / "mcp_config.json")["mcpServers"]["ombrix"]["command"], real.string());
    // Constructing the class directly gives the same resolved path, so resolution does not depend
    // on going through settings().
    EXPECT_EQ(AGYMCPSettings(home / "mcp_config.json", home / "hooks.json", home / "ombrix-agent")
                  .executable(),
              real.string());
}

// Every file below `root` by name, with its bytes; backups only when asked for.
std::map<std::string, std::string> snapshot(const fs::path& root, bool backups = false) {
    std::map<std::string, std::string> files;
    // The directory iterator throws on a missing root, so that case is answered with an empty map.
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are not recorded, so an empty directory left behind does not show up in a
        // comparison.
        if (entry.is_regular_file() &&
            (backups || !entry.path().string().ends_with(".ombrix-backup"))) {
            files[fs::relative(entry.path(), root).string()] =
                installer_testing::readFile(entry.path());
        }
    }
    return files;
}

// Each agent gets a fresh home inside the loop, so files of one cannot hide or disturb those of
// the next.
TEST(MCPIntegrationAgent, EveryAgentInstallsIdempotentlyAndUninstallsFromItsDefaultFiles) {
    for (MCPIntegrationAgent agent : allMCPIntegrationAgents) {
        SCOPED_TRACE(rawValue(agent));
        ScratchHome home;
        auto installer = settings(agent, std::nullopt, std::nullopt, companion);
        EXPECT_EQ(installer->state(), State::NotInstalled);
        // Uninstalling where nothing is installed must succeed and must not create configuration
        // files.
        installer->uninstall();
        EXPECT_TRUE(snapshot(home.path()).empty());

        installer->install();
        EXPECT_EQ(installer->state(), State::Installed);
        // Backups are left out here because the second install adds some, which would break the
        // equality check although the configuration itself is the same.
        auto first = snapshot(home.path());
        EXPECT_FALSE(first.empty());
        // Files that install creates are readable and writable by the owner alone.
        for (const auto& [name, bytes] : first) EXPECT_EQ(modeOf(home / name), 0600u) << name;
        installer->install();
        EXPECT_EQ(snapshot(home.path()), first);
        // The second install found files to back up: the first install's own.
        EXPECT_GT(snapshot(home.path(), true).size(), first.size());

        installer->uninstall();
        EXPECT_EQ(installer->state(), State::NotInstalled);
        // What stays is empty of the system's entries: "{}" objects, or line feeds in TOML.
        for (const auto& [name, bytes] : snapshot(home.path())) {
            // Contents are searched but names are not, since a file such as Grok's
            // hooks/ombrix.json may stay behind holding just an empty object.
            EXPECT_EQ(bytes.find("ombrix"), std::string::npos) << name << ": " << bytes;
        }
    }
}

TEST(MCPIntegrationAgent, MalformedConfigurationFailsEveryOperationAndStaysUnchanged) {
    for (MCPIntegrationAgent agent : allMCPIntegrationAgents) {
        SCOPED_TRACE(rawValue(agent));
        ScratchHome home;
        fs::path path = defaultPath(agent);
        // Grok's TOML is not parsed: a broken marker is what it cannot understand.
        std::string bytes =
            agent == MCPIntegrationAgent::Grok ? "# >>> Ombrix (grok) >>>\n" : "{\"mcpServers\": {";
        writeFile(path, bytes, 0644);
        auto installer = settings(agent, std::nullopt, std::nullopt, companion);
        // Pointers to the base class members let one loop run both operations on whichever
        // concrete type settings() returned.
        for (auto operation : {&AgentMCPSettings::install, &AgentMCPSettings::uninstall}) {
            std::string message = failureOf([&] { ((*installer).*operation)(); });
            // The wording differs between agents, so only the shared ending of the sentence is
            // compared.
            EXPECT_TRUE(message.ends_with("left unchanged.")) << message;
        }
        EXPECT_TRUE(failureOf([&] { installer->state(); }).ends_with("left unchanged."));
        // Backups are included this time: a failed operation may leave neither a backup nor a
        // second file, so the map must hold exactly the one original file.
        EXPECT_EQ(snapshot(home.path(), true),
                  (std::map<std::string, std::string>{
                      {fs::relative(path, home.path()).string(), bytes}}));
    }
}

// An entry is the system's own when its command is the given executable or an absolute path of a
// known install layout, and its args are exactly ["mcp"]. Extra keys do not matter, as the first
// case shows, but an extra argument does.
TEST(MCPConfig, StandardServerRecognisesOnlyTheSystemsEntries) {
    struct Case {
        const char* name;
        json value;
        bool standard;
    };
    const Case cases[] = {
        {"this copy", {{"command", companion}, {"args", {"mcp"}}, {"extra", 1}}, true},
        {"bundle copy",
         {{"command", "/Applications/O.app/Contents/MacOS/ombrix-agent"}, {"args", {"mcp"}}},
         true},
        {"linux copy", {{"command", "/usr/lib/ombrix/ombrix-agent"}, {"args", {"mcp"}}}, true},
        {"second argument", {{"command", companion}, {"args", {"mcp", "--x"}}}, false},
        {"relative bundle",
         {{"command", "O.app/Contents/MacOS/ombrix-agent"}, {"args", {"mcp"}}},
         false},
        {"other program", {{"command", "/usr/bin/node"}, {"args", {"mcp"}}}, false},
        {"args missing", {{"command", companion}}, false},
        {"not an object", "ombrix", false},
        {"null", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MCPConfig::standardServer(&c.value, companion), c.standard);
    }
    // A null pointer means there is no entry, unlike the JSON null in the table; both give false.
    EXPECT_FALSE(MCPConfig::standardServer(nullptr, companion));
}

TEST(MCPConfig, TomlStringEscapesQuotesAndRefusesInvisibleCharacters) {
    // Quotes and backslashes are escaped, while é passes through as plain UTF-8.
    EXPECT_EQ(MCPConfig::tomlString("/a \"b\"\\c/é"), "\"/a \\\"b\\\"\\\\c/é\"");
    const std::string sentence =
        "A configuration path contains a control or invisible formatting character.";
    // One literal is split before its final b because a hex escape takes in as many hex digits as
    // follow, and b is one. Since é is accepted above, refusal cannot rest on a byte merely lying
    // outside ASCII.
    for (const char* bad : {"/a\nb", "/a\tb",
                            "/a\xE2\x80\x8B"
                            "b",
                            "/a\x7F", "/\xC2\x85", "/\xEF\xBB\xBF", "/\xF3\xA0\x80\x81"}) {
        EXPECT_EQ(failureOf([&] { MCPConfig::tomlString(bad); }), sentence) << bad;
    }
}

// A conflict in either part outranks the rest, equal parts keep their state, and one installed
// part beside a missing one is Partial.
TEST(MCPConfig, CombinedStateOfTwoParts) {
    EXPECT_EQ(combinedState(State::Installed, State::Installed), State::Installed);
    EXPECT_EQ(combinedState(State::NotInstalled, State::NotInstalled), State::NotInstalled);
    EXPECT_EQ(combinedState(State::Installed, State::NotInstalled), State::Partial);
    EXPECT_EQ(combinedState(State::Installed, State::Conflict), State::Conflict);
    EXPECT_EQ(combinedState(State::Conflict, State::NotInstalled), State::Conflict);
    EXPECT_EQ(stateName(State::NotInstalled), "notInstalled");
}

TEST(GrokHookSettings, InstallsSevenSessionHooksForEachAgent) {
    ScratchHome home;
    fs::path file = home / "hooks/ombrix.json";
    GrokHookSettings grok(SessionHookAgent::Grok, file, companion);
    EXPECT_EQ(grok.state(), State::NotInstalled);
    // Without a file, uninstall must not even create the parent folder.
    grok.uninstall();
    EXPECT_FALSE(existsAt(home / "hooks"));

    grok.install();
    EXPECT_EQ(modeOf(file), 0600u);
    json hooks = readJSON(file)["hooks"];
    EXPECT_EQ(hooks.size(), 7u);
    EXPECT_EQ(hooks["Notification"][0]["matcher"], "permission_prompt");
    // The path is in single quotes for the shell and the subcommand stands outside them, so a path
    // with spaces still runs as one program.
    EXPECT_EQ(hooks["StopCancelled"][0]["hooks"][0]["command"],
              "'/opt/ombrix/bin/ombrix-agent' grok-hook");
    EXPECT_EQ(grok.state(), State::Installed);

    // A Notification group without the matcher does not count, and install replaces it.
    json s = readJSON(file);
    s["hooks"]["Notification"][0].erase("matcher");
    writeJSON(file, s);
    // The other six events are still in place, so the result is Partial and not NotInstalled.
    EXPECT_EQ(grok.state(), State::Partial);
    grok.install();
    // A size of one shows that the group without the matcher was replaced, not left beside a new
    // one.
    EXPECT_EQ(readJSON(file)["hooks"]["Notification"].size(), 1u);
    EXPECT_EQ(grok.state(), State::Installed);

    // The agent passed to the constructor decides the subcommand, which is also what tells the
    // agents' hooks apart on removal.
    GrokHookSettings muse(SessionHookAgent::Muse, home / "muse.json", companion);
    muse.install();
    EXPECT_EQ(readJSON(home / "muse.json")["hooks"]["SessionStart"][0]["hooks"][0]["command"],
              "'/opt/ombrix/bin/ombrix-agent' muse-hook");
}

TEST(GrokHookSettings, UninstallRemovesOldCopiesButNotOtherAgentsHooks) {
    ScratchHome home;
    fs::path file = home / "ombrix.json";
    json hook_old = {{"type", "command"},
                     {"command", "'/Old/Ombrix.app/Contents/MacOS/ombrix-agent' grok-hook"},
                     {"timeout", 5}};
    json hook_muse = {{"type", "command"},
                      {"command", "'/Old/Ombrix.app/Contents/MacOS/ombrix-agent' muse-hook"},
                      {"timeout", 5}};
    // Both hooks sit in one group, so removal has to work hook by hook; dropping the whole group
    // would lose Muse's.
    writeJSON(file, {{"hooks", {{"Stop", json::array({{{"hooks", {hook_old, hook_muse}}}})}}},
                     {"mine", true}});
    GrokHookSettings grok(SessionHookAgent::Grok, file, companion);
    // The old copy's path differs from companion, yet its hook is recognised as Grok's. With just
    // Stop present out of seven events, the state is Partial.
    EXPECT_EQ(grok.state(), State::Partial);
    grok.uninstall();
    // The group survives because a hook remains in it, and the unrelated "mine" key is kept.
    EXPECT_EQ(readJSON(file), json({{"hooks", {{"Stop", json::array({{{"hooks", {hook_muse}}}})}}},
                                    {"mine", true}}));
}

}  // namespace
}  // namespace ombrix::agent_ipc
