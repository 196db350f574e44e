// The local approval channel on a real daemon: the test installs a copy of the program with the
// app's stand-in as its `ombrix`, so the daemon's executable check passes only for that client.
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/json.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "workspace-host/testing/process_fixture.h"
#include "workspace-host/tests/requests_support.h"

namespace {

using namespace ombrix;
using namespace ombrix::workspace::testing;
namespace fs = std::filesystem;

constexpr std::string_view detached =
    R"({"error":"Workspace approval is no longer attached. Attach again.","ok":false,"version":1})";
constexpr std::string_view invalid =
    R"({"error":"Invalid local workspace control frame.","ok":false,"version":1})";
constexpr std::string_view not_app =
    R"({"error":"Local workspace approval requires the installed Ombrix app.","ok":false,"version":1})";

std::string local(std::string_view op) {
    return R"({"version":2,"local":)" + std::string(op) + "}";
}

std::uint64_t boot_ns() {
    return static_cast<std::uint64_t>(clock::Boottime::now().time_since_epoch().count());
}

std::string review(std::string_view id, std::string_view command, std::uint64_t deadline) {
    std::string escaped;
    json::write_string(escaped, command);
    return local(R"({"op":"review","request_id":")" + std::string(id) +
                 R"(","pid":4242,"command":)" + escaped + R"(,"deadline_ns":)" +
                 std::to_string(deadline) + "}");
}

std::string decide(std::string_view id, std::string_view ticket, std::string_view decision) {
    return local(R"({"op":"decide","request_id":")" + std::string(id) + R"(","ticket":")" +
                 std::string(ticket) + R"(","decision":")" + std::string(decision) + R"("})");
}

std::string receipt(std::string_view id) {
    return local(R"({"op":"receipt","request_id":")" + std::string(id) + R"("})");
}

std::string receipt_reply(std::string_view id, std::string_view state) {
    return R"({"data":{"request_id":")" + std::string(id) + R"(","state":")" + std::string(state) +
           R"("},"ok":true,"version":1})";
}

std::string data_string(const std::string& reply, std::string_view key) {
    auto parsed = json::parse(reply);
    if (!parsed || parsed->find("data") == nullptr) return {};
    const json::Value* value = parsed->find("data")->find(key);
    return value != nullptr && value->if_string() != nullptr ? *value->if_string() : "";
}

bool is_id(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/// A copied install tree (bin/ombrix-workspace, bin/ombrix, share/ombrix/shell-integration), its
/// daemon, and the environment both get.
class Install {
public:
    Install()
        : bin(copy_install(OMBRIX_BUILD_DIR, scratch.path() + "/tree", OMBRIX_LOCAL_CLIENT)),
          dir(scratch.path() + "/ws") {
        fs::create_directories(scratch.path() + "/home");
        fs::copy_file(OMBRIX_LOCAL_CLIENT, bin + "/other");
        env = {"PATH=/usr/bin:/bin",
               "LANG=C",
               "TERM=xterm-256color",
               "HOME=" + scratch.path() + "/home",
               "ZDOTDIR=" + scratch.path() + "/home",
               "XDG_CONFIG_HOME=" + scratch.path() + "/home/.config",
               "XDG_DATA_HOME=" + scratch.path() + "/home/.local/share",
               "OMBRIX_WORKSPACE_DIR=" + dir};
        daemon =
            std::make_unique<Program>(std::vector<std::string>{bin + "/ombrix-workspace", "serve"},
                                      Program::Options{env, std::nullopt, -1});
        socket = dir + "/session.sock";
        eventually(10, [&] { return fs::exists(socket); });
    }
    ~Install() { kill_processes_with("OMBRIX_WORKSPACE_DIR=" + dir); }

    /// A process of this name running under this install's daemon, or 0. With `leader`, only
    /// one that leads its session: a shell on its terminal, not a subshell it forked meanwhile,
    /// which has the same name and may read from elsewhere.
    pid_t running(std::string_view name, bool leader = false) const {
        for (pid_t pid : processes_with("OMBRIX_WORKSPACE_DIR=" + dir)) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string line;
            if (!std::getline(comm, line) || line != name) continue;
            if (leader) {
                const std::optional<process::ProcessStat> stat = process::read_stat(pid);
                if (!stat || stat->session != pid) continue;
            }
            return pid;
        }
        return 0;
    }

    std::unique_ptr<Program> client(std::string_view name = "ombrix") {
        return std::make_unique<Program>(std::vector<std::string>{bin + "/" + std::string(name)},
                                         Program::Options{env, std::nullopt, -1});
    }

    ScratchDir scratch;
    std::string bin;
    std::string dir;
    std::string socket;
    std::vector<std::string> env;
    std::unique_ptr<Program> daemon;
};

/// One client process and its numbered connections.
struct Client {
    Client(Install& install, std::string_view name = "ombrix")
        : program(install.client(name)), socket(install.socket) {}
    std::string open() { return program->exchange("open " + socket).value_or("failed"); }
    std::string ask(const std::string& n, std::string_view body) {
        if (program->exchange("send " + n + " " + std::string(body)) != "sent") return "(unsent)";
        return program->exchange("recv " + n, 15).value_or("(no answer)");
    }
    std::string recv(const std::string& n) {
        return program->exchange("recv " + n, 15).value_or("(no answer)");
    }
    void close(const std::string& n) { (void)program->exchange("close " + n); }

    std::unique_ptr<Program> program;
    std::string socket;
};

struct Ids {
    std::string instance, attachment, secret;
};

Ids ids_of(const std::string& reply) {
    return {data_string(reply, "instance"), data_string(reply, "attachment"),
            data_string(reply, "secret")};
}

std::string create(std::string_view name, std::string_view shell) {
    return local(R"({"op":"create","name":")" + std::string(name) + R"(","shell":")" +
                 std::string(shell) + R"(","scrollback":1000,"folder_history":false})");
}

std::string bind(std::string_view name, const Ids& ids) {
    return local(R"({"op":"bind","name":")" + std::string(name) + R"(","instance":")" +
                 ids.instance + R"(","attachment":")" + ids.attachment + R"(","secret":")" +
                 ids.secret + R"("})");
}

std::string attach(std::string_view name, const Ids& ids) {
    return local(R"({"op":"attach","name":")" + std::string(name) + R"(","instance":")" +
                 ids.instance + R"("})");
}

/// A workspace created and bound by one client.
struct Bound {
    Bound(Install& install, std::string_view shell) : client(install) {
        data = client.open();
        const std::string created = client.ask(data, create("w", shell));
        ids = ids_of(created);
        control = client.open();
        bound = client.ask(control, bind("w", ids));
    }
    /// Reviews `command` once the shell sits at an idle integrated prompt: the ticket.
    std::string review_when_ready(std::string_view id, std::string_view command) {
        std::string ticket;
        eventually(20, [&] {
            const std::string reply = client.ask(control, review(id, command, boot_ns() + 60e9));
            ticket = data_string(reply, "ticket");
            return !ticket.empty();
        });
        return ticket;
    }
    bool screen_shows(std::string_view text) {
        return eventually(10, [&] {
            return client.ask(data, call(R"({"op":"snapshot","id":0})")).find(text) !=
                   std::string::npos;
        });
    }

    Client client;
    std::string data, control, bound;
    Ids ids;
};

TEST(WorkspaceLocal, FirstFramesAndPeerChecks) {
    Install install;
    // Refused as frames before anyone's program is looked at: this test program is not the app.
    const std::string frames[] = {
        local(R"({"op":"attach","name":"w","instance":")" + std::string(32769 - 60, 'a') + R"("})"),
        R"({"version":2})",
        local(R"({"op":"check"})"),
    };
    for (const std::string& body : frames) {
        SCOPED_TRACE(body.substr(0, 40));
        const int fd = connect_unix(install.socket);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, frame(body)));
        EXPECT_EQ(read_frame(fd), invalid);
        EXPECT_TRUE(closed_within(fd, 5));
        ::close(fd);
    }
    EXPECT_GT(frames[0].size(), 32768u);

    // A valid create from a program other than the installed app.
    const int fd = connect_unix(install.socket);
    ASSERT_TRUE(write_all(fd, frame(create("w", "/bin/bash"))));
    EXPECT_EQ(read_frame(fd), not_app);
    ::close(fd);
    Client other(install, "other");
    const std::string n = other.open();
    EXPECT_EQ(other.ask(n, create("w", "/bin/bash")), not_app);
}

class WorkspaceLocalRoad : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkspaceLocalRoad, CreateBindReviewAllowReclaim) {
    Install install;
    Bound w(install, GetParam());
    EXPECT_TRUE(is_id(w.ids.instance) && is_id(w.ids.attachment) && is_id(w.ids.secret));
    EXPECT_NE(w.ids.instance, w.ids.attachment);
    EXPECT_NE(w.ids.attachment, w.ids.secret);
    auto bound = json::parse(w.bound);
    ASSERT_TRUE(bound && bound->find("data")) << w.bound;
    const json::Value* tty = bound->find("data")->find("tty_device");
    ASSERT_TRUE(tty && tty->if_unsigned()) << w.bound;
    // The terminal the shell reads from.
    pid_t shell = 0;
    ASSERT_TRUE(eventually(10, [&] {
        shell = install.running(fs::path(GetParam()).filename().string(), true);
        return shell != 0;
    }));
    struct stat terminal {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(shell) + "/fd/0").c_str(), &terminal), 0);
    EXPECT_EQ(*tty->if_unsigned(), terminal.st_rdev);

    // A second bind with the used secret, and one from another process, are refused.
    const std::string again = w.client.open();
    EXPECT_EQ(w.client.ask(again, bind("w", w.ids)), detached);
    Client stranger(install);
    const std::string s = stranger.open();
    EXPECT_EQ(stranger.ask(s, bind("w", w.ids)), detached);

    // A refused review leaves no trace: the same id is reviewed once the prompt is idle.
    const std::string ticket = w.review_when_ready("r-1", "echo approved-$((40+2))");
    ASSERT_TRUE(is_id(ticket));
    EXPECT_EQ(w.client.ask(w.control, receipt("r-1")), receipt_reply("r-1", "unknown"));
    EXPECT_EQ(w.client.ask(w.control, decide("r-1", std::string(64, '0'), "allow")),
              R"({"error":"No matching pending workspace approval.","ok":false,"version":1})");
    const std::string allowed = w.client.ask(w.control, decide("r-1", ticket, "allow"));
    EXPECT_NE(allowed.find(R"("state":"dispatched")"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find(R"("completion_untrusted":true)"), std::string::npos) << allowed;
    EXPECT_TRUE(w.screen_shows("approved-42"));
    EXPECT_EQ(w.client.ask(w.control, receipt("r-1")), receipt_reply("r-1", "dispatched"));

    // The agent keeps the terminal until it is reclaimed.
    EXPECT_NE(w.client.ask(w.data, input("x")).find(R"("ok":false)"), std::string::npos);
    EXPECT_EQ(w.client.ask(w.control, review("r-2", "true", boot_ns() + 60e9)),
              R"({"error":"terminal already has an agent controller","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.control, local(R"({"op":"reclaim"})")), ok_empty);
    EXPECT_EQ(w.client.ask(w.control, local(R"({"op":"reclaim"})")), ok_empty);

    // A foreground program: review refused with the code, and again at the idle prompt.
    EXPECT_EQ(w.client.ask(w.data, input("sleep 30\r")), ok_empty);
    ASSERT_TRUE(eventually(10, [&] { return install.running("sleep") != 0; }));
    EXPECT_EQ(
        w.client.ask(w.control, review("r-3", "true", boot_ns() + 60e9)),
        R"({"error":"The workspace shell must be the foreground process.","error_code":"shell_not_ready","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.data, input("\x03")), ok_empty);
    const std::string denied_ticket = w.review_when_ready("r-3", "true");
    EXPECT_EQ(
        w.client.ask(w.control, decide("r-3", denied_ticket, "deny")),
        R"({"data":{"receipt":{},"request_id":"r-3","state":"denied"},"ok":true,"version":1})");

    // Deadlines: now is already past, 120 s ahead is accepted, one a moment ahead expires by
    // itself, with nothing asked on the control connection.
    EXPECT_EQ(w.client.ask(w.control, review("r-4", "true", boot_ns())),
              R"({"error":"Workspace approval expired.","ok":false,"version":1})");
    const std::string far = w.client.ask(w.control, review("r-4", "true", boot_ns() + 120e9));
    ASSERT_TRUE(is_id(data_string(far, "ticket"))) << far;
    EXPECT_EQ(
        w.client.ask(w.control, decide("r-4", data_string(far, "ticket"), "cancel")),
        R"({"data":{"receipt":{},"request_id":"r-4","state":"cancelled"},"ok":true,"version":1})");
    const std::string soon = w.client.ask(w.control, review("r-5", "true", boot_ns() + 300e6));
    ASSERT_TRUE(is_id(data_string(soon, "ticket"))) << soon;
    // The lease goes with the review: the person may type again.
    EXPECT_TRUE(eventually(10, [&] { return w.client.ask(w.data, input("")) == ok_empty; }));
    EXPECT_EQ(w.client.ask(w.control, receipt("r-5")), receipt_reply("r-5", "expired"));
    EXPECT_EQ(
        w.client.ask(w.control, review("r-1", "true", boot_ns() + 60e9)),
        R"({"error":"Workspace request already received. Check its receipt instead.","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.control, local(R"({"op":"check"})")),
              R"({"data":{"exited":false},"ok":true,"version":1})");

    // An operation frame that is not valid closes the control connection without a reply.
    EXPECT_EQ(w.client.ask(w.control, local(R"({"op":"check","x":1})")), "(closed)");
    // The data connection goes on as a plain attached workspace.
    const std::string listed = w.client.ask(w.data, R"({"version":1,"op":"list"})");
    EXPECT_EQ(listed,
              R"({"data":[{"approval_instance":")" + w.ids.instance +
                  R"(","attached":true,"exited":false,"name":"w"}],"ok":true,"version":1})");
}

INSTANTIATE_TEST_SUITE_P(Shells, WorkspaceLocalRoad, ::testing::Values("/bin/bash", "/bin/zsh"));

TEST(WorkspaceLocal, OperationsTable) {
    Install install;
    Bound w(install, "/bin/bash");

    std::size_t reviewed = 0;
    // One review pending at a time; reclaim cancels it.
    ASSERT_TRUE(is_id(w.review_when_ready("late", "true")));
    ++reviewed;
    const std::string late = w.client.ask(w.control, review("late-2", "true", boot_ns() + 60e9));
    EXPECT_EQ(late,
              R"({"error":"terminal already has an agent controller","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.control, decide("late", std::string(64, 'f'), "cancel")),
              R"({"error":"No matching pending workspace approval.","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.control, local(R"({"op":"reclaim"})")), ok_empty);
    EXPECT_EQ(w.client.ask(w.control, receipt("late")), receipt_reply("late", "cancelled"));
    const std::uint64_t soon_deadline = boot_ns() + 300'000'000;
    const std::string soon = w.client.ask(w.control, review("soon", "true", soon_deadline));
    const std::string soon_ticket = data_string(soon, "ticket");
    ASSERT_TRUE(is_id(soon_ticket)) << soon;
    ++reviewed;
    // Decide after the deadline (on the daemon's clock too): the review expired first.
    ASSERT_TRUE(eventually(10, [&] { return boot_ns() > soon_deadline; }));
    EXPECT_EQ(w.client.ask(w.control, decide("soon", soon_ticket, "allow")),
              R"({"error":"No matching pending workspace approval.","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.control, receipt("soon")), receipt_reply("soon", "expired"));

    // The directory renamed under the shell between review and decide.
    const std::string before = install.scratch.path() + "/before";
    fs::create_directory(before);
    EXPECT_EQ(w.client.ask(w.data, input("cd " + before + "\r")), ok_empty);
    std::string moved, moved_ticket;
    eventually(20, [&] {
        moved = "moved-" + std::to_string(reviewed);
        const std::string reply = w.client.ask(w.control, review(moved, "true", boot_ns() + 60e9));
        moved_ticket = data_string(reply, "ticket");
        if (moved_ticket.empty()) return false;
        ++reviewed;
        if (data_string(reply, "cwd") == before) return true;
        (void)w.client.ask(w.control, decide(moved, moved_ticket, "cancel"));
        return false;
    });
    ASSERT_TRUE(is_id(moved_ticket));
    fs::rename(before, install.scratch.path() + "/after");
    EXPECT_EQ(
        w.client.ask(w.control, decide(moved, moved_ticket, "allow")),
        R"({"error":"The workspace shell directory changed during approval.","ok":false,"version":1})");
    EXPECT_EQ(w.client.ask(w.control, receipt(moved)), receipt_reply(moved, "failed"));
    // The lease went with the failure.
    EXPECT_EQ(w.client.ask(w.data, input("")), ok_empty);

    // Reviews up to the limit; receipts remember the 64 newest outcomes.
    int bulk = 0;
    for (int i = 0; reviewed < 4096; ++i, ++reviewed, ++bulk) {
        const std::string id = "bulk-" + std::to_string(i);
        const std::string reply = w.client.ask(w.control, review(id, "true", boot_ns() + 60e9));
        const std::string ticket = data_string(reply, "ticket");
        ASSERT_TRUE(is_id(ticket)) << id << ": " << reply;
        ASSERT_EQ(w.client.ask(w.control, decide(id, ticket, "cancel")),
                  R"({"data":{"receipt":{},"request_id":")" + id +
                      R"(","state":"cancelled"},"ok":true,"version":1})");
    }
    EXPECT_EQ(
        w.client.ask(w.control, review("one-more", "true", boot_ns() + 60e9)),
        R"({"error":"Workspace request limit reached. Start a new workspace to review more commands.","ok":false,"version":1})");
    const int last = bulk - 1;
    const auto bulk_id = [](int i) { return "bulk-" + std::to_string(i); };
    EXPECT_EQ(w.client.ask(w.control, receipt(bulk_id(last - 63))),
              receipt_reply(bulk_id(last - 63), "cancelled"));
    EXPECT_EQ(w.client.ask(w.control, receipt(bulk_id(last - 64))),
              receipt_reply(bulk_id(last - 64), "unknown"));
    EXPECT_EQ(w.client.ask(w.control, receipt("bad id")),
              R"({"error":"Invalid workspace request ID.","ok":false,"version":1})");

    // Reclaim without a lease changes nothing; check sees the shell exit.
    EXPECT_EQ(w.client.ask(w.control, local(R"({"op":"reclaim"})")), ok_empty);
    EXPECT_EQ(w.client.ask(w.data, input("exit\r")), ok_empty);
    EXPECT_TRUE(eventually(10, [&] {
        return w.client.ask(w.control, local(R"({"op":"check"})")) ==
               R"({"data":{"exited":true},"ok":true,"version":1})";
    }));
    const std::string audit = w.client.ask(w.control, local(R"({"op":"audit","after":0})"));
    EXPECT_NE(audit.find(R"("event":"acquired")"), std::string::npos) << audit.substr(0, 300);
}

TEST(WorkspaceLocal, ClosingTheDataConnectionRevokesTheBinding) {
    Install install;
    Bound w(install, "/bin/bash");
    const std::string ticket = w.review_when_ready("p-1", "true");
    ASSERT_TRUE(is_id(ticket));
    w.client.close(w.data);
    EXPECT_EQ(w.client.recv(w.control), "(closed)");

    // Attached again: the pending review was cancelled and its lease released.
    const std::string data = w.client.open();
    const std::string attached = w.client.ask(data, attach("w", w.ids));
    const Ids ids = ids_of(attached);
    ASSERT_TRUE(is_id(ids.secret)) << attached;
    EXPECT_EQ(ids.instance, w.ids.instance);
    const std::string control = w.client.open();
    ASSERT_NE(w.client.ask(control, bind("w", ids)).find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(w.client.ask(control, receipt("p-1")), receipt_reply("p-1", "cancelled"));
    EXPECT_EQ(w.client.ask(data, input("")), ok_empty);
}

/// The sockets of process `pid`, by descriptor number: a client's connections in the order it
/// opened them.
std::vector<int> sockets_of(pid_t pid) {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string().starts_with("socket:"))
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    std::ranges::sort(fds);
    return fds;
}

/// A copy, in this process, of descriptor `fd` of process `pid` (pidfd_getfd): another program
/// holding the app's socket; -1 when the kernel refuses.
int copy_of(pid_t pid, int fd) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    ::close(process);
    return copy;
}

TEST(WorkspaceLocal, FramesFromAnotherHolderOfTheAppsSocketsAreRefused) {
    Install install;
    Bound w(install, "/bin/bash");
    ASSERT_NE(w.bound.find(R"("ok":true)"), std::string::npos) << w.bound;
    const std::string marker = install.scratch.path() + "/typed";
    const std::string ticket = w.review_when_ready("r-1", "touch " + marker);
    ASSERT_TRUE(is_id(ticket));

    // This test process writes on copies of the app's own connections, as a child that kept
    // them would: the app's pending review is not decided, and no input reaches the shell.
    const std::vector<int> sockets = sockets_of(w.client.program->pid());
    ASSERT_EQ(sockets.size(), 2u);
    const int data = copy_of(w.client.program->pid(), sockets[0]);
    const int control = copy_of(w.client.program->pid(), sockets[1]);
    ASSERT_GE(data, 0);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(write_all(control, frame(decide("r-1", ticket, "allow"))));
    EXPECT_EQ(read_frame(control), not_app);
    EXPECT_TRUE(closed_within(control, 5));
    ASSERT_TRUE(write_all(data, frame(input("touch " + marker + "\r"))));
    EXPECT_EQ(read_frame(data), not_app);
    EXPECT_TRUE(closed_within(data, 5));
    ::close(control);
    ::close(data);
    EXPECT_EQ(w.client.recv(w.control), "(closed)");

    // The app attached again: the review was cancelled with the binding, and the shell runs
    // what the app types after the refused frames, and nothing before it.
    w.client.close(w.data);
    w.client.close(w.control);
    const std::string again = w.client.open();
    const Ids ids = ids_of(w.client.ask(again, attach("w", w.ids)));
    ASSERT_TRUE(is_id(ids.secret));
    const std::string bound = w.client.open();
    ASSERT_NE(w.client.ask(bound, bind("w", ids)).find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(w.client.ask(bound, receipt("r-1")), receipt_reply("r-1", "cancelled"));
    EXPECT_EQ(w.client.ask(again, input("echo after-$((6*7))\r")), ok_empty);
    EXPECT_TRUE(eventually(10, [&] {
        return w.client.ask(again, call(R"({"op":"snapshot","id":0})")).find("after-42") !=
               std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(marker));
}

/// Lets go of the tracee `pid`, which this process seized.
void detach(pid_t pid) {
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, __WALL), pid);
    ASSERT_EQ(::ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
}

TEST(WorkspaceLocal, AnAppUnderATracerIsRefusedUntilTheTracerLetsGo) {
    Install install;
    Client app(install);
    const pid_t pid = app.program->pid();

    // Traced before its first frame, as under a debugger or strace.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
    const std::string refused = app.open();
    EXPECT_EQ(app.ask(refused, create("w", "/bin/bash")), not_app);
    ASSERT_NO_FATAL_FAILURE(detach(pid));

    // The same process untraced: the name is still free.
    const std::string data = app.open();
    const Ids ids = ids_of(app.ask(data, create("w", "/bin/bash")));
    ASSERT_TRUE(is_id(ids.secret));
    const std::string control = app.open();
    ASSERT_NE(app.ask(control, bind("w", ids)).find(R"("ok":true)"), std::string::npos);

    // Traced between two frames: the next one is refused and ends the binding.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
    EXPECT_EQ(app.ask(control, local(R"({"op":"check"})")), not_app);
    EXPECT_EQ(app.recv(control), "(closed)");
    ASSERT_NO_FATAL_FAILURE(detach(pid));
}

}  // namespace
