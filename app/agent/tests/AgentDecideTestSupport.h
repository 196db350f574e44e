// What the tests of permission decisions, new panes and pending approvals share on top of the
// hub's test ground: asking the socket from a program inside a pane (so that the hub finds the
// caller's pane by its terminal), asking it from this process without waiting, and the sheets.
#pragma once

#include <QWidget>

#include <filesystem>
#include <future>
#include <string>

#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/base/app_json.h"

namespace ombrix::app {
class AgentAlert;
}

namespace ombrix::app::testing {

/// A question a program in `pane` asks the hub's socket; the reply lands in a file.
class PaneQuestion {
public:
    /// Types the client's command line into the pane's shell.
    PaneQuestion(HubFixture& fixture, TestPane& pane, const std::string& frame);

    /// Waits for the reply; an empty object when none came.
    app_json::Value reply(HubFixture& fixture);

private:
    std::filesystem::path file_;
};

/// A question this process asks, answered on a thread while the test runs the loop.
class Question {
public:
    Question(HubFixture& fixture, const std::string& frame);
    [[nodiscard]] bool answered() const;
    /// Runs the loop until the reply came and returns it parsed.
    app_json::Value reply(HubFixture& fixture);

private:
    std::future<std::string> reply_;
};

/// The hub's event log as written so far ("events.jsonl").
std::string eventLog(HubFixture& fixture);

/// The approval sheet open on `window`, waiting for it to appear; null when none did.
AgentAlert* waitForSheet(HubFixture& fixture, QWidget& window);
/// The sheet open on `window` now, or null.
AgentAlert* openSheet(QWidget& window);

}  // namespace ombrix::app::testing
