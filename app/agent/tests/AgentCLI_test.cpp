/*
 * Checks the catalogue of agent command-line programs and what can be done with an entry: listing
 * its capabilities, finding its executable, reading its version and connecting it to Ombrix. The
 * lookup and text functions are compared with literal tables. The version probe runs real shell
 * scripts from a scratch folder, and its task finishes only while the test runs the loop queue
 * bound as the main queue. Connecting works on settings files and on a host made of callbacks,
 * whose calls the fixture records, so a test can compare what was written with what was switched.
 */
#include "app/agent/AgentCLI.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QUrl>

#include <chrono>
#include <thread>

#include "agent-ipc/agent_hook_settings.h"
#include "app/agent/tests/AgentTestSupport.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;
using testing::IsolatedHome;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::ScratchDirectory;
using testing::writeFile;

TEST(AgentCLI, CatalogueHoldsTheSevenAgentsInOrder) {
    struct Row {
        const char* id;
        const char* name;
        const char* executable;
        bool hooks;
    };
    const Row rows[] = {
        {"claude-code", "Claude Code", "claude", true},
        {"codex", "Codex", "codex", true},
        {"tarnwick", "Tarnwick", "tarnwick", false},
        {"grok", "Grok", "grok", false},
        {"muse", "Muse Code", "muse", false},
        {"kimi", "Kimi Code", "kimi", false},
        {"agy", "AGY", "agy", false},
    };
    const auto& all = AgentCLI::all();
    // Stops the test on a wrong size, since the loop below indexes `rows` by the catalogue's
    // length.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        const AgentCLI& cli = all[i];
        EXPECT_EQ(cli.id, rows[i].id);
        EXPECT_EQ(cli.name, rows[i].name);
        EXPECT_EQ(cli.executable, rows[i].executable);
        EXPECT_EQ(cli.hooks.has_value(), rows[i].hooks);
        // Exactly one of the two integrations: an entry with both or with neither fails.
        EXPECT_NE(cli.hooks.has_value(), cli.mcp.has_value());
        // Only the agents whose own prompts stay with them say why.
        EXPECT_EQ(cli.unavailableReason.has_value(), !rows[i].hooks);
        // A text without a scheme can still parse as a valid relative URL, so the scheme and the
        // host are checked too.
        const QUrl url(QString::fromStdString(cli.installURL), QUrl::StrictMode);
        EXPECT_TRUE(url.isValid() && url.scheme() == "https" && !url.host().isEmpty());
    }
    EXPECT_EQ(all[2].unavailableReason,
              "Tarnwick has no permission hook, so its own approval prompts stay in Tarnwick; "
              "commands it sends to Ombrix wait in Ombrix's queue.");
    // Turn reports do not follow from the kind of integration: of the five MCP agents, tarnwick,
    // grok and kimi report turns, muse and agy do not.
    EXPECT_EQ(AgentCLI::reportsTurns(), (std::set<std::string, std::less<>>{
                                            "claude-code", "codex", "tarnwick", "grok", "kimi"}));
}

TEST(AgentCLI, CapabilitiesFollowTheIntegration) {
    using Capability = AgentCLI::Capability;
    const auto& all = AgentCLI::all();
    EXPECT_EQ(all[0].capabilities(),
              (std::vector<Capability>{{"Status and conversation reports", true},
                                       {"Bash command approval", true},
                                       {"Tab marks: working, waiting for you, finished", true},
                                       {"Resume a conversation by ID", true}}));
    // Muse Code reports no turns.
    EXPECT_EQ(all[4].capabilities(),
              (std::vector<Capability>{{"Command requests with approval (MCP)", true},
                                       {"Status and conversation reports", true},
                                       {"Tab marks: working, waiting for you, finished", false},
                                       {"Resume a conversation by ID", true}}));
    // A changed copy of the codex entry. With an unfamiliar id and neither integration, even
    // resuming by ID has to be reported as unavailable.
    AgentCLI unknown = all[1];
    unknown.id = "newcomer";
    unknown.hooks.reset();
    unknown.mcp.reset();
    for (const Capability& capability : unknown.capabilities())
        EXPECT_FALSE(capability.available) << capability.name;
}

TEST(AgentCLI, SearchPathKeepsAbsoluteFoldersOnceInOrder) {
    const std::filesystem::path home = "/h";
    const std::vector<std::string> homeFolders{
        "/h/.local/bin",      "/h/.claude/local", "/h/.kimi-code/bin", "/h/.grok/bin",
        "/h/.npm-global/bin", "/h/.bun/bin",      "/h/.volta/bin",     "/h/.cargo/bin"};

    // The inherited PATH comes first, then the home folders, then the fixed ones. The empty and
    // the relative entry are dropped, as they would depend on the current folder, and /usr/bin
    // keeps its earlier place instead of appearing again at the end.
    std::vector<std::string> expected{"/bin", "/usr/bin"};
    expected.insert(expected.end(), homeFolders.begin(), homeFolders.end());
    expected.insert(expected.end(), {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"});
    EXPECT_EQ(AgentCLI::searchPath({{"PATH", "/bin::relative/bin:/usr/bin"}}, home), expected);

    // Without a PATH the fixed list is complete, so /usr/bin now shows up as its last folder.
    expected = homeFolders;
    expected.insert(expected.end(),
                    {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin"});
    EXPECT_EQ(AgentCLI::searchPath({}, home), expected);
}

TEST(AgentCLI, LocateSkipsFoldersAndFilesTheUserCannotRun) {
    const ScratchDirectory scratch;
    const auto folder = [&](const char* name) {
        std::filesystem::create_directories(scratch.path() / name);
        return (scratch.path() / name).string();
    };
    const std::string withFolder = folder("a");
    // A folder usually carries execute bits as well, so testing the permission alone would take
    // this for the program.
    std::filesystem::create_directory(scratch.path() / "a" / "claude");
    const std::string withPlainFile = folder("b");
    writeFile(scratch.path() / "b" / "claude", "#!/bin/sh\n", 0644);
    const std::string withProgram = folder("c");
    writeFile(scratch.path() / "c" / "claude", "#!/bin/sh\n", 0755);

    // The runnable file sits in the last folder, so both unsuitable matches have to be passed over
    // first.
    EXPECT_EQ(AgentCLI::locate("claude", {withFolder, withPlainFile, withProgram}),
              withProgram + "/claude");
    EXPECT_EQ(AgentCLI::locate("claude", {withFolder, withPlainFile}), std::nullopt);
}

TEST(AgentCLI, VersionTextIsTheFirstLineCleanedAndBounded) {
    // The longest version text allowed, in characters.
    const std::string eighty(80, 'x');
    struct Case {
        const char* label;
        std::string output;
        std::optional<std::string> expected;
    };
    // Escape sequences and invisible characters go before the length is measured, so they use up
    // none of the 80. An accent joined to its letter counts with it: 79 y and the accented e make
    // 80, and the z is cut. Spaces stay, as in " v3". The invalid byte's literals are split
    // because a hex escape would otherwise swallow the 5.
    const Case cases[] = {
        {"bold wrapped", "\x1b[1mclaude 1.2.3\x1b[0m\n", "claude 1.2.3"},
        {"private mode and intermediate", "\x1b[?25l\x1b[0 qv2\n", "v2"},
        {"leading empty lines", "\n\r\n\x0b\x0c\xc2\x85\xe2\x80\xa8 v3\nignored\n", " v3"},
        {"no final line feed", "v4", "v4"},
        {"long line cut after removing invisibles", "\xe2\x80\xae\xe2\x80\x8b" + eighty + "tail\n",
         eighty},
        {"cut by characters, not scalars", std::string(79, 'y') + "e\xcc\x81z\n",
         std::string(79, 'y') + "e\xcc\x81"},
        {"invalid UTF-8",
         "v\xff"
         "5\n",
         "v\xef\xbf\xbd"
         "5"},
        {"only line breaks", "\n\r\n", std::nullopt},
        {"only invisible characters", "\xe2\x80\x8b\x07\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(AgentCLI::versionText(c.output), c.expected);
    }
}

/// Stub programs in a scratch folder, and the probe run on a loop queue of the test's own.
class AgentCLIProbe : public ::testing::Test {
protected:
    // The shell sees the script's path as `$0`, so a body that writes to "$0.pid" puts the file
    // beside the stub, where the test looks for it.
    std::string stub(const char* name, const std::string& body) {
        const std::filesystem::path path = scratch_.path() / name;
        writeFile(path, "#!/bin/sh\n" + body, 0755);
        return path.string();
    }
    std::filesystem::path file(const char* name) const { return scratch_.path() / name; }

    /// Runs the probe on the system clock.
    std::optional<std::string> probe(const std::string& path, double timeout = 5) {
        Task<std::optional<std::string>> task = AgentCLI::version(path, timeout);
        task.start();
        // The 20 s limit lies well above the default time-out of 5 s, so a hanging stub is ended
        // by the probe before the loop gives up.
        EXPECT_TRUE(loop_.run_until([&] { return task.is_done(); }, 20s));
        return task.get();
    }

    /// Runs the probe on a manual clock, which moves only once `ready` exists: the stub has
    /// written what it will write and hangs.
    std::optional<std::string> probeHung(const std::string& path,
                                         const std::filesystem::path& ready) {
        dispatch::ManualClock clock;
        Task<std::optional<std::string>> task = AgentCLI::version(path, 5, clock);
        task.start();
        // The loop has to run once so that the probe can get going; the wait that follows only
        // sleeps and runs no queued work.
        loop_.run_pending();
        EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(ready); }));
        while (!task.is_done()) {
            // Small steps, each followed by a loop pass, let work that starts at the time-out set
            // its own timer before more time goes by. The 5500 ms expected below take 275 such
            // steps.
            clock.advance(20ms);
            loop_.run_pending();
        }
        // The whole time-out and the grace period passed on the clock, not in real time.
        EXPECT_GE(clock.now().time_since_epoch(), 5500ms);
        return task.get();
    }

    /// Waits, in real time and at most 10 s, for `done`.
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look, for a condition that came true during the final sleep.
        return done();
    }

    /// Whether the process whose id the stub wrote to `pidFile` has gone (and been reaped).
    static bool processGone(const std::filesystem::path& pidFile) {
        const std::optional<std::string> text = readFile(pidFile);
        // No process id means the stub never got that far, which must not pass for a process that
        // has gone.
        if (!text) return false;
        const pid_t pid = std::stoi(*text);
        // Signal 0 delivers nothing and only tests whether the process exists. An exited child
        // that nobody has reaped still counts as existing, so ESRCH shows both that it ended and
        // that it was collected.
        return waitFor([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
    }

    ScratchDirectory scratch_;
    dispatch::LoopQueue loop_;
    // Declared after the queue it binds, so it is undone while the queue still exists.
    dispatch::MainQueueBinding binding_{loop_};
};

TEST_F(AgentCLIProbe, ReadsTheVersionOfAProgramThatExitsCleanly) {
    // The stub prints an empty line and bold codes first, so the probe's result has to go through
    // the same cleaning as `versionText`.
    EXPECT_EQ(probe(stub("claude", "printf '\\n\\033[1m2.1.0 (Claude Code)\\033[0m\\n'\n")),
              "2.1.0 (Claude Code)");
    // A failing exit status discards the output, even though it reads like a version.
    EXPECT_EQ(probe(stub("failing", "echo 9.9.9\nexit 1\n")), std::nullopt);
    EXPECT_EQ(probe(stub("silent", "exit 0\n")), std::nullopt);
    EXPECT_EQ(probe(file("missing").string()), std::nullopt);
    writeFile(file("not-executable"), "#!/bin/sh\necho 1\n", 0644);
    EXPECT_EQ(probe(file("not-executable").string()), std::nullopt);
}

TEST_F(AgentCLIProbe, ChildGetsOnlyTheBoundedEnvironment) {
    // `${OMBRIX_PROBE_SECRET-unset}` in the stub prints "unset" only if the variable is absent; an
    // empty value passed on would print as nothing and fail.
    const ScopedEnvironment secret("OMBRIX_PROBE_SECRET", "leaked");
    const ScopedEnvironment lang("LANG", "C.UTF-8");
    // The relative entry has to vanish, which makes the home's .local/bin the second folder. The
    // stub cuts "/bin:" off its PATH, compares the next entry with that folder, and fills the last
    // field only if HOME matches too.
    const ScopedEnvironment path("PATH", "/bin:relative");
    const std::string home = std::getenv("HOME");
    const std::string program =
        stub("env",
             "rest=${PATH#/bin:}\n"
             "[ \"$HOME\" = '" +
                 home + "' ] && [ \"${rest%%:*}\" = '" + home +
                 "/.local/bin' ] && h=home-and-path\n"
                 "printf '%s|%s|%s|%s\\n' \"${OMBRIX_PROBE_SECRET-unset}\" \"$LANG\" "
                 "\"${PATH%%:*}\" \"$h\"\n");
    EXPECT_EQ(probe(program), "unset|C.UTF-8|/bin|home-and-path");
}

TEST_F(AgentCLIProbe, StopsReadingAfterFourKilobytesAndKillsTheChild) {
    // Prints for ever; the pipe fills once the probe stops reading.
    const std::string program = stub("yes", "echo $$ > \"$0.pid\"\nexec yes 1.0.0\n");
    // This child never exits by itself, yet a full first line among the bytes read is enough.
    // `exec` keeps the process id, so the id in the file is that of the endless printer.
    EXPECT_EQ(probe(program), "1.0.0");
    EXPECT_TRUE(processGone(program + ".pid"));
}

TEST_F(AgentCLIProbe, HungProgramIsKilledAfterTheTimeOut) {
    // A line, then a hang that ignores SIGTERM: only SIGKILL ends it.
    const std::string withLine =
        stub("line",
             "trap '' TERM\necho $$ > \"$0.pid\"\necho 3.0.1\ntouch \"$0.ready\"\n"
             "while :; do sleep 1; done\n");
    // The line was complete before the hang, so it counts in spite of the time-out. The ready file
    // is touched after the output, so the clock starts only once the text is written.
    EXPECT_EQ(probeHung(withLine, withLine + ".ready"), "3.0.1");
    EXPECT_TRUE(processGone(withLine + ".pid"));

    const std::string withoutLine =
        stub("partial", "echo $$ > \"$0.pid\"\nprintf 3.0.2\ntouch \"$0.ready\"\nexec sleep 60\n");
    // `printf` adds no line feed, so at the time-out the text might be half a version and is
    // dropped, although `versionText` alone accepts an unfinished line.
    EXPECT_EQ(probeHung(withoutLine, withoutLine + ".ready"), std::nullopt);
    EXPECT_TRUE(processGone(withoutLine + ".pid"));
}

/// A companion executable and a hub whose switching the test records.
class AgentCLIConnect : public ::testing::Test {
protected:
    AgentCLIConnect() {
        companion_ = (home_.path() / "bin" / "ombrix-agent").string();
        std::filesystem::create_directories(home_.path() / "bin");
        writeFile(companion_, "#!/bin/sh\n", 0755);
    }

    AgentCLI::ConnectHost host() {
        return {companion_, [this] { return enabled_; },
                [this](bool on) {
                    // Recorded before the possible throw, so a failed attempt shows in `switched_`
                    // too while `enabled_` keeps its old value.
                    switched_.push_back(on);
                    if (failure_) throw OmbrixError(*failure_);
                    enabled_ = on;
                }};
    }

    static const AgentCLI& agent(std::string_view id) {
        for (const AgentCLI& cli : AgentCLI::all())
            if (cli.id == id) return cli;
        // A mistyped id ends the test with a clear message instead of returning a reference to
        // nothing.
        throw std::logic_error("no such agent");
    }

    IsolatedHome home_;
    std::string companion_;
    bool enabled_ = false;
    std::optional<std::string> failure_;
    std::vector<bool> switched_;
};

TEST_F(AgentCLIConnect, InstallsHooksOnceAndSwitchesRequestsOn) {
    const AgentCLI& claude = agent("claude-code");
    claude.connect(host());
    // Built separately from the same hooks and companion, so the state is read from what `connect`
    // left behind.
    const agent_ipc::AgentHookSettings settings(*claude.hooks, std::nullopt, companion_);
    EXPECT_EQ(settings.state(), agent_ipc::InstallationState::Installed);
    EXPECT_EQ(switched_, std::vector<bool>{true});

    // Already installed and enabled: the settings are not rewritten and nothing is switched.
    const std::filesystem::path file = settings.path();
    // Puts a recognisable time on the file; any rewrite by the second `connect` would replace it.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type{});
    claude.connect(host());
    EXPECT_EQ(std::filesystem::last_write_time(file), std::filesystem::file_time_type{});
    EXPECT_EQ(switched_, std::vector<bool>{true});
}

TEST_F(AgentCLIConnect, InstallsTheMCPEntryOfAnMCPAgent) {
    const AgentCLI& grok = agent("grok");
    grok.connect(host());
    // For an MCP agent the installed state comes from its `mcp` entry, as it has no hooks.
    EXPECT_EQ(agent_ipc::settings(*grok.mcp, std::nullopt, std::nullopt, companion_)->state(),
              agent_ipc::InstallationState::Installed);
    EXPECT_TRUE(enabled_);
}

TEST_F(AgentCLIConnect, FailuresChangeNothingOrPassTheHubsErrorOn) {
    const AgentCLI& codex = agent("codex");
    AgentCLI::ConnectHost missing = host();
    missing.companion.reset();
    try {
        codex.connect(missing);
        ADD_FAILURE() << "connect without a companion succeeded";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), AgentCLI::companionMissing);
    }
    // Neither a settings file nor a switch: the missing companion has to be noticed before either
    // step.
    EXPECT_FALSE(std::filesystem::exists(agent_ipc::defaultSettingsPath(*codex.hooks)));
    EXPECT_TRUE(switched_.empty());

    failure_ = "The agent socket could not start.";
    try {
        codex.connect(host());
        ADD_FAILURE() << "connect with a failing hub succeeded";
    } catch (const OmbrixError& error) {
        EXPECT_EQ(error.what(), *failure_);
    }
    // The hub was asked once, and its error reached the caller with the text unchanged and no
    // second try.
    EXPECT_EQ(switched_, std::vector<bool>{true});
}

}  // namespace
}  // namespace ombrix::app
