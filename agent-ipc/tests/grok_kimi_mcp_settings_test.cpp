/*
 * Checks how entries are kept in TOML files between marker lines, and how the Grok and Kimi
 * settings pair such a file with a JSON one. ManagedTextBlock works on strings alone: it finds,
 * replaces or cuts out the marked text and leaves the surrounding lines untouched. Grok keeps its
 * server in the TOML block and its hooks in JSON, while Kimi does the reverse. Both report one
 * state for the two files, and the tests require install to check both files before writing
 * either, so that a failure does not leave half an installation.
 */
#include <gtest/gtest.h>

#include "agent-ipc/grok_mcp_settings.h"
#include "agent-ipc/kimi_mcp_settings.h"
#include "agent-ipc/managed_text_block.h"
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

// Compared as whole sentences by the block tests, and by the Grok tests for the duplicate case.
const std::string incomplete =
    "An incomplete Ombrix managed block was found; the configuration was left unchanged.";
const std::string duplicate =
    "Duplicate Ombrix managed blocks were found; the configuration was left unchanged.";

TEST(ManagedTextBlock, InstallAppendsAfterAnEmptyLineAndUninstallLeavesTheLineFeeds) {
    ManagedTextBlock block{"grok"};
    const std::string b = block.block("x = 1");
    // The block itself ends without a line feed; installing() adds the one that follows it.
    EXPECT_EQ(b, "# >>> Ombrix (grok) >>>\nx = 1\n# <<< Ombrix (grok) <<<");
    EXPECT_EQ(block.installing("x = 1", ""), b + "\n");
    // Text with and without a final line feed gives the same result: the user's last line is ended
    // first, then an empty line separates it from the block.
    EXPECT_EQ(block.installing("x = 1", "a = 1"), "a = 1\n\n" + b + "\n");
    EXPECT_EQ(block.installing("x = 1", "a = 1\n"), "a = 1\n\n" + b + "\n");
    // Only the block is cut out, so three line feeds remain: the end of the user's line, the
    // separating empty line and the one after the block.
    EXPECT_EQ(block.removing("a = 1\n\n" + b + "\n"), "a = 1\n\n\n");

    // A block the user reformatted is replaced in place; the lines around it stay.
    std::string edited = "top\n# >>> Ombrix (grok) >>>\nx=1\n# <<< Ombrix (grok) <<<\nbottom";
    // The returned text includes both marker lines, not just what lies between them.
    EXPECT_EQ(block.body(edited), "# >>> Ombrix (grok) >>>\nx=1\n# <<< Ombrix (grok) <<<");
    EXPECT_EQ(block.installing("x = 1", edited), "top\n" + b + "\nbottom");
    // Another agent's markers are not ours.
    EXPECT_EQ(ManagedTextBlock{"kimi"}.body(edited), std::nullopt);
}

// Markers that do not form exactly one ordered pair raise an error, because the extent of the
// block would be unclear.
TEST(ManagedTextBlock, BrokenMarkersFail) {
    ManagedTextBlock block{"kimi"};
    const std::string start = block.startMarker();
    const std::string end = block.endMarker();
    // A repeated marker is reported before a missing one: start, start, end lacks an end marker
    // yet counts as duplicate. An end that comes before its start counts as incomplete.
    const std::pair<std::string, std::string> cases[] = {
        {start + "\n", incomplete},
        {end + "\n", incomplete},
        {end + "\n" + start + "\n", incomplete},
        {start + "\n" + start + "\n" + end + "\n", duplicate},
        {start + "\n" + end + "\n" + start + "\n" + end + "\n", duplicate},
    };
    for (const auto& [text, sentence] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf([&] { block.body(text); }), sentence);
        EXPECT_EQ(failureOf([&] { block.installing("b", text); }), sentence);
    }
}

// Finds definitions of mcp_servers.ombrix outside the block in their various TOML spellings:
// spaced or quoted headers, subtables, inline tables and dotted keys. An array of tables named
// mcp_servers also conflicts, since TOML does not let one name be both an array and a table. A
// longer name such as ombrix_old, a comment, or an ombrix key in another table does not.
TEST(ManagedTextBlock, GrokServerConflictsOutsideTheBlock) {
    ManagedTextBlock block{"grok"};
    const std::pair<const char*, bool> cases[] = {
        {"[ mcp_servers . \"ombrix\" ]\ncommand = \"x\"", true},
        {"[[mcp_servers]]\nname = \"x\"", true},
        {"[mcp_servers.ombrix.env] # mine", true},
        {"[mcp_servers]\nombrix = { command = \"x\" }", true},
        {"[mcp_servers]\n  'ombrix'.command = \"x\"", true},
        {"mcp_servers = { ombrix = { command = \"x\" } }", true},
        {"[tools]\nmcp_servers.ombrix.command = \"x\"", true},
        {"a = 1\r\n[mcp_servers.ombrix]", true},
        {"a = 1\xE2\x80\xA8[mcp_servers.ombrix]", true},
        {"[mcp_servers.ombrix_old]\ncommand = \"x\"", false},
        {"# [mcp_servers.ombrix]", false},
        {"[tools]\nombrix = 1", false},
        {"[tools]\nmcp_servers = 1", false},
        {"[mcp_servers.other]\nombrix = 1", false},
        {"# >>> Ombrix (grok) >>>\n[mcp_servers.ombrix]\n# <<< Ombrix (grok) <<<", false},
    };
    for (const auto& [text, conflict] : cases) {
        SCOPED_TRACE(text);
        // Text inside the block is not counted, otherwise a second install would take its own
        // server for a conflict.
        EXPECT_EQ(block.conflictsWithGrokServer(text), conflict);
    }
}

TEST(GrokMCPSettings, InstallStateAndUninstallKeepTheUsersLines) {
    ScratchHome home;
    fs::path config = home / ".grok/config.toml";
    fs::path hooks = home / ".grok/hooks/ombrix.json";
    // The missing final line feed and the unusual mode are both deliberate inputs: the first must
    // be completed by install, the second preserved.
    writeFile(config, "model = \"grok\"", 0640);
    GrokMCPSettings grok(config, hooks, companion);
    EXPECT_EQ(grok.content(),
              "# >>> Ombrix (grok) >>>\n[mcp_servers.ombrix]\ncommand = "
              "\"/opt/ombrix/bin/ombrix-agent\"\nargs = [\"mcp\"]\ntool_timeout_sec = 150\n# <<< "
              "Ombrix (grok) <<<");
    EXPECT_EQ(grok.state(), State::NotInstalled);

    grok.install();
    EXPECT_EQ(readFile(config), "model = \"grok\"\n\n" + grok.content() + "\n");
    // An existing file keeps its mode, whereas the newly created hooks file gets 0600.
    EXPECT_EQ(modeOf(config), 0640u);
    EXPECT_EQ(readFile(home / ".grok/config.toml.ombrix-backup"), "model = \"grok\"");
    EXPECT_EQ(modeOf(hooks), 0600u);
    EXPECT_EQ(grok.state(), State::Installed);
    // The second install finds the block and replaces it in place, so the file does not grow.
    grok.install();
    EXPECT_EQ(readFile(config), "model = \"grok\"\n\n" + grok.content() + "\n");

    // Half there: the hooks file removed.
    fs::remove(hooks);
    EXPECT_EQ(grok.state(), State::Partial);
    // Restores the missing half so that uninstall has both parts to remove.
    grok.install();

    grok.uninstall();
    EXPECT_EQ(readFile(config), "model = \"grok\"\n\n\n");
    // The hooks file stays as an empty object, and the state below treats that as not installed.
    EXPECT_EQ(readJSON(hooks), json::object());
    EXPECT_EQ(grok.state(), State::NotInstalled);
}

TEST(GrokMCPSettings, UsersOwnServerIsAConflictAndOnlyTheBlockIsRemoved) {
    ScratchHome home;
    fs::path config = home / "config.toml";
    fs::path hooks = home / "hooks/ombrix.json";
    // Built before the file exists because its content() is needed to write it; the configuration
    // is read when an operation runs.
    GrokMCPSettings grok(config, hooks, companion);
    const std::string mine = "[mcp_servers.ombrix]\ncommand = \"/usr/bin/mine\"\n";
    writeFile(config, mine + "\n" + grok.content() + "\n");
    std::string original = readFile(config);
    // The user's table decides the state even though the block is also present, as TOML forbids
    // defining the same table twice.
    EXPECT_EQ(grok.state(), State::Conflict);
    EXPECT_EQ(failureOf([&] { grok.install(); }),
              config.string() +
                  " defines an MCP table that conflicts with Ombrix's server; it was left "
                  "unchanged.");
    EXPECT_EQ(readFile(config), original);
    // The conflict is found before the hooks file is written.
    EXPECT_FALSE(existsAt(hooks));
    // Unlike install, uninstall goes ahead despite the conflict, since cutting out the block does
    // not touch the user's table.
    grok.uninstall();
    EXPECT_EQ(readFile(config), mine + "\n\n");
}

TEST(GrokMCPSettings, BrokenBlockOrUnquotablePathWritesNothing) {
    ScratchHome home;
    fs::path config = home / "config.toml";
    fs::path hooks = home / "hooks/ombrix.json";
    // Two start markers with a single end, which is reported as duplicate.
    const std::string twice =
        "# >>> Ombrix (grok) >>>\n# >>> Ombrix (grok) >>>\n# <<< Ombrix (grok) <<<\n";
    writeFile(config, twice);
    GrokMCPSettings grok(config, hooks, companion);
    EXPECT_EQ(failureOf([&] { grok.state(); }), duplicate);
    EXPECT_EQ(failureOf([&] { grok.install(); }), duplicate);
    EXPECT_EQ(failureOf([&] { grok.uninstall(); }), duplicate);
    EXPECT_EQ(readFile(config), twice);
    EXPECT_FALSE(existsAt(hooks));

    // With the file gone, its absence after the next install shows that nothing was written.
    fs::remove(config);
    // The constructor accepts the tab in the path; the error comes when install has to quote it
    // for TOML.
    GrokMCPSettings odd(config, hooks, "/opt/om\tbrix/ombrix-agent");
    EXPECT_EQ(failureOf([&] { odd.install(); }),
              "A configuration path contains a control or invisible formatting character.");
    EXPECT_FALSE(existsAt(config));
    EXPECT_FALSE(existsAt(hooks));

    // A malformed hooks file stops install before either file is written.
    writeFile(hooks, "{\"hooks\": []}");
    // Here "hooks" is an array where an object is needed. Just the failure is checked, not its
    // wording.
    EXPECT_NE(failureOf([&] { grok.install(); }), "");
    EXPECT_FALSE(existsAt(config));
}

TEST(KimiMCPSettings, InstallStateAndUninstall) {
    ScratchHome home;
    fs::path mcp = home / ".kimi-code/mcp.json";
    fs::path config = home / ".kimi-code/config.toml";
    writeJSON(mcp, {{"mcpServers", {{"other", {{"command", "/bin/x"}}}}}}, 0644);
    // Kept as bytes, so the comparison after uninstall covers layout as well as values.
    std::string original = readFile(mcp);
    KimiMCPSettings kimi(mcp, config, companion);
    EXPECT_EQ(kimi.state(), State::NotInstalled);

    kimi.install();
    // The limit is in milliseconds here: 150000 equals the 150 seconds in Grok's tool_timeout_sec.
    EXPECT_EQ(readJSON(mcp)["mcpServers"]["ombrix"],
              json({{"command", companion}, {"args", {"mcp"}}, {"toolTimeoutMs", 150000}}));
    EXPECT_EQ(readJSON(mcp)["mcpServers"]["other"], json({{"command", "/bin/x"}}));
    EXPECT_EQ(modeOf(mcp), 0644u);
    std::string toml = readFile(config);
    // The command carries two layers of quotes, single ones for the shell inside double ones for
    // TOML. SessionStart is given 10 seconds, while Interrupt at the end of the block has 5.
    EXPECT_TRUE(
        toml.starts_with("# >>> Ombrix (kimi) >>>\n[[hooks]]\nevent = \"SessionStart\"\n"
                         "command = \"'/opt/ombrix/bin/ombrix-agent' kimi-hook\"\n"
                         "timeout = 10\n\n[[hooks]]\nevent = \"SessionEnd\"\n"))
        << toml;
    EXPECT_TRUE(
        toml.ends_with("event = \"Interrupt\"\ncommand = \"'/opt/ombrix/bin/ombrix-agent' "
                       "kimi-hook\"\ntimeout = 5\n# <<< Ombrix (kimi) <<<\n"))
        << toml;
    EXPECT_EQ(kimi.state(), State::Installed);

    kimi.uninstall();
    EXPECT_EQ(readFile(mcp), original);
    // The line feed that followed the block stays, as the user's lines would.
    EXPECT_EQ(readFile(config), "\n");
    // A TOML file holding nothing but a line feed counts as not installed.
    EXPECT_EQ(kimi.state(), State::NotInstalled);
}

TEST(KimiMCPSettings, PartialConflictAndQuoting) {
    ScratchHome home;
    fs::path mcp = home / "mcp.json";
    fs::path config = home / "config.toml";
    KimiMCPSettings kimi(mcp, config, companion);

    // The server entry without the hooks block is half an installation.
    writeJSON(mcp, {{"mcpServers", {{"ombrix", kimi.entry()}}}});
    // entry() is the same value that install writes, so the server half is recognised and only the
    // block is missing.
    EXPECT_EQ(kimi.state(), State::Partial);
    kimi.install();
    EXPECT_EQ(kimi.state(), State::Installed);

    // The args match those of the system's entry, so the command alone marks this one as foreign.
    const json foreign = {
        {"mcpServers", {{"ombrix", {{"command", "/usr/bin/other"}, {"args", {"mcp"}}}}}}};
    writeJSON(mcp, foreign);
    // The block from the install above is still in this file, and the refused install must leave
    // it as it is.
    std::string before = readFile(config);
    EXPECT_EQ(kimi.state(), State::Conflict);
    EXPECT_EQ(failureOf([&] { kimi.install(); }),
              mcp.string() +
                  " already has an MCP server named \"ombrix\" that Ombrix did not add; it was "
                  "left unchanged.");
    EXPECT_EQ(readFile(config), before);
    kimi.uninstall();
    // Uninstall leaves a server it does not recognise in place.
    EXPECT_EQ(readJSON(mcp), foreign);

    writeJSON(mcp, {{"mcpServers", json::array()}});
    // A value of the wrong type is an error even for state(), not a Conflict.
    EXPECT_EQ(failureOf([&] { kimi.state(); }),
              mcp.string() + ": \"mcpServers\" is not an object; it was left unchanged.");

    KimiMCPSettings odd(mcp, config, "/opt/a\"b\\c'd/ombrix-agent");
    EXPECT_NE(odd.body().find("command = \"'/opt/a\\\"b\\\\c'\\\\''d/ombrix-agent' kimi-hook\""),
              std::string::npos)
        << odd.body();
}

}  // namespace
}  // namespace ombrix::agent_ipc
