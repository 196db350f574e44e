// Waiting for the answer to an approval sheet on an injected clock: the countdown, the deadline,
// the buttons' answers, a request that turns invalid, a closing window and the cool-down.
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "app/agent/AgentApprovalWait.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/support/QtMainQueue.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalClipboard.h"

namespace ombrix::app {
namespace {

using Answer = AgentApprovalWait::Answer;

// Pairs a visible window with a clock that moves only when a test moves it. Members initialise in
// order, so the widget application exists before the queue and the window are made; the window is
// the first to go.
class AgentApprovalWaitTest : public ::testing::Test {
protected:
    // The process's one widget application, shared with the hub's tests.
    bool started = (testing::ensureWidgetApplication(), true);
    QtMainQueue queue;
    dispatch::MainQueueBinding binding{queue};
    dispatch::ManualClock clock;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();

    void SetUp() override {
        window->resize(500, 400);
        window->show();
    }

    /// A two-button alert on the window, or the three-button permission form.
    AgentAlert* alert(bool threeButtons = false) {
        auto* alert = new AgentAlert(window.get());
        alert->setMessageText("Allow?");
        alert->addButton("Allow Once");
        if (threeButtons)
            alert->addButton("Always Allow")->setObjectName("AgentPermissionAlwaysAllow");
        alert->addButton("Deny");
        return alert;
    }

    // The deadline is absolute: the clock's seconds at this call plus `secondsLeft`. The alert
    // goes in by reference, so it has to outlive the wait.
    Task<Answer> waitOn(AgentAlert& alert, double secondsLeft, std::function<bool()> valid = {}) {
        return AgentApprovalWait::answer(alert, *window, 120, clock,
                                         AgentApprovalWait::seconds(clock) + secondsLeft, true,
                                         true, std::move(valid));
    }

    // Handling one event can post another, so a single pass could leave a chain of work half done.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // Moves the clock, then lets the Qt loop run what came due. A test that wants the time gone
    // but that work still pending calls `clock.advance` itself.
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<dispatch::Uptime::duration>(
            std::chrono::duration<double>(seconds)));
        settle();
    }

    static std::string countdownOf(AgentAlert& alert) {
        auto* label = alert.findChild<QLabel*>("AgentApprovalCountdown");
        return label ? label->text().toStdString() : "(none)";
    }
};

TEST(AgentApprovalCountdown, ShowsWholeSecondsRoundedUpAndNeverBelowZero) {
    const struct {
        double left;
        const char* text;
    } cases[] = {{10, "Time to respond: 10 s"},
                 {9.75, "Time to respond: 10 s"},
                 {0.4, "Time to respond: 1 s"},
                 {0, "Time to respond: 0 s"},
                 {-3, "Time to respond: 0 s"}};
    // The time now is 100 and the deadline 100 + left: 109.75 leaves 9.75 s, shown as 10, while 97
    // is already past and shows 0.
    for (const auto& c : cases)
        EXPECT_EQ(AgentApprovalWait::countdownText(100 + c.left, 100), c.text);
}

TEST_F(AgentApprovalWaitTest, TheCountdownRunsDownAndTheDeadlineAbortsTheSheet) {
    AgentAlert* sheet = alert();
    auto task = waitOn(*sheet, 10);
    task.start();
    settle();
    EXPECT_EQ(TerminalClipboard::attachedSheet(*window), sheet);
    EXPECT_EQ(countdownOf(*sheet), "Time to respond: 10 s");
    advance(0.25);
    EXPECT_EQ(countdownOf(*sheet), "Time to respond: 10 s");
    // 9.6 s have passed in all; the remaining 0.4 s round up to 1.
    advance(9.35);
    EXPECT_EQ(countdownOf(*sheet), "Time to respond: 1 s");
    EXPECT_FALSE(task.is_done());
    // Brings the total to 10 s: reaching the deadline is enough to expire.
    advance(0.4);
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(task.get(), Answer::Expired);
    EXPECT_EQ(sheet->result(), AgentAlert::abortResponse);
    EXPECT_EQ(TerminalClipboard::attachedSheet(*window), nullptr);
    // An ended wait leaves no timer behind on the clock.
    EXPECT_EQ(clock.scheduled(), 0u);
}

TEST_F(AgentApprovalWaitTest, ButtonsGiveTheirAnswersAndTheFocusStartsOnTheLastOne) {
    const struct {
        bool threeButtons;
        std::size_t pressed;
        Answer answer;
    } cases[] = {
        {false, 0, Answer::Allow},      {false, 1, Answer::Deny}, {true, 0, Answer::Allow},
        {true, 1, Answer::AlwaysAllow}, {true, 2, Answer::Deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threeButtons) + " " + std::to_string(c.pressed));
        AgentAlert* sheet = alert(c.threeButtons);
        auto task = waitOn(*sheet, 30);
        task.start();
        settle();
        // The last button is Deny in both layouts, so the keyboard starts on the refusal.
        // `focusWidget` reports this even if the window is not the active one.
        EXPECT_EQ(sheet->focusWidget(), sheet->buttons().back());
        sheet->buttons()[c.pressed]->click();
        settle();
        ASSERT_TRUE(task.is_done());
        EXPECT_EQ(task.get(), c.answer);
        // The cases share one window, so each sheet goes before the next is made, and only after
        // the task that refers to it is done.
        delete sheet;
    }
}

TEST_F(AgentApprovalWaitTest, APressAfterTheDeadlineCountsAsExpired) {
    AgentAlert* sheet = alert();
    auto task = waitOn(*sheet, 10);
    task.start();
    settle();
    // The clock passes the deadline; the expiry timer's work has not run yet.
    clock.advance(std::chrono::seconds(11));
    // Allow is pressed one second past the deadline, and the deadline wins: a late press must not
    // approve anything.
    sheet->buttons()[0]->click();
    settle();
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(task.get(), Answer::Expired);
}

TEST_F(AgentApprovalWaitTest, ARequestThatTurnsInvalidEndsWithinAQuarterSecond) {
    bool valid = true;
    AgentAlert* sheet = alert();
    auto task = waitOn(*sheet, 60, [&] { return valid; });
    task.start();
    settle();
    advance(0.25);
    EXPECT_FALSE(task.is_done());
    // The check at 0.25 s still passed; the one due by 0.5 s sees the change. With 59.5 s left the
    // deadline plays no part, hence Unanswered and not Expired.
    valid = false;
    advance(0.25);
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(task.get(), Answer::Unanswered);
    EXPECT_EQ(sheet->result(), AgentAlert::abortResponse);
}

TEST_F(AgentApprovalWaitTest, ClosingTheWindowLeavesTheSheetUnanswered) {
    AgentAlert* sheet = alert();
    auto task = waitOn(*sheet, 60);
    task.start();
    settle();
    // The clock stands still here, so the answer has to come from the closing itself and not from
    // a timed check.
    window->close();
    settle();
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(task.get(), Answer::Unanswered);
}

TEST(AgentApprovalCoolDown, EachCoolDownStartsAfreshAndDropsEndedOnes) {
    AgentApprovalWait::ReadyTimes ready;
    const QWidget* one = reinterpret_cast<const QWidget*>(0x10);
    const QWidget* two = reinterpret_cast<const QWidget*>(0x20);
    AgentApprovalWait::coolDown(ready, one, 100, 3);
    // The second call replaces the first end, 103, with 101 + 3 = 104; the two cool-downs do not
    // add up to 106.
    AgentApprovalWait::coolDown(ready, one, 101, 3);
    EXPECT_EQ(ready.at(one), 104);
    // A cool-down that ends exactly now, at 104, already counts as ended and is dropped.
    AgentApprovalWait::coolDown(ready, two, 104, 3);
    EXPECT_FALSE(ready.contains(one));
    EXPECT_EQ(ready.at(two), 107);
}

}  // namespace
}  // namespace ombrix::app
