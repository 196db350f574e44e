// The pointer and clipboard sides inside a live terminal view: real pointer events and the copy
// and paste keys go through the view to the pane's program and the clipboard, a program's
// clipboard write is offered in the view's window, and a dropped file types its quoted path.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include "app/support/UserDefaults.h"
#include "app/view/widgets/TerminalPointerInput.h"
#include "app/view/widgets/tests/KeylogPane.h"
#include "app/view/widgets/tests/XTest.h"
#include "app/view/widgets/tests/widgets_test_support.h"
#include "platform/testing/scratch.h"

namespace ombrix::app::testing {
namespace {

using namespace evdev;

/// A shown, focused pane whose bash runs `prelude`, then execs the keylog helper with `modes`.
struct PointerView {
    PointerView(const std::string& prelude, const std::string& modes) {
        TerminalView::Options options = paneOptions();
        options.initial.shellIntegration = false;
        options.defaults = &defaults;
        host = std::make_unique<PaneHost>(std::move(options));
        host->showAndFocus();
        host->type(prelude + "exec '" + keylogPath() + "' '" + log.string() + "' " + modes + "\r");
        ready = host->waitForScreen("KEYLOG READY");
    }
    TerminalView& view() { return host->view(); }
    /// Waits until the pane has the keyboard focus (a sheet in its window holds it meanwhile).
    bool focused() {
        return GuiSession::get().runUntil([&] { return view().hasFocus(); });
    }
    std::string logged() const {
        std::string out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out += line;
        return out;
    }
    std::string read(const std::string& bytes) {
        GuiSession::get().runUntil([&] { return logged().size() >= hex(bytes).size(); });
        return logged();
    }
    /// A cell's centre on the screen.
    QPoint at(std::int64_t row, std::int64_t col) {
        const Size cell = view().cellSize();
        return view().mapToGlobal(QPoint(int(8 + (double(col) + 0.5) * cell.width),
                                         int(8 + (double(row) + 0.5) * cell.height)));
    }
    std::int64_t rowOf(const std::string& text) {
        const auto& lines = view().snapshot()->lines;
        for (std::size_t row = 0; row < lines.size(); ++row) {
            if (lines[row].find(text) != std::string::npos) return std::int64_t(row);
        }
        return -1;
    }

    ombrix::testing::ScratchDirectory folder;
    UserDefaults defaults{folder / "Ombrix.conf"};
    std::filesystem::path log = folder / "keys.log";
    std::unique_ptr<PaneHost> host;
    bool ready = false;
};

TEST(TerminalViewPointer, ClicksReportAndSelectAndTheKeysCopyAndPaste) {
    PointerView pane("", "paste");
    ASSERT_TRUE(pane.ready);
    ASSERT_TRUE(pane.focused());
    XTest xtest;
    const std::int64_t row = pane.rowOf("KEYLOG READY");
    ASSERT_GE(row, 0);

    // A double click selects the word; Ctrl+Shift+C copies the engine's text of it.
    const QPoint word = pane.at(row, 8);
    xtest.movePointer(word.x(), word.y());
    xtest.click(1);
    xtest.click(1);
    ASSERT_TRUE(GuiSession::get().runUntil(
        [&] { return pane.view().pointerInput().selectedText() == "READY"; }));
    QGuiApplication::clipboard()->clear();
    xtest.tap(c, {controlLeft, shiftLeft});
    EXPECT_TRUE(GuiSession::get().runUntil(
        [&] { return QGuiApplication::clipboard()->text() == "READY"; }));

    // Ctrl+Shift+V pastes the clipboard, bracketed as the program asked.
    QGuiApplication::clipboard()->setText("pasted text");
    xtest.tap(evdev::v, {controlLeft, shiftLeft});
    const std::string pasted = "\x1b[200~pasted text\x1b[201~";
    EXPECT_EQ(pane.read(pasted), hex(pasted));
}

TEST(TerminalViewPointer, ReportsAProgramAskedForAndOffersItsClipboardWrites) {
    PointerView pane("printf '\\033]52;c;%s\\a' \"$(printf '<b>x</b>' | base64)\"; ",
                     "mouse=normal sgr");
    ASSERT_TRUE(pane.ready);
    QPointer<QMessageBox> box;
    ASSERT_TRUE(GuiSession::get().runUntil([&] {
        box = pane.host->findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    EXPECT_EQ(box->informativeText().toStdString(),
              "A program in this terminal wants to copy 8 characters:\n\n\u201C<b>x</b>\u201D");
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Allow") button->click();
    }
    EXPECT_TRUE(GuiSession::get().runUntil(
        [&] { return QGuiApplication::clipboard()->text() == "<b>x</b>"; }));
    EXPECT_TRUE(GuiSession::get().runUntil([&] {
        return pane.view().lastStatus() &&
               pane.view().lastStatus()->text == "Copied 8 characters to the clipboard";
    }));

    // With the sheet gone the window takes the pointer again.
    ASSERT_TRUE(GuiSession::get().runUntil([&] { return !box || !box->isVisible(); }));
    XTest xtest;
    const QPoint corner = pane.at(0, 0);
    xtest.movePointer(corner.x(), corner.y());
    xtest.click(1);
    const std::string click = "\x1b[<0;1;1M\x1b[<0;1;1m";
    EXPECT_EQ(pane.read(click), hex(click));
}

// One wheel notch sent a program that reads the mouse as many reports as the desktop scrolls
// lines a notch (three), so vim or less moved three times as far as in other terminals.
TEST(TerminalViewPointer, OneWheelNotchIsOneReportToAProgramReadingTheMouse) {
    PointerView pane("", "mouse=normal sgr");
    ASSERT_TRUE(pane.ready);
    ASSERT_TRUE(pane.focused());
    ASSERT_EQ(QApplication::wheelScrollLines(), 3);
    XTest xtest;
    const QPoint corner = pane.at(1, 2);
    xtest.movePointer(corner.x(), corner.y());
    const struct {
        std::uint8_t button;
        std::string report;
    } notches[] = {{4, "\x1b[<64;3;2M"}, {5, "\x1b[<65;3;2M"}};
    std::string sent;
    for (const auto& notch : notches) {
        SCOPED_TRACE(int(notch.button));
        xtest.click(notch.button);
        sent += notch.report;
        EXPECT_EQ(pane.read(sent), hex(sent));
    }
    // Nothing more arrives once the two notches are in.
    xtest.click(1);
    const std::string click = "\x1b[<0;3;2M\x1b[<0;3;2m";
    EXPECT_EQ(pane.read(sent + click), hex(sent + click));
}

TEST(TerminalViewPointer, ADroppedFileTypesItsQuotedPathForTheShell) {
    PointerView pane("", "");
    ASSERT_TRUE(pane.ready);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/it's a file")});
    const QPoint at(40, 40);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&pane.view(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&pane.view(), &drop);
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    const std::string typed = "'/tmp/it'\\''s a file' ";
    EXPECT_EQ(pane.read(typed), hex(typed));
}

}  // namespace
}  // namespace ombrix::app::testing
