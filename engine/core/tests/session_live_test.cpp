// Session operations over a real bash with the repository's shell integration.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/session_ops.h"
#include "engine/core/tests/session_ops_support.h"
#include "platform/testing/isolated_home.h"

namespace ombrix::session {
namespace {

using testing::call;
using testing::reply_text;
using testing::wait_for;
using testing::with_model;

// Fixture that runs a real shell in a session and drives it through the same JSON requests a
// client would send. SetUp returns once the shell shows its first integrated prompt, so a test
// body can type or ask for authorisation straight away. The helpers wrap the agent's sequence of
// acquire, authorize and execute, and poll the screen or the model because the shell answers in
// its own time.
class LiveBash : public ::testing::Test {
protected:
    // Called from SetUp, not from a constructor, so an override in a derived fixture takes effect.
    virtual const char* shell() const { return "/bin/bash"; }

    void SetUp() override {
        SessionConfig config;
        config.shell = shell();
        config.shell_integration_dir = OMBRIX_SOURCE_DIR "/shell-integration";
        config.cwd = home_.path().string();
        config.folder_history = false;
        // The third argument is the flag that the headless helper passes as true; false here gives
        // the session a real shell process and terminal.
        auto created = Session::new_configured(80, 24, false, 1000, config);
        ASSERT_TRUE(created) << created.error();
        session_ = *created;
        // Without this wait the first request could reach a shell that is still reading its
        // start-up files, and be refused for lack of a prompt.
        ASSERT_TRUE(wait_for_prompt()) << screen();
    }

    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when session_ may still be
        // null. Shutting down here also ends the session before home_ is destroyed.
        if (session_) (void)session_->shutdown();
        session_.reset();
    }

    /// The shell sits at a fresh integrated prompt that it owns.
    bool wait_for_prompt() {
        // The model's view comes from marks in the terminal output, which any program can print,
        // so it is combined with a check that the shell itself is in the foreground.
        return wait_for([&] {
            const bool at_prompt = with_model(*session_, [](model::Model& m) {
                return m.shell.ready && !m.control.prompt_edited && m.shell.cwd.has_value();
            });
            return at_prompt && shell_in_foreground(*session_->pid);
        });
    }

    std::string screen() {
        // On failure the error sentence is returned as the screen text, so it appears in the
        // message of the assertion that asked for it.
        auto reply = call(*session_, R"({"op":"recent_text","id":1})");
        return reply ? *reply->find("text")->if_string() : reply.error();
    }

    bool wait_for_line(const std::string& text) {
        // Newlines are put around both strings so that the text must fill a whole line, including
        // the first or last one. Output that merely contains the text, such as an echoed command
        // line, does not count.
        return wait_for(
            [&] { return ("\n" + screen() + "\n").find("\n" + text + "\n") != std::string::npos; });
    }

    std::string cwd() {
        return with_model(*session_, [](model::Model& m) { return m.shell.cwd.value_or(""); });
    }

    // The result already carries its JSON quotes and escapes, so callers splice it in without
    // adding quotes of their own.
    std::string quoted(std::string_view text) {
        std::string out;
        json::write_string(out, text);
        return out;
    }

    // Uses EXPECT and returns 0 on failure because the fatal ASSERT macros work only in functions
    // returning void.
    std::uint64_t acquire() {
        auto lease = call(*session_, R"({"op":"control_acquire","id":1,"actor":"helper"})");
        EXPECT_TRUE(lease) << lease.error();
        return lease ? *lease->find("lease")->if_unsigned() : 0;
    }

    // Sends the directory the model knows at this moment as expected_cwd, so the directory check
    // passes unless the shell moves in between.
    std::expected<json::Value, std::string> authorize(std::uint64_t lease,
                                                      std::string_view command) {
        return call(*session_, R"({"op":"command_authorize","id":1,"lease":)" +
                                   std::to_string(lease) + R"(,"command":)" + quoted(command) +
                                   R"(,"expected_cwd":)" + quoted(cwd()) + "}");
    }

    std::expected<json::Value, std::string> execute(std::uint64_t lease,
                                                    std::uint64_t authorization,
                                                    std::string_view command) {
        return call(*session_, R"({"op":"command_execute","id":1,"lease":)" +
                                   std::to_string(lease) + R"(,"authorization":)" +
                                   std::to_string(authorization) + R"(,"command":)" +
                                   quoted(command) + "}");
    }

    /// Authorises and types one command; the reply of "command_execute".
    json::Value run_as_agent(std::uint64_t lease, std::string_view command) {
        // Two steps: authorize yields a grant for this exact command, and execute spends it. The
        // prompt must be fresh, so callers wait for it again before the next command.
        auto granted = authorize(lease, command);
        EXPECT_TRUE(granted) << granted.error() << "\n" << screen();
        if (!granted) return {};
        EXPECT_EQ(*granted->find("expires_in_ms"), json::Value(30000));
        auto executed = execute(lease, *granted->find("authorization")->if_unsigned(), command);
        EXPECT_TRUE(executed) << executed.error();
        return executed ? *executed : json::Value();
    }

    // Events are listed oldest first, so the last one is the newest. At least one must exist,
    // which holds once control has been acquired.
    std::string last_audit_event() {
        auto audit = call(*session_, R"({"op":"control_audit","id":1})");
        return *audit->find("events")->if_array()->back().find("event")->if_string();
    }

    // The shell inherits this process's environment: its start-up files are the test's own.
    const ombrix::testing::IsolatedHome home_;
    std::shared_ptr<Session> session_;
};

// Follows one lease from start to finish: the person's typing is refused, a wrong directory is
// refused, approved commands run as written, and after a reclaim the person can type again.
TEST_F(LiveBash, AgentTypesApprovedCommandsWhileThePersonIsLockedOut) {
    auto state = call(*session_, R"({"op":"shell_state","id":1})");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->find("tty_device"), json::Value(*session_->tty_device));

    const std::uint64_t lease = acquire();
    EXPECT_EQ(reply_text(call(*session_, R"({"op":"input","id":1,"text":"echo person\r"})")),
              "error: agent controls this terminal; reclaim control before typing");

    // The request names a directory the shell is not in, so it fails before any grant is made.
    EXPECT_EQ(reply_text(call(*session_, R"({"op":"command_authorize","id":1,"lease":)" +
                                             std::to_string(lease) +
                                             R"(,"command":"ls","expected_cwd":"/elsewhere"})")),
              "error: working directory changed since approval request");

    // The shell does the arithmetic, so road-42 can come from the command's output but not from
    // the echo of the typed line, which still reads $((6*7)).
    const std::string command = "echo road-$((6*7))";
    const json::Value executed = run_as_agent(lease, command);
    EXPECT_EQ(*executed.find("accepted"), json::Value(true));
    EXPECT_EQ(*executed.find("completion_untrusted"), json::Value(true));
    ASSERT_TRUE(executed.find("after_command_id")->as_number());
    // Passed as "after" to command_history below, so that the first entry returned is the command
    // just dispatched and not an older one.
    const auto after = static_cast<std::uint64_t>(*executed.find("after_command_id")->as_number());
    // Typed onto the prompt: no second command goes there until the shell shows a new one.
    EXPECT_TRUE(with_model(
        *session_, [](model::Model& m) { return m.control.prompt_edited && !m.shell.ready; }));
    EXPECT_TRUE(wait_for_line("road-42")) << screen();
    ASSERT_TRUE(wait_for_prompt()) << screen();
    // The shell saw exactly the approved line.
    auto history =
        call(*session_, R"({"op":"command_history","id":1,"after":)" + std::to_string(after) + "}");
    ASSERT_TRUE(history);
    ASSERT_FALSE(history->find("commands")->if_array()->empty()) << reply_text(history);
    EXPECT_EQ(*history->find("commands")->if_array()->front().find("command"),
              json::Value(command));

    // History expansion must not rewrite what was approved.
    run_as_agent(lease, "echo bang-$((2+3))!");
    EXPECT_TRUE(wait_for_line("bang-5!")) << screen();
    ASSERT_TRUE(wait_for_prompt()) << screen();
    // As quick substitution this would edit the previous command line. A "command not found"
    // naming the whole text proves the shell received it as an ordinary command.
    run_as_agent(lease, "^road^caret");
    EXPECT_TRUE(wait_for([&] {
        return screen().find("^road^caret: command not found") != std::string::npos;
    })) << screen();
    ASSERT_TRUE(wait_for_prompt()) << screen();
    // caret-42 would be the output of the first command with road replaced, so its absence shows
    // that no substituted line was run.
    EXPECT_EQ(screen().find("caret-42"), std::string::npos) << screen();

    // Reclaiming ends the agent's lease, and the same kind of input that was refused at the start
    // is now accepted.
    EXPECT_TRUE(call(*session_, R"({"op":"control_reclaim","id":1})"));
    ASSERT_TRUE(call(*session_, R"({"op":"input","id":1,"text":"echo person-$((1+1))\r"})"));
    EXPECT_TRUE(wait_for_line("person-2")) << screen();
}

// A grant is spent by the attempt, not by success: when dispatch fails, the agent has to ask
// again.
TEST_F(LiveBash, GrantIsUsedUpByAFailedDispatch) {
    const std::uint64_t lease = acquire();
    auto granted = authorize(lease, "echo never");
    ASSERT_TRUE(granted) << granted.error();
    const auto authorization = *granted->find("authorization")->if_unsigned();
    // As if the prompt had been typed into between the approval and the dispatch.
    with_model(*session_, [](model::Model& m) { m.control.prompt_edited = true; });
    // The grant is still valid here, so the refusal comes from the prompt check alone.
    EXPECT_EQ(reply_text(execute(lease, authorization, "echo never")),
              "error: command requires an unedited integrated shell prompt");
    EXPECT_EQ(last_audit_event(), "dispatch_failed");
    // A failed dispatch must not leave the session waiting for a command that was never typed.
    EXPECT_FALSE(
        with_model(*session_, [](model::Model& m) { return m.control.awaiting_completion; }));
    // The prompt is still marked as edited, yet the answer is now about the authorization: the
    // missing grant is noticed before the prompt is looked at.
    EXPECT_EQ(reply_text(execute(lease, authorization, "echo never")),
              "error: command requires a fresh host authorization");
}

// The caller's own check runs as part of the dispatch. When it returns an error, that sentence
// becomes the reply, no bytes are queued, and the grant is gone.
TEST_F(LiveBash, RefusedDispatchCheckStopsTheCommandAndUsesUpTheGrant) {
    const std::uint64_t lease = acquire();
    auto granted = authorize(lease, "echo checked-$((3*3))");
    ASSERT_TRUE(granted) << granted.error();
    const auto authorization = *granted->find("authorization")->if_unsigned();
    bool checked = false;
    auto refused =
        command_execute_checked(*session_, lease, authorization, "echo checked-$((3*3))", [&] {
            checked = true;
            return std::expected<void, std::string>(std::unexpected("the directory changed"));
        });
    EXPECT_TRUE(checked);
    EXPECT_EQ(reply_text(refused), "error: the directory changed");
    EXPECT_EQ(last_audit_event(), "dispatch_failed");
    // pending_input counts queued input bytes, so zero shows that the refusal came before anything
    // was put in the queue.
    EXPECT_EQ(session_->pending_input->load(), 0u) << "nothing was typed";
    EXPECT_EQ(reply_text(execute(lease, authorization, "echo checked-$((3*3))")),
              "error: command requires a fresh host authorization");

    // The same command with a new grant and a check that agrees goes through, so the earlier
    // refusal left nothing behind that blocks later work.
    granted = authorize(lease, "echo checked-$((3*3))");
    ASSERT_TRUE(granted) << granted.error();
    auto typed = command_execute_checked(
        *session_, lease, *granted->find("authorization")->if_unsigned(), "echo checked-$((3*3))",
        [] { return std::expected<void, std::string>(); });
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_TRUE(wait_for_line("checked-9")) << screen();
}

// A prompt mark in the output makes the model believe the shell is ready. Authorisation must still
// be refused while another program holds the foreground.
TEST_F(LiveBash, ForgedPromptFromAForegroundProgramIsRefused) {
    ASSERT_TRUE(call(*session_, R"({"op":"input","id":1,"text":"cat\r"})"));
    // Waits until cat has taken over the terminal; sent any earlier, the forged mark would be
    // typed at the shell instead.
    ASSERT_TRUE(wait_for([&] { return !shell_in_foreground(*session_->pid); })) << screen();
    // `cat` prints the prompt mark back, as a file being shown or a remote shell could.
    ASSERT_TRUE(call(*session_, R"({"op":"input","id":1,"text":"\u001b]133;A\u0007\r"})"));
    // Confirms that the forgery worked on the model: the mark set ready and cleared prompt_edited,
    // so what refuses the request below is the foreground check.
    ASSERT_TRUE(wait_for([&] {
        return with_model(
            *session_, [](model::Model& m) { return m.shell.ready && !m.control.prompt_edited; });
    })) << screen();

    const std::uint64_t lease = acquire();
    EXPECT_EQ(reply_text(authorize(lease, "echo forged")),
              "error: command requires an unedited integrated shell prompt");
    // The newest event is still the acquire, so a request refused at the prompt check leaves no
    // audit entry.
    EXPECT_EQ(last_audit_event(), "acquired");

    ASSERT_TRUE(call(*session_, R"({"op":"control_reclaim","id":1})"));
    // Byte 4 is Ctrl-D, which gives cat end of file on an empty line and returns the terminal to
    // the shell. Control was reclaimed first because the agent's lease would block this input.
    ASSERT_TRUE(call(*session_, R"({"op":"input_bytes","id":1,"bytes":[4]})"));
    ASSERT_TRUE(wait_for_prompt()) << screen();
    // Back at the shell's own prompt the same request passes.
    const std::uint64_t again = acquire();
    EXPECT_TRUE(authorize(again, "echo fine"));
}

TEST_F(LiveBash, ResizeIsAppliedByTheWorker) {
    // Taken before the request, so a later value shows that the worker has applied the new size as
    // a change to fetch.
    const std::uint64_t before =
        with_model(*session_, [](model::Model& m) { return m.generation; });
    ASSERT_TRUE(call(*session_, R"({"op":"resize","id":1,"cols":100,"rows":30})"));
    EXPECT_TRUE(wait_for([&] {
        return with_model(*session_, [&](model::Model& m) {
            return m.cols == 100 && m.rows == 30 && m.generation > before;
        });
    }));
    // Asks the terminal itself, not the model. stty prints rows before columns, hence "30 100" for
    // 100 columns by 30 rows.
    ASSERT_TRUE(call(*session_, R"({"op":"input","id":1,"text":"stty size\r"})"));
    EXPECT_TRUE(wait_for_line("30 100")) << screen();
}

// Reuses the whole fixture with zsh, so the same prompt wait and agent helpers must hold for its
// integration too.
class LiveZsh : public LiveBash {
protected:
    const char* shell() const override { return "/usr/bin/zsh"; }
};

// The history checks from the bash test, repeated because zsh has its own expansion code. Its
// error puts the command after the message, so the expected text is in the other order.
TEST_F(LiveZsh, HistoryExpansionLeavesApprovedCommandsAlone) {
    const std::uint64_t lease = acquire();
    run_as_agent(lease, "echo road-$((6*7))");
    EXPECT_TRUE(wait_for_line("road-42")) << screen();
    ASSERT_TRUE(wait_for_prompt()) << screen();
    run_as_agent(lease, "echo bang-$((2+3))!");
    EXPECT_TRUE(wait_for_line("bang-5!")) << screen();
    ASSERT_TRUE(wait_for_prompt()) << screen();
    run_as_agent(lease, "^road^caret");
    EXPECT_TRUE(wait_for([&] {
        return screen().find("command not found: ^road^caret") != std::string::npos;
    })) << screen();
    ASSERT_TRUE(wait_for_prompt()) << screen();
    EXPECT_EQ(screen().find("caret-42"), std::string::npos) << screen();
}

}  // namespace
}  // namespace ombrix::session
