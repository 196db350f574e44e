// The request hub's test ground: a widget application for the process, a home of the test's own,
// the main queue on the Qt loop, an uptime clock the test moves, real bash panes in windows, and
// frames sent over the hub's own socket.
#pragma once

#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentTestSupport.h"
#include "app/base/app_json.h"
#include "app/support/QtMainQueue.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/TerminalView.h"
#include "platform/timer.h"

namespace ombrix::app {

/// What only a test writes in the hub: the queue table, the new pane in progress and a record's
/// fields, to set up a state that the flows reach only slowly or not at all.
struct AgentRequestHubTestAccess {
    static void setQueues(AgentRequestHub& hub, AgentRequestHub::Queues queues) {
        hub.setQueues(std::move(queues));
    }
    static void setOpeningPaneID(AgentRequestHub& hub, std::optional<std::string> id) {
        hub.setOpeningPaneID(std::move(id));
    }
    [[nodiscard]] static AgentRequestHub::RequestRecord& record(AgentRequestHub& hub,
                                                                const std::string& id) {
        return *hub.mutableRecord(id);
    }
};

}  // namespace ombrix::app

namespace ombrix::app::testing {

/// Makes the process's widget application on first use (offscreen in these tests).
void ensureWidgetApplication();

/// A live bash pane with the build's shell integration, alone in a window of its own.
class TestPane {
public:
    TestPane();
    ~TestPane();

    [[nodiscard]] TerminalView& view() { return *view_; }
    [[nodiscard]] QWidget& window() { return *window_; }
    /// Waits until the shell sits at its integrated prompt.
    bool waitForPrompt();
    /// Types `line` and a carriage return into the pane, as a person would.
    void type(const std::string& line);
    /// Stops the pane and destroys its window with everything on it, as closing it does.
    void closeWindow();

private:
    std::unique_ptr<QWidget> window_;
    TerminalView* view_ = nullptr;
};

/// A hub on an isolated home with a manual clock; panes are listed in `panes` order.
class HubFixture {
public:
    HubFixture();
    ~HubFixture();

    [[nodiscard]] AgentRequestHub& hub() { return *hub_; }
    /// Makes a pane and lists it.
    TestPane& addPane();
    /// Sends one frame over the hub's socket from this process and returns the reply's text.
    std::string send(const std::string& frame);
    /// The reply parsed.
    app_json::Value sendJSON(const std::string& frame);
    /// Runs the Qt loop until `done` holds (a guard of 30 s against a hang); whether it held.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Moves the hub's clock and lets the main queue run what fell due.
    void advance(std::chrono::milliseconds by);
    /// The companion's command line for `arguments` on the hub's socket.
    [[nodiscard]] std::string companion(const std::string& arguments) const;
    /// The text of the file at `path` once it holds a whole line (30 s at most); empty when not.
    std::string waitForLine(const std::filesystem::path& path);

    IsolatedHome home;
    dispatch::ManualClock clock;
    std::vector<std::unique_ptr<TestPane>> panes;

private:
    std::unique_ptr<QtMainQueue> queue_;
    std::unique_ptr<dispatch::MainQueueBinding> binding_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<AgentRequestHub> hub_;
};

}  // namespace ombrix::app::testing
