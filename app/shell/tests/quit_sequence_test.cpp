// Quitting: who asks, the sheet's texts and keys, absorbed requests and the parallel shutdown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include <optional>
#include <thread>

#include "app/shell/QuitSequence.h"
#include "app/shell/tests/shell_test_support.h"

namespace ombrix::app {
namespace {

using State = QuitSequence::State;
using Reply = QuitSequence::Reply;

// WithApplication comes first among the bases, and bases are built before members, so an
// application exists when the constructor of host runs; a QWidget cannot be made without one.
class QuitSequenceTest : public testing::WithApplication, public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureApplication();
        host.resize(400, 300);
        host.show();
    }

    /// A terminal whose shutdown finishes on a thread of its own, as a pane's does.
    QuitTerminal terminal(bool running, bool workspace = false) {
        // The call is counted on the calling thread before the worker starts. The worker owns done
        // and captures nothing of the fixture, so the completion reaches the sequence from a
        // foreign thread.
        return {workspace, running, [this](std::function<void()> done) {
                    ++shutdowns;
                    std::thread([done = std::move(done)] { done(); }).detach();
                }};
    }

    // Stores the callback's value in answer, which therefore stays empty until the sequence
    // replies; tests read an empty answer as "not called".
    Reply request(std::vector<QuitTerminal> terminals, QWidget* window) {
        return quit.requestTermination(std::move(terminals), window,
                                       [this](bool yes) { answer = yes; });
    }

    QWidget host;
    QuitSequence quit;
    std::optional<bool> answer;
    std::atomic<int> shutdowns = 0;
};

TEST_F(QuitSequenceTest, NothingRunningQuitsWithoutASheetAfterEveryShutdown) {
    // With no terminals there is nothing to wait for, so the reply is immediate. The next request
    // has terminals to shut down, hence TerminateLater, and its one running terminal is a
    // workspace, which calls for no sheet.
    EXPECT_EQ(request({}, &host), Reply::TerminateNow);
    EXPECT_EQ(request({terminal(false), terminal(true, true), terminal(false)}, &host),
              Reply::TerminateLater);
    EXPECT_EQ(quit.state(), State::Closing);
    EXPECT_EQ(quit.confirmation().alert(), nullptr);
    // This terminal would need a sheet if the request were taken up. It is swallowed because the
    // sequence is already closing, which is why the final count is 3 and not 4.
    EXPECT_EQ(request({terminal(true)}, &host), Reply::TerminateLater) << "absorbed";
    // The shutdowns end on their own threads, so the event loop has to turn before the answer can
    // be expected.
    ASSERT_TRUE(testing::runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, true);
    EXPECT_EQ(shutdowns, 3);
}

TEST_F(QuitSequenceTest, TheSheetSaysWhatStopsAndItsKeysDecide) {
    const struct {
        bool withWorkspace;
        Qt::Key key;
        const char* text;
        bool quits;
    } cases[] = {
        {false, Qt::Key_Return, "All running terminal processes will be stopped.", true},
        {true, Qt::Key_Escape, "Ordinary terminals will stop. Workspaces will keep running.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case needs a fresh sequence, since the first one ends in Closing and would absorb
        // the next request. The host is shared, so a sheet left over from one case would block the
        // following one.
        QuitSequence sequence;
        std::optional<bool> reply;
        std::vector<QuitTerminal> terminals{terminal(true)};
        if (c.withWorkspace) terminals.push_back(terminal(true, true));
        ASSERT_EQ(sequence.requestTermination(terminals, &host, [&](bool yes) { reply = yes; }),
                  Reply::TerminateLater);
        EXPECT_EQ(sequence.state(), State::Confirming);
        QMessageBox* sheet = sequence.confirmation().alert();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->text(), "Quit Ombrix?");
        EXPECT_EQ(sheet->informativeText(), c.text);
        // A second quit while the sheet is up changes nothing.
        EXPECT_EQ(sequence.requestTermination(terminals, &host, [](bool) { FAIL(); }),
                  Reply::TerminateLater);
        // The window still carries the very same sheet, not a second one stacked on it.
        EXPECT_EQ(attachedSheet(&host), sheet);
        QTest::keyClick(sheet, c.key);
        ASSERT_TRUE(testing::runUntil([&] { return reply.has_value(); }));
        EXPECT_EQ(reply, c.quits);
        EXPECT_EQ(sequence.state(), c.quits ? State::Closing : State::Idle);
    }
    // Only the Return case shuts down, and it has one terminal; the Escape case has two, and
    // neither is touched.
    EXPECT_EQ(shutdowns, 1) << "a cancelled quit shuts nothing down";
}

TEST_F(QuitSequenceTest, CancelledWithoutAHostOrWhileAnotherSheetIsUp) {
    // A running terminal calls for a sheet, and without a window there is nowhere to attach it, so
    // the quit is refused and the sequence stays ready for another request.
    EXPECT_EQ(request({terminal(true)}, nullptr), Reply::Cancel);
    EXPECT_EQ(quit.state(), State::Idle);

    CloseConfirmation other;
    ASSERT_TRUE(other.present(&host, "Close this terminal?", "", "Close", [](bool) {}));
    EXPECT_EQ(request({terminal(true)}, &host), Reply::Cancel);
    EXPECT_EQ(quit.state(), State::Idle);
    // The refusal is told by the return value alone; the callback is not called as well.
    EXPECT_EQ(answer, std::nullopt);
    // A quit that needs no sheet goes ahead all the same.
    EXPECT_EQ(request({terminal(false)}, &host), Reply::TerminateLater);
    other.abort();
}

TEST_F(QuitSequenceTest, ASignalQuitDropsTheSheetAndCloses) {
    ASSERT_EQ(request({terminal(true)}, &host), Reply::TerminateLater);
    std::optional<bool> signalled;
    // The earlier request is still waiting on its sheet here, so two callbacks are pending
    // candidates: the new one must get the answer and the old one must stay silent.
    quit.terminateWithoutAsking({terminal(true)}, [&](bool yes) { signalled = yes; });
    EXPECT_EQ(quit.state(), State::Closing);
    ASSERT_TRUE(testing::runUntil([&] { return signalled.has_value(); }));
    EXPECT_EQ(signalled, true);
    EXPECT_EQ(answer, std::nullopt) << "the dropped sheet answers nothing";
    EXPECT_EQ(quit.confirmation().alert(), nullptr);
}

}  // namespace
}  // namespace ombrix::app
