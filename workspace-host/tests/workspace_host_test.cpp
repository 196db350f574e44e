// ombrix-workspace as users run it: the command line, the private directory, the daemon's
// start-up and connection rules, the relay's frames against a scripted daemon, and workspaces
// that survive their clients, locally and over ssh.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/json.h"
#include "platform/clock.h"
#include "workspace-host/testing/process_fixture.h"
#include "workspace-host/testing/sshd_fixture.h"
#include "workspace-host/tests/requests_support.h"

namespace {

using namespace ombrix;
using namespace ombrix::workspace::testing;
namespace fs = std::filesystem;

// The macro must expand to a string literal, since it is joined to the path by literal
// concatenation.
const std::string program = OMBRIX_BIN_DIR "/ombrix-workspace";

// Replies are compared byte for byte, so key order, spacing and the helper's version all count; a
// change to any of them needs a change here.
constexpr std::string_view hello_reply =
    R"({"data":{"helper":"2.7.1","local_approval":true,"protocol":1},"ok":true,"version":1})";
constexpr std::string_view hello = R"({"version":1,"op":"hello"})";
constexpr std::string_view list = R"({"version":1,"op":"list"})";

// The name is inserted without escaping, so it must hold no quotes or backslashes. The shell is
// fixed so that the commands typed by the tests behave alike everywhere.
std::string create(std::string_view name) {
    return R"({"version":1,"op":"create","name":")" + std::string(name) +
           R"(","shell":"/bin/bash"})";
}
std::string attach(std::string_view name) {
    return R"({"version":1,"op":"attach","name":")" + std::string(name) + R"("})";
}
const std::string snapshot = call(R"({"op":"snapshot","id":0})");

// Looks at a symbolic link itself, not at its target. The mask keeps the set-id and sticky bits,
// so a comparison with 0700 also proves those are off. A missing path gives 0, which matches none
// of the modes the tests expect.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/// One test's world: a scratch folder for HOME, XDG folders and the workspace directory, the
/// environment the programs get, and every daemon started in that directory ended at the end.
class World {
public:
    // `dir` is only named here. Making it is the daemon's job, and several tests check how that
    // goes or prepare the folder themselves.
    World() : dir(scratch.path() + "/ws") {
        fs::create_directories(scratch.path() + "/home");
        // This is the whole environment, with nothing inherited from the test program. The
        // workspace directory must stay last, because DirectoryAndStartUpChecks replaces
        // env.back().
        env = {"PATH=/usr/bin:/bin",
               "LANG=C",
               "SHELL=/bin/bash",
               "HOME=" + scratch.path() + "/home",
               "XDG_CONFIG_HOME=" + scratch.path() + "/home/.config",
               "XDG_DATA_HOME=" + scratch.path() + "/home/.local/share",
               "OMBRIX_WORKSPACE_DIR=" + dir};
    }
    // A daemon started by a relay is no Program of the test and outlives that relay, so it is
    // found by its environment. `dir` is read at this moment, so a test that changes it must give
    // its programs the same value.
    ~World() { kill_processes_with("OMBRIX_WORKSPACE_DIR=" + dir); }

    // `extra` is added for this one program and leaves `env` as it was. `word` is the only
    // argument; a test that needs options builds its Program directly.
    std::unique_ptr<Program> start(std::string word, std::vector<std::string> extra = {}) {
        std::vector<std::string> e = env;
        e.insert(e.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(std::vector<std::string>{program, std::move(word)},
                                         Program::Options{std::move(e), std::nullopt, -1});
    }
    /// The daemons serving this directory (the relay's children and their shells excluded).
    std::vector<pid_t> daemons() const {
        // The environment entry also matches relays and the shells that inherited it, so the
        // command line decides which of them are daemons.
        std::vector<pid_t> out;
        for (pid_t pid : processes_with("OMBRIX_WORKSPACE_DIR=" + dir)) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string all((std::istreambuf_iterator<char>(cmdline)), {});
            // The kernel ends each argument with a NUL, so a daemon's command line ends in NUL,
            // "serve", NUL. The length 7 (1 + 5 + 1) is given because a string built from the bare
            // literal would stop at the first NUL.
            if (all.ends_with(std::string("\0serve\0", 7))) out.push_back(pid);
        }
        return out;
    }
    /// Waits until the daemon's socket answers hello on a fresh connection.
    bool serving(double seconds = 10) const {
        // Asks for a real reply because the socket file alone proves nothing: a killed daemon
        // leaves it behind. Each try closes its connection again, so it holds one of the daemon's
        // places only briefly.
        return eventually(seconds, [&] {
            const int fd = connect_unix(dir + "/session.sock");
            if (fd < 0) return false;
            const bool ok = write_all(fd, frame(hello)) && read_frame(fd, 5) == hello_reply;
            ::close(fd);
            return ok;
        });
    }

    // Must be declared before `dir`, whose initialiser reads its path. It is also destroyed after
    // the destructor's body has run, so the folder is removed only once the daemons have been sent
    // their kill.
    ScratchDir scratch;
    std::string dir;
    std::vector<std::string> env;
};

/// The text rows of a snapshot reply, and whether it was complete and at the live bottom.
struct Screen {
    std::vector<std::string> lines;
    // Stays false unless the reply says that something changed and does not call itself partial.
    bool complete = false;
    bool at_bottom = false;
    bool alternate = false;
};

// A reply that is not JSON or has no "data" gives a default Screen, with no lines and every flag
// false, so the caller's expectations fail without a crash.
Screen read_screen(const std::string& reply) {
    Screen screen;
    // Only the text before the first NUL is JSON. Without a NUL, find gives npos and substr takes
    // the whole reply.
    auto parsed = json::parse(reply.substr(0, reply.find('\0')));
    if (!parsed) return screen;
    const json::Value* data = parsed->find("data");
    if (data == nullptr) return screen;
    if (const auto* lines = data->find("lines"); lines && lines->if_array()) {
        for (const auto& line : *lines->if_array()) {
            if (const auto* text = line.if_string()) screen.lines.push_back(*text);
        }
    }
    // A missing "partial" counts as not partial, but a missing "changed" counts as incomplete.
    // Where these keys are present they must be booleans, as the result of if_bool is dereferenced
    // unchecked.
    const json::Value* partial = data->find("partial");
    screen.complete = data->find("changed") && *data->find("changed")->if_bool() &&
                      (partial == nullptr || !*partial->if_bool());
    // Offset 0 is the live bottom; a missing offset, or one that is not an unsigned number, leaves
    // the flag false.
    const json::Value* offset = data->find("offset");
    screen.at_bottom = offset && offset->if_unsigned() && *offset->if_unsigned() == 0;
    if (const auto* alt = data->find("alternate")) screen.alternate = *alt->if_bool();
    return screen;
}

// The newline after each row keeps a search from matching text that runs from one row into the
// next.
std::string joined(const Screen& screen) {
    std::string out;
    for (const auto& line : screen.lines) out += line + "\n";
    return out;
}

/// Types `command` and waits until a line starting with `marker` shows, returning that line.
std::optional<std::string> type_and_find(Program& relay, const std::string& command,
                                         const std::string& marker) {
    // The carriage return is what the Enter key sends. The relay must already have created or
    // attached a workspace, or the input is not acknowledged and nothing is returned.
    if (relay.exchange(input(command + "\r")) != ok_empty) return std::nullopt;
    std::optional<std::string> found;
    // A request without a reply counts as "not yet", so polling goes on until the ten seconds are
    // over.
    eventually(10, [&] {
        auto reply = relay.exchange(snapshot);
        if (!reply) return false;
        // Deltas list only what changed: ask again from scratch for the whole screen.
        for (const auto& line : read_screen(*reply).lines) {
            // The marker must begin the row, which tells the command's output from its echo: a row
            // such as "$ echo PID=$$" starts with the prompt. When several rows match, the lowest
            // one wins.
            if (line.starts_with(marker)) found = line;
        }
        return found.has_value();
    });
    return found;
}

// ---- Command line and directory ---------------------------------------------------------------

TEST(WorkspaceHost, CommandLines) {
    World world;
    const std::string usage = "ombrix-workspace: usage: ombrix-workspace serve | relay\n";
    const std::string relative = "ombrix-workspace: workspace socket directory must be absolute\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
        std::string err;
    };
    // Without a workspace directory the program falls back on HOME, so --help succeeds with this
    // environment and fails in the row where HOME is unset too.
    const std::vector<std::string> no_dir = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    // The directory is worked out before --help is answered, which is why the same --help exits
    // with 0 or 1 depending on the environment. Each wait option belongs to one word, the request
    // wait to serve and the transfer wait to relay, and each has its own upper bound: 60001 and
    // 20001 are one too many.
    const std::vector<Case> cases = {
        {{"--help"}, world.env, 0, "Usage: ombrix-workspace serve | relay\n", ""},
        {{"--help"}, no_dir, 0, "Usage: ombrix-workspace serve | relay\n", ""},
        {{}, world.env, 1, "", usage},
        {{"Serve"}, world.env, 1, "", usage},
        {{"serve", "extra"}, world.env, 1, "", usage},
        // The tests' shorter waits: a whole number of milliseconds up to the program's own wait.
        {{"serve", "--test-request-wait-ms="}, world.env, 1, "", usage},
        {{"serve", "--test-request-wait-ms=0"}, world.env, 1, "", usage},
        {{"serve", "--test-request-wait-ms=60001"}, world.env, 1, "", usage},
        {{"serve", "--test-request-wait-ms=5s"}, world.env, 1, "", usage},
        {{"serve", "--test-request-wait-ms=-1"}, world.env, 1, "", usage},
        {{"relay", "--test-request-wait-ms=10"}, world.env, 1, "", usage},
        {{"relay", "--test-transfer-wait-ms=20001"}, world.env, 1, "", usage},
        {{"serve", "--test-transfer-wait-ms=10"}, world.env, 1, "", usage},
        {{"\xff\xfe"}, world.env, 1, "", usage},
        {{"--help"}, {"PATH=/usr/bin:/bin", "OMBRIX_WORKSPACE_DIR=relative/ws"}, 1, "", relative},
        {{"serve"}, {"PATH=/usr/bin:/bin", "OMBRIX_WORKSPACE_DIR=relative/ws"}, 1, "", relative},
        {{"relay"}, {"PATH=/usr/bin:/bin", "OMBRIX_WORKSPACE_DIR=relative/ws"}, 1, "", relative},
        {{"relay"}, {"PATH=/usr/bin:/bin", "OMBRIX_WORKSPACE_DIR="}, 1, "", relative},
        {{"--help"}, {"PATH=/usr/bin:/bin"}, 1, "", "ombrix-workspace: HOME is unavailable\n"},
        {{"--help"}, {"HOME="}, 1, "", relative},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The rows have no labels, so a failure is identified by the arguments and environment it
        // ran with.
        SCOPED_TRACE(testing::PrintToString(argv) + " " + testing::PrintToString(c.env));
        const Completed done = run_to_end(argv, c.env);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.out, c.out);
        EXPECT_EQ(done.err, c.err);
    }
    EXPECT_FALSE(fs::exists(world.dir)) << "no command above starts anything";
}

TEST(WorkspaceHost, DirectoryAndStartUpChecks) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // `prepare` sets up one bad state before serve runs, and `after`, where present, checks that
    // the refused file or folder was left as it was.
    struct Case {
        const char* label;
        std::function<void(const std::string& dir)> prepare;
        std::string err;  ///< after "ombrix-workspace: "
        std::function<void(const std::string& dir)> after;
    };
    // mkdir and open pass their mode through the umask, so the rows that need an exact 0755 or
    // 0644 set it again with chmod.
    const Case cases[] = {
        {"mode 0755 kept",
         [](const std::string& d) { ::mkdir(d.c_str(), 0755), ::chmod(d.c_str(), 0755); },
         "workspace directory must be owned by this user with mode 0700",
         [](const std::string& d) { EXPECT_EQ(mode_of(d), 0755u); }},
        {"another owner",
         [&](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             // The mode is the right one here, so the owner alone must cause the refusal.
             ASSERT_EQ(::chown(d.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "workspace directory must be owned by this user with mode 0700", nullptr},
        {"symbolic link",
         [](const std::string& d) {
             ::mkdir((d + "-real").c_str(), 0700);
             // The target has the right owner and mode, so the folder would pass if the link were
             // followed.
             ASSERT_EQ(::symlink((d + "-real").c_str(), d.c_str()), 0);
         },
         "workspace directory must be owned by this user with mode 0700", nullptr},
        {"missing parent", [](const std::string& d) { (void)d; },
         "No such file or directory (os error 2)", nullptr},
        {"lock is a symbolic link",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             // The target exists and can be opened, so error 40 (ELOOP) shows that the daemon
             // opens its lock without following links.
             ASSERT_EQ(::symlink("/dev/null", (d + "/owner.lock").c_str()), 0);
         },
         "Too many levels of symbolic links (os error 40)", nullptr},
        {"lock mode 0644",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::close(::open((d + "/owner.lock").c_str(), O_CREAT | O_WRONLY, 0644));
             ::chmod((d + "/owner.lock").c_str(), 0644);
         },
         "invalid workspace lock file", nullptr},
        {"lock is a directory",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::mkdir((d + "/owner.lock").c_str(), 0700);
         },
         "Is a directory (os error 21)", nullptr},
        {"file at the socket path",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::close(::open((d + "/session.sock").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "invalid workspace socket file",
         [](const std::string& d) { EXPECT_TRUE(fs::is_regular_file(d + "/session.sock")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Giving a folder to another user needs root.
        if (std::string_view(c.label) == "another owner" && ::geteuid() != 0) continue;
        World world;
        // Two levels are now missing, ws/deeper and the ws inside it. The daemon makes only the
        // last one, so it reports the absent parent.
        if (std::string_view(c.label) == "missing parent") world.dir += "/deeper/ws";
        c.prepare(world.dir);
        auto env = world.env;
        // World filled its environment before `dir` was changed above, so the entry is written
        // again for every row.
        env.back() = "OMBRIX_WORKSPACE_DIR=" + world.dir;
        const Completed done = run_to_end({program, "serve"}, env);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.err, "ombrix-workspace: " + c.err + "\n");
        if (c.after) c.after(world.dir);
    }
}

TEST(WorkspaceHost, DaemonMakesItsDirectoryAndKeepsItAgainstASecondServe) {
    World world;
    auto first = world.start("serve");
    ASSERT_TRUE(world.serving());
    EXPECT_EQ(mode_of(world.dir), 0700u);
    EXPECT_EQ(mode_of(world.dir + "/owner.lock"), 0600u);
    EXPECT_EQ(mode_of(world.dir + "/session.sock"), 0600u);

    // Error 11 (EAGAIN) is what a non-blocking lock attempt reports while another process holds
    // the lock; the second serve gives up at once and does not wait its turn.
    const Completed second = run_to_end({program, "serve"}, world.env);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ombrix-workspace: Resource temporarily unavailable (os error 11)\n");
    // A fresh connection must still be answered, which proves that the losing process neither
    // removed nor replaced the socket.
    EXPECT_TRUE(world.serving(1)) << "the first daemon keeps serving";
    EXPECT_FALSE(first->wait(0));

    // A socket left by a killed daemon is replaced by the next one.
    first->kill(SIGKILL);
    // The lock goes only when its holder has exited, so starting the next daemon without this wait
    // could fail with the error tested above.
    ASSERT_TRUE(first->wait(10));
    // SIGKILL leaves no chance to clean up. This confirms that the old socket really is in the
    // next daemon's way.
    EXPECT_TRUE(fs::exists(world.dir + "/session.sock"));
    auto next = world.start("serve");
    EXPECT_TRUE(world.serving());
}

TEST(WorkspaceHost, DescriptorAllowanceIsRaisedTo768OrTheHardLimit) {
    // The first text is prlimit's soft:hard pair, the second the soft limit expected afterwards.
    // With 64:4096 the daemon can reach 768; with 64:500 the hard limit stops it at 500.
    const std::pair<std::string, std::string> cases[] = {{"64:4096", "768"}, {"64:500", "500"}};
    for (const auto& [limits, soft] : cases) {
        SCOPED_TRACE(limits);
        World world;
        // prlimit sets the limits and then becomes the program by exec, so the pid stays the same
        // and /proc shows the daemon's own limits.
        Program daemon({"/usr/bin/prlimit", "--nofile=" + limits, program, "serve"},
                       {world.env, std::nullopt, -1});
        ASSERT_TRUE(world.serving());
        std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/limits");
        std::string line;
        std::string found;
        while (std::getline(in, line)) {
            if (line.starts_with("Max open files")) found = line;
        }
        // The row reads "Max open files", then the soft limit, then the hard one. With the label
        // cut off, the first field is the soft limit.
        std::istringstream fields(found.substr(std::strlen("Max open files")));
        std::string got;
        fields >> got;
        EXPECT_EQ(got, soft) << found;
    }
}

// ---- Connections ------------------------------------------------------------------------------

TEST(WorkspaceHost, EightyConnectionsAreServedAndTheNextIsClosed) {
    World world;
    auto daemon = world.start("serve");
    ASSERT_TRUE(world.serving());
    std::vector<int> held;
    // Waiting for each reply matters: connect succeeds as soon as the kernel queues the
    // connection, and only an answer shows that the daemon has accepted it and given it a place.
    for (int i = 0; i < 80; ++i) {
        const int fd = connect_unix(world.dir + "/session.sock");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, frame(hello)));
        ASSERT_EQ(read_frame(fd), hello_reply) << "connection " << i;
        held.push_back(fd);
    }
    // The kernel still lets this one connect, so the refusal shows as a close. The result of the
    // write is ignored because the daemon may have closed its end already.
    const int extra = connect_unix(world.dir + "/session.sock");
    ASSERT_GE(extra, 0);
    (void)write_all(extra, frame(hello));
    EXPECT_TRUE(closed_within(extra, 10)) << "the 81st connection is closed without a reply";
    ::close(extra);

    ::close(held.back());
    // With 79 left, one place is free. serving() keeps trying, which gives the daemon time to
    // notice the close.
    held.pop_back();
    EXPECT_TRUE(world.serving()) << "a place freed by a closed connection is used again";
    for (int fd : held) ::close(fd);
}

TEST(WorkspaceHost, PeerOfAnotherUserIsClosedWithoutAReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    World world;
    auto daemon = world.start("serve");
    ASSERT_TRUE(world.serving());
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The directory stays private: the other user reaches the same socket through a link in a
    // folder it may enter.
    ScratchDir open_dir(0755);
    const std::string link = open_dir.path() + "/sock";
    // A hard link is a second name for the same socket, so the chmod below applies to the daemon's
    // own socket as well. File permissions then let the other user connect, and only the daemon's
    // check of its peer can turn it away. Both folders are under /tmp because a hard link cannot
    // cross file systems.
    ASSERT_EQ(::link((world.dir + "/session.sock").c_str(), link.c_str()), 0);
    ASSERT_EQ(::chmod(link.c_str(), 0666), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        // The group must change first, as the process may no longer do so once it has given up
        // root. The child leaves by _exit throughout, so it never runs World's destructor, which
        // would kill the daemon under test.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        const int fd = connect_unix(link);
        if (fd < 0) ::_exit(4);
        (void)write_all(fd, frame(hello));
        ::_exit(closed_within(fd, 10) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no user switch, 4: no connection, 5: answered";
    // Turning a peer away must not disturb service for the owner.
    EXPECT_TRUE(world.serving(1));
}

// ---- The relay's frames -----------------------------------------------------------------------

/// A daemon stand-in on the workspace socket: answers each request by `answer`, which returns
/// the raw bytes to send (nothing: hang up).
class ScriptedDaemon {
public:
    using Answer = std::function<std::optional<std::string>(const std::string& request)>;
    // The socket is listening when the constructor returns, so a relay started afterwards finds it
    // and has no cause to start a real daemon. One connection is accepted, which is enough for one
    // relay. `answer` runs on the other thread, so it should only read what it captures.
    ScriptedDaemon(const std::string& dir, Answer answer) {
        ::mkdir(dir.c_str(), 0700);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/session.sock";
        // The structure starts zeroed and at most its size less one is copied, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            std::abort();
        thread_ = std::thread([this, answer = std::move(answer)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Ends when the relay closes, sends a cut frame or stays silent for 30 seconds, or
            // when `answer` returns nothing or the reply cannot be written.
            while (auto request = read_frame(fd, 30)) {
                auto reply = answer(*request);
                if (!reply || !write_all(fd, *reply)) break;
            }
            ::close(fd);
        });
    }
    ~ScriptedDaemon() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above wakes a thread still waiting in accept4, as when no relay ever
        // connected. The descriptor is closed only after the join, so its number cannot be reused
        // while the thread may still be using it.
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

TEST(WorkspaceRelay, FramesBothWays) {
    // 32 MiB of payload. With the one NUL byte put before it the reply is 33,554,433 bytes, the
    // largest accepted; the row above that one announces 33,554,434 and is refused.
    const std::string big_reply(33'554'432, 'p');
    struct Case {
        const char* label;
        std::string input;  ///< bytes the client writes to the relay (then closes its input)
        ScriptedDaemon::Answer answer;
        int status;
        std::string err;
        // The size of the last reply, not a sum: the row with two requests gets "ok" twice and
        // still expects 2.
        std::size_t reply_bytes;  ///< payload bytes the client reads back
    };
    const auto echo_ok = [](const std::string&) { return frame("ok"); };
    // The rows with a bad length send a bare header, or a header and one byte, so the relay must
    // refuse on the announced length without waiting for the payload. The cut input is 10 bytes
    // long: the 4 of the header and 6 of the body.
    const Case cases[] = {
        {"request of 0 bytes", frame_header(0), echo_ok, 1, "invalid workspace frame length", 0},
        {"request one byte over", frame_header(1'048'577) + "x", echo_ok, 1,
         "invalid workspace frame length", 0},
        {"request at the limit", frame(std::string(1'048'576, 'r')), echo_ok, 0, "", 2},
        {"reply of 0 bytes", frame(hello), [](const std::string&) { return frame_header(0); }, 1,
         "invalid workspace frame length", 0},
        {"reply one byte over", frame(hello),
         [](const std::string&) { return frame_header(33'554'434); }, 1,
         "invalid workspace frame length", 0},
        {"reply at the limit", frame(hello),
         [&](const std::string&) { return frame(std::string("\0", 1) + big_reply); }, 0, "",
         33'554'433},
        {"input cut inside a frame", frame(hello).substr(0, 10), echo_ok, 1,
         "failed to fill whole buffer", 0},
        {"input closed between requests", frame(hello) + frame(list), echo_ok, 0, "", 2},
        {"daemon hangs up", frame(hello),
         [](const std::string&) { return std::optional<std::string>(); }, 1,
         "workspace daemon disconnected", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World world;
        // Must exist before the relay starts, or the relay would find no socket and start a daemon
        // of its own.
        ScriptedDaemon daemon(world.dir, c.answer);
        auto relay = world.start("relay");
        // A request of 1 MiB does not fit in a pipe's buffer, so it is written on its own thread
        // while this one reads. Closing the input afterwards tells the relay that no more requests
        // follow; without it the relay would wait for another frame.
        std::thread writer([&] {
            (void)write_all(relay->stdin_fd(), c.input);
            relay->close_stdin();
        });
        std::size_t read = 0;
        while (auto reply = read_frame(relay->stdout_fd(), 30)) read = reply->size();
        // The writer uses the relay's input descriptor, so it must finish before `relay` goes
        // away.
        writer.join();
        // A relay that still runs after the wait gives nothing, which equals no status and so
        // fails the row.
        EXPECT_EQ(relay->wait(30), c.status);
        EXPECT_EQ(relay->stderr_text(), c.err.empty() ? "" : "ombrix-workspace: " + c.err + "\n");
        EXPECT_EQ(read, c.reply_bytes);
    }
}

// ---- Workspaces that outlive their clients ----------------------------------------------------

/// What a shell shows after this: colours, a long scrollback, then the alternate screen.
const std::string fill_screen =
    "printf '\\033[31mred\\033[0m\\n'; seq 1 200; printf '\\033[?1049hALT-SCREEN\\n'; "
    "echo PID=$$";

/// Attaches `name` through `relay`, retrying while the daemon has yet to see the last client go.
bool attach_when_free(Program& relay, std::string_view name) {
    return eventually(10, [&] { return relay.exchange(attach(name)) == ok_empty; });
}

TEST(WorkspaceSurvival, RelayKilledMidSessionLeavesTheShellForTheNextRelay) {
    World world;
    // This relay is the one that starts the daemon, so the token would pass down to the daemon and
    // its shell if it were not removed on the way. The end of the test checks that.
    auto first = world.start("relay", {"OMBRIX_AGENT_TOKEN=trust-token"});
    ASSERT_EQ(first->exchange(hello), hello_reply);
    ASSERT_EQ(first->exchange(create("w1")), ok_empty);
    // $$ is the shell's own pid, so this line identifies the process that has to survive.
    const auto pid_line = type_and_find(*first, fill_screen, "PID=");
    ASSERT_TRUE(pid_line);
    // The relay gets no chance to say goodbye, so the daemon has to notice the closed connection
    // by itself.
    first->kill(SIGKILL);
    ASSERT_TRUE(first->wait(10));

    auto second = world.start("relay");
    ASSERT_TRUE(attach_when_free(*second, "w1"));
    // A missing reply becomes an empty text and then a default Screen, so the checks below fail
    // one by one and none of them crashes.
    const Screen screen = read_screen(second->exchange(snapshot).value_or(""));
    EXPECT_TRUE(screen.complete);
    EXPECT_TRUE(screen.at_bottom);
    EXPECT_TRUE(screen.alternate);
    EXPECT_NE(joined(screen).find("ALT-SCREEN"), std::string::npos) << joined(screen);
    // The pid was printed after the switch to the alternate screen, so it belongs to what the
    // second client must be shown.
    EXPECT_NE(joined(screen).find(*pid_line), std::string::npos) << "the same shell";
    EXPECT_EQ(type_and_find(*second, "echo PID=$$", "PID="), pid_line);

    // The agent token reached neither the daemon nor its shells.
    const auto daemons = world.daemons();
    ASSERT_EQ(daemons.size(), 1u);
    // Drops the four characters of "PID=": "PID=4711" gives 4711.
    const pid_t shell = std::stoi(pid_line->substr(4));
    for (pid_t pid : {daemons[0], shell}) {
        for (const auto& entry : environment_of(pid))
            EXPECT_FALSE(entry.starts_with("OMBRIX_AGENT_TOKEN=")) << pid;
    }
}

TEST(WorkspaceSurvival, RelayGivesUpWithTheLastConnectErrorWhenNoDaemonStarts) {
    World world;
    ASSERT_EQ(::mkdir(world.dir.c_str(), 0700), 0);
    // A folder in the lock's place makes every serve fail, as DirectoryAndStartUpChecks shows,
    // while the directory itself passes. No socket can ever appear.
    ASSERT_EQ(::mkdir((world.dir + "/owner.lock").c_str(), 0700), 0);
    const double started = clock::uptime_seconds();
    const Completed done = run_to_end({program, "relay"}, world.env);
    const double took = clock::uptime_seconds() - started;
    EXPECT_EQ(done.status, 1);
    // The message is that of the relay's own connect, which finds no socket file, and not the
    // daemon's "Is a directory".
    EXPECT_EQ(done.err, "ombrix-workspace: No such file or directory (os error 2)\n");
    EXPECT_GE(took, 2.9) << "the relay waits out its start-up allowance";
    EXPECT_LT(took, 20);
}

TEST(WorkspaceSurvival, TwoRelaysAtOnceShareOneDaemon) {
    World world;
    // Neither relay waits for the other, so both may find no socket and start a daemon. The lock
    // lets one daemon stay, and both relays must end up with an answer.
    auto a = world.start("relay");
    auto b = world.start("relay");
    EXPECT_EQ(a->exchange(hello), hello_reply);
    EXPECT_EQ(b->exchange(hello), hello_reply);
    // Polled because the daemon that lost may need a moment to exit.
    EXPECT_TRUE(eventually(5, [&] { return world.daemons().size() == 1; }))
        << world.daemons().size() << " daemons";
}

TEST(WorkspaceSurvival, KilledDaemonEndsItsShellsAndTheNextRelayStartsAFreshOne) {
    World world;
    auto relay = world.start("relay");
    ASSERT_EQ(relay->exchange(create("w1")), ok_empty);
    const auto pid_line = type_and_find(*relay, "echo PID=$$", "PID=");
    ASSERT_TRUE(pid_line);
    const pid_t shell = std::stoi(pid_line->substr(4));
    const auto daemons = world.daemons();
    ASSERT_EQ(daemons.size(), 1u);

    ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
    // The stat file reads as empty once the process is gone. A zombie counts as ended too, since
    // its new parent may not have collected it yet; its state follows the name in brackets, as in
    // "4711 (bash) Z 1".
    EXPECT_TRUE(eventually(1.5, [&] {
        std::ifstream stat("/proc/" + std::to_string(shell) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        return all.empty() || all.find(") Z ") != std::string::npos;
    })) << "the shell ends with its daemon";
    // The idle relay learns of it with its next request, which finds the connection gone.
    EXPECT_EQ(relay->exchange(hello, 5), std::nullopt);
    EXPECT_EQ(relay->wait(10), 1);
    EXPECT_EQ(relay->stderr_text(), "ombrix-workspace: Broken pipe (os error 32)\n");
    // What the killed daemon leaves behind must still have the modes that the next one insists on.
    EXPECT_EQ(mode_of(world.dir), 0700u);
    EXPECT_EQ(mode_of(world.dir + "/owner.lock"), 0600u);

    auto next = world.start("relay");
    // The list is empty because "w1" ended with its daemon and is not brought back.
    EXPECT_EQ(next->exchange(list, 5), R"({"data":[],"ok":true,"version":1})");
    const auto replaced = world.daemons();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0], daemons[0]) << "a new daemon serves the replaced socket";
    EXPECT_EQ(mode_of(world.dir + "/session.sock"), 0600u);
}

TEST(WorkspaceSurvival, RelayStalledInsideAFrameTimesOutAndItsWorkspaceIsDetached) {
    // The rest of a frame must come within 20 s of its first byte; the relay's tests' option
    // makes that half a second here.
    World world;
    // Built directly because World::start passes a single argument.
    Program relay({program, "relay", "--test-transfer-wait-ms=500"},
                  Program::Options{world.env, std::nullopt, -1});
    ASSERT_EQ(relay.exchange(create("w1")), ok_empty);
    // One byte of the four-byte length puts the relay inside a frame. Had nothing been sent, it
    // would merely be idle between requests, which has no such limit.
    ASSERT_TRUE(write_all(relay.stdin_fd(), std::string("\0", 1)));
    const double begun = clock::uptime_seconds();
    EXPECT_EQ(relay.wait(30), 1);
    EXPECT_GE(clock::uptime_seconds() - begun, 0.5) << "it waited for the rest of the frame";
    EXPECT_EQ(relay.stderr_text(), "ombrix-workspace: workspace relay timed out\n");
    auto next = world.start("relay");
    // The attach succeeds only if the relay that timed out no longer holds "w1", and it also shows
    // that the workspace itself lived on.
    EXPECT_TRUE(attach_when_free(*next, "w1"));
}

TEST(WorkspaceSurvival, OverSshTheShellOutlivesTheConnection) {
    if (!SshdFixture::available()) GTEST_SKIP() << "the ssh fixture needs root";
    // Owns the server for the whole test. It is declared before both clients, so they are
    // destroyed first, while their server still runs.
    auto started = SshdFixture::start(OMBRIX_BIN_DIR);
    ASSERT_TRUE(started) << started.error();
    SshdFixture& sshd = **started;
    // The environment of the ssh client on this side only. ssh passes on just the variables it is
    // told to send, so the token must not turn up in the remote shell.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C",
                                          "OMBRIX_AGENT_TOKEN=trust-token"};

    // The bare name is found through the PATH that the fixture's server sets for its sessions.
    Program first(sshd.ssh_command("ombrix-workspace relay"), {env, std::nullopt, -1});
    // The first reply takes longer than a local one, as it includes the connection, the login and
    // the start of the daemon.
    ASSERT_EQ(first.exchange(hello, 20), hello_reply) << first.stderr_text();
    ASSERT_EQ(first.exchange(create("w1")), ok_empty);
    const auto pid_line = type_and_find(first, fill_screen, "PID=");
    ASSERT_TRUE(pid_line);
    // This kills the ssh client and not the relay, which runs on the server's side and has to end
    // because its connection breaks.
    first.kill(SIGKILL);
    ASSERT_TRUE(first.wait(10));

    Program second(sshd.ssh_command("ombrix-workspace relay"), {env, std::nullopt, -1});
    // Retried because the first relay may still hold the workspace until the broken connection has
    // been noticed.
    ASSERT_TRUE(eventually(20, [&] { return second.exchange(attach("w1"), 20) == ok_empty; }));
    const Screen screen = read_screen(second.exchange(snapshot).value_or(""));
    EXPECT_TRUE(screen.complete);
    EXPECT_TRUE(screen.at_bottom);
    EXPECT_NE(joined(screen).find("ALT-SCREEN"), std::string::npos) << joined(screen);
    EXPECT_EQ(type_and_find(second, "echo PID=$$", "PID="), pid_line) << "the same shell";

    const pid_t shell = std::stoi(pid_line->substr(4));
    struct stat st {};
    // A process's folder in /proc belongs to the user it runs as, so its owner tells whose shell
    // this is.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(shell)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, sshd.uid()) << "the shell runs as the account";
    for (const auto& entry : environment_of(shell))
        EXPECT_FALSE(entry.starts_with("OMBRIX_AGENT_TOKEN=")) << entry;
}

}  // namespace
