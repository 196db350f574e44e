// The connection as the app uses it: bounds, deadlines and failures of one exchange against the
// real relay and daemon (a stub helper where the host never misbehaves), the daemon check of the
// direct socket, and workspaces that outlive a killed client over the relay, the socket and ssh.
#include "app/workspace/WorkspaceClientConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/workspace/tests/workspace_test_support.h"
#include "platform/dispatch.h"
#include "workspace-host/testing/process_fixture.h"
#include "workspace-host/testing/sshd_fixture.h"

namespace {

using namespace ombrix;
using namespace ombrix::workspace::testing;
using ombrix::app::OmbrixError;
using ombrix::app::WorkspaceClientConnection;
using ombrix::app::testing::failure;
using Environment = WorkspaceClientConnection::Environment;
namespace fs = std::filesystem;

const std::string workspaceProgram = OMBRIX_BIN_DIR "/ombrix-workspace";
// One program plays three parts below: a stub relay helper when the connection starts it, a socket
// server when started with "stub-daemon", and the app's side in its own process when started with
// "client".
const std::string probe = OMBRIX_PROBE;
// The leading space lets the sentence follow directly after a failure's own sentence. On a
// connection that is already closed it stands alone, so the tests compare with substr(1).
const std::string localGone = " Workspace disconnected. Use Workspaces to attach again.";
const std::string sshGone =
    " SSH workspace disconnected. Verify SSH access and the workspace helper, then attach again.";

/// One test's world: a scratch HOME and workspace directory, the environment the helpers get,
/// and every daemon started in that directory ended at the end.
class World {
public:
    // The daemons inherit OMBRIX_WORKSPACE_DIR from this environment. The value is unique to the
    // test's scratch directory, which is how the destructor later finds the processes to end.
    World() : dir(scratch.path() + "/ws") {
        fs::create_directories(scratch.path() + "/home");
        env = {{"PATH", "/usr/bin:/bin"},
               {"LANG", "C"},
               {"SHELL", "/bin/bash"},
               {"HOME", scratch.path() + "/home"},
               {"XDG_CONFIG_HOME", scratch.path() + "/home/.config"},
               {"XDG_DATA_HOME", scratch.path() + "/home/.local/share"},
               {"OMBRIX_WORKSPACE_DIR", dir}};
    }
    // The destructor body runs before the members are destroyed, so the processes are ended while
    // `scratch` still exists.
    ~World() { kill_processes_with("OMBRIX_WORKSPACE_DIR=" + dir); }

    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& [key, value] : env) out.push_back(key + "=" + value);
        return out;
    }
    [[nodiscard]] std::string socket() const { return dir + "/session.sock"; }

    // Declared before `dir` because members are initialised in declaration order and the
    // initialiser of `dir` reads scratch.path().
    ScratchDir scratch;
    std::string dir;
    Environment env;
};

/// A version-1 request of exactly `bytes` serialised bytes (the "version" key included).
app_json::Value requestOfSize(std::size_t bytes, std::string_view op = "hello", int version = 1) {
    // The size is measured on a copy that holds an empty pad and the "version" key, since
    // exchange() adds that key itself. For "hello" the copy is 35 bytes, so 1'048'576 asks for
    // 1'048'541 letters. Each 'x' is written as one byte without escaping. `bytes` must not be
    // less than the size of the copy, or the unsigned subtraction wraps.
    app_json::Value request{{"op", op}, {"pad", ""}};
    app_json::Value sized = request;
    sized["version"] = version;
    request["pad"] = std::string(bytes - app_json::write(sized).size(), 'x');
    return request;
}

bool connected(WorkspaceClientConnection& connection) {
    // The socket is read under the connection's own lock, because other threads may be closing it.
    // Don't call this with `state` already held.
    const std::lock_guard lock(connection.state);
    return connection.connectedSocket().has_value();
}

/// A relay connection to the probe as a stub helper answering as `reply` says.
std::unique_ptr<WorkspaceClientConnection> stub(const std::string& reply,
                                                WorkspaceClientConnection::Clock now = {}) {
    return std::make_unique<WorkspaceClientConnection>(
        std::nullopt, probe, Environment{{"STUB_REPLY", reply}, {"PATH", "/usr/bin:/bin"}},
        std::move(now));
}

// ---- Bounds of one exchange ----------------------------------------------------------------

TEST(WorkspaceClientConnection, RequestBoundsOnTheRealRelayAndDaemon) {
    World world;
    // The relay has to come first: its hello brings up the daemon whose socket the direct
    // connection then opens.
    auto relay =
        std::make_unique<WorkspaceClientConnection>(std::nullopt, workspaceProgram, world.env);
    ASSERT_TRUE(relay->hello()) << "the relay reports the daemon's local approvals";
    auto direct = std::make_unique<WorkspaceClientConnection>(world.socket(), workspaceProgram);
    ASSERT_TRUE(direct->hello());

    for (WorkspaceClientConnection* connection : {relay.get(), direct.get()}) {
        SCOPED_TRACE(connection == relay.get() ? "relay" : "direct socket");
        // The bounds are inclusive and depend on the version: 1'048'576 bytes pass at version 1
        // and 1'048'577 do not, while version 2 already refuses 32'769. The requests are sized
        // with version 1 throughout, which makes no difference because both versions are one digit
        // long.
        const std::string reply = connection->exchange(requestOfSize(1'048'576), 1 << 20, 1);
        EXPECT_NE(reply.find("\"protocol\":1"), std::string::npos) << reply;
        EXPECT_EQ(
            failure([&] { (void)connection->exchange(requestOfSize(1'048'577), 1 << 20, 1); }),
            "Workspace request is too large.");
        EXPECT_EQ(failure([&] { (void)connection->exchange(requestOfSize(32'769), 1 << 20, 2); }),
                  "Workspace request is too large.");
        EXPECT_TRUE(connected(*connection)) << "a refused request keeps the connection";
        EXPECT_TRUE(connection->hello());
    }

    // Local requests belong to the direct socket. The relay connection turns one down before
    // writing anything, so the hello that follows still gets its own reply.
    EXPECT_EQ(failure([&] {
                  (void)relay->localRequest({{"op", "check"}});
              }),
              "Workspace approval requires a direct local connection.");
    EXPECT_TRUE(relay->hello()) << "nothing was sent";
}

// The refusal depends on running inside a task of the main queue, not on the thread: run_pending()
// runs the task on this very thread, and the last exchange, made here outside a task, is answered.
// Had the refused "list" request been sent, its reply of {"size":25} would be read first instead
// of the expected {"size":22}.
TEST(WorkspaceClientConnection, ExchangeOnTheMainThreadIsRefusedWithoutSending) {
    auto connection = stub("size");
    dispatch::LoopQueue main;
    const dispatch::MainQueueBinding binding(main);
    std::string refused;
    main.async([&] {
        refused = failure([&] { (void)connection->exchange({{"op", "list"}}, 100, 1); });
    });
    main.run_pending();
    EXPECT_EQ(refused, "Workspace transport requires an asynchronous request.");
    EXPECT_TRUE(connected(*connection));
    // The stub answers each request with its length: the next reply is this request's own.
    EXPECT_EQ(connection->exchange({{"op", "x"}}, 100, 1), R"({"size":22})");
}

// The cases pin the accepted reply size to the larger of the caller's limit and 1024 bytes. With
// limit 100 a reply of 1000 bytes passes and 1025 fails, with limit 0 a reply of 1024 passes, and
// with limit 2000 a reply of 2001 fails. An empty reply is refused as well. The floor leaves room
// for an error reply even when the caller expects little data.
TEST(WorkspaceClientConnection, ReplyBounds) {
    const struct {
        std::string reply;
        std::size_t limit;
        int version;
        app_json::Value request;
        std::string expected;  ///< the reply, or "error: " and the sentence
    } cases[] = {
        {"size", 100, 2, requestOfSize(32'768, "check", 2), R"({"size":32768})"},
        {"size", 100, 1, requestOfSize(1'048'576), R"({"size":1048576})"},
        {"bytes:1000", 100, 1, {{"op", "list"}}, std::string(1000, 'x')},
        {"bytes:1024", 0, 1, {{"op", "list"}}, std::string(1024, 'x')},
        {"bytes:1025",
         100,
         1,
         {{"op", "list"}},
         "error: Invalid workspace response size." + localGone},
        {"bytes:2001",
         2000,
         1,
         {{"op", "list"}},
         "error: Invalid workspace response size." + localGone},
        {"zero", 100, 1, {{"op", "list"}}, "error: Invalid workspace response size." + localGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + " limit " + std::to_string(c.limit));
        auto connection = stub(c.reply);
        std::string got;
        try {
            // Just OmbrixError is turned into text here; another exception type would escape and
            // fail the test.
            got = connection->exchange(c.request, c.limit, c.version);
        } catch (const OmbrixError& error) {
            got = std::string("error: ") + error.what();
        }
        EXPECT_EQ(got, c.expected);
        const bool failed = c.expected.starts_with("error: ");
        EXPECT_EQ(connected(*connection), !failed);
        if (failed) {
            // Once the size of a reply is refused, the stream can't be matched to requests any
            // more, so the connection is not reused. The second call reports the closed connection
            // alone, without the first failure's sentence.
            EXPECT_EQ(failure([&] {
                          (void)connection->exchange({{"op", "list"}}, 100, 1);
                      }),
                      localGone.substr(1))
                << "a failed exchange closes the connection for good";
            // The child is ended in the background, so its disappearance is polled for rather than
            // expected at once.
            EXPECT_TRUE(eventually(10, [&] { return !connection->childProcess(); }))
                << "the relay child is ended and reaped";
        }
    }
}

// The deadlines are 25 s for version 1 and 3 s for version 2. At an offset of 23'000 ms there are
// 2'000 ms left and the stub answers in time. At 25'000 ms nothing is left, so the request fails
// even though the stub would answer. At 24'990 ms the silent stub is really waited for, but for 10
// ms. Version 2 repeats this with 1'000, 3'000 and 2'990 ms.
TEST(WorkspaceClientConnection, DeadlinesRunOnTheInjectedClock) {
    // The clock reads its start for the deadline, then `offset` later for every wait, so a
    // deadline is missed without waiting for it; an answered case leaves the stub 2 s of real
    // time to answer, which a loaded machine needs.
    const struct {
        std::string reply;
        int version;
        std::chrono::milliseconds offset;
        bool answered;
    } cases[] = {
        {"size", 1, std::chrono::milliseconds(23'000), true},
        {"size", 1, std::chrono::milliseconds(25'000), false},
        {"silent", 1, std::chrono::milliseconds(24'990), false},
        {"size", 2, std::chrono::milliseconds(1'000), true},
        {"size", 2, std::chrono::milliseconds(3'000), false},
        {"silent", 2, std::chrono::milliseconds(2'990), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + " version " + std::to_string(c.version) + " at " +
                     std::to_string(c.offset.count()) + " ms");
        // The counter is shared through a pointer because the clock is a copyable callable and an
        // atomic can't be copied; copies of the clock must count their reads together. It is
        // atomic in case the clock is read from more than one thread.
        auto reads = std::make_shared<std::atomic<int>>(0);
        const auto start = clock::Uptime::now();
        auto connection = stub(c.reply, [reads, start, offset = c.offset] {
            return reads->fetch_add(1) == 0 ? start : start + offset;
        });
        const std::string error = failure([&] {
            (void)connection->exchange({{"op", "list"}}, 100, c.version);
        });
        // failure() gives an empty string when nothing was thrown, which is what an answered case
        // expects.
        EXPECT_EQ(error, c.answered ? "" : "Workspace request timed out." + localGone);
        EXPECT_EQ(connected(*connection), c.answered);
    }
}

// A count from 1 to 33'554'432 bytes (32 MiB) may be asked for. Outside that range pixels()
// returns empty without sending, and a refusal by the host also comes back as empty rather than as
// an exception.
TEST(WorkspaceClientConnection, PixelsAndTheirRefusals) {
    auto image = stub("image");
    const auto pixels = image->pixels(7, WorkspaceClientConnection::maxPixelBytes);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->size(), 33'554'432u);
    EXPECT_EQ(pixels->front(), 'p');

    auto counting = stub("size");
    EXPECT_FALSE(counting->pixels(7, 0));
    EXPECT_FALSE(counting->pixels(7, 33'554'433));
    // A pixel request that had gone out would leave its reply in front of this one, and the size
    // read here would not be the 22 bytes of {"op":"x","version":1}.
    EXPECT_EQ(counting->exchange({{"op", "x"}}, 100, 1), R"({"size":22})")
        << "no request was sent for a count out of range";

    auto gone = stub(R"({"error":"No such image.","ok":false,"version":1})");
    EXPECT_FALSE(gone->pixels(7, 16));
    EXPECT_TRUE(connected(*gone)) << "a refusal from the host keeps the connection";
}

// Approval counts when "local_approval" is the JSON value true; the string "yes" or a missing key
// gives false. Another protocol number, or data that isn't an object, is an error, and the host's
// own error sentence is passed on unchanged. The connection stays open in each case, since the
// exchange itself succeeded.
TEST(WorkspaceClientConnection, HelloNeedsProtocolOne) {
    const struct {
        std::string reply;
        std::string expected;
    } cases[] = {
        {R"({"data":{"protocol":1,"local_approval":true},"ok":true,"version":1})", "true"},
        {R"({"data":{"protocol":1,"local_approval":"yes"},"ok":true,"version":1})", "false"},
        {R"({"data":{"protocol":1},"ok":true,"version":1})", "false"},
        {R"({"data":{"protocol":2,"local_approval":true},"ok":true,"version":1})",
         "Incompatible workspace protocol. Install a matching Ombrix workspace helper."},
        {R"({"data":[1],"ok":true,"version":1})",
         "Incompatible workspace protocol. Install a matching Ombrix workspace helper."},
        {R"({"error":"Busy.","ok":false,"version":1})", "Busy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto connection = stub(c.reply);
        std::string got;
        try {
            got = connection->hello() ? "true" : "false";
        } catch (const std::exception& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(connected(*connection));
    }
}

// A missing helper and an SSH target with a port are both refused by the constructor, before there
// is a connection to use. The rest compares a child given an explicit environment with one that
// inherits the test's own.
TEST(WorkspaceClientConnection, HelperAndEnvironmentOfTheChild) {
    EXPECT_EQ(failure([] {
                  WorkspaceClientConnection c(std::nullopt, "/nonexistent/ombrix-workspace",
                                              Environment{});
              }),
              "The Ombrix workspace helper is missing. Use the bundled Ombrix app.");
    EXPECT_EQ(failure([] {
                  WorkspaceClientConnection c(std::string("devbox:22"), std::nullopt,
                                              Environment{});
              }),
              "Enter an SSH host alias or user@host. Put ports and IPv6 addresses in your SSH "
              "configuration.");

    // The agent trust token never reaches the child, whether given or inherited.
    auto given = std::make_unique<WorkspaceClientConnection>(
        std::nullopt, probe, Environment{{"OMBRIX_AGENT_TOKEN", "trust"}, {"MARK", "given"}});
    ASSERT_EQ(::setenv("OMBRIX_AGENT_TOKEN", "trust", 1), 0);
    ASSERT_EQ(::setenv("MARK", "inherited", 1), 0);
    // With no environment given, the child takes this process's variables as they are during
    // construction. They can therefore be unset straight afterwards, and the child still has to
    // show MARK=inherited.
    auto inherited = std::make_unique<WorkspaceClientConnection>(std::nullopt, probe, std::nullopt);
    ::unsetenv("OMBRIX_AGENT_TOKEN");
    ::unsetenv("MARK");
    for (auto* connection : {given.get(), inherited.get()}) {
        // The answer proves that the child is already running the probe. Read earlier, its
        // environment could still be that of the process before exec.
        ASSERT_EQ(connection->exchange({{"op", "x"}}, 100, 1), R"({"size":22})");
        const auto pid = connection->childProcess();
        ASSERT_TRUE(pid);
        const auto entries = environment_of(*pid);
        const std::string mark = connection == given.get() ? "MARK=given" : "MARK=inherited";
        // Finding the marker shows that the list really is the child's environment. Without it, an
        // empty list would pass the token check below.
        EXPECT_NE(std::find(entries.begin(), entries.end(), mark), entries.end());
        for (const auto& entry : entries) EXPECT_FALSE(entry.starts_with("OMBRIX_AGENT_TOKEN="));
    }
}

// ---- The direct socket's daemon check ---------------------------------------------------------

TEST(WorkspaceClientConnection, DirectSocketPeerMustRunTheInstalledHelper) {
    // A daemon is accepted when the program behind the socket is the helper the app ships, and
    // that file can't be changed by others. One copy is made group-writable and the other is given
    // to another account, each then serving as both daemon and helper so that the file's mode or
    // owner is the sole reason to refuse.
    const passwd* nobody = ::getpwnam("nobody");
    ScratchDir dir(0755);
    const std::string loose = dir.path() + "/loose-helper";
    const std::string foreign = dir.path() + "/foreign-helper";
    for (const std::string& copy : {loose, foreign}) fs::copy_file(probe, copy);
    ::chmod(loose.c_str(), 0775);
    // Giving a file away needs root. Without root, or without a "nobody" account, the copy keeps
    // the test's own user as owner, and the last case expects it to be accepted.
    if (nobody != nullptr && ::geteuid() == 0) ::chown(foreign.c_str(), nobody->pw_uid, 0);

    const struct {
        std::string daemon;  ///< the program serving the socket
        std::string helper;  ///< what the app ships
        std::string expected;
    } cases[] = {
        {probe, probe, ""},
        {probe, workspaceProgram,
         "Cannot verify the local workspace daemon against the bundled helper."},
        {loose, loose, "Local workspace approval requires the installed Ombrix workspace helper."},
        {foreign, foreign,
         ::geteuid() == 0 && nobody != nullptr
             ? "Local workspace approval requires the installed Ombrix workspace helper."
             : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.daemon + " as " + c.helper);
        const std::string socket = dir.path() + "/d.sock";
        // The cases share one socket path, and a daemon ended by SIGKILL can't remove its socket
        // file, so the old one is cleared before the next daemon binds.
        fs::remove(socket);
        Program daemon({c.daemon, "stub-daemon", socket}, {{"STUB_REPLY=size"}, std::nullopt, -1});
        // A throwaway connection shows that the daemon is listening. Otherwise a refusal below
        // could merely mean that it hadn't started yet.
        ASSERT_TRUE(eventually(10, [&] {
            const int probeConnection = connect_unix(socket);
            if (probeConnection >= 0) ::close(probeConnection);
            return probeConnection >= 0;
        }));
        // Construction and request are both inside the lambda, so a refusal at either point is
        // caught. On success the stub reports 36 bytes, the length of the request wrapped in
        // "local" with version 2; in a refused case this comparison is never reached.
        std::string got = failure([&] {
            WorkspaceClientConnection connection(socket, c.helper);
            EXPECT_EQ(
                connection.localRequest({{"op", "check"}}),
                R"({"size":)" +
                    std::to_string(std::string(R"({"local":{"op":"check"},"version":2})").size()) +
                    "}");
        });
        EXPECT_EQ(got, c.expected);
        daemon.kill(SIGKILL);
        (void)daemon.wait(10);
    }
}

// ---- Survival of a killed client --------------------------------------------------------------

/// The app's side in a process of its own (the probe's client role).
class Client {
public:
    // With `uid` set, the process runs under that account, which is why the program started is the
    // copy from probeCopy(). The client prints "ready" first, and that line must be read before
    // the first ask().
    Client(std::vector<std::string> arguments, std::vector<std::string> env,
           std::optional<uid_t> uid = std::nullopt) {
        arguments.insert(arguments.begin(), {probeCopy(), "client"});
        program = std::make_unique<Program>(std::move(arguments),
                                            Program::Options{std::move(env), uid, -1});
    }

    /// One line of the client's output within `seconds`; "" on a time-out or the end.
    std::string line(double seconds = 30) {
        // The deadline covers the whole line, however many reads it takes. Bytes after the newline
        // stay in `buffer` for the next call.
        const double until = clock::uptime_seconds() + seconds;
        for (;;) {
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                std::string out = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return out;
            }
            const double left = until - clock::uptime_seconds();
            if (left <= 0) return "";
            pollfd entry{program->stdout_fd(), POLLIN, 0};
            // The added millisecond rounds up, so a remainder such as 0.0004 s waits 1 ms instead
            // of polling with 0.
            if (::poll(&entry, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
            char chunk[65536];
            const ssize_t got = ::read(program->stdout_fd(), chunk, sizeof chunk);
            if (got <= 0) return "";
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Requests and replies are paired by order alone. After a time-out the late reply is still to
    // come, and the next call would take it for its own.
    std::string ask(const std::string& request, double seconds = 30) {
        if (!write_all(program->stdin_fd(), request + "\n")) return "";
        return line(seconds);
    }

    /// The probe copied where any account can run it.
    static const std::string& probeCopy() {
        // Both statics live until the test program ends, so one copy serves every client. The
        // directory comes first because the initialiser of `path` uses it.
        static const ScratchDir dir(0755);
        static const std::string path = [] {
            const std::string copy = dir.path() + "/workspace_client_probe";
            fs::copy_file(probe, copy);
            ::chmod(copy.c_str(), 0755);
            return copy;
        }();
        return path;
    }

    std::unique_ptr<Program> program;
    std::string buffer;
};

std::string input(std::string_view text) {
    // Writing through app_json escapes the carriage return and any quotes in `text`, which a
    // string joined by hand would not.
    return app_json::write(
        app_json::Value{{"op", "call"}, {"request", {{"op", "input"}, {"id", 0}, {"text", text}}}});
}
const std::string snapshot = R"({"op":"call","request":{"op":"snapshot","id":0}})";

/// Opens `name` through `client`, types a marker and waits until the screen shows it.
void openAndType(Client& client, const std::string& name) {
    // `name` is put into the JSON unescaped, so it must be a plain word.
    ASSERT_EQ(client.ask(R"({"op":"create","name":")" + name + R"(","shell":"/bin/bash"})"),
              R"({"data":{},"ok":true,"version":1})");
    ASSERT_EQ(client.ask(input("echo MARK-$((6*7))\r")), R"({"data":{},"ok":true,"version":1})");
    // The terminal echoes the typed MARK-$((6*7)), which doesn't contain MARK-42. Seeing 42 means
    // that the shell has run the command.
    ASSERT_TRUE(
        eventually(20, [&] { return client.ask(snapshot).find("MARK-42") != std::string::npos; }));
}

/// Attaches `name` again through `client` and returns its first snapshot.
std::string attachAgain(Client& client, const std::string& name) {
    // The attach is repeated for up to 20 s until it succeeds. On failure the returned text lacks
    // the marker, so the caller's search for MARK-42 fails and shows the reason.
    const bool attached = eventually(20, [&] {
        return client.ask(R"({"op":"attach","name":")" + name + R"("})") ==
               R"({"data":{},"ok":true,"version":1})";
    });
    return attached ? client.ask(snapshot) : "not attached";
}

TEST(WorkspaceClientSurvival, KilledClientOverTheRelayAndTheDirectSocket) {
    World world;
    // The order matters, since the second transport has no means here of starting a daemon. Each
    // one uses its own workspace name, so the second create doesn't meet the first's workspace.
    const std::vector<std::pair<std::string, std::vector<std::string>>> transports = {
        {"w1", {"relay", workspaceProgram}},
        {"w2", {"socket", world.socket(), workspaceProgram}},
    };
    // The relay starts the daemon that the direct socket then reaches.
    for (const auto& [name, transport] : transports) {
        SCOPED_TRACE(transport.front());
        {
            Client first(transport, world.entries());
            ASSERT_EQ(first.line(), "ready");
            openAndType(first, name);
            // SIGKILL gives the client no chance to detach or clean up, and waiting for its end
            // keeps the two clients from overlapping. The second client types nothing, so a marker
            // it sees must come from the shell that lived on.
            first.program->kill(SIGKILL);
            ASSERT_TRUE(first.program->wait(10));
        }
        Client second(transport, world.entries());
        ASSERT_EQ(second.line(), "ready");
        EXPECT_NE(attachAgain(second, name).find("MARK-42"), std::string::npos);
    }
}

std::string readAll(const std::string& path) {
    // A file that can't be opened reads as "", so a process that ends while /proc is being
    // searched simply doesn't match. NUL bytes are kept, which the search in cmdline relies on.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WorkspaceClientSurvival, OverSshAsTheTestAccount) {
    if (!SshdFixture::available()) GTEST_SKIP() << "the ssh fixture needs root";
    auto started = SshdFixture::start(OMBRIX_BIN_DIR);
    ASSERT_TRUE(started) << started.error();
    SshdFixture& sshd = **started;
    const std::string knownHosts = readAll(sshd.known_hosts());
    const AccountSshConfig config(sshd, knownHosts);
    // The client is deliberately given a token, so that the check of the remote processes further
    // down has something to find if it were passed on.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + config.home, "LANG=C",
                                          "OMBRIX_AGENT_TOKEN=trust-token"};
    const std::vector<std::string> transport = {"ssh", "fixture"};
    {
        Client first(transport, env, sshd.uid());
        ASSERT_EQ(first.line(), "ready");
        EXPECT_EQ(first.ask("hello"), "hello false") << "never local approvals over ssh";
        openAndType(first, "w1");
        first.program->kill(SIGKILL);
        ASSERT_TRUE(first.program->wait(10));
    }
    {
        Client second(transport, env, sshd.uid());
        ASSERT_EQ(second.line(), "ready");
        EXPECT_NE(attachAgain(second, "w1").find("MARK-42"), std::string::npos);

        // The server side killed while a reply is due: the relay stopped, asked, then killed.
        std::vector<pid_t> relays;
        // The first client's relay ends once its ssh session is gone.
        ASSERT_TRUE(eventually(
            10,
            [&] {
                relays.clear();
                for (pid_t pid : processes_with("OMBRIX_WORKSPACE_DIR=" + sshd.workspace_dir())) {
                    const std::string cmdline =
                        readAll("/proc/" + std::to_string(pid) + "/cmdline");
                    // Arguments in /proc cmdline each end with a NUL, so this matches a last
                    // argument of exactly "relay". The length 7 is needed because the literal
                    // begins with a NUL: without it the string would be empty and every process
                    // would match.
                    if (cmdline.ends_with(std::string("\0relay\0", 7))) relays.push_back(pid);
                }
                return relays.size() == 1;
            }))
            << relays.size() << " relays";
        ASSERT_EQ(::kill(relays[0], SIGSTOP), 0);
        // The relay is stopped with nothing unread, so any bytes that appear in its input later
        // must belong to the snapshot request.
        ASSERT_EQ(unread_bytes(relays[0], STDIN_FILENO), 0u);
        // Written directly rather than through ask(), which would block waiting for a reply that
        // the stopped relay can't give.
        ASSERT_TRUE(write_all(second.program->stdin_fd(), snapshot + "\n"));
        // The request has crossed ssh and waits, unread, at the stopped relay.
        ASSERT_TRUE(eventually(10, [&] { return unread_bytes(relays[0], STDIN_FILENO) > 0u; }));
        ASSERT_EQ(::kill(relays[0], SIGKILL), 0);
        // The request under way reports the lost transport together with the advice; the next one
        // finds the connection closed and gets the advice alone.
        EXPECT_EQ(second.line(), "error: Workspace transport closed." + sshGone);
        EXPECT_EQ(second.ask(snapshot), "error: " + sshGone.substr(1));
    }
    // These are the processes on the server's side, which the token must not have reached over
    // ssh.
    for (pid_t pid : processes_with("OMBRIX_WORKSPACE_DIR=" + sshd.workspace_dir())) {
        for (const auto& entry : environment_of(pid))
            EXPECT_FALSE(entry.starts_with("OMBRIX_AGENT_TOKEN=")) << pid;
    }

    // A changed host key: ssh refuses and exits before the first exchange.
    std::ofstream(config.folder + "/known_hosts")
        << knownHosts.substr(0, knownHosts.find(' ')) << " " << readAll(sshd.client_key() + ".pub");
    // The known_hosts line now pairs the server's name with the client's public key, a well-formed
    // key that the server can't present. The temporary stream is closed at the end of its
    // statement, so the file is complete before ssh starts. "ready" still appears because it
    // doesn't wait for ssh to connect; the refusal shows up as the connection closing.
    Client refused(transport, env, sshd.uid());
    ASSERT_EQ(refused.line(), "ready");
    EXPECT_EQ(refused.ask("wait-closed"), "closed");
    EXPECT_EQ(refused.ask(snapshot), "error: " + sshGone.substr(1));
}

}  // namespace
