/*
 * Opens the command palette over a real, active window, drives it by keystrokes and checks the
 * entries, the panel's geometry, the focus and the commands that reach the run callback.
 * PaletteTest owns the window and records each command run. Its `presented` helper builds a
 * palette, stores it in `current`, shows it and waits until the panel is the active window, which
 * the focus checks depend on. `current` does not own the palette, so it is valid only while the
 * test keeps the returned pointer.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTest>

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/PaletteController.h"
#include "app/commands/PaletteIcons.h"
#include "app/commands/tests/commands_test_support.h"

namespace {

using ombrix::app::CommandProvider;
using ombrix::app::Data;
using ombrix::app::NativeCommand;
using ombrix::app::PaletteController;
namespace app_json = ombrix::app_json;

class PaletteTest : public ::testing::Test {
protected:
    PaletteTest() {
        window.resize(800, 500);
        window.move(100, 60);
        window.show();
        window.activateWindow();
        // An ASSERT would not compile here, as gtest's fatal macros return from the function and a
        // constructor can't do that.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    /// A palette on the linked engine, or on one that always fails.
    std::unique_ptr<PaletteController> palette(bool failing = false) {
        std::unique_ptr<CommandProvider> provider;
        if (failing) {
            provider = std::make_unique<CommandProvider>(
                [](const app_json::Value&) -> Data { throw std::runtime_error("no engine"); });
        }
        return std::make_unique<PaletteController>(std::move(provider), [this](NativeCommand c) {
            ran.push_back(c);
            // Must be read inside the callback, since afterwards nothing would tell whether the
            // palette closed before or after the command ran. It goes through `current`, so only a
            // palette made by `presented` may run commands.
            hiddenWhenRun = !current->isVisible() && current->dismissed();
        });
    }

    std::unique_ptr<PaletteController> presented(bool failing = false) {
        auto p = palette(failing);
        current = p.get();
        p->present(&window);
        // A tool window counts as active with its parent; wait for its own activation.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == p->panel(); }));
        return p;
    }

    // Arrows, Return and Escape are sent to the search field too, because it keeps the focus while
    // the list is navigated.
    void key(PaletteController& p, Qt::Key k) { QTest::keyClick(p.searchField(), k); }

    // Declared before `window` because members are built in order and a QWidget needs an existing
    // QApplication.
    QApplication& application = ombrix::app::testing::application();
    ombrix::app::testing::HermeticHome home;
    QWidget window;
    std::vector<NativeCommand> ran;
    bool hiddenWhenRun = false;
    PaletteController* current = nullptr;
};

TEST_F(PaletteTest, OpensWithTheEnginesWholeCatalogueAndScrollsPastEightRows) {
    auto p = presented();
    ASSERT_EQ(p->entries().size(), 29u);
    EXPECT_EQ(p->table()->currentRow(), 0);
    EXPECT_EQ(p->table()->height(), 272);
    EXPECT_TRUE(p->warning()->isHidden());
    EXPECT_TRUE(p->emptyState()->isHidden());
    EXPECT_EQ(p->panel()->width(), 560);
    const QRect frame = window.frameGeometry();
    // 280 is half the panel's width of 560, so the panel is centred on the window frame: a frame
    // 800 wide at x 100 puts it at 100 + 400 - 280 = 220.
    EXPECT_EQ(p->panel()->x(), frame.x() + frame.width() / 2 - 280);
    // geometry() leaves out the frame, so the 76 pixels count from the top of the content, not
    // from the title bar.
    EXPECT_EQ(p->panel()->y(), window.geometry().y() + 76);
    EXPECT_EQ(QApplication::activeWindow(), p->panel());
    EXPECT_EQ(p->panel()->focusWidget(), p->searchField());
    EXPECT_EQ(QApplication::focusWidget(), p->searchField());

    QTest::keyClicks(p->searchField(), "find");
    ASSERT_FALSE(p->entries().empty());
    EXPECT_EQ(p->entries().front().id, NativeCommand::Find);
    auto* row = p->table()->itemWidget(p->table()->item(0));
    EXPECT_EQ(row->accessibleName(), "Find in Scrollback, Ctrl+Shift+F");
    EXPECT_EQ(row->findChild<QLabel*>("palette-shortcut")->text(), "Ctrl+Shift+F");
}

// A misspelt symbol name would leave its rows without an icon.
TEST_F(PaletteTest, EveryCommandHasADrawnIcon) {
    for (NativeCommand c : ombrix::app::allNativeCommands()) {
        SCOPED_TRACE(ombrix::app::symbolName(c));
        const QImage image = ombrix::app::paletteIcon(ombrix::app::symbolName(c), Qt::white)
                                 .pixmap(16, 16)
                                 .toImage();
        ASSERT_FALSE(image.isNull());
        // Counts pixels more than half opaque, because an icon can be non-null and still have
        // nothing drawn on it.
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(inked, 10);
    }
    EXPECT_TRUE(ombrix::app::paletteIcon("no.such.symbol", Qt::white).isNull());
}

TEST_F(PaletteTest, ArrowsWrapAndAnEmptyListIgnoresKeys) {
    auto p = presented();
    // With 29 entries this is row 28: Up from row 0 goes there, and Down from there returns to row
    // 0.
    const int last = static_cast<int>(p->entries().size()) - 1;
    key(*p, Qt::Key_Up);
    EXPECT_EQ(p->table()->currentRow(), last);
    key(*p, Qt::Key_Down);
    EXPECT_EQ(p->table()->currentRow(), 0);
    key(*p, Qt::Key_Down);
    EXPECT_EQ(p->table()->currentRow(), 1);

    QTest::keyClicks(p->searchField(), "qqqqqqqq");
    ASSERT_TRUE(p->entries().empty());
    EXPECT_FALSE(p->emptyState()->isHidden());
    EXPECT_EQ(p->table()->height(), 0);
    // With nothing to select, Return neither runs a command nor closes the palette.
    for (Qt::Key k : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Return}) key(*p, k);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(p->isVisible());
}

TEST_F(PaletteTest, ReturnRunsTheSelectedCommandAfterThePaletteClosed) {
    auto p = presented();
    QTest::keyClicks(p->searchField(), "split");
    ASSERT_EQ(p->entries().front().id, NativeCommand::Split);
    key(*p, Qt::Key_Return);
    EXPECT_EQ(ran, std::vector{NativeCommand::Split});
    EXPECT_TRUE(hiddenWhenRun);
    // Dismissal is final: nothing more runs.
    p->runSelected();
    p->dismiss(true);
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(PaletteTest, EscapeAndSheetsDismissWithAndWithoutRefocusing) {
    // Takes the activation away from `window` later on, so the last check can tell whether a
    // dismissal gave it back.
    QWidget other;
    other.show();

    auto escaped = presented();
    key(*escaped, Qt::Key_Escape);
    EXPECT_TRUE(escaped->dismissed());
    EXPECT_FALSE(escaped->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));

    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    auto sheeted = presented();
    sheeted->sheetWillBegin();
    EXPECT_TRUE(sheeted->dismissed());
    EXPECT_FALSE(sheeted->isVisible());
    // Handles pending events first; otherwise an activation still on its way would go unnoticed by
    // the check below.
    QApplication::processEvents();
    EXPECT_NE(QApplication::activeWindow(), &window);
    EXPECT_TRUE(ran.empty());
}

TEST_F(PaletteTest, StaysEightPointsInsideTheScreen) {
    const QRect area = window.screen()->availableGeometry();
    struct Case {
        const char* name;
        QPoint windowAt;
        bool left;  // else: the bottom edge
    };
    // Each position pushes the panel off the screen. On the left, centring would put it at
    // area.left() - 300 + 400 - 280, which is 180 pixels outside. At the bottom, its top would
    // start 76 pixels below a window top that is only 100 above the edge, leaving 24 pixels or
    // less.
    for (const Case& c : {Case{"left edge", {area.left() - 300, 60}, true},
                          Case{"bottom edge", {100, area.bottom() - 100}, false}}) {
        SCOPED_TRACE(c.name);
        window.move(c.windowAt);
        // Lets the move take effect before the palette reads the window's position.
        QApplication::processEvents();
        auto p = presented();
        const QRect panel = p->panel()->geometry();
        if (c.left) {
            EXPECT_EQ(panel.left(), area.left() + 8);
        } else {
            EXPECT_EQ(panel.bottom(), area.bottom() - 8);
        }
    }
}

TEST_F(PaletteTest, AFailingEngineGivesTheNativeListAndTheNotice) {
    auto engine = presented();
    // The height without the notice is measured from a working palette, so the check below
    // isolates the 18 pixels the notice adds.
    const int plain = engine->panel()->height();
    auto p = presented(true);
    ASSERT_EQ(p->entries().size(), 29u);
    // The fallback list carries no shortcuts, which is why the accessible name below is the bare
    // title with no comma and key after it.
    for (const auto& e : p->entries()) EXPECT_EQ(e.shortcut, "");
    EXPECT_FALSE(p->warning()->isHidden());
    EXPECT_EQ(p->warning()->text(),
              "Command ranking is unavailable; built-in commands are matched by title.");
    EXPECT_EQ(p->panel()->height(), plain + 18);
    auto* row = p->table()->itemWidget(p->table()->item(0));
    EXPECT_EQ(row->accessibleName(), "New Window");
}

}  // namespace
