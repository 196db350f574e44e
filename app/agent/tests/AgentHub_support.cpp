/*
 * Builds the live surroundings the hub tests run in and keeps the Qt loop turning while they wait.
 * The fixture binds the main queue to that loop before it makes the hub, and tears down in the
 * reverse sense. Waiting goes through runUntil or a similar loop, because the hub and the panes
 * work on the same thread as the test. Time on the hub's clock moves only through advance, while
 * the guards against a hang use real time.
 */
#include "app/agent/tests/AgentHubTestSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <future>

#include "agent-ipc/local_socket.h"
#include "app/bridge/TerminalSession.h"
#include "app/support/tests/test_application.h"

namespace ombrix::app::testing {

void ensureWidgetApplication() {
    (void)testApplication<QApplication>("agent-tests");
}

// The comma operator makes the application first, since a QWidget cannot be built without one.
TestPane::TestPane() : window_((ensureWidgetApplication(), std::make_unique<QWidget>())) {
    TerminalView::Options options;
    options.initial.shell = "/bin/bash";
    options.forceSoftware = true;
    options.resources = std::filesystem::path(OMBRIX_BUILD_DIR) / "share" / "ombrix";
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The window is the view's parent and deletes it, so view_ is a plain pointer that must not
    // outlive the window.
    view_ = new TerminalView(std::move(options), window_.get());
    layout->addWidget(view_);
    window_->resize(640, 400);
}

TestPane::~TestPane() {
    // view_ is null after closeWindow, which keeps shutdown from running twice. Here it runs
    // before the window member is destroyed.
    if (view_) view_->shutdown();
}

// The view is shut down while it still exists, and its pointer is cleared before the window
// deletes it. Afterwards view, type and waitForPrompt must not be called.
void TestPane::closeWindow() {
    view_->shutdown();
    view_ = nullptr;
    window_.reset();
}

bool TestPane::waitForPrompt() {
    QDeadlineTimer guard(30'000);
    QTimer ticker;
    ticker.start(20);
    while (!guard.hasExpired()) {
        // An exception counts as not ready yet, so the loop tries again until the 30 s guard
        // expires.
        try {
            const ShellState state = view_->session()->shellState();
            if (state.shell && state.shell->ready && state.tty_device) return true;
        } catch (const std::exception&) {
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return false;
}

void TestPane::type(const std::string& line) {
    view_->send(line + "\r", false, false);
}

HubFixture::HubFixture() {
    ensureWidgetApplication();
    queue_ = std::make_unique<QtMainQueue>();
    binding_ = std::make_unique<dispatch::MainQueueBinding>(*queue_);
    defaults_ = std::make_unique<UserDefaults>(home / "config/Ombrix.conf");
    auto store = std::make_unique<AgentEventStore>((home / "data/Ombrix/agent-events").string(),
                                                   AgentEventStore::hubSegmentLimit);
    // The list is built anew on each call, so panes added later appear without telling the hub.
    // The lambda holds this, so the fixture must stay where it is.
    hub_ = std::make_unique<AgentRequestHub>(
        [this] {
            std::vector<TerminalView*> views;
            for (const auto& pane : panes) views.push_back(&pane->view());
            return views;
        },
        std::move(store), (home / "data/Ombrix/agent/requests.sock").string(), *defaults_, clock);
}

// The hub goes first because its list function reads the panes, and the binding goes before the
// queue it refers to.
HubFixture::~HubFixture() {
    hub_->stop();
    hub_.reset();
    panes.clear();
    // Closing sessions finish on a global queue; their last posts may still arrive.
    QCoreApplication::processEvents();
    binding_.reset();
    queue_.reset();
}

// The reference stays valid when more panes are added, since the vector moves only the owning
// pointers.
TestPane& HubFixture::addPane() {
    panes.push_back(std::make_unique<TestPane>());
    return *panes.back();
}

std::string HubFixture::send(const std::string& frame) {
    const std::string path = hub_->server().path();
    // The request blocks, so it runs on a second thread while this one turns the loop that lets
    // the hub answer. A transport failure comes back as text, not as an exception.
    std::future<std::string> reply = std::async(std::launch::async, [frame, path] {
        try {
            return agent_ipc::LocalSocket::request(frame, path, 30);
        } catch (const std::exception& error) {
            return std::string("transport: ") + error.what();
        }
    });
    runUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return reply.get();
}

app_json::Value HubFixture::sendJSON(const std::string& frame) {
    return app_json::parse(send(frame));
}

bool HubFixture::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer guard(limit.count());
    QTimer ticker;
    ticker.start(5);
    // The condition is tested before the guard, so one that already holds succeeds even with a
    // zero limit. It may run many times.
    while (!done()) {
        if (guard.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

void HubFixture::advance(std::chrono::milliseconds by) {
    // In steps of the queue's polling pause, so that each pass sees the time it would see.
    for (std::chrono::milliseconds done{0}; done < by; done += std::chrono::milliseconds(100)) {
        // The last step is cut to fit: 250 ms moves the clock by 100, 100 and 50. Several event
        // passes follow each step, so work that posts more work gets its turn too.
        clock.advance(std::min(std::chrono::milliseconds(100), by - done));
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
}

}  // namespace ombrix::app::testing

namespace ombrix::app::testing {

// The arguments are appended as they stand, so the caller quotes whatever the shell needs quoted.
std::string HubFixture::companion(const std::string& arguments) const {
    return std::string(OMBRIX_BIN_DIR) + "/ombrix-agent --socket " + hub_->server().path() + " " +
           arguments;
}

std::string HubFixture::waitForLine(const std::filesystem::path& path) {
    std::string text;
    runUntil([&] {
        // A file that cannot be read yet counts as empty, so the wait goes on until it appears and
        // ends in a newline.
        text = readFile(path).value_or("");
        return text.ends_with("\n");
    });
    return text;
}

}  // namespace ombrix::app::testing
