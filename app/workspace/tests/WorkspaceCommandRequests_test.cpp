// Command requests for a workspace pane, through the agent request hub, against the real daemon
// with approvals: the daemon's review, the person's answer in the sheet, the dispatch and its
// receipt, a denial, and an outcome left unknown by the event log that the daemon's receipt
// later confirms. The daemon only serves the `ombrix` installed beside it, so the test runs
// itself again from a copied install tree, as that `ombrix`.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-ipc/local_socket.h"
#include "app/agent/AgentRequestHub.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/support/QtMainQueue.h"
#include "app/support/UserDefaults.h"
#include "app/view/AgentCommandHost.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"
#include "app/workspace/WorkspaceApprovalChannel.h"
#include "platform/task.h"
#include "workspace-host/testing/process_fixture.h"

extern char** environ;

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::workspace::testing;
using app_json::Value;
namespace fs = std::filesystem;

constexpr const char* childKey = "OMBRIX_WORKSPACE_HUB_CHILD";

/// The child's application object and main queue, never destroyed: panes and channels may
/// still post to them while the process exits.
void bindApplication() {
    static int argc = 1;
    static char name[] = "workspace-hub";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    static QtMainQueue* queue = new QtMainQueue;
    static dispatch::MainQueueBinding* binding = new dispatch::MainQueueBinding(*queue);
    (void)app;
    (void)binding;
}

/// Runs the loop until `done` holds; 60 s only guard against a hang.
bool runUntil(const std::function<bool()>& done) {
    QDeadlineTimer guard(60'000);
    while (!done()) {
        if (guard.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

template <class T>
T finish(Task<T>& task) {
    runUntil([&] { return task.is_done(); });
    return task.get();
}

/// The app's side in the child: a hub, one workspace pane in a window, and an agent peer.
class WorkspaceHub {
public:
    WorkspaceHub()
        : defaults((bindApplication(), std::string(std::getenv("HOME")) + "/.config/Ombrix.conf")) {
        AgentEventSystem system = AgentEventSystem::standard();
        system.synchronize = [this](int descriptor) {
            if (syncsLeft == 0) {
                errno = EIO;
                return -1;
            }
            if (syncsLeft > 0) --syncsLeft;
            return ::fsync(descriptor);
        };
        const std::string data = std::string(std::getenv("XDG_DATA_HOME")) + "/Ombrix";
        hub = std::make_unique<AgentRequestHub>(
            [this] { return std::vector<TerminalView*>{view}; },
            std::make_unique<AgentEventStore>(data + "/agent-events",
                                              AgentEventStore::hubSegmentLimit, system),
            data + "/agent/requests.sock", defaults, clock);

        WorkspaceApprovalChannel::Environment env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (const auto equals = text.find('='); equals != std::string::npos)
                env[text.substr(0, equals)] = text.substr(equals + 1);
        }
        TerminalPreferences preferences;
        preferences.shell = "/bin/bash";
        std::future<std::shared_ptr<TerminalSession>> opening = std::async(std::launch::async, [&] {
            return WorkspaceApprovalChannel::open({std::nullopt, "w"}, std::nullopt, true,
                                                  preferences, std::nullopt, std::nullopt, env);
        });
        runUntil(
            [&] { return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        session = opening.get();
        channel = session->workspaceApproval();

        TerminalView::Options options;
        options.workspaceSession = session;
        options.forceSoftware = true;
        options.resources =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "share" / "ombrix";
        auto* layout = new QVBoxLayout(&window);
        view = new TerminalView(std::move(options), &window);
        layout->addWidget(view);
        window.resize(640, 400);
        window.show();
        hub->setEnabled(true);

        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        peer = {static_cast<std::uint32_t>(::getuid()), ::getpid(), pair[0], [] { return true; },
                std::nullopt};
        agentEnd = pair[1];
    }
    ~WorkspaceHub() {
        hub->stop();
        hub.reset();
        view->shutdown();
        ::close(peer.descriptor);
        ::close(agentEnd);
        QCoreApplication::processEvents();
    }

    /// Admits request `id` for `command` and carries it through the workspace path, pressing
    /// button `button` of its sheet (none: the sheet is left alone). Retries the review while
    /// the shell has not reached its prompt yet.
    Task<AgentDispatch> start(const std::string& id, const std::string& command) {
        const AgentRequests::Origin origin{peer};
        if (!hub->record(id)) (void)hub->admit(id, *view, origin);
        return hub->workspaceCommand(channel, command, id, view, &window, origin,
                                     {AgentRequests::Source::Kind::OutsidePanes, 0},
                                     hub->record(id)->deadline, "unknown", [] {});
    }

    /// The run of `id` once its sheet is up, with the shell at its prompt.
    std::unique_ptr<Task<AgentDispatch>> reviewed(const std::string& id,
                                                  const std::string& command) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto task = std::make_unique<Task<AgentDispatch>>(start(id, command));
            task->start();
            runUntil([&] { return task->is_done() || sheet(); });
            if (sheet()) return task;
            try {
                (void)task->get();
            } catch (const ShellNotReady&) {
                QDeadlineTimer pause(100);
                while (!pause.hasExpired()) QCoreApplication::processEvents();
                continue;
            }
            return task;
        }
        return nullptr;
    }

    AgentAlert* sheet() {
        for (AgentAlert* alert : window.findChildren<AgentAlert*>())
            if (alert->isVisible()) return alert;
        return nullptr;
    }

    /// "status" of `id` over the hub's socket.
    Value status(const std::string& id) {
        const std::string path = hub->server().path();
        std::future<std::string> reply = std::async(std::launch::async, [path, id] {
            return agent_ipc::LocalSocket::request(
                R"({"version":1,"op":"status","request_id":")" + id + R"("})", path, 30);
        });
        runUntil(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return app_json::parse(reply.get());
    }

    dispatch::ManualClock clock;
    UserDefaults defaults;
    std::atomic<int> syncsLeft{-1};
    std::unique_ptr<AgentRequestHub> hub;
    std::shared_ptr<TerminalSession> session;
    std::shared_ptr<WorkspaceApproval> channel;
    QWidget window;
    TerminalView* view = nullptr;
    agent_ipc::LocalPeer peer;
    int agentEnd = -1;
};

void runInChild() {
    WorkspaceHub app;
    ASSERT_TRUE(app.hub->panes().size() == 1) << "the workspace pane takes agent requests";

    // Allowed: the daemon types the command and keeps its receipt.
    std::unique_ptr<Task<AgentDispatch>> allowed = app.reviewed("w-1", "echo hub-$((6*7))");
    ASSERT_TRUE(allowed && app.sheet());
    EXPECT_EQ(app.sheet()->buttons().at(0)->text(), "Run Once");
    EXPECT_EQ(app.hub->record("w-1")->state, "awaiting_approval");
    app.sheet()->buttons().at(0)->click();
    const AgentDispatch receipt = finish(*allowed);
    EXPECT_TRUE(receipt.accepted);
    EXPECT_TRUE(receipt.completion_untrusted);
    EXPECT_EQ(app.hub->record("w-1")->approvalDecision, "allowed");
    Task<std::string> asked = app.channel->receipt("w-1");
    asked.start();
    EXPECT_EQ(finish(asked), "dispatched");
    app.hub->finish("w-1", "dispatched");
    // The agent keeps the workspace's input until the person takes it back.
    std::optional<std::exception_ptr> reclaimed;
    app.channel->reclaim([&](std::exception_ptr failure) { reclaimed = failure; });
    ASSERT_TRUE(runUntil([&] { return reclaimed.has_value(); }));
    ASSERT_FALSE(*reclaimed);
    app.clock.advance(std::chrono::seconds(4));

    // Denied: the ticket gets "deny" and nothing is typed.
    std::unique_ptr<Task<AgentDispatch>> denied = app.reviewed("w-2", "echo never");
    ASSERT_TRUE(denied && app.sheet());
    app.sheet()->buttons().at(1)->click();
    EXPECT_THROW(finish(*denied), AgentCommandHost::Denied);
    EXPECT_EQ(app.hub->record("w-2")->approvalDecision, "denied");
    app.hub->finish("w-2", "denied");
    EXPECT_FALSE(app.status("w-2")["data"].contains("workspace_receipt"));
    app.clock.advance(std::chrono::seconds(4));

    // The event log fails right after the approval was recorded: the daemon has the input, the
    // hub cannot say so, and the outcome is unknown until the receipt confirms it.
    std::unique_ptr<Task<AgentDispatch>> unknown = app.reviewed("w-3", "echo unknown-$((6*7))");
    ASSERT_TRUE(unknown && app.sheet());
    app.syncsLeft = 2;  // the approval's own record: the file, then the folder
    app.sheet()->buttons().at(0)->click();
    EXPECT_THROW(finish(*unknown), DispatchUnknown);
    EXPECT_TRUE(app.hub->failure());
    app.hub->finish("w-3", "outcome_unknown");
    const Value status = app.status("w-3");
    EXPECT_EQ(status["data"]["state"], "outcome_unknown") << status;
    EXPECT_EQ(status["data"]["workspace_receipt"], "dispatched");
    EXPECT_EQ(status["data"]["completion_untrusted"], true);
    EXPECT_TRUE(app.hub->record("w-3")->observedWorkspaceReceipt);
}

TEST(WorkspaceCommandRequests, ReviewDecisionReceiptAndAnUnknownOutcomeConfirmed) {
    if (std::getenv(childKey)) {
        runInChild();
        return;
    }
    ScratchDir scratch;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string bin = copy_install(OMBRIX_BUILD_DIR, scratch.path() + "/tree", self);
    const std::string dir = scratch.path() + "/ws";
    const std::string home = scratch.path() + "/home";
    fs::create_directories(home + "/run");
    fs::permissions(home + "/run", fs::perms::owner_all);
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "LANG=C",
        "TERM=xterm-256color",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_RUNTIME_DIR=" + home + "/run",
        "OMBRIX_WORKSPACE_DIR=" + dir,
        "QT_QPA_PLATFORM=offscreen",
        std::string(childKey) + "=1",
    };
    Program daemon({bin + "/ombrix-workspace", "serve"}, {env, std::nullopt, -1});
    ASSERT_TRUE(eventually(10, [&] { return fs::exists(dir + "/session.sock"); }));
    const Completed child =
        run_to_end({bin + "/ombrix", "--gtest_filter=WorkspaceCommandRequests.*"}, env, 120);
    kill_processes_with("OMBRIX_WORKSPACE_DIR=" + dir);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
}

}  // namespace
