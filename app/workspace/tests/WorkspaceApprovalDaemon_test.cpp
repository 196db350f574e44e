// The approval channel against the real daemon: a copied install tree whose `ombrix` is the
// channel's probe, so the daemon's check of its peer passes, and whose daemon the probe checks
// in turn. The road of one approved command, a reclaim, a killed daemon, and a quiet channel
// that the heartbeat keeps.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace-host/testing/process_fixture.h"

namespace {

using namespace ombrix::workspace::testing;
namespace fs = std::filesystem;

/// bin/ombrix-workspace, bin/ombrix (the probe) and share/ombrix/shell-integration, a daemon
/// serving its own workspace directory (with `options` after "serve"), and the probe started
/// beside it.
class Install {
public:
    explicit Install(const std::vector<std::string>& options = {})
        : bin(copy_install(OMBRIX_BUILD_DIR, scratch.path() + "/tree", OMBRIX_APPROVAL_PROBE)),
          dir(scratch.path() + "/ws") {
        fs::create_directories(scratch.path() + "/home");
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "LANG=C",
            "TERM=xterm-256color",
            "HOME=" + scratch.path() + "/home",
            "XDG_CONFIG_HOME=" + scratch.path() + "/home/.config",
            "XDG_DATA_HOME=" + scratch.path() + "/home/.local/share",
            "OMBRIX_WORKSPACE_DIR=" + dir,
        };
        std::vector<std::string> serve = {bin + "/ombrix-workspace", "serve"};
        serve.insert(serve.end(), options.begin(), options.end());
        daemon = std::make_unique<Program>(serve, Program::Options{env, std::nullopt, -1});
        eventually(10, [&] { return fs::exists(dir + "/session.sock"); });
        app = std::make_unique<Program>(std::vector<std::string>{bin + "/ombrix"},
                                        Program::Options{env, std::nullopt, -1});
    }
    ~Install() { kill_processes_with("OMBRIX_WORKSPACE_DIR=" + dir); }

    std::string ask(const std::string& request, double seconds = 20) {
        return app->exchange(request, seconds).value_or("(no answer)");
    }
    /// Reviews `command` once the shell sits at an idle integrated prompt.
    std::string beginWhenReady(const std::string& id, const std::string& command) {
        std::string reply;
        eventually(20, [&] {
            reply = ask("begin " + id + " " + command);
            return reply != "not ready";
        });
        return reply;
    }

    ScratchDir scratch;
    std::string bin;
    std::string dir;
    std::unique_ptr<Program> daemon;
    std::unique_ptr<Program> app;
};

TEST(WorkspaceApprovalDaemon, ApprovedCommandReceiptAndReclaim) {
    Install install;
    ASSERT_TRUE(install.ask("open").starts_with("opened ")) << install.ask("connected");
    ASSERT_EQ(install.ask("scope 60"), "scoped");
    const std::string reviewed = install.beginWhenReady("r-1", "echo approved-$((40+2))");
    ASSERT_TRUE(reviewed.starts_with("review r-1 /")) << reviewed;
    EXPECT_TRUE(install.ask("dispatch").starts_with("dispatched "));
    EXPECT_EQ(install.ask("screen approved-42"), "shows");
    EXPECT_EQ(install.ask("receipt r-1"), "dispatched");

    // After a reclaim the scope taken before fails both steps, and neither reaches the daemon:
    // it has never heard of r-2, and reviews it afresh under a new scope.
    ASSERT_EQ(install.ask("reclaim"), "done");
    EXPECT_EQ(install.ask("begin r-2 echo late"), "cancelled");
    EXPECT_EQ(install.ask("dispatch"), "cancelled");
    EXPECT_EQ(install.ask("receipt r-2"), "unknown");
    ASSERT_EQ(install.ask("scope 60"), "scoped");
    EXPECT_TRUE(install.beginWhenReady("r-2", "echo again").starts_with("review r-2 /"));
    EXPECT_EQ(install.ask("check"), "done");
    EXPECT_EQ(install.ask("connected"), "true");
}

/// Whether every thread of `pid` has entered the stop a SIGSTOP asked for.
bool everyThreadStopped(pid_t pid) {
    std::error_code ignored;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ignored)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T')
            return false;
    }
    return true;
}

TEST(WorkspaceApprovalDaemon, DaemonKilledDuringDispatchLeavesTheOutcomeUnknown) {
    Install install;
    ASSERT_TRUE(install.ask("open").starts_with("opened "));
    ASSERT_EQ(install.ask("scope 60"), "scoped");
    ASSERT_TRUE(install.beginWhenReady("r-1", "echo never-$((6*7))").starts_with("review r-1"));

    // Stopped, the daemon is sent the request but cannot answer; then it is killed.
    ASSERT_EQ(::kill(install.daemon->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually(10, [&] { return everyThreadStopped(install.daemon->pid()); }));
    ASSERT_EQ(unread_socket_bytes(install.daemon->pid()), 0u);
    ASSERT_TRUE(write_all(install.app->stdin_fd(), frame("dispatch")));
    ASSERT_TRUE(eventually(10, [&] { return unread_socket_bytes(install.daemon->pid()) > 0; }));
    install.daemon->kill(SIGKILL);
    const auto reply = read_frame(install.app->stdout_fd(), 20);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              "unknown: Dispatch outcome is unknown; inspect the terminal and reclaim control. "
              "Do not retry automatically. Workspace transport closed. Workspace disconnected. "
              "Use Workspaces to attach again.");
    EXPECT_EQ(install.ask("connected"), "false");
    EXPECT_EQ(install.ask("check"), "error: Workspace detached. Attach again.");
}

// The daemon ends a connection that sends no request for a minute; its tests' option makes that
// one second here. The probe's heartbeat clock moves one interval (15 s) every 200 ms, so the
// daemon hears a "check" five times per wait, and the quiet channel outlives three waits; the
// pane's snapshots keep the data connection busy meanwhile, as the view's polling does. With the
// clock standing still the same channel is ended: the daemon's wait is real.
TEST(WorkspaceApprovalDaemon, HeartbeatKeepsAQuietChannelPastTheDaemonsRequestWait) {
    Install install({"--test-request-wait-ms=1000"});
    ASSERT_TRUE(install.ask("open").starts_with("opened "));
    EXPECT_EQ(install.ask("hold 3000 200"), "held");
    EXPECT_EQ(install.ask("connected"), "true");
    EXPECT_EQ(install.ask("check"), "done");
    EXPECT_EQ(install.ask("hold 30000 0", 40), "disconnected");
}

}  // namespace
