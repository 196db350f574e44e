/*
 * Builds and runs terminal windows with real bash panes for the agent window tests, and answers
 * agent requests from values a test has set. The host binds a main queue to the Qt loop first,
 * then makes windows, and its waits pump that loop until the shells report ready. On the way out
 * it shuts the terminals down, destroys the windows and flushes deferred deletions while the queue
 * still exists. The overview functions join both sides through references, so the host, the hub
 * and the list of shown ids must outlive them.
 */
#include "app/agent/tests/AgentWindowsTestSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <filesystem>

#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/bridge/TerminalSession.h"
#include "app/windows/FindBarView.h"
#include "app/windows/TerminalPane.h"

namespace ombrix::app::testing {

namespace {

/// A find strip that only holds its field and label.
class TestFindBar final : public FindBarView {
public:
    explicit TestFindBar(QWidget* parent)
        : FindBarView(parent), field_(new QLineEdit(this)), status_(new QLabel(this)) {
        auto* row = new QHBoxLayout(this);
        row->addWidget(field_);
        row->addWidget(status_);
    }
    QLineEdit* field() const override { return field_; }
    QLabel* status() const override { return status_; }
    void setCallbacks(Callbacks) override {}

private:
    QLineEdit* field_;
    QLabel* status_;
};

}  // namespace

TestWindowHost::TestWindowHost() {
    // Qt needs its application object before the first widget, so this comes ahead of the queue
    // and the windows.
    ensureWidgetApplication();
    queue_ = std::make_unique<QtMainQueue>();
    // The binding refers to the queue; being declared after it, it is destroyed first.
    binding_ = std::make_unique<dispatch::MainQueueBinding>(*queue_);
}

TestWindowHost::~TestWindowHost() {
    // Terminals stop while all the windows still exist; the widgets go in the next step.
    for (const auto& window : windows_)
        for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    windows_.clear();
    // Windows taken out meanwhile are deleted before the queue goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TerminalWindow& TestWindowHost::addWindow() {
    windows_.push_back(std::make_unique<TerminalWindow>(*this, false, std::nullopt, std::nullopt,
                                                        std::nullopt, true, nullptr));
    windows_.back()->resize(700, 400);
    return *windows_.back();
}

std::vector<TerminalWindow*> TestWindowHost::windows() const {
    std::vector<TerminalWindow*> list;
    for (const auto& window : windows_) list.push_back(window.get());
    return list;
}

void TestWindowHost::remove(TerminalWindow& window) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() != &window) continue;
        // The window is closing from its own close event: it is deleted once that returns.
        it->release()->deleteLater();
        // The slot is empty after the release, so erasing it destroys no window. The loop must end
        // here because the erase invalidates `it`.
        windows_.erase(it);
        return;
    }
}

TerminalView::Options TestWindowHost::paneOptions() const {
    TerminalView::Options options;
    options.initial.shell = "/bin/bash";
    options.forceSoftware = true;
    options.resources = std::filesystem::path(OMBRIX_BUILD_DIR) / "share" / "ombrix";
    return options;
}

FindBarView* TestWindowHost::makeFindBar(QWidget* parent) {
    return new TestFindBar(parent);
}

bool TestWindowHost::waitForPrompts() {
    return runUntil([this] {
        for (const auto& window : windows_) {
            for (TerminalPane* pane : window->panes()) {
                TerminalView& view = pane->terminal();
                // Polled by hand on each pass. The first pane without a ready shell ends the pass,
                // and a host without windows counts as ready.
                view.poll();
                const std::optional<Snapshot>& snapshot = view.snapshot();
                if (!snapshot || !snapshot->shell || !snapshot->shell->ready) return false;
            }
        }
        return true;
    });
}

bool TestWindowHost::runUntil(const std::function<bool()>& done) {
    QDeadlineTimer guard(30'000);
    // Nothing is connected to this timer: its timeouts give the loop something to wake on, so
    // `done` is asked again even when the panes are quiet.
    QTimer ticker;
    ticker.start(20);
    while (!done()) {
        if (guard.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

std::optional<AgentRequests::PendingSummary> TestHub::pendingSummary(std::uint64_t session) const {
    const auto found = pending.find(session);
    if (found == pending.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> TestHub::describeConversation(std::uint64_t session) const {
    const auto found = conversations.find(session);
    if (found == conversations.end()) return std::nullopt;
    return found->second;
}

bool TestHub::showApproval(const AgentRequestHistoryRow::Key& key) {
    shownApprovals.push_back(key.id);
    return sheetOpen;
}

Task<bool> TestHub::checkWorkspaceReceipt(AgentRequestHistoryRow::Key) {
    ++checks;
    // `clock` is dereferenced, so a test must set it before a check runs. `receipt` is read after
    // the wait and may still change during that second.
    co_await sleep_for(std::chrono::seconds(1), *clock);
    co_return receipt;
}

AgentOverviewFunctions overviewFunctions(TestWindowHost& host, AgentRequests& hub,
                                         std::vector<std::uint64_t>& shown) {
    AgentOverviewFunctions f;
    f.source = [&host] { return host.windows(); };
    f.requestsEnabled = [&hub] { return hub.enabled(); };
    f.pending = [&hub](std::uint64_t id) { return hub.pendingSummary(id); };
    f.hasPresentedApproval = [&hub](std::uint64_t id) { return hub.hasPresentedApproval(id); };
    f.agentSession = [&hub](std::uint64_t id) { return hub.describeConversation(id); };
    f.trustedExecution = [&hub](std::uint64_t id) { return hub.trustedExecutionSummary(id); };
    f.canResume = [&hub](const TerminalView& view) { return hub.canResume(view); };
    f.resume = [&hub](TerminalView& view) { hub.resume(view); };
    f.onShow = [&shown](TerminalWindow&, TerminalView& view) {
        shown.push_back(view.session()->id());
    };
    return f;
}

}  // namespace ombrix::app::testing
