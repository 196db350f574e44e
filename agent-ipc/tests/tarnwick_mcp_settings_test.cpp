/*
 * Tests the installer that adds an "ombrix" MCP entry to a Tarnwick config file and writes a
 * JavaScript plugin for it. The first tests check the reported states, what install and uninstall
 * change, and which foreign content they refuse to touch. The later ones run the installed plugin:
 * runPlugin points it at a shell script that logs its arguments, feeds it events in node, and
 * turns the log into an ordered list of reports. The test machine needs sha256sum, node and
 * timeout on its PATH.
 */
#include "agent-ipc/tarnwick_mcp_settings.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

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
using installer_testing::ScratchDirectory;
using installer_testing::ScratchHome;
using installer_testing::writeFile;
using installer_testing::writeJSON;

// Quotes text as one word for the shell. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command line; returns its exit status.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    // system returns a wait status, not an exit code. A shell that did not exit normally gives -1,
    // which no expected status of 0 can match.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The SHA-256 of a file in hex, as sha256sum gives it.
std::string sha256(const fs::path& file) {
    std::string out;
    if (FILE* pipe = ::popen(("sha256sum " + shellQuoted(file.string())).c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    // sha256sum prints the digest, a space and then the file name, so cutting at the first space
    // leaves the digest. If the pipe could not be opened the result is empty and the comparison
    // fails.
    return out.substr(0, out.find(' '));
}

// node treats a .js file as a module only inside a package that says so, as the agent CLI
// loads its plugins.
int nodeCheck(const fs::path& plugin) {
    writeFile(plugin.parent_path() / "package.json", "{\"type\": \"module\"}");
    // --check only parses the file and does not run it; 2>&1 puts a syntax error into the test's
    // own output.
    return run("node --check " + shellQuoted(plugin.string()) + " 2>&1");
}

TEST(TarnwickMCPSettings, InstallIntoNothingThenUninstall) {
    // The scratch home has to exist before defaultPath() is called, since the config path is
    // expected to come out below it.
    ScratchHome home;
    fs::path config = home / ".config/tarnwick/tarnwick.json";
    TarnwickMCPSettings tarnwick(TarnwickMCPSettings::defaultPath(), companion);
    EXPECT_EQ(tarnwick.path(), config);
    EXPECT_EQ(tarnwick.pluginPath(), home / ".config/tarnwick/plugin/ombrix.js");
    EXPECT_EQ(tarnwick.state(), State::NotInstalled);

    tarnwick.install();
    // In this brace syntax a list becomes an object only when each element is a pair that starts
    // with a string. {companion, "mcp"} holds plain strings and therefore stays an array.
    EXPECT_EQ(readJSON(config),
              json({{"mcp", {{"ombrix", {{"type", "local"}, {"command", {companion, "mcp"}}}}}}}));
    EXPECT_EQ(modeOf(config), 0600u);
    EXPECT_EQ(modeOf(tarnwick.pluginPath()), 0600u);
    EXPECT_EQ(readFile(tarnwick.pluginPath()), tarnwick.pluginSource());
    EXPECT_EQ(tarnwick.state(), State::Installed);

    tarnwick.uninstall();
    // Uninstall also removes the "mcp" object it has emptied, but leaves the config file itself in
    // place.
    EXPECT_EQ(readJSON(config), json::object());
    EXPECT_FALSE(existsAt(tarnwick.pluginPath()));
    // Only the plugin file goes; its folder stays, even when install created it.
    EXPECT_TRUE(fs::is_directory(home / ".config/tarnwick/plugin"));
    EXPECT_EQ(tarnwick.state(), State::NotInstalled);
}

TEST(TarnwickMCPSettings, PluginStates) {
    ScratchHome home;
    fs::path config = home / "tarnwick.json";
    TarnwickMCPSettings tarnwick(config, companion);
    // Both objects share the config path and so the plugin path; they differ only in the companion
    // path written into the plugin.
    TarnwickMCPSettings other_copy(config, "/usr/lib/ombrix/ombrix-agent");
    fs::path plugin = tarnwick.pluginPath();

    writeFile(plugin, other_copy.pluginSource());
    // Another copy's plugin is recognised as Ombrix's own but does not match this copy byte for
    // byte. That makes it partial rather than a conflict, and install may overwrite it.
    EXPECT_EQ(tarnwick.pluginState(), State::Partial);
    tarnwick.install();
    EXPECT_EQ(readFile(plugin), tarnwick.pluginSource());

    // A plugin whose first line was changed is the user's now.
    std::string mine = tarnwick.pluginSource();
    // Inserting after the third character changes nothing but the first line, which is enough for
    // the plugin to lose its mark of origin.
    mine.insert(3, "Edited: ");
    writeFile(plugin, mine);
    // The config is emptied so that the conflict below can only come from the plugin.
    writeJSON(config, json::object());
    EXPECT_EQ(tarnwick.state(), State::Conflict);
    EXPECT_EQ(failureOf([&] { tarnwick.install(); }),
              plugin.string() + " exists and Ombrix did not write it; it was left unchanged.");
    // The plugin has to be checked before the config is written; otherwise the refused install
    // would leave an entry behind.
    EXPECT_EQ(readJSON(config), json::object());
    // Uninstall does not fail on a plugin it did not write, it just leaves it there.
    tarnwick.uninstall();
    EXPECT_EQ(readFile(plugin), mine);

    fs::remove(plugin);
    // The link dangles at first and then leads to an exact copy of the plugin. Both are conflicts,
    // so being a link decides, not the content behind it.
    fs::create_symlink(home / "elsewhere.js", plugin);
    EXPECT_EQ(tarnwick.pluginState(), State::Conflict);
    writeFile(home / "elsewhere.js", tarnwick.pluginSource());
    EXPECT_EQ(tarnwick.pluginState(), State::Conflict);
}

TEST(TarnwickMCPSettings, ForeignEntryJsoncAndMalformedMcpAreRefused) {
    ScratchHome home;
    fs::path config = home / "tarnwick.json";
    TarnwickMCPSettings tarnwick(config, companion);

    // The entry has Ombrix's name but another shape, and the unrelated "theme" key shows that the
    // rest of the file is kept as well.
    const json foreign = {{"mcp", {{"ombrix", {{"type", "remote"}, {"url", "https://x"}}}}},
                          {"theme", "x"}};
    writeJSON(config, foreign);
    EXPECT_EQ(tarnwick.state(), State::Conflict);
    EXPECT_EQ(failureOf([&] { tarnwick.install(); }),
              config.string() +
                  " already has an MCP server named \"ombrix\" that Ombrix did not add; it was "
                  "left unchanged.");
    // The refusal comes before any write, so no plugin appears without its config entry.
    EXPECT_FALSE(existsAt(tarnwick.pluginPath()));
    tarnwick.uninstall();
    EXPECT_EQ(readJSON(config), foreign);

    // Another copy's entry is the system's: partial, then replaced.
    writeJSON(config,
              {{"mcp",
                {{"ombrix",
                  {{"type", "local"}, {"command", {"/usr/lib/ombrix/ombrix-agent", "mcp"}}}}}}});
    EXPECT_EQ(tarnwick.state(), State::Partial);

    writeJSON(config, {{"mcp", "none"}});
    // A config that cannot be understood makes even state() throw, rather than return one of the
    // states.
    EXPECT_EQ(failureOf([&] { tarnwick.state(); }),
              config.string() + ": \"mcp\" is not an object; it was left unchanged.");

    // create_symlink fails when its path already exists, so the old config has to go first. The
    // upper-case suffix checks that the test for .jsonc ignores case.
    fs::remove(config);
    writeFile(home / "settings.JSONC", "{ // mine\n}");
    fs::create_symlink(home / "settings.JSONC", config);
    const std::string jsonc =
        config.string() +
        " links to a commented .jsonc file, which Ombrix does not rewrite; it "
        "was left unchanged.";
    EXPECT_EQ(failureOf([&] { tarnwick.state(); }), jsonc);
    EXPECT_EQ(failureOf([&] { tarnwick.install(); }), jsonc);
    // Uninstall throws here too, whereas for a foreign entry it returns quietly.
    EXPECT_EQ(failureOf([&] { tarnwick.uninstall(); }), jsonc);
    EXPECT_EQ(readFile(home / "settings.JSONC"), "{ // mine\n}");
    EXPECT_FALSE(existsAt(tarnwick.pluginPath()));
}

TEST(TarnwickMCPSettings, PluginIsByteStableAndValidJavaScript) {
    ScratchDirectory dir;
    // The digest below can stay fixed only because the plugin contains the constant companion path
    // and nothing of the scratch folder, whose name varies between runs.
    TarnwickMCPSettings tarnwick(dir / "tarnwick.json", companion);
    tarnwick.install();
    // Installations are compared byte for byte: any change marks every one outdated, so it must
    // be deliberate (then update the digest).
    EXPECT_EQ(sha256(tarnwick.pluginPath()),
              "8f66c71ae5c24ca0c398d2967d6ae7f5695d984734294f1793275db57315d2d4");
    EXPECT_EQ(nodeCheck(tarnwick.pluginPath()), 0);

    // A path with quotes, a backslash and a line separator still makes one string literal.
    TarnwickMCPSettings odd(dir / "odd/tarnwick.json", "/opt/a\"b\\c'd\xE2\x80\xA8/ombrix-agent");
    // Unescaped once for C++, the expected text has a backslash before the double quote, a doubled
    // backslash and an untouched single quote. The search stops before the line separator, so that
    // character is covered only by the node check below.
    EXPECT_NE(odd.pluginSource().find("const [companion] = [\"/opt/a\\\"b\\\\c'd"),
              std::string::npos);
    odd.install();
    EXPECT_EQ(nodeCheck(odd.pluginPath()), 0);
}

// What the plugin asked of the companion in one node run.
struct PluginRun {
    int registrations = 0;
    // "event id" in sequence order; the sequence numbers are checked to run 1, 2, 3, ...
    std::vector<std::string> reports;
};

// Installs the plugin for a stand-in companion that records its arguments (and answers reports
// with "ok" false when asked to), then runs `driver` in node beside it.
PluginRun runPlugin(const std::string& driver, bool failReports) {
    ScratchDirectory dir;
    fs::path log = dir / "calls.log";
    fs::path fake = dir / "bin/ombrix-agent";
    // The script appends its arguments as one line per call. A registration is answered with epoch
    // "7" and any other command with the "ok" value from the environment, so reports can be
    // refused while registering still works.
    writeFile(fake,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >> \"$OMBRIX_TEST_LOG\"\n"
              "case \"$1\" in\n"
              "  tarnwick-reporter) printf '{\"ok\":true,\"data\":{\"epoch\":\"7\"}}' ;;\n"
              "  *) printf '{\"ok\":%s}' \"$OMBRIX_TEST_REPORT_OK\" ;;\n"
              "esac\n",
              0755);
    TarnwickMCPSettings tarnwick(dir / "tarnwick.json", fake);
    tarnwick.install();
    writeFile(dir / "package.json", "{\"type\": \"module\"}");
    // spawn is replaced and syncBuiltinESMExports called before the plugin is imported, so that a
    // plugin importing spawn by name also gets the counting version. The driver text is appended
    // last and can use send and settled. settled gives up after 1000 rounds of 10 ms, about ten
    // seconds, and a run that falls short then shows up in the compared reports.
    writeFile(dir / "driver.js",
              "import childProcess from \"node:child_process\";\n"
              "import { readFileSync } from \"node:fs\";\n"
              "import { syncBuiltinESMExports } from \"node:module\";\n"
              "// Every companion the plugin starts, counted until its output is closed and the\n"
              "// plugin's own close handler (added after this one) has run.\n"
              "let running = 0;\n"
              "const spawn = childProcess.spawn;\n"
              "childProcess.spawn = (...args) => {\n"
              "  const child = spawn(...args);\n"
              "  running += 1;\n"
              "  child.on(\"close\", () => { running -= 1; });\n"
              "  return child;\n"
              "};\n"
              "syncBuiltinESMExports();\n"
              "const { OmbrixConversationReport } = await import(\"./plugin/ombrix.js\");\n"
              "const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));\n"
              "const calls = () => {\n"
              "  try { return readFileSync(process.env.OMBRIX_TEST_LOG, "
              "\"utf8\").split(\"\\n\").length - 1; }\n"
              "  catch { return 0; }\n"
              "};\n"
              "// Waits until the companion ran `count` times in all and the plugin has read each\n"
              "// run's answer.\n"
              "const settled = async (count) => {\n"
              "  for (let i = 0; i < 1000 && (calls() < count || running > 0); i += 1) await "
              "sleep(10);\n"
              "};\n"
              "const send = (instance, type, properties) =>\n"
              "  instance.event({ event: { type, properties } });\n" +
                  driver);
    PluginRun result;
    // The program runs from the scratch folder because driver.js is named without a path. A hung
    // run is stopped after 60 seconds and its non-zero status fails the check, yet the log is
    // still read to show how far it got.
    EXPECT_EQ(run("cd " + shellQuoted(dir.path().string()) +
                  " && OMBRIX_TEST_LOG=" + shellQuoted(log.string()) + " OMBRIX_TEST_REPORT_OK=" +
                  (failReports ? "false" : "true") + " timeout 60 node driver.js 2>&1"),
              0);
    // No log means the companion was not called at all, which gives zero registrations and no
    // reports.
    if (!existsAt(log)) return result;

    std::string reporter;
    std::vector<std::pair<int, std::string>> reports;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
        // A registration line holds the command and the reporter's name. A report line holds
        // command, event, conversation, reporter, sequence and epoch, so "tarnwick-report start
        // ses_x R 1 7" becomes the pair (1, "start ses_x").
        std::istringstream words(line);
        std::string command, event, id, who, sequence, epoch;
        words >> command;
        if (command == "tarnwick-reporter") {
            words >> who;
            // One node process has to keep the same reporter name, even when it registers a second
            // time.
            EXPECT_TRUE(reporter.empty() || reporter == who) << line;
            reporter = who;
            ++result.registrations;
            continue;
        }
        words >> event >> id >> who >> sequence >> epoch;
        EXPECT_EQ(command, "tarnwick-report") << line;
        EXPECT_EQ(who, reporter) << line;
        // Each report has to carry the epoch that the registration answer handed out.
        EXPECT_EQ(epoch, "7") << line;
        reports.emplace_back(std::stoi(sequence), event + " " + id);
    }
    // This also fails when the log holds no registration, since the name would still be empty.
    EXPECT_EQ(reporter.size(), 36u);
    // Reports run detached and may finish in any order: the sequence numbers order them.
    std::sort(reports.begin(), reports.end());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // After sorting, the numbers must match the positions, which exposes both gaps and
        // repeats: 1, 2, 2 fails at the third place, where 3 is expected.
        EXPECT_EQ(reports[i].first, static_cast<int>(i) + 1);
        result.reports.push_back(reports[i].second);
    }
    return result;
}

TEST(TarnwickMCPSettings, PluginReportsConversationsThroughTheCompanion) {
    // The first instance gets a dispose hook and the second none, so one conversation ends through
    // dispose and the other through the process exit. The repeated busy status, the malformed id
    // and the error sent after dispose must add no report. The driver waits for 10 calls: one
    // registration and the nine reports up to "start ses_b". The tenth report, "end ses_b", is
    // caused by the exit itself and cannot be waited for there.
    PluginRun run = runPlugin(R"js(
let dispose = null;
const a = await OmbrixConversationReport({ lifecycle: { onDispose(cb) { dispose = cb; } } });
await send(a, "session.created", { info: { id: "ses_root" } });
await send(a, "session.status", { sessionID: "ses_root", status: { type: "busy" } });
await send(a, "session.status", { sessionID: "ses_root", status: { type: "busy" } });
await send(a, "session.created", { info: { id: "ses_sub", parentID: "ses_root" } });
await send(a, "session.status", { sessionID: "ses_sub", status: { type: "busy" } });
await send(a, "permission.asked", { sessionID: "ses_sub" });
await send(a, "permission.replied", { sessionID: "ses_sub" });
await send(a, "session.status", { sessionID: "bad id!", status: { type: "busy" } });
await send(a, "session.idle", { sessionID: "ses_root" });
await send(a, "session.created", { info: { id: "ses_fork", parentID: "ses_root" } });
await send(a, "session.status", { sessionID: "ses_fork", status: { type: "busy" } });
dispose();
await send(a, "session.error", { sessionID: "ses_fork" });
const b = await OmbrixConversationReport({});
await send(b, "session.created", { info: { id: "ses_b" } });
await settled(10);
process.exit(0);
)js",
                              false);
    // Both instances run in one process and share a single registration.
    EXPECT_EQ(run.registrations, 1);
    // The sub-agent working for its busy parent is silent, its permission prompt shows on the
    // parent, the fork starts only through its own busy status, and the exit ends "ses_b".
    EXPECT_EQ(run.reports, (std::vector<std::string>{
                               "start ses_root", "working ses_root", "waiting ses_root",
                               "working ses_root", "done ses_root", "start ses_fork",
                               "working ses_fork", "end ses_fork", "start ses_b", "end ses_b"}));
}

TEST(TarnwickMCPSettings, PluginRegistersAgainAfterARefusedReport) {
    // The first wait covers two calls, the registration and the refused start. Without it the busy
    // event could be sent before the plugin has read the refusal. The second wait expects five
    // calls in all, adding another registration, the new start and the working report.
    PluginRun run = runPlugin(R"js(
const a = await OmbrixConversationReport({});
await send(a, "session.created", { info: { id: "ses_x" } });
await settled(2);
await send(a, "session.status", { sessionID: "ses_x", status: { type: "busy" } });
await settled(5);
)js",
                              true);
    // The refused start made the plugin forget its epoch and conversation, so the next event
    // registered again and started the conversation anew; nothing is left to end at exit.
    EXPECT_EQ(run.registrations, 2);
    // Registering again does not restart the numbering: runPlugin has already checked that these
    // three reports are numbered 1, 2 and 3.
    EXPECT_EQ(run.reports,
              (std::vector<std::string>{"start ses_x", "start ses_x", "working ses_x"}));
}

}  // namespace
}  // namespace ombrix::agent_ipc
