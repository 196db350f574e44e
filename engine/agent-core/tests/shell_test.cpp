/*
 * Checks how Shell follows a session from OSC bodies passed to observe: 7 sets the working
 * directory, 772 announces the next command and 133 marks prompt, start and end. A start mark
 * opens a record in a bounded history, captured output goes to the running record, and an end
 * mark, a new prompt or finish closes it. A refused body returns false and raises the rejected
 * counter. The fixture supplies a clock the tests set by hand, and run sends one full cycle.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/agent-core/shell.h"
#include "engine/common/base64.h"
#include "engine/common/json.h"

namespace ombrix::shell {
namespace {

struct ShellTest : ::testing::Test {
    // Declared ahead of shell, whose clock lambda copies the pointer during construction.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    Shell shell{[n = now] { return *n; }};

    // The command is sent as base64, so its bytes cannot end or break the surrounding sequence.
    static std::string announce(std::string_view command) {
        return "772;" + base64::encode(command);
    }

    /// A whole prompt-command-status cycle, as the integration scripts send it.
    void run(std::string_view command, std::string_view output, int status) {
        // The order matters: the announcement must precede C, which takes it as the record's
        // command, and output must arrive between C and D to be kept.
        EXPECT_TRUE(shell.observe("133;A"));
        EXPECT_TRUE(shell.observe(announce(command)));
        EXPECT_TRUE(shell.observe("133;C"));
        shell.capture_output(output);
        EXPECT_TRUE(shell.observe("133;D;" + std::to_string(status)));
    }
};

TEST_F(ShellTest, WorkingDirectoryUrls) {
    struct Case {
        std::string payload;
        std::optional<std::string> cwd;  // nothing: rejected
    };
    const std::vector<Case> cases = {
        {"7;file://host.example-1/tmp/a%20b", "/tmp/a b"},
        {"7;file:///tmp", "/tmp"},
        {"7;file://h/%C3%A9t%c3%a9", "/\xc3\xa9t\xc3\xa9"},
        {"7;file://" + std::string(255, 'h') + "/x", "/x"},
        {"7;file://" + std::string(256, 'h') + "/x", std::nullopt},
        {"7;file://my host/tmp", std::nullopt},
        {"7;file://h/tmp?x", std::nullopt},
        {"7;file://h/tmp#x", std::nullopt},
        {"7;file://h/tmp%2", std::nullopt},
        {"7;file://h/tmp%zz", std::nullopt},
        {"7;file://h/a%0Ab", std::nullopt},
        {"7;file://h/a%C2%85", std::nullopt},
        {"7;file://h/a%FF", std::nullopt},
        {"7;file://hostonly", std::nullopt},
        {"7;http://h/tmp", std::nullopt},
        {"7;file://h/" + std::string(4089 - 2, 'a'), "/" + std::string(4089 - 2, 'a')},
        {"7;file://h/" + std::string(4090 - 2, 'a'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 40));
        // A new Shell per case, so that cwd starts unset and the rejected count is 0 or 1.
        Shell fresh;
        EXPECT_EQ(fresh.observe(c.payload), c.cwd.has_value());
        EXPECT_EQ(fresh.cwd, c.cwd);
        EXPECT_EQ(fresh.rejected, c.cwd ? 0u : 1u);
    }
}

TEST_F(ShellTest, AnnouncedCommands) {
    EXPECT_TRUE(shell.observe(announce(std::string(4096, 'x'))));
    EXPECT_EQ(shell.next_command.size(), 4096u);
    // An empty announcement is valid and replaces the previous one.
    EXPECT_TRUE(shell.observe("772;"));
    EXPECT_EQ(shell.next_command, "");
    // In order: one byte over the limit, missing padding, a newline inside the command, a newline
    // after the base64, and characters outside the alphabet. Padding is required here, unlike in
    // program status titles.
    for (const std::string& bad :
         {announce(std::string(4097, 'x')), std::string("772;bHM"), announce("ls\n"),
          std::string("772;bHM=\n"), std::string("772;!!!!")}) {
        SCOPED_TRACE(bad.substr(0, 20));
        EXPECT_FALSE(shell.observe(bad));
    }
    EXPECT_EQ(shell.rejected, 5u);
}

TEST_F(ShellTest, PromptMarksAndCommandLifecycle) {
    EXPECT_TRUE(shell.observe("7;file:///work"));
    run("make test", "ok\n", 2);
    ASSERT_EQ(shell.history_ring.size(), 1u);
    const CommandRecord& first = shell.history_ring.front();
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(first.command, "make test");
    EXPECT_EQ(first.cwd, "/work");
    EXPECT_EQ(first.exit_code, 2);
    EXPECT_FALSE(first.interrupted);
    // The end mark closes the command but does not make the shell ready; that takes the next
    // prompt mark.
    EXPECT_FALSE(shell.ready);

    EXPECT_TRUE(shell.observe("133;A"));
    EXPECT_TRUE(shell.ready);
    EXPECT_TRUE(shell.observe("133;B"));
    EXPECT_EQ(json::write(shell.summary()),
              R"({"cwd":"/work","last_command_id":1,"ready":true,"rejected":0,"untrusted":true})");

    // A repeated C for the same announced command keeps one record.
    EXPECT_TRUE(shell.observe(announce("sleep 1")));
    EXPECT_TRUE(shell.observe("133;C"));
    EXPECT_TRUE(shell.observe(announce("sleep 1")));
    EXPECT_TRUE(shell.observe("133;C"));
    // Ids show whether a record was opened: the second C left the last id at 2.
    EXPECT_EQ(shell.last_command_id, 2u);
    // A different announcement interrupts the running command.
    *now = 2000;
    EXPECT_TRUE(shell.observe(announce("sleep 2")));
    EXPECT_TRUE(shell.observe("133;C"));
    EXPECT_EQ(shell.last_command_id, 3u);
    EXPECT_TRUE(shell.history_ring[1].interrupted);
    // The interrupted command gets the time of the C that displaced it, not of its own start.
    EXPECT_EQ(shell.history_ring[1].ended_ms, 2000u);
    // C without an announcement still starts a record, with an empty command.
    EXPECT_TRUE(shell.observe("133;C"));
    // The earlier C used up the "sleep 2" announcement, so this one has no command text to take.
    EXPECT_EQ(shell.history_ring.back().command, "");
    // A new prompt ends the running command as interrupted.
    EXPECT_TRUE(shell.observe("133;A"));
    EXPECT_TRUE(shell.history_ring.back().interrupted);

    *now = 3000;
    EXPECT_TRUE(shell.observe("133;C"));
    // Ending the session closes a running command just as a new prompt would, with the current
    // time and marked as interrupted.
    shell.finish();
    EXPECT_EQ(shell.history_ring.back().ended_ms, 3000u);
    EXPECT_TRUE(shell.history_ring.back().interrupted);
    EXPECT_FALSE(shell.ready);
}

TEST_F(ShellTest, RejectedMarks) {
    // Exit codes must be 0 to 255, and A accepts no parameters. An unknown number and a body
    // without a semicolon also count as rejected.
    for (std::string_view bad : {"133;D;256", "133;D;", "133;D;x", "133;D;-1", "133;", "133;E",
                                 "133;AA", "133;A;k=v", "7", "", "999;A"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(shell.observe(bad));
    }
    EXPECT_EQ(shell.rejected, 11u);
    EXPECT_TRUE(shell.history_ring.empty());
    EXPECT_FALSE(shell.observe(std::string("133;A\xff")));

    EXPECT_TRUE(shell.observe("133;C"));
    // A code of 0 is stored as a value, distinct from the null of a command that has not ended.
    EXPECT_TRUE(shell.observe("133;D;0"));
    EXPECT_EQ(shell.history_ring.back().exit_code, 0);
    EXPECT_FALSE(shell.observe("133;A" + std::string(8192, ' ')));
}

TEST_F(ShellTest, HistoryRingEvictsTheOldest) {
    // Uses ids 1 to 65; the ring keeps 64, so id 1 is evicted and 2 is the oldest.
    for (int i = 0; i < 65; ++i) run("cmd" + std::to_string(i), "", 0);
    EXPECT_EQ(shell.history_ring.size(), history_capacity);
    const json::Value all = shell.history(std::nullopt);
    EXPECT_EQ(*all.find("oldest_id")->if_unsigned(), 2u);
    EXPECT_EQ(*all.find("last_id")->if_unsigned(), 65u);
    EXPECT_EQ(all.find("commands")->if_array()->size(), 64u);
    EXPECT_EQ(shell.command_output(1).error(), "unknown or evicted command");
    // The argument excludes ids up to and including itself, so asking after the last one gives an
    // empty list.
    EXPECT_TRUE(shell.history(65).find("commands")->if_array()->empty());
    EXPECT_EQ(json::write(Shell().history(std::nullopt)),
              R"({"commands":[],"last_id":0,"oldest_id":null,"untrusted":true})");
}

TEST_F(ShellTest, HistoryAndOutputDocuments) {
    EXPECT_TRUE(shell.observe("133;C"));
    shell.capture_output(std::string(10000, 'a'));
    shell.capture_output(std::string(10000, 'b'));
    const CommandRecord& record = shell.history_ring.back();
    // Output is capped at 16384 bytes for a command: the first chunk takes 10000, leaving 6384 for
    // the second.
    EXPECT_EQ(record.output, std::string(10000, 'a') + std::string(6384, 'b'));
    EXPECT_TRUE(record.truncated);
    // The command is still running, so its end time and exit code are null.
    EXPECT_EQ(json::write(shell.history(std::nullopt)),
              R"({"commands":[{"command":"","cwd":null,"ended_ms":null,"exit_code":null,"id":1,)"
              R"("interrupted":false,"started_ms":1000,"truncated":true}],)"
              R"("last_id":1,"oldest_id":1,"untrusted":true})");

    // The prompt mark inside run also closes the first command, which is why its output is
    // reported as complete below.
    run("echo hi", "hi\r\n", 0);
    const std::string output = json::write(*shell.command_output(2));
    EXPECT_EQ(output, R"({"command_id":2,"complete":true,"output_base64":"aGkNCg==",)"
                      R"("truncated":false,"untrusted":true})");
    EXPECT_EQ(*shell.command_output(1)->find("complete")->if_bool(), true);
    // Output while no command runs belongs to nobody.
    shell.capture_output("prompt$ ");
    EXPECT_EQ(shell.history_ring.back().output, "hi\r\n");
}

TEST_F(ShellTest, RejectedCounterSaturates) {
    shell.rejected = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(shell.observe("133;Z"));
    EXPECT_EQ(shell.rejected, std::numeric_limits<std::uint64_t>::max());

    // With no id left, C is refused rather than reusing a number, and no record is opened.
    shell.last_command_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(shell.observe("133;C"));
    EXPECT_TRUE(shell.history_ring.empty());
}

}  // namespace
}  // namespace ombrix::shell
