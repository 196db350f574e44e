/*
 * Checks how a recorded shell command is labelled, how its retained output becomes readable text,
 * and how a history reply becomes a list of records. The first three tests work on hand-made
 * records and JSON strings and start no process. The last one drives a real bash pane and takes
 * the same path end to end: it types commands, reads them back with history(), then asks for each
 * output through the session. Its steps depend on order, since a line may only be typed at a ready
 * prompt and the closed session is tested last.
 */
#include "app/tasks/ObservedTaskCommand.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "app/tasks/testing/TestGitSandbox.h"
#include "engine/common/base64.h"
#include "git_test_support.h"

namespace ombrix::app {
namespace {

using testing::errorOf;

// The defaults describe a command that ended with exit code 0. Passing nullopt for both `exit` and
// `ended` makes one that is still running. The directory is left unset, so a test that needs one
// assigns `cwd` afterwards.
ObservedTaskCommand record(std::uint64_t id, std::string command,
                           std::optional<std::int64_t> exit = 0,
                           std::optional<std::uint64_t> ended = 1700000000000,
                           bool interrupted = false) {
    // The aggregate takes the end time before the exit code, the reverse of this function's
    // parameters.
    return {id, std::move(command), std::nullopt, ended, exit, interrupted};
}

// The interrupted flag wins over an exit code of 0. Without an exit code, the end time decides
// between "Running" and "Exit unknown". An empty command falls back to its id, but one made only
// of escape sequences does not: its label ends right after the separator. Tabs stay, while escape
// sequences and carriage returns go.
TEST(ObservedTaskCommand, LabelsStatusAndCommand) {
    const std::string long150 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "e\u0301";  // one character of two scalars
        return s;
    }();
    // The label is cut at 100 characters as a reader sees them, with no ellipsis. Here that is 200
    // scalars out of 300; a cut at 100 scalars would keep only 50 characters and fail the last
    // case.
    std::string first100;
    for (int i = 0; i < 100; ++i) first100 += "e\u0301";
    const struct {
        ObservedTaskCommand command;
        std::string label;
    } cases[] = {
        {record(1, "make test"), "Exit 0 \u00B7 make test"},
        {record(1, "make test", 2), "Exit 2 \u00B7 make test"},
        {record(1, "make test", 0, 1, true), "Interrupted \u00B7 make test"},
        {record(1, "sleep 9", std::nullopt, std::nullopt), "Running \u00B7 sleep 9"},
        {record(1, "sleep 9", std::nullopt, 5), "Exit unknown \u00B7 sleep 9"},
        {record(7, ""), "Exit 0 \u00B7 Command 7"},
        {record(8, "\x1b[31m\x1b[0m"), "Exit 0 \u00B7 "},
        {record(9, "echo\tin \x1b[1mbold\x1b[m\r"), "Exit 0 \u00B7 echo\tin bold"},
        {record(10, long150), "Exit 0 \u00B7 " + first100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.command.label(), c.label);
    }
}

// The text is the label, an optional directory line, a blank line and the decoded output, with
// CRLF turned into LF and escape sequences removed. A truncated reply adds a notice after another
// blank line, even when the output is empty. Bytes that are not UTF-8 become U+FFFD, but Base64
// with a line break or without padding is refused as a whole: "b2s" fails although "b2s=" would
// give "ok".
TEST(ObservedTaskCommand, ComposesTheRetainedOutput) {
    ObservedTaskCommand withDirectory = record(3, "make");
    // The directory carries an escape sequence too, to show that it is cleaned like the output.
    withDirectory.cwd = "/work/\x1b[2Jtree";
    const struct {
        const char* what;
        ObservedTaskCommand command;
        std::string reply;
        std::string text;  // or the error's sentence
    } cases[] = {
        {"plain output", record(3, "make"),
         R"({"command_id":3,"output_base64":")" + base64::encode("ok\r\n") +
             R"(","truncated":false,"complete":true,"untrusted":true})",
         "Exit 0 \u00B7 make\n\nok\n"},
        {"reported directory", withDirectory,
         R"({"output_base64":")" + base64::encode("\x1b[32mgreen\x1b[0m") +
             R"(","truncated":false})",
         "Exit 0 \u00B7 make\nReported directory  /work/tree\n\ngreen"},
        {"empty and truncated", record(3, "make"), R"({"output_base64":"","truncated":true})",
         "Exit 0 \u00B7 make\n\n\n\n[Output was truncated.]"},
        {"invalid UTF-8", record(3, "make"),
         R"({"output_base64":")" +
             base64::encode("a\xFF"
                            "b") +
             R"(","truncated":false})",
         "Exit 0 \u00B7 make\n\na\uFFFDb"},
        {"line break in the Base64", record(3, "make"),
         R"({"output_base64":"b2sK\nb2sK","truncated":false})",
         "The retained output could not be decoded."},
        {"Base64 without padding", record(3, "make"),
         R"({"output_base64":"b2s","truncated":false})",
         "The retained output could not be decoded."},
        {"no truncated key", record(3, "make"), R"({"output_base64":""})",
         "The JSON data has no value for the key \"truncated\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string got;
        // An exception of another type is not caught here and fails the test.
        try {
            got = c.command.outputFromReply(c.reply);
        } catch (const Error& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.text);
    }
}

// The reply lists ids 1, 2, 3 and the result must be 3, 2, 1.
TEST(ObservedTaskCommand, ReadsTheHistoryNewestFirstOrNotAtAll) {
    const std::vector<ObservedTaskCommand> commands = ObservedTaskCommand::historyFromReply(
        R"({"commands":[)"
        R"({"id":1,"command":"a","cwd":null,"started_ms":1,"ended_ms":2,"exit_code":0,"interrupted":false,"truncated":false},)"
        R"({"id":2,"command":"b","cwd":"/w","started_ms":3,"ended_ms":null,"exit_code":null,"interrupted":true,"truncated":false},)"
        R"({"id":3,"command":"c","interrupted":false}],)"
        R"("oldest_id":1,"last_id":3,"untrusted":true})");
    ASSERT_EQ(commands.size(), 3u);
    // An absent key (record 3) and an explicit null (record 2) both read as no value.
    EXPECT_EQ(commands[0],
              (ObservedTaskCommand{3, "c", std::nullopt, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(commands[1], (ObservedTaskCommand{2, "b", "/w", std::nullopt, std::nullopt, true}));
    EXPECT_EQ(commands[2], (ObservedTaskCommand{1, "a", std::nullopt, 2, 0, false}));

    // Each reply has one defect: a missing `interrupted`, a negative id, a command that is a
    // number, no `commands` list. In the first, a valid record precedes the bad one and is still
    // not returned.
    for (const char* bad : {
             R"({"commands":[{"id":1,"command":"a","interrupted":false},{"id":2,"command":"b"}]})",
             R"({"commands":[{"id":-1,"command":"a","interrupted":false}]})",
             R"({"commands":[{"id":1,"command":7,"interrupted":false}]})",
             R"({"last_id":0})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)ObservedTaskCommand::historyFromReply(bad), DecodingError);
    }
}

/// Waits, on a generous margin, until the pane's integrated shell sits at a ready prompt.
bool waitForPrompt(TerminalSession& session) {
    // 600 rounds of 50 ms give the shell about 30 seconds.
    for (int i = 0; i < 600; ++i) {
        const ShellState state = session.shellState();
        if (state.shell && state.shell->ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ObservedTaskCommand, ObservesTheCommandsOfALiveBashPane) {
    TestGitSandbox sandbox;  // a private HOME and XDG folders for the shell
    const std::string home = sandbox.path("home");
    auto session = TerminalSession::create({
        .cols = 80,
        .rows = 24,
        .shell = "/bin/bash",
        .directory = home,
        .scrollback = 1000,
        .shellIntegrationDirectory = OMBRIX_SOURCE_DIR "/shell-integration",
        .folderHistory = false,
    });
    ASSERT_TRUE(waitForPrompt(*session));
    for (const char* line : {"echo one\r", "printf '\\033[31mred\\033[0m\\n'\r", "false\r"}) {
        session->input(line, false);
        // Gives the shell time to leave the prompt it is at. Without the pause, the wait below
        // could see the ready state from before the command and return at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(waitForPrompt(*session)) << line;
    }
    std::vector<ObservedTaskCommand> commands;
    // Polls for up to about 5 seconds until three records exist and the newest has its exit code.
    // The size is tested first, so commands[0] is not read from a shorter list.
    for (int i = 0; i < 100 && (commands.size() < 3 || !commands[0].exit_code); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        commands = ObservedTaskCommand::history(*session);
    }
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_GT(commands[0].id, commands[1].id);
    EXPECT_GT(commands[1].id, commands[2].id);
    EXPECT_EQ(commands[0].label(), "Exit 1 \u00B7 false");
    EXPECT_EQ(commands[1].label(), "Exit 0 \u00B7 printf '\\033[31mred\\033[0m\\n'");
    EXPECT_EQ(commands[2].label(), "Exit 0 \u00B7 echo one");
    EXPECT_EQ(commands[2].cwd, home);

    EXPECT_EQ(commands[1].output(*session),
              commands[1].label() + "\nReported directory  " + home + "\n\nred\n");
    EXPECT_EQ(commands[2].output(*session),
              commands[2].label() + "\nReported directory  " + home + "\n\none\n");

    // An id 100 above the newest belongs to no command of this session, so the lookup must fail.
    const ObservedTaskCommand unknown = record(commands[0].id + 100, "gone");
    EXPECT_EQ(errorOf([&] { (void)unknown.output(*session); }), "unknown or evicted command");
    session->close();
    EXPECT_EQ(errorOf([&] { (void)ObservedTaskCommand::history(*session); }), "Session is closed");
}

}  // namespace
}  // namespace ombrix::app
