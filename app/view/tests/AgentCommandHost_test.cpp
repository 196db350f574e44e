// The agent command host against a real integrated bash pane on the linked engine (through the
// bridge's recording stand-in, which can refuse chosen operations): the lease, the prompt check,
// the approval, the typing and the cleanup of every failure.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "app/bridge/tests/FakeEngine.h"
#include "app/view/AgentCommandHost.h"
#include "platform/resume_once.h"
#include "platform/testing/isolated_home.h"

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;
using testing::fake;
using testing::FakeEngine;

// Each test gets its own main queue and home directory. `binding` refers to `main`, so `main` must
// stay declared before it: members are built in this order and destroyed in reverse.
class AgentCommandHostTest : public ::testing::Test {
public:
    dispatch::LoopQueue main;
    dispatch::MainQueueBinding binding{main};
    ombrix::testing::IsolatedHome home;

    // The recording engine is shared by the tests, so it is reset before each one. Forwarding then
    // passes requests on to the linked engine, which the tests with a real shell need.
    void SetUp() override {
        FakeEngine::reset();
        fake.forward = true;
    }

    /// A bash pane with the build's shell integration, waited for until its prompt is ready.
    std::shared_ptr<TerminalSession> bashPane() {
        // Starts in the isolated home, so relative file names in typed commands land there, and
        // leaves folder history off. The wait is bounded at 600 polls of 50 ms, or 30 seconds.
        auto session = TerminalSession::create(
            {
                .shell = "/bin/bash",
                .directory = home.path().string(),
                .shellIntegrationDirectory = OMBRIX_SOURCE_DIR "/shell-integration",
                .folderHistory = false,
            },
            FakeEngine::table());
        // Waiting for a real shell to start; the limit only guards against a hang.
        for (int i = 0; i < 600; ++i) {
            const ShellState state = session->shellState();
            if (state.shell && state.shell->ready) return session;
            std::this_thread::sleep_for(50ms);
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the session is returned all the same.
        ADD_FAILURE() << "bash did not reach its integrated prompt";
        return session;
    }

    /// Runs `task` on the main queue until it ends.
    template <class T>
    void finish(Task<T>& task) {
        // The assertion leaves only this helper when it fails; the calling test goes on to its
        // next statement.
        task.start();
        ASSERT_TRUE(main.run_until([&] { return task.is_done(); }));
    }

    /// The message of the task's failure, or "" when it succeeded.
    template <class T>
    static std::string failureOf(const Task<T>& task) {
        // `get` rethrows what ended the task, so call this only after `finish` or another wait has
        // seen the task done.
        try {
            (void)task.get();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    /// The engine operations sent after `first`, in order, without the snapshot traffic.
    static std::vector<std::string> controlOps() {
        // Looks at every request recorded since the list was last cleared and keeps those whose
        // name starts with `control_` or `command_`. A request without an `op` reads as "" and is
        // dropped.
        std::vector<std::string> ops;
        for (const std::string& request : fake.requests) {
            const std::string op = nlohmann::json::parse(request).value("op", "");
            if (op.starts_with("control_") || op.starts_with("command_")) ops.push_back(op);
        }
        return ops;
    }

    // The control entry is optional; a pane without one counts as not held by an agent.
    static bool agentHolds(TerminalSession& session) {
        const ShellState state = session.shellState();
        return state.control && state.control->agent;
    }
};

/// Approves at once, keeping what it was shown.
AgentCommandHost::Approve approving(std::optional<AgentCommandRequest>& shown, bool answer) {
    // `shown` is captured by reference and must outlive the task that calls this. The inner
    // coroutine takes the answer as a parameter, which is copied into its frame; a captured value
    // would live in the temporary lambda, which is gone before the coroutine resumes.
    return [&shown, answer](const AgentCommandRequest& request) -> Task<bool> {
        shown = request;
        return [](bool a) -> Task<bool> { co_return a; }(answer);
    };
}

/// Runs `command` in `pane` to its end, answering the approval with `answer`; the sentence it
/// failed with, "" when it succeeded.
template <class Fixture>
std::string runToEnd(Fixture& fixture, const std::shared_ptr<TerminalSession>& pane,
                     const std::string& command, bool answer,
                     std::optional<AgentCommandRequest>* shown = nullptr) {
    // The host and `asked` are locals that the task uses, so the task is run to its end before
    // they go out of scope.
    AgentCommandHost host(pane);
    std::optional<AgentCommandRequest> asked;
    auto task = host.execute("agent", command, approving(asked, answer));
    fixture.finish(task);
    // Copied even when empty: an empty `shown` tells the caller that the approval was never asked
    // for.
    if (shown) *shown = asked;
    return fixture.failureOf(task);
}

// Follows the successful path through to the shell. An accepted dispatch says only that the
// command was handed over, so the proof that it ran is the file it writes.
TEST_F(AgentCommandHostTest, TypesAnApprovedCommandAndLeavesTheLeaseWithTheAgent) {
    auto pane = bashPane();
    AgentCommandHost host(pane);
    std::optional<AgentCommandRequest> shown;
    const auto marker = home.path() / "typed";
    auto task = host.execute("agent-7", "echo typed > typed", approving(shown, true));
    finish(task);

    const AgentCommandHost::Result result = task.get();
    EXPECT_TRUE(result.dispatch.accepted);
    EXPECT_TRUE(result.dispatch.completion_untrusted);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sessionID, pane->id());
    EXPECT_EQ(shown->actor, "agent-7");
    EXPECT_EQ(shown->command, "echo typed > typed");
    EXPECT_EQ(shown->cwd, home.path().string());
    // The list ends with the execution: after a success no release is sent, and the lease stays
    // with the agent.
    EXPECT_EQ(controlOps(), (std::vector<std::string>{"control_acquire", "command_authorize",
                                                      "command_execute"}));
    // The directory shown for approval is also the one sent with the authorization, so both steps
    // refer to the same place.
    const auto authorize = nlohmann::json::parse(fake.requestsOf("command_authorize").at(0));
    EXPECT_EQ(authorize.at("expected_cwd"), home.path().string());

    // The shell runs the command on its own time, so the test polls for the file for up to 200 ×
    // 50 ms, or 10 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(50ms);
    std::ifstream typed(marker);
    std::string line;
    std::getline(typed, line);
    EXPECT_EQ(line, "typed");
    const ShellState state = pane->shellState();
    ASSERT_TRUE(state.control);
    EXPECT_TRUE(state.control->agent);
    EXPECT_EQ(state.control->owner, "agent-7");

    // The person takes the pane back; the host never does.
    pane->reclaimControl();
    EXPECT_FALSE(agentHolds(*pane));
    pane->close();
}

// The lease is taken before the prompt is checked, so a refusal has to give it back. The expected
// operations are therefore an acquire and a release with nothing between them.
TEST_F(AgentCommandHostTest, APaneThatIsNotAtAnEmptyIntegratedPromptIsRefusedAndReleased) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TerminalSession>()> pane;
    };
    // The panes are made by functions so that each shell starts only when its case runs.
    const Case cases[] = {
        {"no shell integration",
         [] { return TerminalSession::create({.headless = true}, FakeEngine::table()); }},
        {"prompt edited by the person",
         [this] {
             auto pane = bashPane();
             // Sent without a carriage return, so the text stays on the input line and the prompt
             // is no longer empty.
             pane->input("ech", false);
             return pane;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pane = c.pane();
        // Drops what the setup and the previous case recorded, leaving only the operations of this
        // attempt to compare.
        fake.requests.clear();
        std::optional<AgentCommandRequest> shown;
        EXPECT_EQ(runToEnd(*this, pane, "true", true, &shown),
                  "The target needs an empty, idle integrated shell prompt (bash or zsh).");
        EXPECT_FALSE(shown);
        EXPECT_EQ(controlOps(), (std::vector<std::string>{"control_acquire", "control_release"}));
        EXPECT_FALSE(agentHolds(*pane));
        pane->close();
    }
}

// The denial goes out while the lease is still held, and the release follows it.
TEST_F(AgentCommandHostTest, ADenialTypesNothingAndSendsOneDenialBeforeTheRelease) {
    auto pane = bashPane();
    EXPECT_EQ(runToEnd(*this, pane, "echo no > denied", false),
              "Command execution denied by the person reviewing it.");
    EXPECT_EQ(controlOps(),
              (std::vector<std::string>{"control_acquire", "command_deny", "control_release"}));
    EXPECT_FALSE(agentHolds(*pane));
    // The shell runs what reaches it in order: once a line typed now has run, a denied command
    // typed before it would have run too (or, left unsent, would have spoilt this one).
    pane->input("echo after > after\r", false);
    std::string line;
    // The read fails while the file is missing or still empty, so the loop ends on the first full
    // line or after about 10 seconds.
    for (int i = 0; i < 200 && line.empty(); ++i) {
        std::ifstream ran(home.path() / "after");
        if (!std::getline(ran, line)) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(line, "after");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "denied"));
    pane->close();
}

// The approval would say yes, so the refusal comes from the command's own check. That check runs
// before the lease is requested, which is why no control operation is recorded and a headless pane
// is enough.
TEST_F(AgentCommandHostTest, ARefusedCommandNeverReachesTheEngine) {
    auto pane = TerminalSession::create({.headless = true}, FakeEngine::table());
    fake.requests.clear();
    EXPECT_EQ(runToEnd(*this, pane, "echo a\nrm -rf ~", true),
              "Command must be one line of at most 4096 bytes without controls or invisible "
              "formatting characters.");
    EXPECT_TRUE(controlOps().empty());
    pane->close();
}

TEST(AgentCommandValidation, CommandsAreOneVisibleLineOfAtMost4096Bytes) {
    // The limit counts bytes: 4094 letters and an é of two bytes make exactly 4096, and 4097
    // letters are refused. Tabs, line ends, U+2028, U+0085, zero-width spaces and a byte order
    // mark are refused too. Spaces around a command are allowed, but spaces alone are not a
    // command.
    const struct {
        std::string command;
        bool accepted;
    } cases[] = {
        {std::string(4096, 'a'), true},
        {std::string(4094, 'a') + "\u00e9", true},
        {std::string(4097, 'a'), false},
        {"   ", false},
        {"", false},
        {"ls\t-l", false},
        {"ls\n", false},
        {"ls\r", false},
        {"ls\u2028", false},
        {"ls\u200b", false},
        {"\ufeffls", false},
        {"ls\u0085", false},
        {"  git status  ", true},
        {"echo caf\u00e9 \u4e2d", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.size() > 40 ? std::to_string(c.command.size()) : c.command);
        bool accepted = true;
        try {
            // Only an `OmbrixError` counts as a refusal; another exception would escape the loop
            // and fail the test.
            AgentCommandHost::validateCommand(c.command);
        } catch (const OmbrixError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

// When the execute request fails, the command may or may not have reached the shell. The host then
// keeps the lease instead of releasing it, and the person has to look at the terminal and reclaim
// control.
TEST_F(AgentCommandHostTest, AFailedTypingKeepsTheLeaseAndSaysTheOutcomeIsUnknown) {
    auto pane = bashPane();
    FakeEngine::refuse("command_execute", "PTY command rejected: queue closed");
    EXPECT_EQ(runToEnd(*this, pane, "true", true),
              "Dispatch outcome is unknown; inspect the terminal and reclaim control. Do not "
              "retry automatically. PTY command rejected: queue closed");
    EXPECT_TRUE(fake.requestsOf("control_release").empty());
    EXPECT_TRUE(agentHolds(*pane));
    pane->close();
}

// Both cases deny the command and then refuse the release. A stale lease is already over, so the
// denial alone is reported; with another refusal the agent may still hold the pane, and the
// cleanup failure is added to the sentence.
TEST_F(AgentCommandHostTest, AReleaseThatFailsIsReportedUnlessTheLeaseHadAlreadyEnded) {
    const struct {
        const char* refusal;
        const char* message;
    } cases[] = {
        {"stale or invalid control lease", "Command execution denied by the person reviewing it."},
        {"engine is busy",
         "Command execution denied by the person reviewing it. Lease cleanup also failed: engine "
         "is busy"},
    };
    auto pane = bashPane();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        FakeEngine::refuse("control_release", c.refusal);
        EXPECT_EQ(runToEnd(*this, pane, "true", false), c.message);
        // Both cases share one pane. The refusal is lifted and control reclaimed, so that the next
        // round can acquire the lease afresh.
        FakeEngine::refuse("control_release", std::nullopt);
        pane->reclaimControl();
    }
    pane->close();
}

// Cancelling is not an answer, so no `command_deny` is sent, but the lease is still released.
TEST_F(AgentCommandHostTest, CancellingDuringTheReviewReleasesWithoutADenial) {
    auto pane = bashPane();
    AgentCommandHost host(pane);
    // Nobody resumes this, so the approval stays open until the task is cancelled.
    const ResumeOnce<bool> never;
    bool asked = false;
    auto task = host.execute("agent", "true", [&](const AgentCommandRequest&) {
        asked = true;
        return [](ResumeOnce<bool> once) -> Task<bool> { co_return co_await once.wait(); }(never);
    });
    task.start();
    ASSERT_TRUE(main.run_until([&] { return asked; }));
    // `asked` is set before the returned task starts to wait. Running the pending work first lets
    // the execution settle in that wait, so the cancel arrives during the review.
    main.run_pending();
    task.cancel();
    ASSERT_TRUE(main.run_until([&] { return task.is_done(); }));
    EXPECT_EQ(failureOf(task), CancellationError().message());
    EXPECT_EQ(controlOps(), (std::vector<std::string>{"control_acquire", "control_release"}));
    EXPECT_FALSE(agentHolds(*pane));
    pane->close();
}

TEST(TerminalSessionControl, AReceiptThatDoesNotVouchForTheCompletionIsRefused) {
    FakeEngine::reset();
    // The replies are used in order: the first answers the creation of the session, the other two
    // one `executeCommand` each. The receipts differ only in `completion_untrusted`, so that flag
    // alone decides between refusal and acceptance.
    fake.script = {R"({"version":1,"ok":true,"data":{"id":3}})",
                   R"({"version":1,"ok":true,"data":{"accepted":true,"after_command_id":4,)"
                   R"("completion_untrusted":false}})",
                   R"({"version":1,"ok":true,"data":{"accepted":true,"after_command_id":4,)"
                   R"("completion_untrusted":true}})"};
    auto session = TerminalSession::create({.headless = true}, FakeEngine::table());
    try {
        (void)session->executeCommand(1, 2, "true");
        ADD_FAILURE() << "the receipt was taken";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "Invalid command dispatch receipt.");
    }
    EXPECT_EQ(session->executeCommand(1, 2, "true"), (AgentDispatch{true, 4, true}));
    // Closed here: dropped, it would close on the global queue while the program exits.
    session->close();
}

}  // namespace
}  // namespace ombrix::app
