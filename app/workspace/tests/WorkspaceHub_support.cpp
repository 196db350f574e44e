/*
 * Runs a hub test in two processes. The first copies the install tree into a scratch home, starts
 * the daemon there and runs this binary again; the second finds the marker variable and runs the
 * test body. In that child, WorkspaceHub joins a hub, a session, a view and a socket pair, and
 * tears them down hub first. Opening a session and asking for a status block, so they run on
 * another thread while runUntil keeps the Qt loop turning here.
 */
#include "app/workspace/tests/WorkspaceHubTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/support/QtMainQueue.h"
#include "app/view/AgentCommandHost.h"
#include "app/workspace/WorkspaceApprovalChannel.h"
#include "workspace-host/testing/process_fixture.h"

extern char** environ;

namespace ombrix::app::testing {

namespace {

using namespace workspace::testing;
namespace fs = std::filesystem;

// Only its presence counts: againstDaemon takes the child's branch whatever the value is.
constexpr const char* childKey = "OMBRIX_WORKSPACE_HUB_CHILD";

/// The child's application object and main queue, never destroyed: panes and channels may
/// still post to them while the process exits.
void bindApplication() {
    // QApplication keeps referring to argc and argv, so both must live as long as it does. Being
    // static also lets a second WorkspaceHub in the same process reuse the one application object.
    static int argc = 1;
    static char name[] = "workspace-hub";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    static QtMainQueue* queue = new QtMainQueue;
    static dispatch::MainQueueBinding* binding = new dispatch::MainQueueBinding(*queue);
    (void)app;
    (void)binding;
}

}  // namespace

void againstDaemon(const std::string& filter, const std::function<void()>& body) {
    // Must come before any setup, or the child would start a daemon and a further child of its
    // own.
    if (std::getenv(childKey) != nullptr) return body();
    ScratchDir scratch;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string bin = copy_install(OMBRIX_BUILD_DIR, scratch.path() + "/tree", self);
    const std::string dir = scratch.path() + "/ws";
    const std::string home = scratch.path() + "/home";
    fs::create_directories(home + "/run");
    fs::permissions(home + "/run", fs::perms::owner_all);
    // The daemon and the child get the same list, so both resolve the same home, runtime folder
    // and workspace folder.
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
    // The child connects as soon as its body runs, so it is started only once the socket file
    // exists.
    ASSERT_TRUE(eventually(10, [&] { return fs::exists(dir + "/session.sock"); }));
    const Completed child = run_to_end({bin + "/ombrix", "--gtest_filter=" + filter}, env, 120);
    // The string contains the scratch path, which sets this run apart from others. This comes
    // before the status check, whether or not the child passed.
    kill_processes_with("OMBRIX_WORKSPACE_DIR=" + dir);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
}

bool runUntil(const std::function<bool()>& done) {
    QDeadlineTimer guard(60'000);
    while (!done()) {
        if (guard.hasExpired()) return false;
        // The 20 ms cap returns control to `done` and the guard even when events keep arriving.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Members initialise in declaration order, so the comma expression creates the application before
// `window`, a QWidget, needs it. HOME and XDG_DATA_HOME must be set, since a std::string cannot be
// built from a null pointer.
WorkspaceHub::WorkspaceHub(const std::string& name)
    : defaults((bindApplication(), std::string(std::getenv("HOME")) + "/.config/Ombrix.conf")),
      window(std::make_unique<QWidget>()) {
    AgentEventSystem system = AgentEventSystem::standard();
    system.synchronize = [this](int descriptor) {
        // With syncsLeft at 2, two syncs succeed (2, 1, 0) and the third fails with EIO, as do
        // later ones until the test changes the value. A negative value skips both branches.
        if (syncsLeft == 0) {
            errno = EIO;
            return -1;
        }
        if (syncsLeft > 0) --syncsLeft;
        return ::fsync(descriptor);
    };
    const std::string data = std::string(std::getenv("XDG_DATA_HOME")) + "/Ombrix";
    // The source lambda reads `listed` at each call, so the hub can be built before the view
    // exists and sees later changes to the list.
    hub = std::make_unique<AgentRequestHub>(
        [this] { return listed; },
        std::make_unique<AgentEventStore>(data + "/agent-events", AgentEventStore::hubSegmentLimit,
                                          system),
        data + "/agent/requests.sock", defaults, clock);

    session = attach(name, std::nullopt);
    channel = session->workspaceApproval();

    TerminalView::Options options;
    options.workspaceSession = session;
    options.forceSoftware = true;
    // Goes up from the executable's folder to the tree's root: /x/bin/ombrix gives
    // /x/share/ombrix.
    options.resources =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "share" / "ombrix";
    auto* layout = new QVBoxLayout(window.get());
    // The window owns the view, so resetting `window` deletes it and the QPointer `view` turns
    // null.
    view = new TerminalView(std::move(options), window.get());
    layout->addWidget(view);
    listed = {view};
    window->resize(640, 400);
    window->show();
    hub->setEnabled(true);

    // pair[0] becomes the peer's descriptor. The other end stays open until the destructor,
    // because closing it would put an end of file on pair[0].
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    peer = {static_cast<std::uint32_t>(::getuid()), ::getpid(), pair[0], [] { return true; },
            std::nullopt};
    agentEnd = pair[1];
}

// The hub goes first, while the view and session it works with still exist. The view may already
// be gone with its window, or already shut down by closePane, so shutdown can run twice on one
// view.
WorkspaceHub::~WorkspaceHub() {
    hub->stop();
    hub.reset();
    if (view) view->shutdown();
    ::close(peer.descriptor);
    ::close(agentEnd);
    QCoreApplication::processEvents();
}

std::shared_ptr<TerminalSession> WorkspaceHub::attach(const std::string& name,
                                                      const std::optional<std::string>& instance) {
    WorkspaceApprovalChannel::Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (const auto equals = text.find('='); equals != std::string::npos)
            env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    TerminalPreferences preferences;
    preferences.shell = "/bin/bash";
    // The lambda borrows locals by reference. That holds even if runUntil gives up, because get()
    // waits for the thread; it also rethrows what open threw.
    std::future<std::shared_ptr<TerminalSession>> opening = std::async(std::launch::async, [&] {
        return WorkspaceApprovalChannel::open({std::nullopt, name}, instance, true, preferences,
                                              std::nullopt, std::nullopt, env);
    });
    runUntil(
        [&] { return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return opening.get();
}

Task<AgentDispatch> WorkspaceHub::start(const std::string& id, const std::string& command) {
    const AgentRequests::Origin origin{peer};
    // A retry with the same id keeps its first record, and with it the original deadline read
    // below.
    if (!hub->record(id)) (void)hub->admit(id, *view, origin);
    return hub->workspaceCommands().command(channel, command, id, view, window.get(), origin,
                                            {AgentRequests::Source::Kind::OutsidePanes, 0},
                                            hub->record(id)->deadline, "unknown", [] {});
}

std::unique_ptr<Task<AgentDispatch>> WorkspaceHub::reviewed(const std::string& id,
                                                            const std::string& command) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto task = std::make_unique<Task<AgentDispatch>>(start(id, command));
        task->start();
        runUntil([&] { return task->is_done() || sheet(); });
        if (sheet()) return task;
        // No sheet came up, so get() brings out the reason. Only ShellNotReady leads to another
        // attempt; other exceptions reach the caller.
        try {
            (void)task->get();
        } catch (const ShellNotReady&) {
            // Pumps events instead of sleeping, so the pane can go on working towards the prompt.
            QDeadlineTimer pause(100);
            while (!pause.hasExpired()) QCoreApplication::processEvents();
            continue;
        }
        return task;
    }
    return nullptr;
}

AgentAlert* WorkspaceHub::sheet() {
    if (!window) return nullptr;
    for (AgentAlert* alert : window->findChildren<AgentAlert*>())
        if (alert->isVisible()) return alert;
    return nullptr;
}

// The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
app_json::Value WorkspaceHub::status(const std::string& id) {
    const std::string path = hub->server().path();
    std::future<std::string> reply = std::async(std::launch::async, [path, id] {
        return agent_ipc::LocalSocket::request(
            R"({"version":1,"op":"status","request_id":")" + id + R"("})", path, 30);
    });
    runUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return app_json::parse(reply.get());
}

std::vector<app_json::Value> WorkspaceHub::records() {
    std::vector<app_json::Value> parsed;
    const std::string log = hub->store().exportLog();
    // A last line without a newline is still parsed: in "a\nb" the second find returns npos,
    // substr takes the rest, and start moves to the end.
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        parsed.push_back(app_json::parse(log.substr(start, end - start)));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return parsed;
}

// The list is emptied first, so the hub no longer finds the pane while it shuts down. The view
// itself is not deleted here.
void WorkspaceHub::closePane() {
    listed.clear();
    view->shutdown();
}

}  // namespace ombrix::app::testing
