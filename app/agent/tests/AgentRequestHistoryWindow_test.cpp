/*
 * Checks the request history window against a fake hub and a manual clock. A test edits hub_.rows,
 * then calls refresh() or advances the clock, and reads the result back from the table, labels and
 * buttons. The window follows a selected request by its key rather than its row number, and that
 * selection decides the detail text and which button is enabled. Time passes only through
 * clock_.advance(), and work put on the main queue is seen only after TestWindowHost::runUntil has
 * pumped it. The last test needs no window and covers the order of rows alone.
 */
#include "app/agent/AgentRequestHistoryWindow.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "app/agent/tests/AgentWindowsTestSupport.h"

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;
using Phase = AgentRequestHistoryRow::Phase;
using testing::TestHub;
using testing::TestWindowHost;

AgentRequestHistoryRow historyRow(std::string id, Phase phase, double enqueued,
                                  std::string target = "Terminal 7") {
    AgentRequestHistoryRow row;
    // A key is the id plus a generation. The random UUID makes two rows with the same id different
    // requests.
    row.key = {std::move(id), UUID::random()};
    row.target = std::move(target);
    row.kind = "Command";
    row.decision = "\u2014";
    row.phase = phase;
    row.enqueued = enqueued;
    row.detail = "The history covers requests admitted during this app launch.";
    return row;
}

class AgentRequestHistoryWindowTest : public ::testing::Test {
protected:
    // The rows stand in the order the tests index them: 0 is the pending req-b, 1 the finished
    // req-a, 2 the unknown req-c. Tests change hub_.rows by the same indexes, so a new row here
    // shifts their expectations and the summary counts.
    AgentRequestHistoryWindowTest() {
        AgentRequestHistoryRow review = historyRow("req-b", Phase::Review, 20);
        review.remaining = 42;
        review.canShow = true;
        review.detail =
            "Show Approval brings the existing sheet forward. Only that sheet can "
            "answer this request.";
        AgentRequestHistoryRow unknown =
            historyRow("req-c", Phase::Unknown, 5, "Workspace \u00b7 build \u00b7 Terminal 9");
        unknown.canCheck = true;
        unknown.detail = "Check whether the workspace queued input. Do not retry.";
        hub_.rows = {review, historyRow("req-a", Phase::Dispatched, 10), unknown};
        // The hub keeps a pointer to the fixture's clock, so a receipt check started through it
        // waits on the same manual time as the window.
        hub_.clock = &clock_;
    }

    // findChild returns null when no child of type T has this object name, and callers use the
    // result directly, so a renamed widget crashes the test instead of failing an expectation.
    template <class T>
    T* child(AgentRequestHistoryWindow& window, const char* name) {
        return window.findChild<T*>(QString::fromUtf8(name));
    }
    // A cell without an item reads as an empty string, so a missing cell shows up as a failed
    // comparison.
    static std::string text(QTableWidget& table, int row, int column) {
        const QTableWidgetItem* item = table.item(row, column);
        return item ? item->text().toStdString() : std::string();
    }
    static void selectRow(AgentRequestHistoryWindow& window, int row) {
        window.table().selectRow(row);
    }

    // Members are built in this order and destroyed in reverse. The host must come first because
    // Qt widgets need a running application, and the clock must outlive the hub that points to it.
    TestWindowHost host_;  // the application and the main queue
    dispatch::ManualClock clock_;
    TestHub hub_;
};

TEST_F(AgentRequestHistoryWindowTest, ListsRowsWithSummaryAndLaunchSentence) {
    AgentRequestHistoryWindow window(hub_, clock_);
    EXPECT_EQ(window.windowTitle(), "Agent Request History");
    ASSERT_EQ(window.table().rowCount(), 3);
    EXPECT_EQ(text(window.table(), 0, 0), "Awaiting approval");
    EXPECT_EQ(text(window.table(), 0, 1), "42 s");
    // A finished request has no time left, so its cell holds a dash where the pending row shows
    // "42 s".
    EXPECT_EQ(text(window.table(), 1, 1), "\u2014");
    EXPECT_EQ(text(window.table(), 2, 0), "Outcome unknown");
    EXPECT_EQ(text(window.table(), 2, 6), "req-c");
    EXPECT_EQ(child<QLabel>(window, "history-summary")->text(),
              "3 shown \u00b7 1 pending \u00b7 1 unknown");
    EXPECT_EQ(child<QLabel>(window, "history-identifier")->text(),
              "This launch \u00b7 Up to 256 finished requests");
    EXPECT_EQ(child<QLabel>(window, "history-detail")->text(),
              "Select a request to inspect it. Queued input does not confirm command completion.");

    child<QComboBox>(window, "Request status filter")->setCurrentText("Initially Unknown");
    EXPECT_EQ(window.rows().size(), 1u);
    // The status filter is reset first, so that the search below is the only thing narrowing the
    // list.
    child<QComboBox>(window, "Request status filter")->setCurrentText("All Requests");
    // The search ignores case and looks at the target: "BUILD" finds req-c through "Workspace ·
    // build · Terminal 9".
    window.search().setText("BUILD");
    ASSERT_EQ(window.rows().size(), 1u);
    EXPECT_EQ(window.rows().front().key.id, "req-c");
    // Only the first number follows the filter. Pending still counts req-b, which the search has
    // hidden.
    EXPECT_EQ(child<QLabel>(window, "history-summary")->text(),
              "1 shown \u00b7 1 pending \u00b7 1 unknown");

    // The field cuts 200 characters to 128. No row matches what is left, so the detail label
    // changes from the selection hint to the sentence for an empty list.
    window.search().setText(QString(200, QLatin1Char('x')));
    EXPECT_EQ(window.search().text().size(), 128);
    EXPECT_EQ(child<QLabel>(window, "history-detail")->text(),
              "No matching requests. Only admitted commands and permission requests appear here.");
}

TEST_F(AgentRequestHistoryWindowTest, SelectionSurvivesReloadsByKey) {
    AgentRequestHistoryWindow window(hub_, clock_);
    selectRow(window, 1);
    EXPECT_EQ(child<QLabel>(window, "history-identifier")->text(), "Request ID  req-a");
    // The item's address is kept to prove that a refresh reuses it. Replacing the items would make
    // the pointer comparison below fail.
    QTableWidgetItem* phase = window.table().item(1, 0);

    // A changed row is refilled in place.
    hub_.rows[1].phase = Phase::Failed;
    window.refresh();
    EXPECT_EQ(window.table().item(1, 0), phase);
    EXPECT_EQ(phase->text(), "Failed");

    // A new request arrives before it: the table reloads and the same request stays selected.
    hub_.rows.insert(hub_.rows.begin(), historyRow("req-0", Phase::Queued, 1));
    window.refresh();
    ASSERT_EQ(window.table().selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(window.table().selectionModel()->selectedRows().front().row(), 2);

    // The same id with a new generation is another request: the selection goes.
    hub_.rows[2].key.generation = UUID::random();
    window.refresh();
    EXPECT_TRUE(window.table().selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(child<QLabel>(window, "history-identifier")->text(),
              "This launch \u00b7 Up to 256 finished requests");
}

TEST_F(AgentRequestHistoryWindowTest, ShowApprovalRefreshesWhenTheSheetHasGone) {
    AgentRequestHistoryWindow window(hub_, clock_);
    auto* show = child<QPushButton>(window, "Show Approval");
    EXPECT_FALSE(show->isEnabled());
    selectRow(window, 0);
    ASSERT_TRUE(show->isEnabled());
    hub_.sheetOpen = true;
    window.showSelected();
    EXPECT_EQ(hub_.shownApprovals, std::vector<std::string>{"req-b"});

    // The sheet closes after the last refresh, so the button is still enabled when it is used. The
    // hub is asked a second time, and showSelected() itself must then reload the rows, since the
    // test never calls refresh().
    hub_.sheetOpen = false;
    hub_.rows[0].canShow = false;
    window.showSelected();
    EXPECT_EQ(hub_.shownApprovals.size(), 2u);
    EXPECT_FALSE(show->isEnabled());
}

TEST_F(AgentRequestHistoryWindowTest, CheckReceiptRunsOneCheckAtATime) {
    AgentRequestHistoryWindow window(hub_, clock_);
    auto* check = child<QPushButton>(window, "Check Receipt");
    auto* detail = child<QLabel>(window, "history-detail");
    selectRow(window, 2);
    ASSERT_TRUE(check->isEnabled());

    // The button is disabled and the progress text set before checkSelected() returns, without any
    // pumping of the queue. That leaves no gap in which a second check could start.
    window.checkSelected();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(detail->text(), "Checking the workspace receipt\u2026");
    window.checkSelected();  // ignored while the first runs
    // The check reaches its timed wait only after the main queue has run. Advancing the clock
    // before the wait is scheduled would pass it by, and the check would then stay pending.
    ASSERT_TRUE(TestWindowHost::runUntil([&] { return clock_.scheduled() == 1; }));
    clock_.advance(1s);
    ASSERT_TRUE(TestWindowHost::runUntil([&] { return check->isEnabled(); }));
    EXPECT_EQ(hub_.checks, 1);
    EXPECT_EQ(detail->text(),
              "No receipt confirmed. You can check again. Do not resend the command.");

    // Confirmed: the hub now reports the receipt.
    hub_.receipt = true;
    window.checkSelected();
    // The row changes while the check is still waiting, so the new phase and detail can reach the
    // window only through the reload that follows the check.
    hub_.rows[2].phase = Phase::Receipt;
    hub_.rows[2].canCheck = false;
    ASSERT_TRUE(TestWindowHost::runUntil([&] { return clock_.scheduled() == 1; }));
    hub_.rows[2].detail =
        "Original outcome unknown. A later receipt confirms queued input only. "
        "Completion is unverified.";
    clock_.advance(1s);
    ASSERT_TRUE(TestWindowHost::runUntil(
        [&] { return text(window.table(), 2, 0) == "Input queued (receipt)"; }));
    EXPECT_EQ(detail->text().toStdString(), hub_.rows[2].detail);
    // A confirmed receipt takes the request out of the unknown count, from 1 to 0, without adding
    // it to the pending one.
    EXPECT_EQ(child<QLabel>(window, "history-summary")->text(),
              "3 shown \u00b7 1 pending \u00b7 0 unknown");
}

TEST_F(AgentRequestHistoryWindowTest, RefreshTimerRunsWhileShown) {
    AgentRequestHistoryWindow window(hub_, clock_);
    window.showWindow();
    // Showing the window twice must not start a second timer, hence one scheduled entry.
    window.showWindow();
    EXPECT_EQ(clock_.scheduled(), 1u);
    hub_.rows.pop_back();
    clock_.advance(1s);
    EXPECT_TRUE(TestWindowHost::runUntil([&] { return window.table().rowCount() == 2; }));
    // Closing has to cancel the scheduled tick as well as clear the running flag; the clock would
    // otherwise still hold one entry.
    window.close();
    EXPECT_FALSE(window.timerRunning());
    EXPECT_EQ(clock_.scheduled(), 0u);
}

// Pending requests come first, oldest at the top, and finished ones follow, newest at the top.
// Finishing counts as pending. Equal times are ordered by id: both "early" rows have time 3, and
// a-early wins although it was added after b-early.
TEST(AgentRequestHistoryRow, SortsPendingFirstThenNewestFinished) {
    std::vector<AgentRequestHistoryRow> rows{
        historyRow("old-done", Phase::Denied, 1),  historyRow("late", Phase::Queued, 9),
        historyRow("b-early", Phase::Review, 3),   historyRow("a-early", Phase::Finishing, 3),
        historyRow("new-done", Phase::Expired, 8),
    };
    AgentRequestHistoryRow::sort(rows);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.key.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"a-early", "b-early", "late", "new-done", "old-done"}));
}

}  // namespace
}  // namespace ombrix::app
