// The one-sheet-at-a-time confirmation: Return confirms, Escape cancels, a second request is
// absorbed and an aborted sheet runs nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include <optional>

#include "app/windows/CloseConfirmation.h"
#include "app/windows/tests/windows_test_support.h"

namespace ombrix::app {
namespace {

// The window member is built before SetUp() runs, and a QWidget needs a QApplication by then, so
// the application has to come from the WithApplication base, which is constructed before the
// members.
class CloseConfirmationTest : public testing::WithApplication, public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureApplication();
        window.resize(400, 300);
        window.show();
    }

    // Returns whether the sheet was put up. The callback writes through a reference, so answer
    // must outlive the sheet; while it is empty, no answer has been given, which differs from
    // false.
    bool present(CloseConfirmation& confirmation, std::optional<bool>& answer) {
        return confirmation.present(&window, CloseTexts::pane, CloseTexts::paneMessage,
                                    CloseTexts::action, [&answer](bool yes) { answer = yes; });
    }

    // Runs the pending events, so that closing work left in the queue is finished before the state
    // is checked.
    static void settle() { QApplication::processEvents(); }

    QWidget window;
};

TEST_F(CloseConfirmationTest, ReturnConfirmsAndEscapeCancels) {
    const struct {
        Qt::Key key;
        bool confirmed;
    } cases[] = {{Qt::Key_Return, true}, {Qt::Key_Escape, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        CloseConfirmation confirmation;
        std::optional<bool> answer;
        ASSERT_TRUE(present(confirmation, answer));
        QMessageBox* sheet = confirmation.alert();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->text(), "Close this terminal?");
        EXPECT_EQ(sheet->informativeText(), "Running processes will be stopped.");
        // The window itself must know its sheet, because that is how another CloseConfirmation
        // finds it occupied.
        EXPECT_EQ(attachedSheet(&window), sheet);
        QTest::keyClick(sheet, c.key);
        settle();
        EXPECT_EQ(answer, c.confirmed);
        EXPECT_EQ(confirmation.alert(), nullptr);
        EXPECT_EQ(attachedSheet(&window), nullptr);
    }
}

TEST_F(CloseConfirmationTest, ASecondRequestIsAbsorbedAlsoFromAnotherOwner) {
    CloseConfirmation first;
    CloseConfirmation second;
    std::optional<bool> a;
    std::optional<bool> b;
    ASSERT_TRUE(present(first, a));
    EXPECT_FALSE(present(first, b));
    // The second owner has no sheet of its own, so the refusal comes from the one already attached
    // to the window.
    EXPECT_FALSE(present(second, b));
    EXPECT_EQ(attachedSheet(&window), first.alert());
    QTest::keyClick(first.alert(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(a, false);
    // A refused request never runs its callback, not even with false; the caller learns of it from
    // the return value.
    EXPECT_EQ(b, std::nullopt);
}

TEST_F(CloseConfirmationTest, AnAbortedSheetAnswersNo) {
    CloseConfirmation confirmation;
    std::optional<bool> answer;
    ASSERT_TRUE(present(confirmation, answer));
    confirmation.abort();
    settle();
    // Aborting does run the callback, with false, so the caller gets an answer but no
    // confirmation.
    EXPECT_EQ(answer, false);
    EXPECT_EQ(confirmation.alert(), nullptr);
}

}  // namespace
}  // namespace ombrix::app
