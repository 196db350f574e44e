// The approval channel against a stub daemon whose replies each test scripts (the real daemon
// never sends most of them): the opening's refusals, the request path's error mapping, the
// operations' guard, the reclaim and the heartbeat on a clock the test moves.
#include "app/workspace/WorkspaceApprovalChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_json.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/workspace/tests/workspace_test_support.h"
#include "platform/process.h"
#include "platform/task.h"
#include "workspace-host/testing/process_fixture.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::workspace::testing;
using ombrix::app::testing::failure;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the approval channel against a separate stub daemon process and judges it by three things:
// the error an operation reports, whether the channel is still connected, and the requests the
// daemon logged. Stub owns the scripted replies, the daemon, the environment, the clocks and the
// main queue; Agent supplies the peer that begin and dispatch check. A test scripts a reply first,
// then drives the operation through Stub::run, then reads the log. An empty log is the proof that
// a failure came before anything was sent, so opening traffic has to be cleared with forget before
// requests are counted.
const std::string probe = OMBRIX_PROBE;
// Three different 64-digit values for the instance, the attachment and the secret, so that a field
// put in the wrong place shows up when the bind request is compared as text.
const std::string idA(64, 'a');
const std::string idB(64, 'b');
const std::string idC(64, 'c');

// Wraps `data` in a successful reply. It must already be JSON text, as it is pasted in unchanged:
// ok("{}") gives {"data":{},"ok":true,"version":1}.
std::string ok(const std::string& data) {
    return R"({"data":)" + data + R"(,"ok":true,"version":1})";
}
// Builds a refusal. `message` and `code` are pasted in without escaping, so they must hold no
// quotes or backslashes; an empty code leaves the error_code member out altogether.
std::string refused(const std::string& message, const std::string& code = "") {
    return R"({"error":")" + message + R"(",)" +
           (code.empty() ? "" : R"("error_code":")" + code + R"(",)") +
           R"("ok":false,"version":1})";
}
// Only the instance varies; the attachment is idB and the secret idC, which the bind request is
// later expected to carry back.
std::string opened(const std::string& instance) {
    return ok(R"({"attachment":")" + idB + R"(","instance":")" + instance + R"(","secret":")" +
              idC + R"("})");
}
// The device is passed as JSON text, so a test can write numbers at the edge of 32 bits exactly as
// they go over the wire. The audit_seq of 5 is what initialAuditSequence must report.
std::string bound(const std::string& device) {
    return ok(R"({"audit_seq":5,"tty_device":)" + device + "}");
}

/// A stub daemon on <home>/.ombrix-workspaces-v1/session.sock answering as its script says, the
/// environment that names it, and the main queue operations resume on.
class Stub {
public:
    // The initializers build on one another (dir on home, home on scratch), so they depend on the
    // order in which the members are declared. The script is on disk before the daemon starts.
    Stub()
        : home(scratch.path() + "/home"),
          dir(home + "/.ombrix-workspaces-v1"),
          script(scratch.path() + "/script.json") {
        fs::create_directories(dir);
        // Enough for opening, heartbeat and reclaim. The operations review, decide, receipt and
        // audit have no default: a test scripts them, or gets the refusal "No scripted reply.".
        replies = {{"create", opened(idA)},
                   {"attach", opened(idA)},
                   {"bind", bound("34816")},
                   {"check", ok(R"({"exited":false})")},
                   {"reclaim", ok("{}")}};
        save();
        daemon = std::make_unique<Program>(
            std::vector<std::string>{probe, "stub-daemon", dir + "/session.sock"},
            Program::Options{{"STUB_REPLY=script", "STUB_SCRIPT=" + script}, std::nullopt, -1});
        // Waits for a connection to succeed, not just for the socket file to exist, since a file
        // can be there before anyone listens on it. The trial connection is closed at once.
        eventually(10, [&] {
            const int fd = connect_unix(dir + "/session.sock");
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
        // A fixed SHELL keeps the shell integration check independent of the machine's login
        // shell. Tests edit this map before opening to provoke refusals.
        env = {{"HOME", home}, {"OMBRIX_WORKSPACE_DIR", dir}, {"SHELL", "/bin/bash"}};
    }

    /// Scripts `reply` for operation `op` from the next request on.
    void set(const std::string& op, const std::string& reply) {
        replies[op] = reply;
        save();
    }

    /// The operations received so far ("local" members), in order.
    std::vector<app_json::Value> requests() const {
        // Reads one JSON request per line and unwraps the "local" member where there is one. With
        // no log file, as after forget, the loop does not run and the result is empty.
        std::vector<app_json::Value> out;
        std::ifstream in(script + ".log");
        for (std::string line; std::getline(in, line);) {
            const app_json::Value request = app_json::parse(line);
            out.push_back(request.contains("local") ? request["local"] : request);
        }
        return out;
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& request : requests()) out.push_back(request.value("op", ""));
        return out;
    }
    // Removing a file that is not there is no error, so this may be called before any request was
    // logged.
    void forget() { fs::remove(script + ".log"); }

    // With allowRequests false the session opens without a bind and has no approval channel; with
    // an instance given it attaches instead of creating.
    std::shared_ptr<TerminalSession> open(bool allowRequests = true,
                                          std::optional<std::string> instance = std::nullopt) {
        return WorkspaceApprovalChannel::open({std::nullopt, "w"}, instance, allowRequests,
                                              preferences, std::nullopt, probe, env, clocks());
    }
    /// An open channel, the log emptied.
    std::shared_ptr<WorkspaceApproval> channel() {
        // The session is kept in the member so that it outlives this call, and a second call
        // replaces the earlier one. Forgetting the create and bind means ops() then lists only
        // what the test itself caused.
        session = open();
        forget();
        return session->workspaceApproval();
    }

    // Both clocks refer to this Stub, so it must outlive every session opened with them. They move
    // separately: advancing `timers` fires heartbeats, while adding to `boot` lets deadlines pass.
    WorkspaceApprovalChannel::Clocks clocks() {
        return {&timers, [this] { return boot.load(); }};
    }

    /// Runs `task` to its end on the main queue; its result or error.
    template <class T>
    T run(Task<T> task) {
        // Operations resume on the main queue, so the queue has to be pumped here until the task
        // is done. An error inside the task is rethrown by get, which is what the tests'
        // EXPECT_THROW and failure rely on.
        task.start();
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so
        // cannot be used in a function that returns T.
        EXPECT_TRUE(main.run_until([&] { return task.is_done(); }));
        if constexpr (std::is_void_v<T>) {
            task.get();
        } else {
            return task.get();
        }
    }

    ScratchDir scratch;
    std::string home;
    std::string dir;
    std::string script;
    std::map<std::string, std::string> replies;
    std::unique_ptr<Program> daemon;
    WorkspaceApprovalChannel::Environment env;
    TerminalPreferences preferences;
    dispatch::ManualClock timers;
    // Nanoseconds: the start is 1000 s, so scope(60s) has the deadline 1'060'000'000'000.
    std::atomic<std::uint64_t> boot{1'000'000'000'000};
    dispatch::LoopQueue main;
    dispatch::MainQueueBinding binding{main};
    // Declared last, so it is destroyed first, while the queue, the timers and the boot clock it
    // was given still exist.
    std::shared_ptr<TerminalSession> session;

private:
    // Replies are stored as JSON strings, not as nested JSON, so a script can also hold text such
    // as "not json", "close" or "gate:...". The temporary stream is closed at the end of its
    // statement, before the rename, and the rename swaps the file in one step, so the daemon never
    // reads half a script.
    void save() {
        app_json::Value value = app_json::Value::object();
        for (const auto& [op, reply] : replies) value[op] = reply;
        std::ofstream(script + ".new") << app_json::write(value);
        fs::rename(script + ".new", script);
    }
};

/// An agent's end of the agent socket, still waiting until `hangUp`.
struct Agent {
    // A connected socket pair stands for the agent's connection: `ours` goes into the peer the
    // channel checks, `theirs` is the agent's side. The peer carries this process's own pid, which
    // the review request must repeat.
    Agent() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        ours = pair[0];
        theirs = pair[1];
        peer = {static_cast<std::uint32_t>(::getuid()), ::getpid(), ours, [] { return true; },
                std::nullopt};
    }
    ~Agent() {
        ::close(ours);
        hangUp();
    }
    // Closing the far side makes `ours` read end of file, which is how the channel learns that the
    // agent is gone. The exchange with -1 lets the destructor call this again without closing a
    // descriptor twice.
    void hangUp() {
        if (theirs >= 0) ::close(std::exchange(theirs, -1));
    }
    int ours = -1;
    int theirs = -1;
    agent_ipc::LocalPeer peer;
};

// ---- Opening ----------------------------------------------------------------------------------

TEST(WorkspaceApprovalChannel, OpeningRefusalsAndWhatIsSent) {
    const std::string helper = WorkspaceApprovalChannel::requiresHelper;
    const std::string integration = WorkspaceApprovalChannel::requiresIntegration;
    const std::string identity = WorkspaceApprovalChannel::invalidIdentity;
    const std::string device = WorkspaceApprovalChannel::deviceUnavailable;
    // The case without SHELL falls back to the login shell, so its expected result depends on the
    // machine: with /usr/bin/zsh the opening succeeds, with /usr/bin/fish it is refused for lack
    // of integration.
    const std::string login = fs::path(process::login_shell()).filename();
    const bool loginIntegrated = login == "bash" || login == "zsh";
    // `setUp` alters the stub, the target or the instance before the opening. An empty `expected`
    // means success, and `ops` is the exact list of requests sent, so {} shows a refusal made
    // before the daemon was asked anything.
    struct Case {
        std::string label;
        std::function<void(Stub&, WorkspaceTarget&, std::optional<std::string>&)> setUp;
        std::string expected;
        std::vector<std::string> ops;
    };
    // The expected requests show where each check sits. Target, directory and shell are checked
    // before any request; the identity after create or attach but before bind; the device after
    // bind. Identities need exactly 64 hex digits of either case, so 63, 65 and a "g" fail.
    // Devices 0 and 4294967295 (2^32 - 1) are refused, while 4294967294 passes.
    const Case cases[] = {
        {"remote target", [](Stub&, WorkspaceTarget& t, auto&) { t.host = "devbox"; }, helper, {}},
        {"name starting with a dot",
         [](Stub&, WorkspaceTarget& t, auto&) { t.name = ".w"; },
         helper,
         {}},
        {"name of 65 bytes",
         [](Stub&, WorkspaceTarget& t, auto&) { t.name.assign(65, 'w'); },
         helper,
         {}},
        {"relative workspace directory",
         [](Stub& s, auto&, auto&) { s.env["OMBRIX_WORKSPACE_DIR"] = "ws"; },
         helper,
         {}},
        {"directory below HOME",
         [](Stub& s, auto&, auto&) { s.env.erase("OMBRIX_WORKSPACE_DIR"); },
         "",
         {"create", "bind"}},
        {"no HOME either",
         [](Stub& s, auto&, auto&) {
             // The previous case shows that HOME alone is enough to find the directory, so both
             // variables must go for the opening to have no place to look.
             s.env.erase("OMBRIX_WORKSPACE_DIR");
             s.env.erase("HOME");
         },
         helper,
         {}},
        {"shell integration off",
         [](Stub& s, auto&, auto&) { s.preferences.shellIntegration = false; },
         integration,
         {}},
        {"sh from SHELL",
         [](Stub& s, auto&, auto&) { s.env["SHELL"] = "/bin/sh"; },
         integration,
         {}},
        {"bash in any folder",
         [](Stub& s, auto&, auto&) { s.preferences.shell = "/opt/x/bash"; },
         "",
         {"create", "bind"}},
        {"login shell without SHELL", [](Stub& s, auto&, auto&) { s.env.erase("SHELL"); },
         loginIntegrated ? "" : integration,
         loginIntegrated ? std::vector<std::string>{"create", "bind"} : std::vector<std::string>{}},
        {"daemon refuses the create",
         [](Stub& s, auto&, auto&) { s.set("create", refused("Workspace limit reached.")); },
         "Workspace limit reached.",
         {"create"}},
        {"attach answered for another instance",
         [](Stub& s, auto&, auto& i) {
             // Setting the instance makes the opening attach rather than create. The reply then
             // names a different, well-formed identity, so only the comparison with the requested
             // one can fail, and no bind follows.
             i = std::string(64, 'd');
             s.set("attach", opened(std::string(64, 'e')));
         },
         identity,
         {"attach"}},
        {"63 digits",
         [](Stub& s, auto&, auto&) { s.set("create", opened(std::string(63, 'a'))); },
         identity,
         {"create"}},
        {"65 digits",
         [](Stub& s, auto&, auto&) { s.set("create", opened(std::string(65, 'a'))); },
         identity,
         {"create"}},
        {"a g",
         [](Stub& s, auto&, auto&) { s.set("create", opened("g" + std::string(63, 'a'))); },
         identity,
         {"create"}},
        {"upper case",
         [](Stub& s, auto&, auto&) { s.set("create", opened(std::string(64, 'A'))); },
         "",
         {"create", "bind"}},
        {"device 4294967294",
         [](Stub& s, auto&, auto&) { s.set("bind", bound("4294967294")); },
         "",
         {"create", "bind"}},
        {"device 4294967295",
         [](Stub& s, auto&, auto&) { s.set("bind", bound("4294967295")); },
         device,
         {"create", "bind"}},
        {"device 0",
         [](Stub& s, auto&, auto&) { s.set("bind", bound("0")); },
         device,
         {"create", "bind"}},
        {"bind refused",
         [](Stub& s, auto&, auto&) { s.set("bind", refused("Not yours.")); },
         "Not yours.",
         {"create", "bind"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Stub stub;
        WorkspaceTarget target{std::nullopt, "w"};
        std::optional<std::string> instance;
        c.setUp(stub, target, instance);
        // Declared after the stub and so destroyed before it, since the session holds clocks that
        // point into the stub.
        std::shared_ptr<TerminalSession> session;
        EXPECT_EQ(failure([&] {
                      session = WorkspaceApprovalChannel::open(target, instance, true,
                                                               stub.preferences, std::nullopt,
                                                               probe, stub.env, stub.clocks());
                  }),
                  c.expected);
        EXPECT_EQ(stub.ops(), c.ops);
        // A refused opening left `session` null, so the checks below apply to the successful cases
        // only.
        if (!c.expected.empty()) continue;
        ASSERT_TRUE(session && session->workspaceApproval());
        EXPECT_TRUE(session->workspaceApproval()->connected());
    }
}

TEST(WorkspaceApprovalChannel, CreateAttachAndTheChannelsFields) {
    Stub stub;
    stub.preferences.scrollback = 1234;
    stub.preferences.folderHistory = false;
    // The name uses a dot, a digit, an underscore and a dash after its first letter, all of which
    // must be accepted. The requests are compared as written text, which pins the order of their
    // members too.
    auto created = WorkspaceApprovalChannel::open({std::nullopt, "w.1_x-y"}, std::nullopt, true,
                                                  stub.preferences, "/tmp", probe, stub.env);
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(app_json::write(requests[0]),
              R"({"op":"create","name":"w.1_x-y","shell":"/bin/bash","scrollback":1234,)"
              R"("folder_history":false,"cwd":"/tmp"})");
    EXPECT_EQ(app_json::write(requests[1]), R"({"op":"bind","name":"w.1_x-y","instance":")" + idA +
                                                R"(","attachment":")" + idB + R"(","secret":")" +
                                                idC + R"("})");
    const auto& channel = created->workspaceApproval();
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->instance(), idA);
    EXPECT_EQ(channel->attachment(), idB);
    EXPECT_EQ(channel->device(), 34816u);
    EXPECT_EQ(channel->initialAuditSequence(), 5u);
    EXPECT_FALSE(channel->reclaiming());
    EXPECT_EQ(created->workspace(), (WorkspaceTarget{std::nullopt, "w.1_x-y"}));

    // Attaching by instance without approvals binds nothing; no "cwd" without a directory.
    stub.forget();
    // The attach carries only the name and the instance, although the preferences changed above
    // are still set. idA must match the instance in the scripted attach reply, or the opening
    // would be refused.
    auto attached = stub.open(false, idA);
    EXPECT_EQ(stub.ops(), std::vector<std::string>{"attach"});
    EXPECT_EQ(app_json::write(stub.requests()[0]),
              R"({"op":"attach","name":"w","instance":")" + idA + R"("})");
    EXPECT_FALSE(attached->workspaceApproval());
    EXPECT_TRUE(attached->connection());
}

// ---- The request path and the operations --------------------------------------------------

TEST(WorkspaceApprovalChannel, RefusalKeepsTheChannelOtherFailuresDetachIt) {
    // Only a well-formed refusal, with an error text and version 1, leaves the channel usable. A
    // missing error text, another version, unreadable text or a closed connection all detach it.
    // An empty `expected` checks only that some error is reported.
    const struct {
        std::string reply;
        std::string expected;
        bool connected;
    } cases[] = {
        {refused("Busy."), "Busy.", true},
        {R"({"ok":false,"version":1})", "Unknown core failure", false},
        {R"({"error":"Old.","ok":false,"version":2})", "Invalid core response schema", false},
        {"not json", "", false},  // the reader's own sentence
        {"close", "", false},     // the transport's sentence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Stub stub;
        auto channel = stub.channel();
        stub.set("audit", c.reply);
        const std::string error = failure([&] { (void)stub.run(channel->audit(0)); });
        EXPECT_FALSE(error.empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(error, c.expected);
        }
        EXPECT_EQ(channel->connected(), c.connected);
        if (c.connected) continue;
        // Clears the first audit from the log, so that an empty log afterwards shows the second
        // one was stopped inside the channel.
        stub.forget();
        EXPECT_EQ(failure([&] { (void)stub.run(channel->audit(0)); }),
                  "Workspace detached. Attach again.");
        EXPECT_TRUE(stub.ops().empty()) << "nothing is sent once detached";
        EXPECT_TRUE(stub.session->workspaceDisconnected());
    }
}

const std::string ticket(64, 'f');

// The parameter hides the constant of the same name, so callers can pass a ticket of the wrong
// length. The reply gives the same folder for cwd and directory.
std::string review(const std::string& id, const std::string& ticket) {
    return ok(R"({"cwd":"/home/w","directory":"/home/w","request_id":")" + id + R"(","ticket":")" +
              ticket + R"("})");
}

TEST(WorkspaceApprovalChannel, BeginMapsTheDaemonsAnswers) {
    const std::string invalid = "Invalid workspace approval ticket.";
    // The error code shell_not_ready selects its own exception type whatever the message says; any
    // other refusal passes its message on, and both keep the channel. A ticket of 63 digits, an id
    // that differs in case ("R-1" for "r-1") or a reply without its folders is invalid and
    // detaches.
    const struct {
        std::string reply;
        std::string expected;  ///< "" for a review, "not ready" for ShellNotReady
        bool connected;
    } cases[] = {
        {review("r-1", ticket), "", true},
        {review("r-1", std::string(64, 'F')), "", true},
        {refused("Busy shell.", "shell_not_ready"), "not ready", true},
        {refused("Workspace approval expired.", "expired"), "Workspace approval expired.", true},
        {review("r-1", std::string(63, 'f')), invalid, false},
        {review("R-1", ticket), invalid, false},
        {ok(R"({"request_id":"r-1","ticket":")" + ticket + R"("})"), invalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Stub stub;
        Agent agent;
        auto channel = stub.channel();
        stub.set("review", c.reply);
        std::string got;
        try {
            const auto r =
                stub.run(channel->begin("r-1", "make test", agent.peer, channel->scope(60s)));
            EXPECT_EQ(r.request_id, "r-1");
            EXPECT_EQ(r.cwd, "/home/w");
            EXPECT_EQ(r.directory, "/home/w");
        } catch (const ShellNotReady&) {
            got = "not ready";
        } catch (const std::exception& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(channel->connected(), c.connected);
        const auto requests = stub.requests();
        // One request in total: an invalid review is not followed by a cancel or a second try.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(app_json::write(requests[0]),
                  R"({"op":"review","command":"make test","request_id":"r-1","pid":)" +
                      std::to_string(::getpid()) + R"(,"deadline_ns":)" +
                      std::to_string(stub.boot.load() + 60'000'000'000) + "}");
    }
}

// `receipt` is pasted in as JSON, so a case can pass "null" or an object with members left out.
std::string decided(const std::string& state, const std::string& receipt) {
    return ok(R"({"receipt":)" + receipt + R"(,"request_id":"r-1","state":")" + state + R"("})");
}
const std::string goodReceipt =
    R"({"accepted":true,"after_command_id":7,"completion_untrusted":true})";

TEST(WorkspaceApprovalChannel, DispatchAcceptsOnlyAFullReceipt) {
    const std::string invalid = "Invalid workspace dispatch receipt.";
    // A refusal means the command was not dispatched, so it is reported as it is and the channel
    // stays. Any other bad answer comes after the request went out, when the command may already
    // have run, so it becomes DispatchUnknown and detaches. The receipt must be for r-1, in state
    // dispatched, with accepted and completion_untrusted both true.
    const struct {
        std::string reply;
        std::string expected;  ///< "" for success, else the sentence ("unknown: " the cause's)
        bool connected;
    } cases[] = {
        {decided("dispatched", goodReceipt), "", true},
        {refused("No matching pending workspace approval."),
         "No matching pending workspace approval.", true},
        {decided("denied", goodReceipt), "unknown: " + invalid, false},
        {decided("dispatched", "null"), "unknown: " + invalid, false},
        {decided("dispatched",
                 R"({"accepted":false,"after_command_id":7,"completion_untrusted":true})"),
         "unknown: " + invalid, false},
        {decided("dispatched",
                 R"({"accepted":true,"after_command_id":7,"completion_untrusted":false})"),
         "unknown: " + invalid, false},
        {ok(R"({"receipt":)" + goodReceipt + R"(,"request_id":"r-2","state":"dispatched"})"),
         "unknown: " + invalid, false},
        {decided("dispatched", R"({"accepted":true})"), "unknown", false},
        {"close", "unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Stub stub;
        Agent agent;
        auto channel = stub.channel();
        stub.set("decide", c.reply);
        // Built by hand, without a begin: dispatch takes the request id and the ticket from the
        // review it is given.
        const WorkspaceApproval::Review r{"r-1", ticket, "/home/w", "/home/w"};
        std::string got;
        try {
            const AgentDispatch result =
                stub.run(channel->dispatch(r, agent.peer, channel->scope(60s)));
            EXPECT_EQ(result, (AgentDispatch{true, 7, true}));
        } catch (const DispatchUnknown& unknown) {
            got = "unknown";
            try {
                std::rethrow_exception(unknown.cause());
            } catch (const OmbrixError& cause) {
                // Only the receipt sentence is added to the result. Other causes, such as a
                // receipt lacking members or a closed connection, leave plain "unknown", so those
                // cases do not depend on wording from elsewhere.
                if (std::string(cause.what()) == invalid) got += ": " + std::string(cause.what());
            } catch (...) {
            }
        } catch (const std::exception& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(channel->connected(), c.connected);
        // Exactly one decide, even when the outcome is unknown: a repeat could run the command
        // twice.
        ASSERT_EQ(stub.requests().size(), 1u);
        EXPECT_EQ(app_json::write(stub.requests()[0]),
                  R"({"op":"decide","request_id":"r-1","ticket":")" + ticket +
                      R"(","decision":"allow"})");
    }
}

TEST(WorkspaceApprovalChannel, GuardFailsStaleScopesAndGoneAgentsWithoutSending) {
    Stub stub;
    Agent agent;
    auto channel = stub.channel();
    stub.set("review", review("r-1", ticket));
    stub.set("decide", ok("{}"));
    const WorkspaceApproval::Review r{"r-1", ticket, "/home/w", "/home/w"};

    // Scopes are held between now and 120 s ahead: 300 s is cut to 120 s and -5 s is raised to
    // now. A deadline equal to now already counts as past, which is why the begin below is
    // cancelled.
    EXPECT_EQ(channel->scope(300s).deadline, stub.boot.load() + 120'000'000'000);
    EXPECT_EQ(channel->scope(-5s).deadline, stub.boot.load());
    EXPECT_THROW(stub.run(channel->begin("r-1", "ls", agent.peer, channel->scope(-5s))),
                 CancellationError);

    // Past the deadline by the time the person answers.
    const auto scope = channel->scope(10s);
    // Moves the clock by exactly the scope's 10 s, so now equals the deadline and the dispatch
    // must fail.
    stub.boot += 10'000'000'000;
    EXPECT_THROW(stub.run(channel->dispatch(r, agent.peer, scope)), CancellationError);

    // A reclaim since admission: the older scope fails, a cancel still goes out.
    const auto older = channel->scope(60s);
    bool reclaimed = false;
    // The completion receives a null exception pointer on success, and it runs on the main queue,
    // which therefore has to be pumped before the flag can change.
    channel->reclaim([&](std::exception_ptr error) { reclaimed = !error; });
    EXPECT_TRUE(stub.main.run_until([&] { return reclaimed; }));
    EXPECT_NE(channel->generation(), older.generation);
    EXPECT_THROW(stub.run(channel->begin("r-1", "ls", agent.peer, older)), CancellationError);
    EXPECT_THROW(stub.run(channel->dispatch(r, agent.peer, older)), CancellationError);
    // Cancel takes neither a scope nor a peer, so a reclaim cannot hold it back. The false
    // argument sends "cancel"; true sends "deny".
    stub.run(channel->cancel(r, false));

    // The agent hung up.
    const auto fresh = channel->scope(60s);
    agent.hangUp();
    EXPECT_THROW(stub.run(channel->begin("r-1", "ls", agent.peer, fresh)), CancellationError);

    const auto requests = stub.requests();
    // The reclaim and the cancel are the only requests; each operation that threw above left no
    // trace in the log.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["op"], "reclaim");
    EXPECT_EQ(app_json::write(requests[1]), R"({"op":"decide","request_id":"r-1","ticket":")" +
                                                ticket + R"(","decision":"cancel"})");
    EXPECT_TRUE(channel->connected());

    // Detached: a fresh scope fails the guard too, before anything is sent.
    channel->disconnect();
    // A second agent that is still connected, so that the failure comes from the detached channel
    // and not from the hang-up above.
    Agent another;
    EXPECT_THROW(stub.run(channel->begin("r-2", "ls", another.peer, channel->scope(60s))),
                 CancellationError);
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(WorkspaceApprovalChannel, CancelCheckReceiptAndAudit) {
    Stub stub;
    auto channel = stub.channel();
    const WorkspaceApproval::Review r{"r-1", ticket, "/", "/"};
    // An array with none of the members a dispatch needs: for cancel a successful reply is enough.
    stub.set("decide", ok("[]"));
    stub.run(channel->cancel(r, true));
    EXPECT_EQ(stub.requests().back()["decision"], "deny");

    stub.set("check", ok(R"({"exited":true})"));
    // An exited shell fails the check but says nothing against the connection, so the channel
    // stays attached.
    EXPECT_EQ(failure([&] { stub.run(channel->check()); }), "Workspace shell has exited.");
    EXPECT_TRUE(channel->connected());

    // A null receipt is accepted here, unlike in dispatch, and the state is returned. The reply
    // always names r-1, so asking for r-9 is an error, yet one that does not detach.
    stub.set("receipt", ok(R"({"receipt":null,"request_id":"r-1","state":"dispatched"})"));
    EXPECT_EQ(stub.run(channel->receipt("r-1")), "dispatched");
    EXPECT_EQ(failure([&] { (void)stub.run(channel->receipt("r-9")); }),
              "Invalid workspace receipt.");
    EXPECT_TRUE(channel->connected());

    // The spaces around the colon are scripted on purpose: the result comes back without them, so
    // it is the parsed data written anew and not the daemon's raw text.
    stub.set("audit", ok(R"({"events":[{"seq":6,"kind":"x"}], "oldest_seq" : 1})"));
    EXPECT_EQ(stub.run(channel->audit(5)).view(),
              R"({"events":[{"seq":6,"kind":"x"}],"oldest_seq":1})");
    EXPECT_EQ(stub.requests().back()["after"], 5);
}

// ---- Reclaim, heartbeat and disconnect ------------------------------------------------------

TEST(WorkspaceApprovalChannel, ASecondReclaimJoinsTheFirst) {
    Stub stub;
    auto channel = stub.channel();
    const std::string gate = stub.scratch.path() + "/gate";
    // The daemon holds this reply back until the gate file exists, which keeps the first reclaim
    // in flight while the second is made.
    stub.set("reclaim", "gate:" + gate + ":" + refused("Reclaim failed."));
    std::vector<std::string> completions;
    const UUID before = channel->generation();
    channel->reclaim([&](std::exception_ptr error) {
        completions.push_back(failure([&] {
            if (error) std::rethrow_exception(error);
        }));
    });
    // Read before the queue has run: reclaim changes the generation during the call itself, so
    // older scopes are stale at once. The second call changes it again, although it sends no
    // request of its own.
    const UUID first = channel->generation();
    EXPECT_TRUE(channel->reclaiming());
    channel->reclaim([&](std::exception_ptr) { completions.push_back("second"); });
    EXPECT_NE(first, before);
    EXPECT_NE(channel->generation(), first);
    std::ofstream{gate};
    EXPECT_TRUE(stub.main.run_until([&] { return !completions.empty(); }));
    // Gives a second completion the chance to run, so that the single entry checked next shows
    // that only the first caller's completion is called.
    stub.main.run_pending();
    EXPECT_EQ(completions, std::vector<std::string>{"Reclaim failed."});
    EXPECT_FALSE(channel->reclaiming());
    EXPECT_EQ(stub.ops(), std::vector<std::string>{"reclaim"});
    EXPECT_FALSE(channel->connected()) << "a failed reclaim detaches";
}

TEST(WorkspaceApprovalChannel, HeartbeatEveryFifteenSecondsOnTheInjectedClock) {
    Stub stub;
    auto channel = stub.channel();
    // A request of the test's own queues up behind whatever the heartbeat sent: once it is
    // answered, the heartbeat's reply has been handled too.
    const auto settled = [&] {
        // Audit has no scripted reply here, and the resulting refusal keeps the channel attached,
        // so this can be repeated. Each call adds one "audit" to the log.
        EXPECT_EQ(failure([&] { (void)stub.run(channel->audit(0)); }), "No scripted reply.");
    };
    // One millisecond short of the interval; the next advance of 1 ms completes the 15 s.
    stub.timers.advance(14'999ms);
    settled();
    EXPECT_EQ(stub.ops(), std::vector<std::string>{"audit"}) << "no heartbeat at once";
    stub.timers.advance(1ms);
    settled();
    EXPECT_EQ(stub.ops(), (std::vector<std::string>{"audit", "check", "audit"}));

    // An exited shell is no reason to detach; a refusal is.
    stub.set("check", ok(R"({"exited":true})"));
    stub.timers.advance(15s);
    settled();
    EXPECT_TRUE(channel->connected());
    stub.set("check", refused("Workspace approval is no longer attached. Attach again."));
    stub.timers.advance(15s);
    // Polls instead of calling settled, because the refused check detaches the channel and an
    // audit would then fail with another sentence.
    EXPECT_TRUE(eventually(10, [&] { return !channel->connected(); }));
    EXPECT_EQ(stub.timers.scheduled(), 0u) << "the heartbeat stopped";
    const auto ops = stub.ops();
    // One check each at 15, 30 and 45 s.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "check"), 3);
}

TEST(WorkspaceApprovalChannel, DisconnectIsFinalAndRepeatable) {
    Stub stub;
    auto channel = stub.channel();
    std::vector<std::thread> threads;
    // Four threads disconnect at the same time, and one more call follows after the join; repeated
    // and concurrent calls must all end in the same detached state.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { channel->disconnect(); });
    for (auto& thread : threads) thread.join();
    channel->disconnect();
    EXPECT_FALSE(channel->connected());
    EXPECT_TRUE(stub.session->workspaceDisconnected());
    EXPECT_EQ(stub.timers.scheduled(), 0u);
    // Four heartbeat intervals pass, and the log must stay empty.
    stub.timers.advance(60s);
    EXPECT_TRUE(stub.ops().empty());

    // The daemon hanging up is noticed by `connected`.
    auto other = stub.channel();
    stub.daemon.reset();
    EXPECT_TRUE(eventually(10, [&] { return !other->connected(); }));
}

}  // namespace
