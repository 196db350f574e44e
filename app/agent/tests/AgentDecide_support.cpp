/*
 * Implements the two ways a test asks the hub's socket, plus the lookups of the event log and of
 * approval sheets. One way types a client command into a pane's shell and waits for its reply
 * file, the other sends the frame from a thread of this process. In both, the waiting is done by
 * running the fixture's loop.
 */
#include "app/agent/tests/AgentDecideTestSupport.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "agent-ipc/local_socket.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/AgentAlert.h"

namespace ombrix::app::testing {

namespace {

/// `text` in single quotes for the shell.
std::string quoted(const std::string& text) {
    // A single quote closes the string, is added escaped and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

PaneQuestion::PaneQuestion(HubFixture& fixture, TestPane& pane, const std::string& frame) {
    static std::atomic<int> counter{0};
    // The counter gives each question of this process its own reply file, so an earlier reply
    // cannot satisfy a later wait.
    file_ = fixture.home / ("reply-" + std::to_string(++counter));
    pane.view().session()->input(std::string(OMBRIX_AGENT_SOCKET_CLIENT) + " " +
                                     quoted(fixture.hub().server().path()) + " " + quoted(frame) +
                                     " " + quoted(file_.string()) + "\n",
                                 false);
}

app_json::Value PaneQuestion::reply(HubFixture& fixture) {
    if (!fixture.runUntil([&] { return std::filesystem::exists(file_); }))
        return app_json::Value::object();
    std::ifstream in(file_);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return app_json::parse(bytes.str());
}

Question::Question(HubFixture& fixture, const std::string& frame) {
    // Path and frame are copied into the thread, which therefore does not touch the fixture.
    const std::string path = fixture.hub().server().path();
    reply_ = std::async(std::launch::async, [frame, path] {
        try {
            return agent_ipc::LocalSocket::request(frame, path, 30);
        } catch (const std::exception& error) {
            // Returned as the reply text, so the future yields a string here instead of
            // rethrowing.
            return std::string("transport: ") + error.what();
        }
    });
}

bool Question::answered() const {
    return reply_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

app_json::Value Question::reply(HubFixture& fixture) {
    fixture.runUntil([&] { return answered(); });
    // get() empties the future, so a question's reply can be fetched once.
    return app_json::parse(reply_.get());
}

std::string eventLog(HubFixture& fixture) {
    std::ifstream in(fixture.home / "data/Ombrix/agent-events/events.jsonl");
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

AgentAlert* openSheet(QWidget& window) {
    for (AgentAlert* alert : window.findChildren<AgentAlert*>())
        if (alert->isVisible()) return alert;
    return nullptr;
}

AgentAlert* waitForSheet(HubFixture& fixture, QWidget& window) {
    AgentAlert* found = nullptr;
    fixture.runUntil([&] { return (found = openSheet(window)) != nullptr; });
    return found;
}

}  // namespace ombrix::app::testing
