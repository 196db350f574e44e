#include "companion/integration.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/tests/companion_support.h"

namespace {

using nlohmann::json;
using ombrix::test::agent_path;
using ombrix::test::AppStandIn;
using ombrix::test::run_program;
using ombrix::test::RunOptions;
using ombrix::test::TempDir;

// Puts the option ahead of the subcommand, so {"claude-hook"} becomes {"--socket", path,
// "claude-hook"}. The arguments are taken by value, which leaves the case tables they come from
// unchanged.
std::vector<std::string> with_socket(const AppStandIn& app, std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", app.path()});
    return args;
}

// Checks the mapping from short words to event names ("start" to session_start, "end" to
// session_end, while "done" stays as it is) and that three further arguments become the reporter
// fields. Output is compared for equality with the reply, so even one added line feed would fail.
TEST(Integration, ReportSendsTheEventAndPrintsTheReplyWithoutLineFeed) {
    struct Case {
        std::vector<std::string> args;
        const char* sent;
    } cases[] = {
        {{"tarnwick-report", "start", "c1"},
         R"({"version":1,"op":"report","agent":"tarnwick","event":"session_start","session_id":"c1"})"},
        {{"tarnwick-report", "end", "c1"},
         R"({"version":1,"op":"report","agent":"tarnwick","event":"session_end","session_id":"c1"})"},
        {{"tarnwick-report", "done", "c1", "rep", "7", "123"},
         R"({"version":1,"op":"report","agent":"tarnwick","event":"done","session_id":"c1",
             "reporter_id":"rep","reporter_sequence":"7","reporter_started":"123"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        AppStandIn app([](const json&) { return AppStandIn::ok(); });
        const auto result = run_program(agent_path(), with_socket(app, c.args));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, AppStandIn::ok());
        ASSERT_EQ(app.requests().size(), 1u);
        // Comparing parsed values ignores key order and the line break inside the third literal,
        // but not types: the sequence must arrive as the string "7", since the number 7 would not
        // be equal.
        EXPECT_EQ(app.requests()[0], json::parse(c.sent));
    }
}

// The exit status has to follow the "ok" field of the reply, while the reply itself goes to
// standard output either way. A caller can therefore read the reason for a refusal from the same
// place as a success.
TEST(Integration, ReporterBeginsAndFollowsTheReply) {
    const std::string begun = AppStandIn::ok({{"epoch", "1734567890123"}});
    AppStandIn app([&](const json&) { return begun; });
    auto result = run_program(agent_path(), with_socket(app, {"tarnwick-reporter", "rep-1"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, begun);
    // at() throws when nothing was recorded, so a missing request fails the test instead of
    // reading past the end of the vector.
    EXPECT_EQ(app.requests().at(0),
              json::parse(R"({"version":1,"op":"reporter_begin","reporter_id":"rep-1"})"));

    // A refusal used to exit with 0, so the plug-in took it for a started reporter.
    const std::string refused =
        R"({"version":1,"ok":false,"error":"Reporter refused.","error_code":"denied"})";
    AppStandIn refusing([&](const json&) { return refused; });
    result = run_program(agent_path(), with_socket(refusing, {"tarnwick-reporter", "rep-1"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, refused);
    EXPECT_EQ(result.err, "");
}

// The two commands differ on purpose when nobody listens: a single report is dropped silently with
// status 0, but beginning a reporter fails with status 1 and a sentence on standard error.
TEST(Integration, ReporterCommandsWithoutTheApp) {
    TempDir dir;
    // The folder is new and empty, so no socket can exist under this name.
    const std::string missing = dir.path() + "/none.sock";
    auto result =
        run_program(agent_path(), {"--socket", missing, "tarnwick-report", "working", "c1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    result = run_program(agent_path(), {"--socket", missing, "tarnwick-reporter", "rep-1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Cannot connect. Enable Local Agent Requests in the running Ombrix app.\n");
}

TEST(Integration, ReporterTimesOutWhenTheAppDoesNotAnswer) {
    ombrix::test::Gate gate;
    AppStandIn silent([&](const json&) {
        gate.wait();
        return AppStandIn::ok();
    });
    auto result = run_program(agent_path(), with_socket(silent, {"tarnwick-reporter", "rep-1"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Local frame deadline expired. Dispatch outcome may be unknown; do not retry "
              "automatically.\n");
    // The same silence is no failure for a plain report, which still exits with 0 and prints no
    // reply.
    result = run_program(agent_path(), with_socket(silent, {"tarnwick-report", "done", "c1"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    gate.open();
}

// The limit is 0x100000 = 1048576 bytes, and a payload of exactly that size is still reported. The
// hook exits with 0 and prints no error in each case, so only the count of recorded requests tells
// an accepted payload from a dropped one.
TEST(Integration, HookPayloadIsHandedOverUpToOneByteOverTheLimit) {
    // This text is 65 bytes long, so the case at the limit adds 1048511 spaces. Spaces after the
    // object keep it valid JSON, which means that the oversized cases can be dropped only for
    // their length.
    const std::string start =
        R"({"hook_event_name":"SessionStart","session_id":"s1","cwd":"/tmp"})";
    struct Case {
        const char* name;
        std::string payload;
        std::size_t reports;
    } cases[] = {
        {"ordinary", start, 1},
        // Padded with spaces after the object to exactly the limit: still one valid object.
        {"exactly 1 MiB", start + std::string(0x100000 - start.size(), ' '), 1},
        {"one byte over", start + std::string(0x100001 - start.size(), ' '), 0},
        {"far over", start + std::string(0x200000, ' '), 0},
        {"not JSON", "hello", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStandIn app([](const json&) { return AppStandIn::ok(); });
        RunOptions options;
        options.input = c.payload;
        const auto result = run_program(agent_path(), with_socket(app, {"claude-hook"}), options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const auto requests = app.requests();
        // Must stop the case on a mismatch, because the checks below index the first request.
        ASSERT_EQ(requests.size(), c.reports);
        if (c.reports == 1) {
            EXPECT_EQ(requests[0]["op"], "report");
            EXPECT_EQ(requests[0]["event"], "session_start");
        }
    }
}

// A hook is started by another tool, so a stopped app must not show there: status 0 and nothing on
// either stream, for each of these subcommands.
TEST(Integration, HooksExitWithZeroWithoutTheApp) {
    TempDir dir;
    for (const char* word :
         {"claude-hook", "codex-hook", "grok-hook", "muse-hook", "kimi-hook", "agy-hook"}) {
        SCOPED_TRACE(word);
        RunOptions options;
        options.input = R"({"hook_event_name":"SessionStart","session_id":"s1"})";
        const auto result =
            run_program(agent_path(), {"--socket", dir.path() + "/none.sock", word}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}

// Unlike the report command, a hook keeps the app's reply to itself, so standard output stays
// empty although the request was answered.
TEST(Integration, SessionHookReportsTheSession) {
    AppStandIn app([](const json&) { return AppStandIn::ok(); });
    RunOptions options;
    options.input = R"({"hook_event_name":"SessionEnd","session_id":"s1"})";
    const auto result = run_program(agent_path(), with_socket(app, {"kimi-hook"}), options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(app.requests().size(), 1u);
    EXPECT_EQ(app.requests()[0]["op"], "report");
}

/// A home of its own for each installer run, so nothing touches the real one.
struct Home {
    // Holds whatever the installers write; the folder goes away with the Home, so a test must keep
    // the Home alive until its last run.
    TempDir dir;
    // Points HOME at the temporary folder and unsets the variables that could lead an installer
    // elsewhere, since values inherited from the developer's shell would otherwise change the
    // expected paths.
    RunOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const {
        RunOptions options;
        options.env = {{"HOME", dir.path()},
                       {"CODEX_HOME", std::nullopt},
                       {"XDG_CONFIG_HOME", std::nullopt},
                       {"GROK_HOME", std::nullopt},
                       {"KIMI_CODE_HOME", std::nullopt}};
        // Applied last, so a test's value replaces the default: passing CODEX_HOME turns the
        // "unset" entry above into a set one.
        for (auto& [key, value] : extra) options.env[key] = value;
        return options;
    }
};

// Walks through status, install, status, uninstall, status in one home. The order matters, as each
// step expects the settings file as the previous one left it.
TEST(Integration, HookInstallerRoundTrip) {
    Home home;
    const std::string settings = home.dir.path() + "/.claude/settings.json";
    auto run = [&](std::vector<std::string> args) {
        return run_program(agent_path(), args, home.options());
    };
    auto result = run({"claude-hooks", "status"});
    EXPECT_EQ(result.status, 0);
    // Asking for the status when there is no settings file yet is an ordinary answer that names
    // the default path.
    EXPECT_EQ(result.out, "notInstalled (" + settings + ")\n");

    result = run({"claude-hooks", "install"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Installed Ombrix hooks for Claude Code in " + settings +
                              ". Restart running Claude Code sessions to load them.\n");
    const auto written = ombrix::test::read_file(settings);
    ASSERT_TRUE(written);
    // Looks only for the hook's subcommand, leaving the layout of the settings file free to
    // change.
    EXPECT_NE(written->find("claude-hook"), std::string::npos);

    result = run({"claude-hooks", "status"});
    EXPECT_EQ(result.out, "installed (" + settings + ")\n");

    result = run({"claude-hooks", "uninstall"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Removed Ombrix hooks from " + settings + ". Other hooks were left in place.\n");
    result = run({"claude-hooks", "status"});
    EXPECT_EQ(result.out, "notInstalled (" + settings + ")\n");
}

TEST(Integration, HookInstallerHonoursSettingsPathAndCodexHome) {
    Home home;
    const std::string other = home.dir.path() + "/elsewhere/settings.json";
    // The option replaces the default path under HOME, and the file it names does not have to
    // exist.
    auto result =
        run_program(agent_path(), {"claude-hooks", "status", "--settings", other}, home.options());
    EXPECT_EQ(result.out, "notInstalled (" + other + ")\n");

    const std::string plain =
        "Then trust them with /hooks in Codex; Codex skips new or changed hooks until they are "
        "trusted.";
    const std::string codex_home = home.dir.path() + "/codex";
    // An absolute CODEX_HOME is used directly as the folder of hooks.json, without a .codex folder
    // in between.
    result = run_program(agent_path(), {"codex-hooks", "install"},
                         home.options({{"CODEX_HOME", codex_home}}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "Installed Ombrix hooks for Codex in " + codex_home + "/hooks.json. " + plain + "\n");

    // A relative CODEX_HOME does not fail the install: the program falls back to .codex under
    // HOME, still exits with 0, and adds a sentence saying why.
    result = run_program(agent_path(), {"codex-hooks", "install"},
                         home.options({{"CODEX_HOME", "relative/codex"}}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Installed Ombrix hooks for Codex in " + home.dir.path() +
                              "/.codex/hooks.json. " + plain +
                              " CODEX_HOME (relative/codex) is not an absolute path, so "
                              "~/.codex/hooks.json is used.\n");
}

TEST(Integration, InstallerFailurePrintsItsSentenceOnly) {
    Home home;
    const std::string settings = home.dir.path() + "/broken.json";
    {
        // The enclosing block closes the stream, so the text has reached the file before the
        // program opens it.
        std::ofstream file(settings);
        file << "{ not json";
    }
    const auto result = run_program(
        agent_path(), {"claude-hooks", "install", "--settings", settings}, home.options());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Has to stop the test when the text is empty, because back() on an empty string is undefined.
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find("Usage"), std::string::npos);
    // Settings that cannot be parsed must survive a failed install unchanged, since they belong to
    // the user.
    EXPECT_EQ(ombrix::test::read_file(settings), "{ not json");
}

// Both paths are given on each command because each run is a separate process that has to find the
// same pair of files again. The messages name the config file and not the hooks file.
TEST(Integration, McpInstallerRoundTripAndOptions) {
    Home home;
    // The grok folder does not exist yet, so a successful install also shows that missing folders
    // are created.
    const std::string config = home.dir.path() + "/grok/config.toml";
    const std::string hooks = home.dir.path() + "/grok/hooks.json";
    auto result =
        run_program(agent_path(), {"grok-mcp", "install", "--config", config, "--hooks", hooks},
                    home.options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "Installed Ombrix integration for Grok in " + config +
                  ". If you set GROK_HOME in your shell, run `ombrix-agent grok-mcp install` from "
                  "that shell instead: apps opened from the file manager do not see it.\n");
    result = run_program(agent_path(), {"grok-mcp", "status", "--config", config, "--hooks", hooks},
                         home.options());
    EXPECT_EQ(result.out, "installed (" + config + ")\n");
    result =
        run_program(agent_path(), {"grok-mcp", "uninstall", "--config", config, "--hooks", hooks},
                    home.options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "Removed Ombrix's integration for Grok. Other settings were left in place.\n");

    // A later option overrides an earlier one.
    const std::string first = home.dir.path() + "/first.toml";
    const std::string second = home.dir.path() + "/second.toml";
    // The status line shows which path was taken: it must name second.toml, although first.toml
    // came earlier on the command line.
    result =
        run_program(agent_path(), {"kimi-mcp", "status", "--config", first, "--config", second},
                    home.options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "notInstalled (" + second + ")\n");
}

}  // namespace
