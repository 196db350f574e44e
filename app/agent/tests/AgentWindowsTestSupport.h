// The agent windows' test ground: terminal windows of real bash panes made by a host of the
// test's own (no application object), and a hub that answers what a test sets.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/agent/AgentWindows.h"
#include "app/support/QtMainQueue.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowHost.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace ombrix::app::testing {

/// Makes terminal windows whose panes run bash with the build's shell integration, drawn in
/// software; the main queue runs on the Qt loop while it lives, and every window is shut down and
/// closed with the host.
class TestWindowHost final : public TerminalWindowHost {
public:
    TestWindowHost();
    ~TestWindowHost() override;

    /// A new window with one pane (not shown).
    TerminalWindow& addWindow();
    [[nodiscard]] std::vector<TerminalWindow*> windows() const;
    /// Waits until every pane of every window has a snapshot and its shell sits at its prompt.
    bool waitForPrompts();
    /// Runs the Qt loop until `done` holds (a guard of 30 s against a hang); whether it held.
    static bool runUntil(const std::function<bool()>& done);

    void registerAgentTerminal(TerminalView&) override {}
    void resumeAgent(TerminalView&) override {}
    void remove(TerminalWindow& window) override;
    [[nodiscard]] TerminalView::Options paneOptions() const override;
    [[nodiscard]] TitlebarDoubleClick titlebarDoubleClick() const override {
        return TitlebarDoubleClick::None;
    }
    [[nodiscard]] bool reduceMotion() const override { return true; }
    [[nodiscard]] bool increaseContrast() const override { return false; }
    [[nodiscard]] FindBarView* makeFindBar(QWidget* parent) override;
    [[nodiscard]] std::unique_ptr<CommandPalette> makePalette(CommandPalette::Execute) override {
        return nullptr;
    }
    bool performAppCommand(NativeCommand, TerminalWindow*) override { return false; }
    [[nodiscard]] bool terminationIdle() const override { return true; }
    TerminalWindow* moveTabToNewWindow(QSplitter*, TerminalWindow&,
                                       std::optional<QPointF>) override {
        return nullptr;
    }
    [[nodiscard]] std::optional<std::string> availableUpdateVersion() const override {
        return std::nullopt;
    }
    [[nodiscard]] QWidget* makeUpdateReminder(const std::string&, QWidget*) override {
        return nullptr;
    }

private:
    std::unique_ptr<QtMainQueue> queue_;
    std::unique_ptr<dispatch::MainQueueBinding> binding_;
    std::vector<std::unique_ptr<TerminalWindow>> windows_;
};

/// A hub whose per-pane answers the test sets, by engine session id.
class TestHub : public InactiveAgentRequests {
public:
    bool requestsOn = false;
    std::map<std::uint64_t, PendingSummary> pending;
    std::map<std::uint64_t, std::string> conversations;
    std::optional<std::uint64_t> presented;
    std::vector<AgentRequestHistoryRow> rows;
    /// Whether `showApproval` finds the sheet; the ids it was asked for.
    bool sheetOpen = false;
    std::vector<std::string> shownApprovals;
    /// A receipt check answers `receipt` after a second on `clock`.
    dispatch::TimerClock* clock = nullptr;
    bool receipt = false;
    int checks = 0;

    [[nodiscard]] bool enabled() const override { return requestsOn; }
    [[nodiscard]] std::optional<PendingSummary> pendingSummary(
        std::uint64_t session) const override;
    [[nodiscard]] bool hasPresentedApproval(std::uint64_t session) const override {
        return presented == session;
    }
    [[nodiscard]] std::optional<std::string> describeConversation(
        std::uint64_t session) const override;
    [[nodiscard]] std::vector<AgentRequestHistoryRow> historyRows() const override { return rows; }
    bool showApproval(const AgentRequestHistoryRow::Key& key) override;
    Task<bool> checkWorkspaceReceipt(AgentRequestHistoryRow::Key key) override;
};

/// The overview's functions over `host`'s windows and `hub`, recording what it shows.
AgentOverviewFunctions overviewFunctions(TestWindowHost& host, AgentRequests& hub,
                                         std::vector<std::uint64_t>& shown);

}  // namespace ombrix::app::testing
