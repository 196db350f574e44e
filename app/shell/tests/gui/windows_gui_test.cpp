// Terminal windows on a real X server with live bash panes: splitting up to eight panes, the
// veils, closing with and without sheets, tab marks for a bell and a program's progress, and
// quitting, driven through the application object and, where a person would, with xdotool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QMessageBox>
#include <QSplitter>
#include <QToolButton>

#include "app/bridge/OmbrixError.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/windows/TabChip.h"
#include "app/windows/TabTitle.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TitlebarStrip.h"

namespace ombrix::app {
namespace {

using testing::Desktop;
using testing::sharesNear;

// Exercises an application object that lives inside the test process and checks it through its
// windows, panes, tabs and sheets. Text goes straight into a pane's session with type(), while
// xdotool sends keys and clicks that land wherever the X server has the focus. Shell output, focus
// and closing all arrive later, so a test that needs a shell first waits for its prompt, then
// acts, then polls with runUntil until the result shows. The application is built anew for each
// test on the shared Desktop, and the destructor shuts down the terminals still open.
class WindowsGui : public ::testing::Test {
protected:
    WindowsGui()
        : desktop(Desktop::get()), app(QDBusConnection::sessionBus(), testing::paneOptions()) {}

    ~WindowsGui() override {
        // Whatever a test left open closes without asking, its shells shut down.
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    // Opens a window at the screen's origin and waits for it to become active, since keys sent by
    // xdotool go to the active window. The application owns the window: a test that makes it close
    // must not use the reference afterwards.
    TerminalWindow& open() {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        window.move(0, 0);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    /// The pane's visible rows as text.
    static std::string screen(TerminalView& view) {
        std::string text;
        // Before the first snapshot the screen reads as empty, so a polling caller sees "not yet"
        // and tries again.
        if (!view.snapshot()) return text;
        for (const std::string& line : view.snapshot()->lines) text += line + "\n";
        return text;
    }

    bool waitForPrompt(TerminalView& view) {
        // bash's own prompt ends in "$ ", or "# " for root.
        return desktop.runUntil([&] {
            // The search covers the whole visible screen, so a prompt printed earlier also counts.
            // It tells that a new pane's shell has started, not that a later command has finished.
            const std::string text = screen(view);
            return text.find("$ ") != std::string::npos || text.find("# ") != std::string::npos;
        });
    }

    static void type(TerminalView& view, const std::string& text) {
        // Bypasses the X server, so the pane needs no focus and may sit in a background tab. The
        // lambda holds its own copy of the text, and a command runs only if the text includes its
        // line end.
        view.write([text](TerminalSession& session) { session.input(text, false); });
    }

    // Null when no sheet is attached, and also when the attached sheet is not a message box.
    static QMessageBox* sheetOf(QWidget& window) {
        return qobject_cast<QMessageBox*>(attachedSheet(&window));
    }

    // Must stay above `app`: members are initialised in declaration order, so the desktop has been
    // obtained before the application is constructed.
    Desktop& desktop;
    OmbrixApplication app;
};

TEST_F(WindowsGui, OneThreeAndEightPanesBySplitting) {
    TerminalWindow& window = open();
    ASSERT_EQ(window.panes().size(), 1u);
    ASSERT_TRUE(waitForPrompt(window.panes()[0]->terminal()));
    // A lone pane is Plain; Focused and Dimmed appear once there are several panes to tell apart.
    EXPECT_EQ(window.panes()[0]->veil().state(), PaneFocusVeil::State::Plain);
    desktop.save(desktop.session().settledGrab(window), "window-one-pane");

    // Two splits of the one pane give 1 + 2 = 3.
    for (int i = 0; i < 2; ++i) window.splitPane();
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    const auto three = window.panes();
    ASSERT_EQ(three.size(), 3u);
    // Focus and widths settle after the split returns. The wait's result is not asserted, because
    // the expectations below say which of the two failed.
    desktop.runUntil([&] {
        return window.focusedTerminal() == &three[2]->terminal() &&
               sharesNear(three, 1.0 / 3, 0.01);
    });
    EXPECT_EQ(window.focusedTerminal(), &three[2]->terminal()) << "the new pane has the focus";
    EXPECT_EQ(three[2]->veil().state(), PaneFocusVeil::State::Focused);
    EXPECT_EQ(three[0]->veil().state(), PaneFocusVeil::State::Dimmed);
    for (double share : TerminalWindow::fractions(three)) EXPECT_NEAR(share, 1.0 / 3, 0.01);
    desktop.save(desktop.session().settledGrab(window), "window-three-panes");

    // Splits the first pane rather than the focused one, and 3 + 5 = 8 reaches the limit exactly.
    for (int i = 0; i < 5; ++i) window.splitPane(&three[0]->terminal());
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    EXPECT_EQ(window.panes().size(), 8u);
    // The split past the limit has to throw and leave the tab as it was, which is why the count is
    // checked again after the catch.
    try {
        window.splitPane();
        ADD_FAILURE() << "a ninth pane";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "This tab already has 8 panes.");
    }
    EXPECT_EQ(window.panes().size(), 8u);
    // Eight equal panes take 1/8 = 0.125 of the width each, within 0.01.
    desktop.runUntil([&] { return sharesNear(window.panes(), 0.125, 0.01); });
    for (double share : TerminalWindow::fractions(window.panes())) EXPECT_NEAR(share, 0.125, 0.01);
    desktop.save(desktop.session().settledGrab(window), "window-eight-panes");
}

TEST_F(WindowsGui, ExitClosesItsPaneUnaskedAndTheAppOutlivesItsLastWindow) {
    TerminalWindow& window = open();
    TerminalView& second = window.splitPane();
    ASSERT_TRUE(waitForPrompt(second));
    type(second, "exit\n");
    ASSERT_TRUE(desktop.runUntil([&] { return window.panes().size() == 1; }));
    EXPECT_EQ(sheetOf(window), nullptr);
    EXPECT_EQ(window.panes()[0]->veil().state(), PaneFocusVeil::State::Plain);
    // A QPointer turns null when its object is destroyed, so deletion can be observed without
    // touching `window`, which may dangle once the last shell exits.
    QPointer<TerminalWindow> gone(&window);
    type(window.panes()[0]->terminal(), "exit\n");
    ASSERT_TRUE(desktop.runUntil([&] { return app.windows().empty(); }));
    // Leaving the application's list and being deleted are separate steps, so the deletion gets a
    // wait of its own.
    desktop.runUntil([&] { return gone.isNull(); });
    EXPECT_TRUE(gone.isNull());
    // The app keeps running; an untitled request opens one window, only while there is none.
    EXPECT_TRUE(app.openUntitledWindow(false));
    // The call before it opened a window, so this one returns false and the count stays at one.
    EXPECT_FALSE(app.openUntitledWindow(false));
    EXPECT_EQ(app.windows().size(), 1u);
}

TEST_F(WindowsGui, EverySheetOfTheWindow) {
    TerminalWindow& window = open();
    ASSERT_TRUE(waitForPrompt(window.panes()[0]->terminal()));
    window.newTab(std::nullopt, false);
    window.newTab(std::nullopt, false);
    ASSERT_EQ(window.tabs().size(), 3u);
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    // The lambdas look up tabs when they run, not when the table is built. Since each request is
    // cancelled, the three tabs remain and the indices stay valid for the next row. The wording
    // depends on the number of tabs: one tab gives "the process", two give "the processes". The
    // last row names QWidget::close because the window's own close takes a terminal.
    const struct {
        std::function<void()> request;
        const char* title;
        const char* message;
    } sheets[] = {
        {[&] { window.close(window.panes()[0]->terminal()); }, "Close this terminal?",
         "Running processes will be stopped."},
        {[&] { window.closeTabs({window.tabs()[0].split}, "Close Tab?"); }, "Close Tab?",
         "The terminal still has a running process. If you close the tab the process will be "
         "stopped."},
        {[&] {
             window.closeTabs({window.tabs()[0].split, window.tabs()[1].split}, "Close Tab?");
         },
         "Close Tab?",
         "A terminal still has a running process. If you close these tabs the processes will be "
         "stopped."},
        {[&] { window.QWidget::close(); }, "Close this window?",
         "All terminal processes in this window will be stopped."},
    };
    for (const auto& sheet : sheets) {
        SCOPED_TRACE(sheet.title);
        sheet.request();
        QMessageBox* box = sheetOf(window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), sheet.title);
        EXPECT_EQ(box->informativeText(), sheet.message);
        sheet.request();
        EXPECT_EQ(sheetOf(window), box) << "a second request is absorbed";
        // Escape goes to the active window, so sending it before the sheet is active could type
        // into the terminal instead.
        desktop.runUntil([&] { return box->isActiveWindow(); });
        desktop.xdotool({"key", "Escape"});
        ASSERT_TRUE(desktop.runUntil([&] { return sheetOf(window) == nullptr; }));
        // Three tabs of one pane each make three panes; a smaller count would mean that cancelling
        // still closed something.
        EXPECT_EQ(window.panes().size(), 3u) << "cancelled";
    }
    // Return confirms: the first tab goes.
    window.closeTabs({window.tabs()[0].split}, "Close Tab?");
    // Tests for the sheet before asking whether it is active, as sheetOf() gives null while none
    // is attached.
    desktop.runUntil([&] { return sheetOf(window) && sheetOf(window)->isActiveWindow(); });
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs().size() == 2; }));

    // A window closed under its sheet runs nothing: its last pane's exit closes it.
    TerminalWindow& other = open();
    // Keeps the first tab's terminal by reference; panes() then lists the new tab's pane at index
    // 1.
    TerminalView& only = other.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(only));
    other.newTab(std::nullopt, false);
    other.closeTabs({other.tabs()[1].split}, "Close Tab?");
    ASSERT_NE(sheetOf(other), nullptr);
    // This shell belongs to the tab the sheet asks about. Its exit and the next one leave the
    // window without panes while the question is still unanswered.
    type(other.panes()[1]->terminal(), "exit\n");
    type(only, "exit\n");
    ASSERT_TRUE(desktop.runUntil([&] { return app.windows().size() == 1; }));
    // The first window keeps the two tabs it had, so the unanswered request did not act on another
    // window.
    EXPECT_EQ(window.tabs().size(), 2u);
}

TEST_F(WindowsGui, XdotoolOnTheStrip) {
    TerminalWindow& window = open();
    ASSERT_TRUE(waitForPrompt(window.panes()[0]->terminal()));
    desktop.click(window.bar().newTabButton());
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs().size() == 2; }));
    EXPECT_EQ(window.selectedTab(), 1u);
    ASSERT_TRUE(waitForPrompt(window.panes()[1]->terminal()));
    // Shortcuts count from one and chips from zero, so the chip at index 1 carries the number 2.
    EXPECT_EQ(window.tabChips()[1]->shortcut(), "Ctrl+Shift+2");

    desktop.click(*window.tabChips()[0]);
    ASSERT_TRUE(desktop.runUntil([&] { return window.selectedTab() == 0u; }));
    TerminalView& first = window.panes()[0]->terminal();
    EXPECT_TRUE(desktop.runUntil([&] { return first.hasFocus(); }))
        << "the tab's pane has the focus";
    desktop.save(desktop.session().grab(window), "window-two-tabs");

    // The selected chip's close button; the shell runs, so a sheet asks first.
    TabChip& chip = *window.tabChips()[0];
    // A hidden button cannot receive the click that follows, so this fails early instead of
    // waiting for a sheet that never comes.
    ASSERT_FALSE(chip.closeButton().isHidden());
    desktop.click(chip.closeButton());
    ASSERT_TRUE(desktop.runUntil([&] { return sheetOf(window) != nullptr; }));
    desktop.runUntil([&] { return sheetOf(window)->isActiveWindow(); });
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs().size() == 1; }));
}

TEST_F(WindowsGui, ABellInABackgroundTabMarksItsChipAndTheTitleOnlyOutOfView) {
    TerminalWindow& window = open();
    TerminalView& vim = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(vim));
    // The bell waits for a line typed once the tab is in the background.
    type(vim, "printf '\\033]0;vim\\007'; read -r _; printf '\\a'; sleep 600\n");
    // The label turns to "vim" once the first printf has run, which proves the command has
    // started. After the bell, `sleep` keeps the shell from returning to its prompt and printing
    // anything more.
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs()[0].label == "vim"; }));
    window.newTab(std::nullopt, false);
    // With the terminal's usual input settings the carriage return becomes a newline, which ends
    // `read` and lets the bell ring.
    type(vim, "\r");
    ASSERT_TRUE(desktop.runUntil([&] { return window.marks().isBelled(window.tabs()[0].split); }));
    EXPECT_EQ(window.tabChips()[0]->label().toStdString(), "\U0001F514 vim");
    EXPECT_EQ(window.tabChips()[0]->activityMark().activity().kind, TabActivity::Kind::Bell);
    EXPECT_EQ(window.windowTitle().toStdString(), "Ombrix") << "the selected tab did not ring";

    // Selected while its window is in the background, the title carries the bell.
    TerminalWindow& front = open();
    ASSERT_FALSE(window.isActiveWindow());
    window.selectTab(0);
    EXPECT_EQ(window.windowTitle().toStdString(), "\U0001F514 vim \u2014 Ombrix");
    // The window becoming key acknowledges it.
    window.activateWindow();
    ASSERT_TRUE(desktop.runUntil([&] { return window.isActiveWindow(); }));
    // Checked without a further wait: by the time the window reports itself active, both the title
    // and the chip must have dropped the bell.
    EXPECT_EQ(window.windowTitle().toStdString(), "vim \u2014 Ombrix");
    EXPECT_EQ(window.tabChips()[0]->label().toStdString(), "vim");

    // Revealing a terminal selects its tab and brings its window forward.
    TerminalView& second = window.panes()[1]->terminal();
    // Puts the other window in front first, otherwise revealing the terminal would not show that
    // its window comes forward.
    front.activateWindow();
    ASSERT_TRUE(desktop.runUntil([&] { return front.isActiveWindow(); }));
    app.revealTerminal(second);
    // The tab changes within the call, while activation and focus pass through the X server and
    // need the wait below.
    EXPECT_EQ(window.selectedTab(), 1u);
    EXPECT_TRUE(desktop.runUntil([&] { return window.isActiveWindow() && second.hasFocus(); }));
}

TEST_F(WindowsGui, ProgressInABackgroundTabIsWorkingThenFinished) {
    TerminalWindow& window = open();
    TerminalView& worker = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(worker));
    // Each report waits for a line typed while the tab is in the background.
    type(worker,
         "read -r _; printf '\\033]771;{\"progress\":0.5}\\007'; read -r _; "
         "printf '\\033]771;{\"clear\":true}\\007'\n");
    window.newTab(std::nullopt, false);
    // Marks are looked up by the tab's splitter, so this pointer names the tab whichever one is
    // selected.
    const QSplitter* background = window.tabs()[0].split;
    // Each return releases one `read`: the first lets out the progress of 0.5, the second the
    // clear. Waiting for Working in between makes sure that state was seen before it turns into
    // Finished.
    type(worker, "\r");
    ASSERT_TRUE(desktop.runUntil([&] {
        return window.tabChips()[0]->activityMark().activity().kind == TabActivity::Kind::Working;
    }));
    type(worker, "\r");
    ASSERT_TRUE(desktop.runUntil([&] {
        return window.tabChips()[0]->activityMark().activity().kind == TabActivity::Kind::Finished;
    }));
    EXPECT_TRUE(window.marks().isFinished(background));
    window.selectTab(0);
    EXPECT_FALSE(window.marks().isFinished(background)) << "selecting the tab clears it";
}

TEST_F(WindowsGui, ALaunchThatIsNotDefaultOpensNoWindowAndAReopenOpensOne) {
    app.applicationDidFinishLaunching(false);
    EXPECT_TRUE(app.windows().empty());
    EXPECT_EQ(app.systemDark(), false);
    app.reopen();
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_FALSE(app.openedFolderAtLaunch()) << "opened after the launch";
    app.reopen();
    EXPECT_EQ(app.windows().size(), 1u) << "a visible window is only brought forward";
    EXPECT_EQ(app.intentWindow(), app.windows()[0]);
}

TEST_F(WindowsGui, QuitAsksThenWaitsForEveryShutdown) {
    TerminalWindow& window = open();
    window.splitPane();
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    // The application runs in this process, so its shells are this process's children. Their ids
    // are taken before quitting, to be looked up again once the panes are gone.
    const std::set<pid_t> shells = testing::childrenOf(::getpid(), "bash");
    ASSERT_GE(shells.size(), 2u);
    int terminated = 0;
    app.onTerminate = [&] { ++terminated; };
    // TerminateLater means the decision comes through onTerminate, after the sheet is answered and
    // the panes are shut down.
    EXPECT_EQ(app.applicationShouldTerminate(), QuitSequence::Reply::TerminateLater);
    QMessageBox* sheet = sheetOf(window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), "Quit Ombrix?");
    EXPECT_EQ(sheet->informativeText(), "All running terminal processes will be stopped.");
    // Asking again while the sheet is up gives the same reply, and the count of exactly 1 below
    // shows that two requests end in one termination.
    EXPECT_EQ(app.applicationShouldTerminate(), QuitSequence::Reply::TerminateLater);
    desktop.runUntil([&] { return sheet->isActiveWindow(); });
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(desktop.runUntil([&] { return terminated == 1; }));
    // The reply came once every pane had shut down: no shell is left.
    for (pid_t shell : shells) EXPECT_FALSE(testing::isRunning(shell)) << shell;
    EXPECT_EQ(app.terminationState(), QuitSequence::State::Closing);
}

}  // namespace
}  // namespace ombrix::app
