/*
 * Drives WindowCommands through a fake window that writes what is asked of it into a list of
 * strings, which the tests compare with the expected calls. A command picks its target from the
 * pane it was given, the focused pane or the pane being searched, then calls back into the window;
 * an OmbrixError thrown there comes back as an alert. Focus is real Qt focus, so the window has to
 * be shown and active before a command runs. The pane arithmetic and the colour rules are free
 * functions and are tested without a window.
 */
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/windows/FindBarView.h"
#include "app/windows/WindowCommands.h"
#include "app/windows/WindowFind.h"
#include "app/windows/tests/windows_test_support.h"

namespace {

namespace wc = ombrix::app::windowCommands;
using ombrix::app::CommandPalette;
using ombrix::app::FindBarView;
using ombrix::app::NativeCommand;
using ombrix::app::OmbrixError;
using ombrix::app::WindowCommands;
using ombrix::app::WindowFind;
namespace app = ombrix::app;

TEST(WindowCommands, AdjacentPanesWrapBothWays) {
    struct Case {
        std::size_t index;
        int offset;
        std::size_t count;
        std::optional<std::size_t> expected;
    };
    // With three panes, one step on from index 2 gives 0 and one step back from 0 gives 2. Fewer
    // than two panes leave nowhere to go, so the answer is std::nullopt rather than the same
    // index.
    const Case cases[] = {
        {2, 1, 3, 0},  {0, -1, 3, 2},           {1, 1, 3, 2},
        {1, -1, 2, 0}, {0, 1, 1, std::nullopt}, {0, -1, 0, std::nullopt},
        {7, 1, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.offset << " of " << c.count);
        EXPECT_EQ(wc::adjacentPane(c.index, c.offset, c.count), c.expected);
    }
}

TEST(WindowCommands, ChromeIsLightOnWhiteAndDarkOnTheDarkTheme) {
    EXPECT_FALSE(wc::isDark(QColor(0xFF, 0xFF, 0xFF)));
    EXPECT_TRUE(wc::isDark(QColor(0x08, 0x0A, 0x0D)));
    // An invalid colour counts as dark, which agrees with the dark fallback used when a terminal
    // reports no background.
    EXPECT_TRUE(wc::isDark(QColor()));
    // Around the line: #808080 has luminance 0.216, #757575 0.178.
    EXPECT_FALSE(wc::isDark(QColor(0x80, 0x80, 0x80)));
    EXPECT_TRUE(wc::isDark(QColor(0x75, 0x75, 0x75)));

    // The palette keeps the given background unchanged and picks text of the opposite kind, so
    // isDark must answer differently for Window and WindowText.
    const QPalette light = wc::chromePalette(QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(light.color(QPalette::Window), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_FALSE(wc::isDark(light.color(QPalette::Window)));
    EXPECT_TRUE(wc::isDark(light.color(QPalette::WindowText)));
    const QPalette dark = wc::chromePalette(QColor(0x08, 0x0A, 0x0D));
    EXPECT_EQ(dark.color(QPalette::Window), QColor(0x08, 0x0A, 0x0D));
    EXPECT_FALSE(wc::isDark(dark.color(QPalette::WindowText)));
}

}  // namespace

namespace {

/// The least find strip: a field and a label.
class PlainFindBar : public FindBarView {
public:
    // The default member initializers below run before this body, so both widgets exist when they
    // are added to the layout.
    explicit PlainFindBar(QWidget* parent) : FindBarView(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(field_);
        layout->addWidget(status_);
    }
    QLineEdit* field() const override { return field_; }
    QLabel* status() const override { return status_; }
    // The callbacks are discarded, so typing in this field reaches no search code; tests start a
    // search through the commands instead.
    void setCallbacks(Callbacks) override {}

private:
    QLineEdit* field_ = new QLineEdit(this);
    QLabel* status_ = new QLabel(this);
};

/// A palette that records how it was used.
struct RecordingPalette : CommandPalette {
    explicit RecordingPalette(Execute run) : execute(std::move(run)) {}
    void present(QWidget*) override { visible = true; }
    // The first dismissal wins: a later one returns early and can't overwrite refocused, so a test
    // sees how the palette was really closed.
    void dismiss(bool restoreFocus) override {
        if (isDismissed) return;
        isDismissed = true;
        visible = false;
        refocused = restoreFocus;
    }
    // A sheet takes the focus itself, so the palette goes away without handing focus back to a
    // pane.
    void sheetWillBegin() override { dismiss(false); }
    bool dismissed() const override { return isDismissed; }
    bool isVisible() const override { return visible; }
    // Left public so that a test can run a choice at a moment it picks, even after the palette was
    // dismissed.
    Execute execute;
    bool visible = false;
    // Kept apart from visible, which is false both before present() and after dismiss().
    bool isDismissed = false;
    bool refocused = false;
};

/// A window of one tab of plain widgets standing in for terminals; it records what the
/// commands ask of it.
class FakeWindow : public WindowCommands::Window {
public:
    // The panes are added before show(), so they appear together with the window. The wait matters
    // because activation is asynchronous on many platforms, and the focus checks need an active
    // window. The first pane ends up focused; with zero panes no focus is set.
    explicit FakeWindow(int panes) {
        layout->addWidget(bar);
        bar->hide();
        for (int i = 0; i < panes; ++i) add();
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        if (!terminals.empty()) terminals.front()->setFocus();
    }

    QWidget* add() {
        auto* t = new QWidget(&window);
        // The size is read before the push, so the object name equals the pane's index, starting
        // at 0.
        t->setObjectName(QString::number(terminals.size()));
        t->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(t);
        terminals.push_back(t);
        return t;
    }
    // Gives -1 for a null pointer or a widget that is no terminal, such as the find field;
    // focusedTerminalWidget() relies on this.
    int index(QWidget* t) const {
        for (std::size_t i = 0; i < terminals.size(); ++i)
            if (terminals[i] == t) return static_cast<int>(i);
        return -1;
    }
    std::string name(QWidget* t) const { return std::to_string(index(t)); }

    std::vector<QWidget*> selectedTerminals() const override { return terminals; }
    QWidget* focusedTerminalWidget() const override {
        // The window's focus widget may be the find field. That must count as no focused terminal,
        // so that a command falls back to the searched pane.
        QWidget* focus = window.focusWidget();
        return index(focus) >= 0 ? focus : nullptr;
    }
    bool isWorkspaceWindow() const override { return workspace; }
    QWidget* widget() override { return &window; }
    void newTab() override {
        // Thrown before anything is recorded, so a refused request leaves just the resulting alert
        // in calls.
        if (failure) throw OmbrixError(failure);
        calls.push_back("new tab");
    }
    QWidget* addPane() override {
        if (failure) throw OmbrixError(failure);
        calls.push_back("add pane");
        QWidget* t = add();
        // Qt keeps a child hidden when it is added to a parent that is already visible, so a pane
        // added later needs its own show().
        t->show();
        return t;
    }
    void closeTerminal(QWidget* t) override { calls.push_back("close " + name(t)); }
    void copy(QWidget* t) override { calls.push_back("copy " + name(t)); }
    void paste(QWidget* t) override { calls.push_back("paste " + name(t)); }
    void changeFont(QWidget* t, std::optional<double> delta) override {
        // Records the direction alone, not the size of the step; std::nullopt stands for a reset
        // to the default size.
        calls.push_back("font " + name(t) + (delta ? (*delta > 0 ? " +1" : " -1") : " reset"));
    }
    void selectAdjacentTab(int offset) override {
        calls.push_back("tab " + std::to_string(offset));
    }
    void reclaimControl(QWidget* t) override { calls.push_back("reclaim " + name(t)); }
    void resumeAgent(QWidget* t) override {
        if (failure) throw OmbrixError(failure);
        calls.push_back("resume " + name(t));
    }
    void restartTerminal(QWidget* t) override { calls.push_back("restart " + name(t)); }
    void refreshPaneFocus() override { calls.push_back("refresh focus"); }
    bool performAppCommand(NativeCommand command) override {
        calls.push_back("app " + std::string(app::rawValue(command)));
        return true;
    }
    std::unique_ptr<CommandPalette> makePalette(CommandPalette::Execute execute) override {
        auto palette = std::make_unique<RecordingPalette>(std::move(execute));
        // Ownership moves to the caller, so this pointer is valid just as long as WindowCommands
        // keeps the palette.
        lastPalette = palette.get();
        return palette;
    }
    bool showsSheet() const override { return sheet; }
    void showAlert(const std::string& sentence) override { calls.push_back("alert " + sentence); }
    std::optional<QColor> terminalBackground(QWidget*) const override { return background; }

    // Declaration order matters from here on: the layout and the bar take the window's address,
    // find takes the bar, and commands takes find. Destruction runs in reverse, so commands and
    // find are gone before the window deletes its child widgets.
    QWidget window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    PlainFindBar* bar = new PlainFindBar(&window);
    std::vector<QWidget*> terminals;
    std::vector<std::string> calls;
    const char* failure = nullptr;
    bool workspace = false;
    bool sheet = false;
    RecordingPalette* lastPalette = nullptr;
    std::optional<QColor> background;
    // Both pane lists are the same because the window has one tab. A search completes at once with
    // an empty JSON object, so no test waits for a reply.
    WindowFind find{*bar,
                    {
                        .selectedTerminals = [this] { return terminals; },
                        .allTerminals = [this] { return terminals; },
                        .find = [](QWidget*, ombrix::app_json::Value,
                                   WindowFind::Completion done) { done(ombrix::app::Data("{}")); },
                        .poll = [](QWidget*) {},
                        .placeBar = [](bool) {},
                    }};
    WindowCommands commands{*this, find};
};

class WindowCommandsTest : public ::testing::Test, public app::testing::WithApplication {};

TEST_F(WindowCommandsTest, CommandsActOnTheFocusedPaneOrTheSearchedOne) {
    FakeWindow w(3);
    w.terminals[1]->setFocus();
    struct Case {
        NativeCommand command;
        const char* call;
    };
    // Naming Case on the first entry lets the loop deduce the list's element type for the entries
    // that follow.
    for (const Case& c : {Case{NativeCommand::ClosePane, "close 1"},
                          {NativeCommand::Copy, "copy 1"},
                          {NativeCommand::Paste, "paste 1"},
                          {NativeCommand::ReclaimControl, "reclaim 1"},
                          {NativeCommand::RestartTerminal, "restart 1"},
                          {NativeCommand::FontIncrease, "font 1 +1"},
                          {NativeCommand::FontDecrease, "font 1 -1"},
                          {NativeCommand::FontReset, "font 1 reset"},
                          {NativeCommand::NewTab, "new tab"},
                          {NativeCommand::NextTab, "tab 1"},
                          {NativeCommand::PreviousTab, "tab -1"},
                          {NativeCommand::NewWindow, "app new-window"},
                          {NativeCommand::Settings, "app settings"}}) {
        SCOPED_TRACE(app::rawValue(c.command));
        // Cleared for each case, so comparing the whole list also proves that a command makes no
        // second call.
        w.calls.clear();
        w.commands.perform(c.command, nullptr);
        EXPECT_EQ(w.calls, std::vector<std::string>{c.call});
    }
    // A given pane wins.
    w.calls.clear();
    // Pane 1 still has the focus here, so "close 2" can come just from the argument.
    w.commands.perform(NativeCommand::ClosePane, w.terminals[2]);
    EXPECT_EQ(w.calls, std::vector<std::string>{"close 2"});

    // While the find field is edited, commands act on the searched pane and copy reaches the
    // field.
    w.commands.perform(NativeCommand::Find, w.terminals[2]);
    // The checks below mean nothing unless the field has the focus, so the test stops here if it
    // doesn't.
    ASSERT_TRUE(w.find.editingFind());
    EXPECT_EQ(w.commands.commandTarget(nullptr), w.terminals[2]);
    w.bar->field()->setText(QStringLiteral("needle"));
    w.bar->field()->selectAll();
    w.calls.clear();
    w.commands.perform(NativeCommand::Copy, nullptr);
    // An empty list shows that the copy did not also go to the searched pane.
    EXPECT_TRUE(w.calls.empty());
    EXPECT_EQ(QApplication::clipboard()->text(), "needle");
}

TEST_F(WindowCommandsTest, CommandsThatNeedAPaneDoNothingWithoutOne) {
    FakeWindow w(0);
    for (NativeCommand c :
         {NativeCommand::ClosePane, NativeCommand::Copy, NativeCommand::Paste,
          NativeCommand::FontIncrease, NativeCommand::FontReset, NativeCommand::ReclaimControl,
          NativeCommand::NextPane, NativeCommand::RestartTerminal, NativeCommand::ResumeAgent})
        w.commands.perform(c, nullptr);
    // Not even an alert is recorded: a missing target is silent, unlike a request the window
    // refuses.
    EXPECT_TRUE(w.calls.empty());
}

TEST_F(WindowCommandsTest, SplitStopsAtEightPanesAndRefusesWorkspaceWindows) {
    FakeWindow w(1);
    // Starting from one pane, seven splits reach eight; the last two of the nine must add nothing.
    for (int i = 0; i < 9; ++i) w.commands.perform(NativeCommand::Split, nullptr);
    EXPECT_EQ(w.terminals.size(), 8u);
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "add pane"), 7);
    // A split moves the focus to the new pane, so the next command without a given pane acts
    // there.
    EXPECT_EQ(w.window.focusWidget(), w.terminals.back());

    FakeWindow workspace(1);
    // A workspace window is refused before addPane() is reached, so the alert is the sole call.
    workspace.workspace = true;
    workspace.commands.perform(NativeCommand::Split, nullptr);
    EXPECT_EQ(workspace.calls,
              std::vector<std::string>{"alert Open a separate window for a new terminal."});

    FakeWindow failing(1);
    failing.failure = "session limit reached";
    failing.commands.perform(NativeCommand::Split, nullptr);
    failing.commands.perform(NativeCommand::NewTab, nullptr);
    // Both commands turn the thrown text into an alert unchanged, and neither lets the exception
    // out of perform().
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"alert session limit reached",
                                                       "alert session limit reached"}));
}

TEST_F(WindowCommandsTest, ResumeReachesTheTargetPaneAndARefusalIsAnAlert) {
    FakeWindow w(2);
    w.terminals[1]->setFocus();
    w.commands.perform(NativeCommand::ResumeAgent, nullptr);
    w.commands.perform(NativeCommand::ResumeAgent, w.terminals[0]);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"resume 1", "resume 0"}));

    FakeWindow refused(1);
    // The sentence comes from the window, not from the command, which just passes it on to the
    // alert.
    refused.failure = "This pane has no agent conversation to resume.";
    refused.commands.perform(NativeCommand::ResumeAgent, nullptr);
    EXPECT_EQ(refused.calls,
              std::vector<std::string>{"alert This pane has no agent conversation to resume."});
}

TEST_F(WindowCommandsTest, PaneFocusMovesWrap) {
    FakeWindow w(3);
    auto focused = [&] { return w.index(w.window.focusWidget()); };
    // Three panes, starting at index 2: next wraps to 0, previous wraps back to 2, and previous
    // again goes to 1.
    w.terminals[2]->setFocus();
    w.commands.perform(NativeCommand::NextPane, nullptr);
    EXPECT_EQ(focused(), 0);
    w.commands.perform(NativeCommand::PreviousPane, nullptr);
    EXPECT_EQ(focused(), 2);
    w.commands.perform(NativeCommand::PreviousPane, nullptr);
    EXPECT_EQ(focused(), 1);

    FakeWindow single(1);
    single.commands.perform(NativeCommand::NextPane, nullptr);
    // With one pane there is no move, so the veils are not refreshed either.
    EXPECT_TRUE(single.calls.empty());

    // A move refreshes the veils.
    w.calls.clear();
    w.commands.perform(NativeCommand::NextPane, nullptr);
    EXPECT_EQ(focused(), 2);
    EXPECT_EQ(w.calls, std::vector<std::string>{"refresh focus"});
}

TEST_F(WindowCommandsTest, TheChromeTakesTheFocusedTerminalsBackground) {
    FakeWindow w(1);
    struct Case {
        std::optional<QColor> background;
        QColor chrome;
        bool dark;
    };
    // The last case has no background and must fall back to the dark theme's colour, the same one
    // the second case sets explicitly.
    const Case cases[] = {
        {QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xFF, 0xFF), false},
        {QColor(0x08, 0x0A, 0x0D), QColor(0x08, 0x0A, 0x0D), true},
        {std::nullopt, QColor(0x08, 0x0A, 0x0D), true},  // the dark theme's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chrome.name().toStdString());
        w.background = c.background;
        w.commands.refreshChrome();
        EXPECT_EQ(w.commands.chromeBackground(), c.chrome);
        EXPECT_EQ(w.window.palette().color(QPalette::Window), c.chrome);
        // Text must contrast with the chrome, hence the negation: a dark chrome needs text that is
        // not dark.
        EXPECT_EQ(wc::isDark(w.window.palette().color(QPalette::WindowText)), !c.dark);
    }
    // The same colour again changes nothing.
    QPalette marked = w.window.palette();
    // The link colour serves as a marker. Had refreshChrome() set a freshly built palette for the
    // unchanged background, the red would be lost.
    marked.setColor(QPalette::Link, Qt::red);
    w.window.setPalette(marked);
    w.commands.refreshChrome();
    EXPECT_EQ(w.window.palette().color(QPalette::Link), QColor(Qt::red));
}

TEST_F(WindowCommandsTest, ThePaletteTogglesAndRunsOnThePaneFocusedWhenItOpened) {
    FakeWindow w(2);
    w.terminals[1]->setFocus();
    w.commands.showPalette();
    // Kept because the next opening overwrites lastPalette. It is read after the toggle below, so
    // the dismissed palette must still be alive then.
    RecordingPalette* first = w.lastPalette;
    ASSERT_TRUE(first && first->visible);
    w.commands.showPalette();
    EXPECT_TRUE(first->isDismissed);
    // Closing by the toggle gives the focus back, unlike closing for a sheet.
    EXPECT_TRUE(first->refocused);

    w.commands.showPalette();
    RecordingPalette* second = w.lastPalette;
    ASSERT_NE(second, first);
    // Focus moves to pane 0 while the palette is open, yet the command must close pane 1. The
    // target is therefore fixed when the palette opens, not when a choice is run.
    w.terminals[0]->setFocus();
    second->dismiss(true);
    second->execute(NativeCommand::ClosePane);
    EXPECT_EQ(w.calls.back(), "close 1");

    w.sheet = true;
    // Reset so that the check below can't pass or fail on the earlier palette. That one is already
    // dismissed, so the sheet is what stops a new one.
    w.lastPalette = nullptr;
    w.commands.showPalette();
    EXPECT_EQ(w.lastPalette, nullptr);
}

}  // namespace
