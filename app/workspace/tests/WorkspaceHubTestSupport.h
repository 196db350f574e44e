// The agent request hub in front of a workspace pane on the real daemon with approvals. The
// daemon only serves the `ombrix` installed beside it, so a test runs itself again from a copied
// install tree, as that `ombrix`, and the child does the app's part.
#pragma once

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-ipc/local_socket.h"
#include "app/agent/AgentRequestHub.h"
#include "app/base/app_json.h"
#include "app/bridge/AgentDispatch.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app::testing {

/// A test against the daemon: run in the test itself, starts a daemon on a workspace folder of a
/// scratch home and runs this test binary again as its `ombrix` with `filter`, expecting it to
/// pass; in that child, runs `body`.
void againstDaemon(const std::string& filter, const std::function<void()>& body);

/// Runs the loop until `done` holds; 60 s only guard against a hang.
bool runUntil(const std::function<bool()>& done);

template <class T>
T finish(Task<T>& task) {
    runUntil([&] { return task.is_done(); });
    return task.get();
}

/// The app's side in the child: a hub, one workspace pane alone in a window, and an agent peer.
class WorkspaceHub {
public:
    /// Creates the workspace `name` for the pane.
    explicit WorkspaceHub(const std::string& name = "w");
    /// An attachment to the workspace `name` with approvals, as a pane would open it: to its
    /// `instance`, or to a new workspace.
    static std::shared_ptr<TerminalSession> attach(const std::string& name,
                                                   const std::optional<std::string>& instance);
    ~WorkspaceHub();

    /// Admits request `id` for `command` and carries it through the workspace path.
    Task<AgentDispatch> start(const std::string& id, const std::string& command);
    /// The run of `id` once its sheet is up, with the shell at its prompt: the review is retried
    /// while the shell has not reached its prompt yet.
    std::unique_ptr<Task<AgentDispatch>> reviewed(const std::string& id,
                                                  const std::string& command);
    /// The visible approval sheet of the window, if any.
    AgentAlert* sheet();
    /// "status" of `id` over the hub's socket.
    app_json::Value status(const std::string& id);
    /// The log's records, parsed, oldest first.
    std::vector<app_json::Value> records();
    /// Closes the pane as the app does: it leaves the hub's list and shuts down.
    void closePane();

    dispatch::ManualClock clock;
    UserDefaults defaults;
    /// Syncs that succeed before every further one fails; -1: all succeed.
    std::atomic<int> syncsLeft{-1};
    std::unique_ptr<AgentRequestHub> hub;
    std::shared_ptr<TerminalSession> session;
    std::shared_ptr<WorkspaceApproval> channel;
    std::unique_ptr<QWidget> window;
    QPointer<TerminalView> view;
    /// What the hub's source lists.
    std::vector<TerminalView*> listed;
    agent_ipc::LocalPeer peer;
    int agentEnd = -1;
};

}  // namespace ombrix::app::testing
