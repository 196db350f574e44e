/*
 * Runs AgentTaskGit's process runner, display cleaner and path query against the system's real
 * git. Most tests go through runAlias, which has git start a shell script, so that the script
 * decides the output, exit status, error text and duration that the runner has to handle. The
 * fixture gives each such test its own sandbox and repository. The time-out tests also have the
 * script write its process id to a file, because a process started by git is not a child of the
 * test and must be found another way.
 */
#include "app/tasks/AgentTaskGit.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "app/tasks/testing/TestGitSandbox.h"
#include "git_test_support.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;

/// Runs a shell alias through the runner in `directory`.
AgentTaskGit::Output runAlias(const std::string& directory, const std::string& shell,
                              std::size_t limit = 8192, bool review = false,
                              bool acceptsNoMatch = false, double timeout = 12,
                              const AgentTaskGit::Clock& clock = AgentTaskGit::uptime()) {
    // Git hands an alias that begins with "!" to a shell and passes on its output and exit status,
    // so a test can shape both without a real Git failure.
    return AgentTaskGit::run({"-c", "alias.t=!" + shell, "t"}, directory, limit, timeout, review,
                             acceptsNoMatch, clock);
}

// A complete sequence goes as a whole, with its parameters, intermediate bytes and final byte:
// "\x1b[1;2:3 q" vanishes. An escape that starts no complete sequence goes alone and its text
// stays. In "\x1b\x1b[2Jx" the first escape is dropped by itself, the second starts a sequence
// ending at "J", and "x" remains. Tabs and line feeds survive; carriage returns do not.
TEST(AgentTaskGitDisplay, RemovesControlSequencesAndControls) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain é中 text\twith\nlines ~", "plain é中 text\twith\nlines ~"},
        {"\x1b[31mred\x1b[0m", "red"},
        {"\x1b[?25l\x1b[1;2:3 q\x1b[m", ""},
        {"a\x1b[<5mb", "a[<5mb"},            // "<" is no parameter here: only the escape goes
        {"\x1b]0;title\x07!", "]0;title!"},  // an OSC is not a CSI
        {"\x1b[12", "[12"},                  // unterminated
        {"\x1b[", "["},
        {"\x1b\x1b[2Jx", "x"},
        {"line\r\nnext\r", "line\nnext"},
        {"\u200Bzero\u00ADwidth\u202Eoverride", "zerowidthoverride"},
        {"\u009B31m", "31m"},  // the one-byte CSI is a C1 control, removed alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(AgentTaskGit::display(c.in), c.out);
    }
}

class AgentTaskGitRun : public ::testing::Test {
protected:
    // Must stay declared before `repository`, whose initializer uses it.
    TestGitSandbox sandbox;
    std::string repository = sandbox.makeRepository("repo");
};

TEST_F(AgentTaskGitRun, GitSeesNoneOfTheUsersGitVariables) {
    // No folder "elsewhere" is ever made, so if these variables reached Git, the rev-parse below
    // would fail instead of naming the repository.
    sandbox.setEnvironment("GIT_DIR", sandbox.path("elsewhere/.git"));
    sandbox.setEnvironment("GIT_WORK_TREE", sandbox.path("elsewhere"));
    sandbox.setEnvironment("GIT_TERMINAL_PROMPT", "1");
    sandbox.setEnvironment("GIT_SSL_CAINFO", "/user/choice");
    sandbox.setEnvironment("OMBRIX_TEST_VARIABLE", "kept as is");

    // The argument ends in a slash and the answer does not, as the path comes from Git and not
    // from the argument.
    EXPECT_EQ(AgentTaskGit::path({"rev-parse", "--path-format=absolute", "--show-toplevel"},
                                 repository + "/"),
              repository);
    // The limit of 1 MiB leaves room for the whole environment; with the default of 8192 bytes,
    // entries could be cut off and the checks for absence would pass for the wrong reason.
    const auto environment = [&](bool review) {
        std::istringstream lines(runAlias(repository, "env", 1 << 20, review).data);
        std::vector<std::string> names;
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        return names;
    };
    for (const bool review : {false, true}) {
        SCOPED_TRACE(review ? "review" : "not review");
        const std::vector<std::string> seen = environment(review);
        const auto has = [&](std::string_view entry) {
            return std::find(seen.begin(), seen.end(), entry) != seen.end();
        };
        // The names are given with their "=", so that a longer name with the same beginning does
        // not match.
        const auto hasName = [&](std::string_view name) {
            return std::any_of(seen.begin(), seen.end(),
                               [&](const std::string& e) { return e.starts_with(name); });
        };
        // The sandbox set this variable to 1 above: the runner has to replace the value, not just
        // add one where none is set.
        EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
        EXPECT_TRUE(has("OMBRIX_TEST_VARIABLE=kept as is"));
        EXPECT_FALSE(hasName("GIT_DIR="));
        EXPECT_FALSE(hasName("GIT_WORK_TREE="));
        EXPECT_FALSE(hasName("GIT_SSL_CAINFO="));
        // Checks both directions: the entry is there for a review and missing otherwise.
        EXPECT_EQ(has("GIT_NO_LAZY_FETCH=1"), review);
    }
}

TEST_F(AgentTaskGitRun, KeepsOutputToTheLimitWhileGitRunsToItsEnd) {
    const std::string marker = sandbox.path("ran-to-end");
    // 300000 bytes are more than a pipe usually holds. A runner that stopped reading at 1000 bytes
    // but kept the pipe open would block the writer, and the shell would not get to `touch`.
    const AgentTaskGit::Output output =
        runAlias(repository, "head -c 300000 /dev/zero | tr '\\0' x; touch " + marker, 1000);
    EXPECT_EQ(output.data, std::string(1000, 'x'));
    EXPECT_TRUE(output.truncated);
    EXPECT_TRUE(fs::exists(marker));

    // Output of exactly the limit, 5 bytes of 5, is complete and must not be reported as cut.
    const AgentTaskGit::Output exact = runAlias(repository, "printf 12345", 5);
    EXPECT_EQ(exact.data, "12345");
    EXPECT_FALSE(exact.truncated);
}

// Status 1 counts as success only when the caller accepts "no match" and the error output is
// empty; with text there, it is an error even then. Other statuses fail in both modes. The message
// is the error output, cleaned and trimmed, or the status when cleaning leaves nothing, as with
// "\033[0m\r\n".
TEST_F(AgentTaskGitRun, TurnsStatusAndErrorOutputIntoTheResult) {
    const struct {
        const char* shell;
        bool acceptsNoMatch;
        const char* error;  // nullptr: success
    } cases[] = {
        {"echo found; exit 0", false, nullptr},
        {"exit 1", true, nullptr},
        {"exit 1", false, "Git exited with status 1."},
        {"echo no such key >&2; exit 1", true, "no such key"},
        {"exit 128", false, "Git exited with status 128."},
        {"exit 128", true, "Git exited with status 128."},
        {"printf '\\033[31merror:\\033[0m bad ref\\r\\n' >&2; exit 2", false, "error: bad ref"},
        {"printf '\\033[0m\\r\\n' >&2; exit 3", false, "Git exited with status 3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        const std::string got =
            errorOf([&] { (void)runAlias(repository, c.shell, 8192, false, c.acceptsNoMatch); });
        // errorOf answers "(no error)" when the call does not throw.
        EXPECT_EQ(got, c.error ? c.error : "(no error)");
    }

    // Only the first 4096 bytes of the error output make the message.
    const std::string longError = errorOf(
        [&] { (void)runAlias(repository, "head -c 10000 /dev/zero | tr '\\0' e >&2; exit 5"); });
    EXPECT_EQ(longError, std::string(4096, 'e'));
}

TEST_F(AgentTaskGitRun, TimesOutAndLeavesNoProcessBehind) {
    const std::string pidFile = sandbox.path("alias.pid");
    // `exec` makes sleep take over the shell's process, so the id written by `echo $$` is that of
    // the process that must die. The limit is one real second here.
    EXPECT_EQ(errorOf([&] {
                  (void)runAlias(repository, "echo $$ > " + pidFile + "; exec sleep 30", 8192,
                                 false, false, 1);
              }),
              "Git did not finish in time. Check the repository before retrying.");
    // Covers only the test's own child, git; the sleep below it is checked through its recorded
    // id.
    EXPECT_TRUE(testing::hasNoChildren());
    EXPECT_TRUE(testing::processEnds(testing::pidFromFile(pidFile)));
}

TEST_F(AgentTaskGitRun, KillsAGroupThatIgnoresTheRequestToEnd) {
    // The alias ignores SIGTERM: only the kill 100 ms later ends it. The clock jumps past the
    // deadline once the alias has started.
    const std::string pidFile = sandbox.path("stubborn.pid");
    const AgentTaskGit::Clock clock = testing::jumpsOnceExists(pidFile);
    // The trap comes before the pid file, so the clock cannot jump while SIGTERM would still work.
    // An ignored signal stays ignored in the sleep too. The closing ":" keeps the shell from
    // replacing itself with sleep as its last command.
    EXPECT_EQ(errorOf([&] {
                  (void)runAlias(repository,
                                 "trap '' TERM; echo $$ > " + pidFile + "; sleep 30; :", 8192,
                                 false, false, 12, clock);
              }),
              "Git did not finish in time. Check the repository before retrying.");
    EXPECT_TRUE(testing::hasNoChildren());
    EXPECT_TRUE(testing::processEnds(testing::pidFromFile(pidFile)));
}

TEST_F(AgentTaskGitRun, PathAnswersOneAbsoluteResolvedPath) {
    fs::create_directory(sandbox.path("target"));
    fs::create_directory_symlink(sandbox.path("target"), sandbox.path("link"));
    const auto pathOf = [&](const std::string& shell) {
        return AgentTaskGit::path({"-c", "alias.t=!" + shell, "t"}, repository);
    };
    // The link is resolved and "sub/.." cancels out, although no folder "sub" exists.
    EXPECT_EQ(pathOf("echo " + sandbox.path("link") + "/./sub/.."), sandbox.path("target"));
    const std::string unsupported = "Git returned an unsupported path.";
    EXPECT_EQ(errorOf([&] { (void)pathOf("echo relative/path"); }), unsupported);
    // Two lines are refused as a whole; the first is not taken as the answer.
    EXPECT_EQ(errorOf([&] { (void)pathOf("printf '/a\\n/b\\n'"); }), unsupported);
    // An absolute path of 9001 bytes is refused rather than returned shortened.
    EXPECT_EQ(errorOf([&] { (void)pathOf("printf /; head -c 9000 /dev/zero | tr '\\0' a"); }),
              unsupported);
    // When Git fails, its own message is reported, not the one about the path.
    EXPECT_EQ(errorOf([&] { (void)pathOf("echo oops >&2; exit 128"); }), "oops");
}

TEST_F(AgentTaskGitRun, ReportsAFolderGitCannotStartIn) {
    EXPECT_EQ(errorOf([&] {
                  (void)AgentTaskGit::run({"status"}, sandbox.path("missing"), 8192, 12, false,
                                          false);
              }),
              "Git could not be started: No such file or directory (os error 2).");
    // A failed start must leave no child behind either.
    EXPECT_TRUE(testing::hasNoChildren());
}

}  // namespace
}  // namespace ombrix::app
