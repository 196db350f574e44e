// The key side inside a live terminal view: real keys reach the pane's program, input-method
// text is drawn at the cursor until its commit, and typing while an agent holds the pane's
// control is refused with the engine's sentence.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QInputMethodEvent>

#include <cstdlib>
#include <filesystem>

#include "app/view/widgets/tests/KeylogPane.h"
#include "app/view/widgets/tests/XTest.h"
#include "app/view/widgets/tests/widgets_test_support.h"

namespace ombrix::app::testing {
namespace {

using namespace evdev;

TEST(TerminalViewKeys, RealKeysAndFocusReportsReachTheProgram) {
    KeylogView pane({"decckm", "kitty=1", "focus"});
    ASSERT_TRUE(pane.ready());
    XTest xtest;
    xtest.tap(up);
    xtest.tap(a, {controlLeft});
    xtest.tap(tab);
    const std::string expected = "\x1bOA\x1b[97;5u\t";
    EXPECT_EQ(pane.log().waitFor(expected), hex(expected));

    pane.view().clearFocus();
    pane.view().setFocus();
    const std::string reports = expected + "\x1b[O\x1b[I";
    EXPECT_EQ(pane.log().waitFor(reports), hex(reports));
}

TEST(TerminalViewKeys, TheXServersKeymapIsFollowedWhenItChanges) {
    KeylogView pane({});
    ASSERT_TRUE(pane.ready());
    XTest xtest;
    const auto setLayout = [](const char* layout) {
        const std::string command =
            std::string("setxkbmap -display '") + GuiSession::get().display() + "' " + layout;
        return std::system(command.c_str()) == 0;
    };
    constexpr std::uint8_t keyY = 21;  // y on a US keyboard, z on a German one
    xtest.tap(keyY);
    EXPECT_EQ(pane.log().waitFor("y"), hex("y"));

    ASSERT_TRUE(setLayout("de"));
    pane.log().clear();
    xtest.tap(keyY);
    EXPECT_EQ(pane.log().waitFor("z"), hex("z"));
    ASSERT_TRUE(setLayout("us"));
}

TEST(TerminalViewKeys, CompositionIsDrawnUnderlinedAtTheCursorAndSentOnlyWhenCommitted) {
    KeylogView pane({});
    ASSERT_TRUE(pane.ready());
    TerminalView& view = pane.view();
    const QImage before = GuiSession::get().settledGrab(view);

    QInputMethodEvent preedit(QStringLiteral("nihao"), {});
    QCoreApplication::sendEvent(&view, &preedit);
    EXPECT_EQ(view.composition().text, "nihao");
    ASSERT_TRUE(GuiSession::get().runUntil(
        [&] { return differingShare(GuiSession::get().grab(view), before) > 0; }));
    const QImage composing = GuiSession::get().grab(view);
    const std::filesystem::path shots = std::filesystem::path(OMBRIX_BUILD_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    composing.save(QString::fromStdString((shots / "view-composition.png").string()));

    // The change lies in the cursor's cells (row 1, after the ready line), nowhere else.
    const Snapshot& shown = *view.snapshot();
    const auto cell = view.cellSize();
    const double scale = view.backingScale();
    const QRect cursorCells(int((8 + shown.cursor.col * cell.width) * scale),
                            int((8 + shown.cursor.row * cell.height) * scale),
                            int(5 * cell.width * scale), int(cell.height * scale));
    int outside = 0;
    int inside = 0;
    for (int y = 0; y < composing.height(); ++y) {
        for (int x = 0; x < composing.width(); ++x) {
            if (composing.pixel(x, y) == before.pixel(x, y)) continue;
            (cursorCells.contains(x, y) ? inside : outside) += 1;
        }
    }
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(pane.log().logged(), "");

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你好"));
    QCoreApplication::sendEvent(&view, &commit);
    EXPECT_TRUE(view.composition().empty());
    EXPECT_EQ(pane.log().waitFor("你好"), hex("你好"));
}

TEST(TerminalViewKeys, TypingWhileAnAgentHoldsControlIsRefusedWithTheEnginesSentence) {
    PaneHost host;
    host.showAndFocus();
    ASSERT_TRUE(host.waitForShell());
    host.view().session()->call("control_acquire", {{"actor", "helper"}});
    const std::size_t before = host.statuses().size();
    XTest xtest;
    xtest.tap(q);
    // The refusal wakes the pane, whose next snapshot shows the agent's status again at once:
    // look for the refusal among all statuses published since the key, not only the last one.
    const std::string refusal = "agent controls this terminal; reclaim control before typing";
    const auto refused = [&]() -> const PaneStatus* {
        const auto& statuses = host.statuses();
        for (std::size_t at = before; at < statuses.size(); ++at) {
            if (statuses[at].text == refusal) return &statuses[at];
        }
        return nullptr;
    };
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return refused() != nullptr; }));
    EXPECT_EQ(refused()->kind, PaneStatus::Kind::Failure);
    // Nothing reached the shell: the next command typed after reclaiming starts the line.
    host.view().reclaimAgentControl(false);
    host.type("echo after-$((1+1))\r");
    ASSERT_TRUE(host.waitForScreen("after-2\n"));
    EXPECT_EQ(host.screen().find("qecho"), std::string::npos) << host.screen();
}

}  // namespace
}  // namespace ombrix::app::testing
