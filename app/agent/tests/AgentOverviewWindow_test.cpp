/*
 * Builds an overview window over real terminal windows and a hub whose facts the tests set by
 * hand, then checks its table, buttons, filters and refresh timer. Pane and hub state reach the
 * table when the window is constructed and again on each refresh, so most tests set state first
 * and build the window afterwards. Showing a pane comes back as its session id in a shared list,
 * which is how a test sees which pane was visited. Time comes from a manual clock, so the timer
 * moves only when a test advances it.
 */
#include "app/agent/AgentOverviewWindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "app/agent/tests/AgentWindowsTestSupport.h"
#include "app/bridge/TerminalSession.h"
#include "app/windows/TerminalPane.h"

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;
using testing::TestHub;
using testing::TestWindowHost;
using Column = AgentOverviewRow::Column;

/// A hub that offers every pane's conversation for resuming and refuses it.
struct ResumableHub : TestHub {
    // Answers yes for any view, so when Resume Conversation is disabled in a test the cause lies
    // elsewhere, for example in the pane having been shut down.
    [[nodiscard]] bool canResume(const TerminalView&) const override { return true; }
};

// Two windows are added in a fixed order, and the tests rely on it: the first window's pane is row
// 0 and the second's is row 1.
class AgentOverviewWindowTest : public ::testing::Test {
protected:
    AgentOverviewWindowTest() {
        agent_ = &host_.addWindow();
        waiting_ = &host_.addWindow();
        // ASSERT macros cannot be used in a constructor. A missing prompt is therefore recorded as
        // a failure, but the test body still runs.
        EXPECT_TRUE(host_.waitForPrompts());
    }

    // The window must still have a pane, because front() on an empty list is undefined. Do not
    // call this or id() for a window whose only pane has been removed.
    static TerminalView& pane(TerminalWindow& window) { return window.panes().front()->terminal(); }
    static std::uint64_t id(TerminalWindow& window) { return pane(window).session()->id(); }

    // The table is already filled when this returns, so state set before the call shows without a
    // refresh, while later changes need one.
    std::unique_ptr<AgentOverviewWindow> makeOverview() {
        return std::make_unique<AgentOverviewWindow>(
            testing::overviewFunctions(host_, hub_, shown_), clock_);
    }

    // Looks the button up by object name. An unknown name gives null, and the callers dereference
    // the result directly, so renaming a button means changing these tests too.
    static QPushButton* button(AgentOverviewWindow& overview, const char* name) {
        return overview.findChild<QPushButton*>(QString::fromUtf8(name));
    }
    // A cell with no item reads as an empty string, so a wrong row or column fails the comparison
    // instead of dereferencing null.
    static std::string cell(AgentOverviewWindow& overview, int row, Column column) {
        const QTableWidgetItem* item = overview.table().item(row, static_cast<int>(column));
        return item ? item->text().toStdString() : std::string();
    }
    // Keeps the order of entries(), which the tests treat as the order of the table rows.
    static std::vector<std::uint64_t> listed(const AgentOverviewWindow& overview) {
        std::vector<std::uint64_t> ids;
        for (const auto& entry : overview.entries()) ids.push_back(entry.row.sessionID);
        return ids;
    }

    /// The agent in the first window waits for the person; the second has a request pending.
    void reportActivity() {
        TerminalView& view = pane(*agent_);
        // The same agent and conversation id go into the activity report, the attention report and
        // the hub's description below; keep the three in step so that they speak of one
        // conversation.
        view.updateAgentActivity(AgentActivityReport{"claude-code", "0123456789ab",
                                                     AgentActivityReport::State::Waiting});
        view.agentAttention().report("waiting", false,
                                     AgentAttention::Conversation{"claude-code", "0123456789ab"});
        hub_.conversations[id(*agent_)] =
            AgentOverviewRow::describe("claude-code", "0123456789ab", false);
        // One request whose oldest wait is 12.5 seconds. The table shows it as 12 s, so the
        // fraction is dropped and not rounded up.
        hub_.pending[id(*waiting_)] = {1, 12.5};
        hub_.requestsOn = true;
    }

    // Overviews are locals of the test bodies, so they are destroyed before the host, hub, clock
    // and list they work with.
    TestWindowHost host_;
    ResumableHub hub_;
    dispatch::ManualClock clock_;
    // Session ids of the panes the overview has shown, oldest first. Tests clear it when they want
    // to see only what the next call adds.
    std::vector<std::uint64_t> shown_;
    TerminalWindow* agent_ = nullptr;
    TerminalWindow* waiting_ = nullptr;
};

TEST_F(AgentOverviewWindowTest, RowsShowRealPanesAndTheHubsFacts) {
    reportActivity();
    auto overview = makeOverview();
    // Rows follow the order of the windows and not urgency: the pane with the approval stays
    // second although it is the first one visited by showNextNeedingAttention().
    ASSERT_EQ(listed(*overview), (std::vector{id(*agent_), id(*waiting_)}));
    EXPECT_EQ(overview->windowTitle(), "Agent Overview");
    EXPECT_EQ(overview->table().columnCount(), 9);
    EXPECT_EQ(overview->table().horizontalHeaderItem(3)->text(), "Program reports (unverified)");

    EXPECT_EQ(cell(*overview, 0, Column::Attention), "Unread \u00b7 Waiting for you");
    // The twelve-character id 0123456789ab is cut to its first eight characters plus an ellipsis.
    EXPECT_EQ(cell(*overview, 0, Column::Session), "Claude Code \u00b7 01234567\u2026");
    EXPECT_EQ(cell(*overview, 0, Column::Control), "Human");
    EXPECT_EQ(cell(*overview, 0, Column::Execution), "Local command requests");
    EXPECT_EQ(cell(*overview, 0, Column::State), "Running");
    EXPECT_EQ(cell(*overview, 1, Column::Attention), "Unread \u00b7 Approval");
    EXPECT_EQ(cell(*overview, 1, Column::Approvals), "1 waiting \u00b7 oldest 12 s");
    // The shell reports its directory; it is shown as reported.
    EXPECT_NE(cell(*overview, 1, Column::Directory), "\u2014");
    EXPECT_TRUE(cell(*overview, 1, Column::Terminal).starts_with(std::to_string(id(*waiting_))));
    // The accessible text puts the column's name before the value, so a cell still makes sense
    // when it is read without its header.
    EXPECT_EQ(overview->table().item(1, 0)->data(Qt::AccessibleTextRole).toString().toStdString(),
              "Terminal: " + cell(*overview, 1, Column::Terminal));
}

TEST_F(AgentOverviewWindowTest, NextNeedingAttentionCyclesAndClearsUnread) {
    reportActivity();
    auto overview = makeOverview();
    EXPECT_TRUE(button(*overview, "Next Needing Attention")->isEnabled());

    // The approval first, then the waiting agent, then the approval again.
    for (TerminalWindow* expected : {waiting_, agent_, waiting_}) {
        ASSERT_TRUE(overview->showNextNeedingAttention());
        EXPECT_EQ(shown_.back(), id(*expected));
        // Each step must leave exactly one row selected, and that row must belong to the pane just
        // shown, so selection and terminal cannot drift apart.
        const auto& row = overview->table().selectionModel()->selectedRows();
        ASSERT_EQ(row.size(), 1);
        EXPECT_EQ(overview->entries()[static_cast<std::size_t>(row.front().row())].row.sessionID,
                  id(*expected));
    }
    // A visit clears only the unread mark. The agent is still waiting, so its text loses the
    // Unread prefix but the pane still needs attention, which is why visited panes come round
    // again.
    EXPECT_FALSE(pane(*agent_).agentAttention().unread);
    EXPECT_EQ(cell(*overview, 0, Column::Attention), "Waiting for you");
}

TEST_F(AgentOverviewWindowTest, NextNeedingAttentionLeavesANarrowFilter) {
    reportActivity();
    // Without the pending request only the agent's pane needs attention, so there is a single
    // possible target below.
    hub_.pending.clear();
    auto overview = makeOverview();
    auto* filter = overview->findChild<QComboBox*>("Attention filter");
    auto* unreadOnly = overview->findChild<QCheckBox*>("Unread Only");
    // Neither pane has failed, so this filter alone empties the table. The next visit has to reset
    // both the filter and the checkbox before its target has a row to select.
    filter->setCurrentText("Failed");
    unreadOnly->setChecked(true);
    EXPECT_TRUE(listed(*overview).empty());

    ASSERT_TRUE(overview->showNextNeedingAttention());
    EXPECT_EQ(filter->currentText(), "All Panes");
    EXPECT_FALSE(unreadOnly->isChecked());
    EXPECT_EQ(listed(*overview).size(), 2u);
    // With braces, std::vector holds the id as its one element; parentheses would make it a
    // length.
    EXPECT_EQ(shown_, std::vector{id(*agent_)});

    // Seen and no longer waiting: nothing needs attention any more.
    pane(*agent_).agentAttention() = {};
    // The attention was changed behind the window's back, so the button follows only after a
    // refresh.
    overview->refresh();
    EXPECT_FALSE(button(*overview, "Next Needing Attention")->isEnabled());
    shown_.clear();
    EXPECT_FALSE(overview->showNextNeedingAttention());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(AgentOverviewWindowTest, RefreshUpdatesInPlaceAndReloadsWhenPanesChange) {
    auto overview = makeOverview();
    overview->select(id(*waiting_));
    // Kept across the refresh to compare addresses: a refresh that put new items into the table
    // would yield a different pointer even with the same text.
    QTableWidgetItem* approvals = overview->table().item(1, static_cast<int>(Column::Approvals));
    hub_.pending[id(*waiting_)] = {3, 2};
    overview->refresh();
    // The same cell, refilled, with the selection kept.
    EXPECT_EQ(overview->table().item(1, static_cast<int>(Column::Approvals)), approvals);
    EXPECT_EQ(approvals->text(), "3 waiting \u00b7 oldest 2 s");
    EXPECT_EQ(overview->table().selectionModel()->selectedRows().front().row(), 1);
    EXPECT_TRUE(button(*overview, "Show Terminal")->isEnabled());
    // Selecting a running pane enables Show Terminal, but pending requests alone do not enable
    // these two.
    EXPECT_FALSE(button(*overview, "Reclaim Control")->isEnabled());
    EXPECT_FALSE(button(*overview, "Review Task")->isEnabled());

    // The selected pane closes: the table reloads without a selection.
    pane(*waiting_).shutdown();
    // From here the second window has no pane for id() to read, so the remaining checks use only
    // the first window.
    waiting_->remove(pane(*waiting_));
    overview->refresh();
    EXPECT_EQ(listed(*overview), std::vector{id(*agent_)});
    EXPECT_TRUE(overview->table().selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(button(*overview, "Show Terminal")->isEnabled());
}

TEST_F(AgentOverviewWindowTest, ReturnShowsTheSelectedPaneOnlyWithoutModifiers) {
    auto overview = makeOverview();
    overview->select(id(*agent_));
    QKeyEvent withCommand(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier,
                          "\r");
    // sendEvent delivers synchronously and does not take ownership, so the event can live on the
    // stack and the result can be checked at once.
    QCoreApplication::sendEvent(&overview->table(), &withCommand);
    EXPECT_TRUE(shown_.empty());
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QCoreApplication::sendEvent(&overview->table(), &plain);
    EXPECT_EQ(shown_, std::vector{id(*agent_)});

    // A stopped pane stays listed but cannot be shown.
    pane(*agent_).shutdown();
    overview->refresh();
    EXPECT_EQ(listed(*overview).size(), 2u);
    EXPECT_FALSE(button(*overview, "Show Terminal")->isEnabled());
    EXPECT_FALSE(button(*overview, "Resume Conversation")->isEnabled());
    // Called directly, past the disabled button: the method itself must also refuse a stopped
    // pane, so the list keeps its single earlier entry.
    overview->showSelected();
    EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(AgentOverviewWindowTest, FailedResumeShowsItsSentenceInASheet) {
    auto overview = makeOverview();
    overview->select(id(*waiting_));
    ASSERT_TRUE(button(*overview, "Resume Conversation")->isEnabled());
    overview->resumeSelected();
    // resumeSelected() has returned while the sheet is still open, so the error does not block the
    // caller, and the sheet can be found as a child of the overview.
    auto* sheet = overview->findChild<QMessageBox*>("resume-error");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->text(), InactiveAgentRequests::noConversation);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(AgentOverviewWindowTest, RefreshTimerRunsWhileShownAndStopsOnClose) {
    auto overview = makeOverview();
    overview->showWindow();
    // The second call is deliberate: showing a window that is already shown must not schedule a
    // second timer, hence the count of one below.
    overview->showWindow();
    EXPECT_TRUE(overview->timerRunning());
    EXPECT_EQ(clock_.scheduled(), 1u);

    hub_.pending[id(*agent_)] = {1, 1};
    clock_.advance(1s);
    // Polls while events run, since the refreshed cell need not be there the moment the clock has
    // advanced. "None" is the text of a pane without requests.
    EXPECT_TRUE(
        TestWindowHost::runUntil([&] { return cell(*overview, 0, Column::Approvals) != "None"; }));

    overview->close();
    EXPECT_FALSE(overview->timerRunning());
    // Closing must remove the scheduled tick as well as report the timer stopped; showing the
    // window again then schedules exactly one.
    EXPECT_EQ(clock_.scheduled(), 0u);
    overview->showWindow();
    EXPECT_EQ(clock_.scheduled(), 1u);
}

TEST_F(AgentOverviewWindowTest, EmptyOverviewHasNothingToVisit) {
    // A separate host with no windows replaces the fixture's, which already has two panes. The hub
    // is shared, but it has no pane here to describe.
    TestWindowHost none;
    std::vector<std::uint64_t> shown;
    AgentOverviewWindow overview(testing::overviewFunctions(none, hub_, shown), clock_);
    EXPECT_EQ(overview.table().rowCount(), 0);
    EXPECT_FALSE(button(overview, "Next Needing Attention")->isEnabled());
    EXPECT_FALSE(overview.showNextNeedingAttention());
}

}  // namespace
}  // namespace ombrix::app
