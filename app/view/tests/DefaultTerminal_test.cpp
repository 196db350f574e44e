/*
 * Follows a file from the desktop's request to open it up to the command typed in a new shell.
 * documentOpen sorts items into programs and folders under one limit, launchLine quotes a
 * program's path for the shell family that launchShell finds, launchTick decides when to type or
 * give up, and launchRefusal can still stop the typing. Quoting is proved by running real shells
 * and the file rules by scratch folders, while the waiting tests pass in times and shell states by
 * hand, so they need no terminal and no real delay.
 */
#include "app/view/DefaultTerminal.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/testing/scratch.h"

// POSIX has programs declare this themselves; `run` hands it on so that the child shell gets the
// test's own environment.
extern char** environ;

namespace ombrix::app {
namespace {

TEST(DefaultTerminal, ResolvedShellPrefersConfiguredThenShellThenLoginShell) {
    // HOME is there only as an unrelated entry; the cases turn on whether SHELL is present.
    const DefaultTerminal::Environment withShell{{"SHELL", "/usr/bin/fish"}, {"HOME", "/h"}};
    EXPECT_EQ(DefaultTerminal::resolvedShell("/bin/bash", withShell), "/bin/bash");
    EXPECT_EQ(DefaultTerminal::resolvedShell("", withShell), "/usr/bin/fish");
    // The key decides, not its value: an empty SHELL is passed on for the engine to refuse.
    EXPECT_EQ(DefaultTerminal::resolvedShell("", {{"SHELL", ""}}), "");

    const std::string fallback = DefaultTerminal::resolvedShell("", {{"HOME", "/h"}});
    // With neither a configured shell nor a SHELL key, the answer must be the login shell, and an
    // absolute path.
    EXPECT_EQ(fallback, process::login_shell());
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.front(), '/');
}

TEST(DefaultTerminal, LaunchShellIsTheFamilyOfTheLastComponent) {
    using DefaultTerminal::LaunchShell;
    // The comparison is exact and case-sensitive, on the text after the last slash. "/bin/zsh/"
    // therefore has an empty name, and the "bash" in "/opt/bash-5/csh" does not count because it
    // is in a folder's name.
    const struct {
        const char* path;
        std::optional<LaunchShell> family;
    } cases[] = {
        {"/bin/sh", LaunchShell::posix},   {"/usr/bin/bash", LaunchShell::posix},
        {"zsh", LaunchShell::posix},       {"/bin/dash", LaunchShell::posix},
        {"/bin/ksh", LaunchShell::posix},  {"/usr/local/bin/fish", LaunchShell::fish},
        {"/bin/tcsh", std::nullopt},       {"/bin/Bash", std::nullopt},
        {"/bin/zsh/", std::nullopt},       {"", std::nullopt},
        {"/opt/bash-5/csh", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DefaultTerminal::launchShell(c.path), c.family);
    }
}

TEST(DefaultTerminal, QuotedPathEscapesForEachFamily) {
    using DefaultTerminal::LaunchShell;
    using DefaultTerminal::quotedPath;
    // A POSIX single-quoted string cannot contain a quote, so the string is closed, an escaped
    // quote added and the string opened again.
    EXPECT_EQ(quotedPath("/tmp/it's", LaunchShell::posix), R"('/tmp/it'\''s')");
    // Fish accepts \' inside single quotes, so the string stays open.
    EXPECT_EQ(quotedPath("/tmp/it's", LaunchShell::fish), R"('/tmp/it\'s')");
    EXPECT_EQ(quotedPath("/a\\b $x", LaunchShell::posix), R"('/a\b $x')");
    // Because fish treats a backslash inside single quotes as an escape, it has to be doubled; the
    // POSIX form above leaves it single. Using the wrong family would change the path.
    EXPECT_EQ(quotedPath("/a\\b $x", LaunchShell::fish), R"('/a\\b $x')");
    // An empty path still yields a pair of quotes, so the shell sees one empty word instead of
    // none.
    EXPECT_EQ(quotedPath("", LaunchShell::fish), "''");
    EXPECT_EQ(quotedPath("/caf\u00e9", LaunchShell::posix), "'/caf\u00e9'");
}

TEST(DefaultTerminal, UnsafePathCharactersAreControlsFormatsAndSeparators) {
    // Besides ASCII controls the list holds U+0085, the invisible U+200D and U+FEFF, and the line
    // and paragraph separators, which could hide or break up what a user reads in a path.
    for (const char* unsafe : {"/a\tb", "/a\nb", "/a\x03", "/a\x7f", "/a\u0085", "/a\u200db",
                               "/a\u2028b", "/a\u2029b", "/a\ufeff"}) {
        SCOPED_TRACE(unsafe);
        EXPECT_TRUE(DefaultTerminal::containsUnsafePathCharacters(unsafe));
    }
    // The no-break space counts as safe, so the rule is not simply "anything that is not plain
    // text".
    for (const char* safe : {"/tmp/a b", "/tmp/caf\u00e9", "/tmp/\U0001F600", "/\u00a0"}) {
        SCOPED_TRACE(safe);
        EXPECT_FALSE(DefaultTerminal::containsUnsafePathCharacters(safe));
    }
}

/// Runs `argv` and returns its standard output and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& argv) {
    // The child writes to pipe[1] and the parent reads from pipe[0]. The actions below make the
    // write end the child's standard output and close the read end there.
    int pipe[2];
    if (::pipe(pipe) != 0) return {"", -1};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipe[0]);
    // The pointers borrow the strings of `argv`, which outlives the spawn. The const_cast only
    // satisfies the signature of posix_spawnp.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument list must end with a null pointer, since no count is passed.
    args.push_back(nullptr);
    pid_t pid = 0;
    // The "p" variant searches PATH, which lets callers pass bare names such as "sh".
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string out;
    char buffer[4096];
    // The read reports the end only once no write end is open, so the parent has closed its own
    // copy above. Reading comes before waitpid because a child that filled the pipe would
    // otherwise block and never exit.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe[0]);
    // No child exists in this case, so there is nothing to wait for.
    if (spawned != 0) return {out, -1};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and is reported as -1, which cannot be
    // mistaken for success.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(DefaultTerminal, LaunchLineRunsTheExactPathInEveryShell) {
    // Each path is written into a real shell's command line and must come back unchanged, with
    // nothing of it run as syntax, and the whole line must succeed.
    const char* paths[] = {
        "/tmp/plain",          "/tmp/it's",
        "/tmp/a\\b $x",        "/tmp/\"dq\" `id`",
        "/tmp/$(echo pwn)",    "/tmp/a;b|c&d>e",
        "/tmp/*?[ab]{c,d}",    "/tmp/~root !1 %s",
        "/tmp/\\'\\",          "/tmp/caf\u00e9 \U0001F600",
        "/tmp/ends-in-quote'",
    };
    using DefaultTerminal::LaunchShell;
    // All six shells must be installed where this test runs; a missing one gives status -1 and
    // fails its cases.
    for (const char* shell : {"sh", "bash", "zsh", "dash", "ksh", "fish"}) {
        const std::optional<LaunchShell> family = DefaultTerminal::launchShell(shell);
        ASSERT_TRUE(family) << shell;
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(shell) + " " + path);
            const std::optional<std::string> line = DefaultTerminal::launchLine(path, *family);
            ASSERT_TRUE(line);
            // The suffix makes the line succeed whatever the program returns, and the carriage
            // return stands for the Enter key.
            ASSERT_TRUE(line->ends_with(" || true\r"));
            // The terminal turns the typed carriage return into the end of the line.
            const std::string command = "printf '%s' " + line->substr(0, line->size() - 1) + "\n";
            EXPECT_EQ(run({shell, "-c", command}), std::make_pair(std::string(path), 0));
        }
    }
}

TEST(DefaultTerminal, LaunchLineRefusesRelativeHiddenAndControlPaths) {
    using DefaultTerminal::LaunchShell;
    // These are std::string values because the last one holds a NUL: with its length of 4 given,
    // the byte and the "b" after it are kept, where a C string would end at "/a".
    for (const std::string& path :
         {std::string("tmp/x"), std::string(""), std::string("/a\tb"), std::string("/a\nb"),
          std::string("/a\u200db"), std::string("/a\u2028b"), std::string("/a\0b", 4)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DefaultTerminal::launchLine(path, LaunchShell::posix), std::nullopt);
        EXPECT_EQ(DefaultTerminal::launchLine(path, LaunchShell::fish), std::nullopt);
    }
    // The input is the line with one control byte, 0x15 (Ctrl-U), in front. The hex escape ends at
    // the quote, which is not a hex digit.
    EXPECT_EQ(DefaultTerminal::launchInput("'/x' || true\r"), "\x15'/x' || true\r");
}

TEST(DefaultTerminal, FileIdentityChangesWhenTheFileIsReplacedOrEdited) {
    const testing::ScratchDirectory scratch;
    const std::string path = scratch / "x.sh";
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the identity is taken.
    std::ofstream(path) << "echo one\n";
    const auto before = DefaultTerminal::fileIdentity(path);
    ASSERT_TRUE(before);
    // Two readings of an untouched file must agree, or each launch would look like a changed file.
    EXPECT_EQ(DefaultTerminal::fileIdentity(path), before);

    // Same size, new inode: a replacement by rename.
    std::ofstream(scratch / "y.sh") << "echo two\n";
    std::filesystem::rename(scratch / "y.sh", path);
    const auto replaced = DefaultTerminal::fileIdentity(path);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, before);
    EXPECT_NE(replaced->inode, before->inode);

    // Here the inode stays and the file grows from 9 to 20 bytes, the opposite of the rename
    // above.
    std::ofstream(path, std::ios::app) << "echo three\n";
    EXPECT_NE(DefaultTerminal::fileIdentity(path), replaced);
    std::filesystem::remove(path);
    EXPECT_EQ(DefaultTerminal::fileIdentity(path), std::nullopt);
}

/// A folder of files to hand to the app, typed as the desktop would from their first bytes.
class OpenRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "dir");
        // The files vary three things separately: the extension, a "#!" first line and the execute
        // bit. notes.txt is executable but plain text, plain.command has only its extension to
        // mark it, and the two closed files lack the execute bit.
        file("script.sh", "#!/bin/sh\n", 0755);
        file("notes.txt", "hello\n", 0755);
        file("plain.command", "echo\n", 0755);
        file("closed.command", "echo\n", 0644);
        file("closed.sh", "#!/bin/sh\n", 0644);
        std::filesystem::create_symlink(scratch / "script.sh", scratch / "link.sh");
    }
    void file(const std::string& name, const std::string& text, ::mode_t mode) {
        // The temporary stream has closed before chmod runs. Setting the mode afterwards gives
        // exactly the bits asked for, whatever the umask.
        std::ofstream(scratch / name) << text;
        ::chmod((scratch / name).c_str(), mode);
    }
    DefaultTerminal::OpenItem item(const std::string& name) const {
        return {(scratch / name).string()};
    }
    std::string at(const std::string& name) const { return (scratch / name).string(); }
    // Uses the app's own limit and the lookup below, so tests vary only the items and whether
    // programs may run.
    DefaultTerminal::DocumentOpen open(const std::vector<DefaultTerminal::OpenItem>& items,
                                       bool runPrograms = true) const {
        return DefaultTerminal::documentOpen(items, DefaultTerminal::openLimit, runPrograms,
                                             lookup);
    }

    testing::ScratchDirectory scratch;
    DefaultTerminal::ContentTypeLookup lookup = [](const std::string& path) {
        // A folder or missing file yields no first line and so falls through to plain text; the
        // lookup itself never fails.
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        if (first.starts_with("#!")) {
            return DefaultTerminal::ContentTypes{"application/x-shellscript",
                                                 "application/x-executable", "text/plain"};
        }
        return DefaultTerminal::ContentTypes{"text/plain"};
    };
};

TEST_F(OpenRequestTest, RunnableFilesAreExecutableProgramsAndCommandFiles) {
    // Symbolic links are followed, so link.sh is as runnable as its target. An execute bit alone
    // is not enough, as notes.txt and the folder show.
    const struct {
        const char* name;
        bool runnable;
    } cases[] = {
        {"script.sh", true},     {"link.sh", true},
        {"plain.command", true}, {"closed.command", false},
        {"closed.sh", false},    {"notes.txt", false},
        {"dir", false},          {"missing.sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DefaultTerminal::isRunnable(item(c.name), lookup), c.runnable);
    }
    // An item without a path is not runnable.
    EXPECT_FALSE(DefaultTerminal::isRunnable({std::nullopt}, lookup));
    // These three go by name and types alone, on paths that this test never creates. The extension
    // is matched in any case, and an executable type is enough without one. In "/x/.command" the
    // dot begins a hidden name, so it is not an extension.
    EXPECT_TRUE(DefaultTerminal::isRunnableFile("/x/A.TOOL", {}));
    EXPECT_TRUE(DefaultTerminal::isRunnableFile("/x/prog", {"application/x-executable"}));
    EXPECT_FALSE(DefaultTerminal::isRunnableFile("/x/.command", {"text/plain"}));
}

TEST_F(OpenRequestTest, TenItemsOpenEightAndCountTheRest) {
    // One program and nine folders, d0 to d8, make ten items.
    std::vector<DefaultTerminal::OpenItem> items{item("script.sh")};
    for (int i = 0; i < 9; ++i) {
        std::filesystem::create_directory(scratch / ("d" + std::to_string(i)));
        items.push_back(item("d" + std::to_string(i)));
    }
    const DefaultTerminal::DocumentOpen result = open(items);
    EXPECT_EQ(result.runnable, std::vector<std::string>{at("script.sh")});
    // Programs and folders share the limit of eight: the program takes one place and d0 to d6 take
    // seven, leaving d7 and d8.
    ASSERT_EQ(result.folders.directories.size(), 7u);
    EXPECT_EQ(result.folders.directories.back(), at("d6"));
    // Ten items less eight opened leaves two. The sum is checked, not how it is split between the
    // counters.
    EXPECT_EQ(result.folders.skipped + result.skippedRunnables, 2);
    EXPECT_EQ(DefaultTerminal::skippedMessage(2), "2 items were not opened.");
    EXPECT_EQ(DefaultTerminal::skippedMessage(1), "One item was not opened.");
}

TEST_F(OpenRequestTest, RepeatsAreDroppedBeforeTheBudgetAndNeverCounted) {
    // A program twice (once through a link), a file beside its folder, two files of one folder,
    // a dotted path: one program and one folder, nothing skipped.
    const DefaultTerminal::DocumentOpen result = open({item("script.sh"),
                                                       item("link.sh"),
                                                       item("./script.sh"),
                                                       item("notes.txt"),
                                                       item("dir/../notes.txt"),
                                                       {scratch.path().string() + "/"}});
    // The first spelling is the one kept: script.sh, not the link or the dotted form that lead to
    // the same file.
    EXPECT_EQ(result.runnable, std::vector<std::string>{at("script.sh")});
    // notes.txt stands for the folder it is in, which is also the last item once its trailing
    // slash is dropped, so both become one entry.
    EXPECT_EQ(result.folders.directories, std::vector<std::string>{scratch.path().string()});
    EXPECT_EQ(result.folders.skipped, 0);
    EXPECT_EQ(result.skippedRunnables, 0);
}

TEST_F(OpenRequestTest, WithoutProgramsAnExecutableOpensItsFolderAndOddItemsAreSkipped) {
    const DefaultTerminal::DocumentOpen result =
        open({item("dir/"), item("script.sh"), {std::nullopt}, item("missing")}, false);
    EXPECT_TRUE(result.runnable.empty());
    // Order follows the items: "dir/" loses its slash, and script.sh gives the folder holding it
    // because programs are turned off.
    EXPECT_EQ(result.folders.directories,
              (std::vector<std::string>{at("dir"), scratch.path().string()}));
    // The item without a path and the missing file; neither has a folder opened for it.
    EXPECT_EQ(result.folders.skipped, 2);
}

// A path with a NUL byte (a file URL's "%00") read as the existing folder before the byte and
// reached the engine, which refused it in its own words; it is an item that cannot be opened.
TEST_F(OpenRequestTest, APathWithANulByteIsSkipped) {
    using namespace std::string_literals;
    // Run both ways because an item takes a different route when programs are off: script.sh would
    // then open its folder.
    for (bool runPrograms : {true, false}) {
        SCOPED_TRACE(runPrograms);
        // The s suffix keeps the NUL and what follows it. With ordinary literals the strings would
        // end at that byte and name the real folder and script.
        const DefaultTerminal::DocumentOpen result =
            open({{at("dir") + "/\0x"s}, {at("script.sh") + "\0"s}}, runPrograms);
        EXPECT_TRUE(result.runnable.empty());
        EXPECT_TRUE(result.folders.directories.empty());
        EXPECT_EQ(result.folders.skipped, 2);
    }
    EXPECT_FALSE(DefaultTerminal::isRunnable({at("script.sh") + "\0"s}, lookup));
}

TEST_F(OpenRequestTest, MergeQueuesNewProgramsUpToTheLimit) {
    // Starts with one program queued and one folder already skipped; the limit of 2 passed to
    // merge leaves room for one more program.
    DefaultTerminal::DocumentOpen pending{{{}, 1}, {at("script.sh")}, 0};
    const DefaultTerminal::DocumentOpen later{
        {{at("dir")}, 2}, {at("link.sh"), at("plain.command"), at("x1"), at("x2")}, 3};
    pending.merge(later, 2);
    // link.sh leads to the program already queued and is dropped uncounted, then plain.command
    // takes the last place.
    EXPECT_EQ(pending.runnable, (std::vector<std::string>{at("script.sh"), at("plain.command")}));
    // The later request's folder is not added to the pending one, so the caller must open it
    // separately. The skipped counts do add up: 1 + 2 = 3.
    EXPECT_TRUE(pending.folders.directories.empty());
    EXPECT_EQ(pending.folders.skipped, 3);
    // x1 and x2 no longer fit, which adds 2 to the 3 brought along by the later request.
    EXPECT_EQ(pending.skippedRunnables, 2 + 3);
}

TEST(DefaultTerminal, OfferTextsNameTheFileAndItsShell) {
    EXPECT_EQ(DefaultTerminal::runConfirmationTitle("/tmp/x.sh"),
              "Allow Ombrix to run \u201cx.sh\u201d?");
    EXPECT_EQ(DefaultTerminal::runConfirmationText("/tmp/x.sh"),
              "A new terminal will start in this file's folder and run it after the prompt. The "
              "shell stays open afterward.\n\n/tmp/x.sh");
    // Only the last component of the shell's path is shown, whereas the file appears with its full
    // path.
    EXPECT_EQ(DefaultTerminal::unsupportedShellText("/bin/tcsh", "/tmp/x.sh"),
              "Ombrix runs programs from the file manager in sh, bash, zsh, dash, ksh or fish. The "
              "shell in Settings is tcsh.\n\n/tmp/x.sh");
    EXPECT_EQ(DefaultTerminal::launchFailureTitle("/tmp/x.sh"), "\u201cx.sh\u201d Did Not Run");
    // A file directly under the root must give "/", not the empty text before its only slash.
    EXPECT_EQ(DefaultTerminal::folderOf("/x.sh"), "/");
    EXPECT_EQ(DefaultTerminal::folderOf("/tmp/a/x.sh"), "/tmp/a");
}

// With no cwd given, the state describes a shell that has not reported its directory, which an
// agent launch must not treat as ready.
ShellState readyShell(bool ready, std::optional<std::string> cwd = std::nullopt) {
    ShellState state;
    state.shell = ShellSummary{};
    state.shell->ready = ready;
    state.shell->cwd = std::move(cwd);
    return state;
}

DefaultTerminal::LaunchObservation seen(double now, bool integrated,
                                        std::optional<ShellState> state,
                                        std::optional<std::string> expected = std::nullopt,
                                        bool modal = false) {
    // One observation is what a single tick sees; the time is passed in, so tests can jump or run
    // backwards at will.
    DefaultTerminal::LaunchObservation observation;
    observation.now = now;
    observation.modal = modal;
    observation.shellIntegrated = integrated;
    observation.state = std::move(state);
    observation.expectedDirectory = std::move(expected);
    return observation;
}

TEST(LaunchWait, CountsOnlyNonModalTimeTowardsTheLimits) {
    using Kind = DefaultTerminal::LaunchStep::Kind;
    // Without shell integration no prompt report can be expected, so typing after 2 seconds is the
    // normal outcome. With it, silence for 30 seconds is a failure, and an expected directory only
    // changes the wording.
    const struct {
        const char* name;
        bool integrated;
        std::optional<std::string> expected;
        double typesOrStopsAt;
        Kind kind;
        const char* text;
    } cases[] = {
        {"no integration types after 2 s", false, std::nullopt, 2, Kind::Type, ""},
        {"integrated gives up after 30 s", true, std::nullopt, 30, Kind::Stop,
         "The shell did not report its prompt within 30 seconds. A startup question may be "
         "waiting, or shell integration may be unavailable."},
        {"an agent launch gives up after 30 s", true, "/w", 30, Kind::Stop,
         "The shell did not report a prompt and working directory within 30 seconds. Start "
         "the agent manually when the shell is ready."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing has elapsed yet, and the reference time equals `now` below, so the first step
        // counts from there.
        DefaultTerminal::LaunchClock clock{0, 1000};
        double now = 1000;
        const auto tick = [&](double step, bool modal) {
            now += step;
            return DefaultTerminal::launchTick(
                clock, seen(now, c.integrated, readyShell(false), c.expected, modal));
        };
        // A minute under a modal alert counts for nothing, nor does a clock running backwards.
        for (int i = 0; i < 1200; ++i) ASSERT_EQ(tick(0.05, true).kind, Kind::Wait);
        EXPECT_EQ(clock.elapsed, 0);
        ASSERT_EQ(tick(-5, false).kind, Kind::Wait);
        EXPECT_EQ(clock.elapsed, 0);
        // Stops once a further 0.1 s would reach the limit. For the 2 s case that is at about 1.9
        // s, and the tick after the loop crosses the limit despite rounding in the sums.
        while (clock.elapsed + 0.1 < c.typesOrStopsAt) {
            ASSERT_EQ(tick(0.05, false).kind, Kind::Wait);
        }
        const DefaultTerminal::LaunchStep last = tick(0.1, false);
        EXPECT_EQ(last.kind, c.kind);
        EXPECT_EQ(last.text, c.text);
    }
}

TEST(LaunchWait, TypesOnAReadyPromptAndStopsOnAnExitedShell) {
    using Kind = DefaultTerminal::LaunchStep::Kind;
    // The clock is shared by the calls below and stays far under both limits, so each answer comes
    // from the shell's state and not from a timeout.
    DefaultTerminal::LaunchClock clock{0, 0};
    EXPECT_EQ(DefaultTerminal::launchTick(clock, seen(0.05, true, readyShell(true))).kind,
              Kind::Type);
    // An agent launch also needs the working directory; an unreadable state is not ready.
    EXPECT_EQ(DefaultTerminal::launchTick(clock, seen(0.1, true, readyShell(true), "/w")).kind,
              Kind::Wait);
    // A state that cannot be read is treated as passing trouble: the wait goes on instead of
    // stopping.
    EXPECT_EQ(DefaultTerminal::launchTick(clock, seen(0.15, true, std::nullopt)).kind, Kind::Wait);
    ShellState exited = readyShell(false);
    exited.exited = true;
    // Integration is off and only 0.2 s have passed, so an exit ends the wait without regard to
    // the 2 s rule.
    const auto stop = DefaultTerminal::launchTick(clock, seen(0.2, false, exited));
    EXPECT_EQ(stop.kind, Kind::Stop);
    EXPECT_EQ(stop.text,
              "The shell exited before its prompt was ready, so Ombrix did not type the command.");
}

TEST(LaunchWait, RefusesToTypeAfterInputAnotherDirectoryOrAChangedFile) {
    const testing::ScratchDirectory scratch;
    std::filesystem::create_directory(scratch / "w");
    std::filesystem::create_directory_symlink(scratch / "w", scratch / "link");
    const std::string w = (scratch / "w").string();
    // Seven different made-up values; no file is examined, because the check only compares the two
    // identities it is given.
    const DefaultTerminal::FileIdentity identity{1, 2, 3, 4, 5, 6, 7};
    const auto control = [](bool agent, std::optional<bool> edited) {
        ControlSummary summary;
        summary.agent = agent;
        summary.prompt_edited = edited;
        return summary;
    };
    // Builds a check that nothing stands against: no input, no composition and equal identities.
    // The cases below then spoil one thing each.
    const auto typing = [&](std::optional<ShellState> state,
                            std::optional<std::string> expected = std::nullopt) {
        DefaultTerminal::LaunchTyping check;
        check.state = std::move(state);
        check.expectedDirectory = std::move(expected);
        check.identity = identity;
        check.currentIdentity = identity;
        return check;
    };
    DefaultTerminal::LaunchTyping key = typing(readyShell(true));
    key.inputChanged = true;
    DefaultTerminal::LaunchTyping composing = typing(readyShell(true));
    composing.composing = true;
    ShellState edits = readyShell(true);
    edits.control = control(false, true);
    // The shell is ready and in the expected folder, so the agent's hold on the input is the only
    // ground for refusal.
    ShellState leased = readyShell(true, w);
    leased.control = control(true, false);
    DefaultTerminal::LaunchTyping replaced = typing(readyShell(true));
    // 9 occurs nowhere among the values 1 to 7, so the identities differ in this one field; a
    // change of nanoseconds is enough to refuse.
    replaced.currentIdentity->modifiedNanoseconds = 9;
    DefaultTerminal::LaunchTyping gone = typing(readyShell(true));
    // A file that has disappeared has no current identity and gets the same message as one that
    // was replaced.
    gone.currentIdentity.reset();

    const std::string typed =
        "Text was typed in the new terminal before its prompt was ready, so Ombrix did not add "
        "the command to it.";
    const std::string elsewhere =
        "The new terminal is in a different directory or its input is leased.";
    const std::string changed = "The file changed after you chose Run, so Ombrix did not run it.";
    // Directory and lease are tested with an expected folder set; without one, even an unreadable
    // state does not block typing. The folder is compared after following links, and a relative
    // "w" is refused although its name matches.
    const struct {
        const char* name;
        DefaultTerminal::LaunchTyping typing;
        std::optional<std::string> refusal;
    } cases[] = {
        {"clean", typing(readyShell(true)), std::nullopt},
        {"unreadable state", typing(std::nullopt), std::nullopt},
        {"a key", key, typed},
        {"composing", composing, typed},
        {"prompt edited", typing(edits), typed},
        {"same folder through a link", typing(readyShell(true, (scratch / "link").string()), w),
         std::nullopt},
        {"another folder", typing(readyShell(true, scratch.path().string()), w), elsewhere},
        {"relative folder", typing(readyShell(true, "w"), w), elsewhere},
        {"no prompt", typing(readyShell(false, w), w), elsewhere},
        {"leased", typing(leased, w), elsewhere},
        {"replaced", replaced, changed},
        {"gone", gone, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DefaultTerminal::launchRefusal(c.typing), c.refusal);
    }
}

}  // namespace
}  // namespace ombrix::app
