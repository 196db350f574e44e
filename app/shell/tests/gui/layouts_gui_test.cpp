// Saved layouts and the workspace on a real X server with live bash panes: a window of two tabs
// and three panes captured and rebuilt, a pane restarted in its place, the workspace restored
// with its agent notice and resume offer, and the named layout commands with their sheets.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSplitter>

#include <filesystem>

#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "app/shell/AgentShell.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/SavedLayoutCommands.h"
#include "app/shell/WindowLayoutStore.h"
#include "app/shell/WorkspaceAutosave.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/shell/tests/task_worktree.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TerminalWindow.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using testing::Desktop;
using testing::sharesNear;
namespace fs = std::filesystem;

/// A hub that records the resume offers the workspace restore makes.
class OfferingHub final : public InactiveAgentRequests {
public:
    // Looks a pane up by its address and returns the first offer recorded for it, so a second
    // offer to the same pane would not replace the first. A pane that was offered nothing has no
    // conversation.
    std::optional<AgentConversation> conversation(const TerminalView& pane) const override {
        for (const auto& [view, offered] : offers)
            if (view == &pane) return offered;
        return std::nullopt;
    }
    // Keeps the bare address of the pane without owning it. The tests compare that address with a
    // live pane to see who received the offer.
    void offerResume(const TerminalView& pane, const AgentConversation& offered) override {
        offers.emplace_back(&pane, offered);
    }
    std::vector<std::pair<const TerminalView*, AgentConversation>> offers;
};

// The options hold a pointer to the defaults, not a copy, so the defaults must outlive whatever is
// built from the result. The fixture ensures this by declaring its defaults before the
// application.
TerminalView::Options optionsWith(UserDefaults& defaults) {
    TerminalView::Options options = testing::paneOptions();
    options.defaults = &defaults;
    return options;
}

class LayoutsGui : public ::testing::Test {
protected:
    // The root is made canonical because cd() compares it as text with the folder the shell
    // reports. A symbolic link in the scratch path would make the two spellings differ, and the
    // wait would never succeed.
    LayoutsGui()
        : desktop(Desktop::get()),
          root(fs::canonical(scratch.path())),
          app(QDBusConnection::sessionBus(), optionsWith(defaults)) {
        for (const char* name : {"a", "b", "c"}) fs::create_directory(root / name);
        auto hub = std::make_unique<OfferingHub>();
        // The plain pointer has to be taken before the factory moves the hub out, because the
        // local unique_ptr is empty afterwards.
        offering = hub.get();
        // The factory refers to a local variable and can hand the hub over once. Asking for the
        // agent requests here, inside the constructor, makes the application take the hub while
        // that local still exists.
        app.agentShell().setHubFactory(
            [&hub](auto) -> std::unique_ptr<AgentRequests> { return std::move(hub); });
        (void)app.agentRequests();
    }

    // Stops the shells while the application member still exists, since members are destroyed
    // after this body. The loop walks a copy of the window list, so a change to the list during
    // shutdown cannot disturb it.
    ~LayoutsGui() override {
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    // Builds the path as text without checking it. The folders a, b and c exist under the root; a
    // longer path such as a/missing does not.
    [[nodiscard]] std::string dir(const char* name) const { return (root / name).string(); }

    // Ends every row with a newline, so a search can tie text to the start of a row by putting a
    // newline before it. Without a snapshot the result is empty, which a polling caller takes as
    // "not yet".
    static std::string screen(TerminalView& view) {
        std::string text;
        if (!view.snapshot()) return text;
        for (const std::string& line : view.snapshot()->lines) text += line + "\n";
        return text;
    }

    /// The visible rows run together, so that a wrapped line reads whole.
    static std::string joined(TerminalView& view) {
        std::string text;
        if (!view.snapshot()) return text;
        for (const std::string& line : view.snapshot()->lines) text += line;
        return text;
    }

    // Accepts the prompt ending of an ordinary user or of root, anywhere on the screen. A prompt
    // left from an earlier command also satisfies it, so it proves that the shell has started, not
    // that the latest command has finished.
    bool waitForPrompt(TerminalView& view) {
        return desktop.runUntil([&] {
            const std::string text = screen(view);
            return text.find("$ ") != std::string::npos || text.find("# ") != std::string::npos;
        });
    }

    /// Changes the shell's folder and waits until the shell reports it.
    bool cd(TerminalView& view, const std::string& folder) {
        // The quotes keep a path with spaces as one argument, and the carriage return stands for
        // the Enter key.
        view.write([folder](TerminalSession& s) { s.input("cd '" + folder + "'\r", false); });
        return desktop.runUntil([&] {
            // An exception while reading the shell's state counts as "not there yet", so the
            // polling goes on instead of ending the test.
            try {
                const ShellState state = view.session()->shellState();
                return state.shell && state.shell->cwd == folder;
            } catch (const std::exception&) {
                return false;
            }
        });
    }

    // Gives the folders the panes were started in, in the window's pane order, which runs through
    // the tabs from first to last. A later cd in a shell does not show here; captureLayout reports
    // that one.
    static std::vector<std::string> startingFolders(const TerminalWindow& window) {
        std::vector<std::string> folders;
        for (TerminalPane* pane : window.panes())
            folders.push_back(pane->terminal().startingDirectory());
        return folders;
    }

    // Finds a button by its exact label, and returns null when the box has no such button.
    static QAbstractButton* button(QMessageBox* box, const char* text) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QString::fromUtf8(text)) return b;
        return nullptr;
    }

    Desktop& desktop;
    // The order of these members matters: the root, the defaults and the application are each
    // built from ones above them. Destruction runs the other way, so the application goes before
    // the defaults and the scratch folder it uses.
    ombrix::testing::ScratchDirectory scratch;
    fs::path root;
    UserDefaults defaults{scratch.path() / "Ombrix.conf"};
    OmbrixApplication app;
    // Borrowed: the hub belongs to the application once the factory has run, so this pointer is
    // good as long as the application is.
    OfferingHub* offering = nullptr;
    const UUID profile = *UUID::parse("6A2E5C1B-3D4F-4A8B-9C0D-1E2F3A4B5C6D");
};

TEST_F(LayoutsGui, AWindowOfTwoTabsAndThreePanesIsCapturedAndRebuilt) {
    TerminalWindow& window = app.createTerminalWindow(dir("a"), false, std::nullopt);
    // Both layers of the optional are filled here, so the new tab starts in folder b.
    window.newTab(profile, false, std::optional<std::optional<std::string>>(dir("b")));
    // The split lands in the tab just made, giving one pane in the first tab and two in the
    // second. The new pane takes over the profile of that tab, as the capture below confirms.
    TerminalView& third = window.splitPane();
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    // Moves the third shell away from the folder it started in, so the capture can show which of
    // the two it records.
    ASSERT_TRUE(cd(third, dir("c")));
    // Shares are fractions of the splitter's width, so they are set once the layout has given it
    // one.
    ASSERT_TRUE(desktop.runUntil([&] { return window.tabs()[1].split->width() > 0; }));
    // Uneven shares tell a restored split from a default one, which would be 0.5 and 0.5.
    TerminalWindow::setShares({0.3, 0.7}, *window.tabs()[1].split);
    // Going back to the first tab makes the selection differ from the tab made last, so the
    // rebuilt window has to restore it.
    window.selectTabAt(0);

    const AgentConversation codex{"codex", "abc-123", 1766102400};
    // The callback is asked about panes by reference and answers for the third one by address, so
    // exactly one captured pane should carry a conversation.
    const WindowLayout::Window captured =
        window.captureLayout(true, [&](TerminalView& v) -> std::optional<AgentConversation> {
            if (&v == &third) return codex;
            return std::nullopt;
        });
    EXPECT_EQ(captured.selectedTab, 0);
    ASSERT_EQ(captured.tabs.size(), 2u);
    ASSERT_EQ(captured.tabs[0].panes.size(), 1u);
    ASSERT_EQ(captured.tabs[1].panes.size(), 2u);
    EXPECT_EQ(captured.tabs[0].panes[0].directory, dir("a"));
    EXPECT_EQ(captured.tabs[0].panes[0].profile, std::nullopt);
    EXPECT_EQ(captured.tabs[1].panes[0].directory, dir("b"));
    EXPECT_EQ(captured.tabs[1].panes[1].directory, dir("c")) << "the shell's folder, not its start";
    EXPECT_EQ(captured.tabs[1].panes[1].profile, profile);
    EXPECT_EQ(captured.tabs[1].panes[1].agent, codex);
    EXPECT_FALSE(captured.tabs[1].panes[0].agent);
    ASSERT_EQ(captured.tabs[1].fractions.size(), 2u);
    EXPECT_NEAR(captured.tabs[1].fractions[0], 0.3, 0.02);
    ASSERT_EQ(captured.frame.size(), 4u);
    // Goes through the written text and back, so a field lost or altered by writing, parsing or
    // decoding makes the two windows differ.
    EXPECT_EQ(WindowLayout::Window::decode(app_json::parse(app_json::write(captured.json()))),
              captured);

    TerminalWindow& rebuilt = app.restoreWindow(captured, false);
    app.bringToFront(&rebuilt);
    EXPECT_EQ(app.windows().size(), 2u);
    // The third folder is c, the one the shell had moved to at capture: the captured folder
    // becomes the rebuilt pane's starting folder.
    EXPECT_EQ(startingFolders(rebuilt), (std::vector<std::string>{dir("a"), dir("b"), dir("c")}));
    EXPECT_EQ(rebuilt.selectedTab(), 0u) << "not the tab made last";
    const auto panes = rebuilt.panes();
    EXPECT_EQ(panes[0]->profile(), std::nullopt);
    EXPECT_EQ(panes[1]->profile(), profile);
    EXPECT_EQ(panes[2]->profile(), profile);
    // The saved shares win over the equal ones each added pane queued, also on a tab not shown.
    EXPECT_TRUE(desktop.runUntil([&] {
        // The shares are polled because they settle after restoreWindow has returned. The count is
        // checked first, so that the first share is read only when the split has two panes.
        const auto shares = TerminalWindow::fractions(rebuilt.panes(rebuilt.tabs()[1].split));
        return shares.size() == 2 && std::abs(shares[0] - 0.3) < 0.02;
    }));
    EXPECT_EQ(rebuilt.geometry().size(), window.geometry().size());
    // The picture shows the rebuilt shells at their prompts, not panes still starting.
    EXPECT_TRUE(waitForPrompt(panes[0]->terminal()));
    desktop.save(desktop.session().settledGrab(rebuilt), "layout-rebuilt");
}

TEST_F(LayoutsGui, ASavedTabOfTenPanesComesBackWithEightAndEqualShares) {
    WindowLayout::Tab tab;
    // Even positions use folder b and odd ones folder a.
    for (int i = 0; i < 10; ++i) tab.panes.push_back({dir(i % 2 ? "a" : "b"), {}, {}, {}, {}});
    // Ten shares of 0.1 make a whole, but the first eight add up to just 0.8. The saved values
    // therefore cannot be used as they are, and the eight panes are expected at 1/8 = 0.125.
    tab.fractions.assign(10, 0.1);
    const WindowLayout::Window saved{{40, 40, 1200, 600}, 0, {tab}};
    TerminalWindow& window = app.restoreWindow(saved, false);
    app.bringToFront(&window);
    EXPECT_EQ(window.panes().size(), 8u);
    // The result is not checked here: if the wait runs out, the loop below fails and names the
    // share that is off.
    desktop.runUntil([&] { return sharesNear(window.panes(), 0.125, 0.01); });
    for (double share : TerminalWindow::fractions(window.panes())) EXPECT_NEAR(share, 0.125, 0.01);

    // A window saved without tabs comes back with one tab of one pane.
    TerminalWindow& bare = app.restoreWindow(WindowLayout::Window{}, false);
    EXPECT_EQ(bare.tabs().size(), 1u);
    EXPECT_EQ(bare.panes().size(), 1u);
}

TEST_F(LayoutsGui, TaskPanesKeepTheirRoleWhileTheirCheckoutHolds) {
    testing::TaskWorktree worktree(root);
    // Both saved panes claim this same task and role, so the folder is what decides which of them
    // keeps it.
    const AgentTaskPane tests{worktree.task, AgentTaskPane::Role::Tests};
    // The second pane's folder lies outside the task's worktree: it comes back without a role.
    const WindowLayout::Window saved{
        {},
        0,
        {{{{worktree.inside(), {}, {}, {}, tests}, {dir("a"), {}, {}, {}, tests}}, {0.5, 0.5}}}};
    TerminalWindow& window = app.restoreWindow(saved, false);
    app.bringToFront(&window);
    ASSERT_EQ(window.panes().size(), 2u);
    EXPECT_EQ(window.panes()[0]->terminal().agentTask, tests);
    EXPECT_FALSE(window.panes()[1]->terminal().agentTask);

    // Restarted from a folder outside the worktree, the task pane starts at the worktree's root.
    TerminalView& task = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(task));
    // The shell now stands outside the worktree. A restart that simply reused the current folder
    // would start in b, which the check on the starting folder would catch.
    ASSERT_TRUE(cd(task, dir("b")));
    window.restart(task);
    button(window.closeConfirmation().alert(), "Close")->click();
    // A restart puts a new view at the same position, so a changed address at index 0 marks its
    // completion. The old view is used for its address alone.
    ASSERT_TRUE(desktop.runUntil([&] { return &window.panes()[0]->terminal() != &task; }));
    TerminalView& restarted = window.panes()[0]->terminal();
    EXPECT_EQ(restarted.startingDirectory(), worktree.task.worktree);
    EXPECT_EQ(restarted.agentTask, tests);

    // Once the worktree was made again, a restart opens a plain shell that says why.
    worktree.recreate();
    // Recreating the worktree does not touch the running pane; the task is checked again at the
    // restart that follows.
    ASSERT_TRUE(waitForPrompt(restarted));
    window.restart(restarted);
    button(window.closeConfirmation().alert(), "Close")->click();
    ASSERT_TRUE(desktop.runUntil([&] { return &window.panes()[0]->terminal() != &restarted; }));
    TerminalView& plain = window.panes()[0]->terminal();
    EXPECT_FALSE(plain.agentTask);
    EXPECT_NE(plain.startingDirectory(), worktree.task.worktree);
    EXPECT_TRUE(desktop.runUntil([&] {
        // The notice can be wider than the pane and wrap, so it is searched for in the rows run
        // together.
        return joined(plain).find(
                   "Ombrix: the original task worktree is unavailable. Opened a "
                   "fresh shell.") != std::string::npos;
    })) << screen(plain);
}

TEST_F(LayoutsGui, RestartReplacesAPaneInItsPlaceWithItsProfileAndFolder) {
    TerminalWindow& window = app.createTerminalWindow(dir("a"), false, profile);
    window.splitPane();
    window.splitPane();
    for (TerminalPane* pane : window.panes()) ASSERT_TRUE(waitForPrompt(pane->terminal()));
    // The middle pane has a neighbour on both sides, so a replacement added at either end would
    // show up as the wrong pane at index 1.
    TerminalView& middle = window.panes()[1]->terminal();
    ASSERT_TRUE(cd(middle, dir("b")));
    // Becomes null when the view is deleted, so the test can ask about the old pane later without
    // touching a destroyed object.
    QPointer<TerminalView> old(&middle);

    window.restart(middle);
    QMessageBox* sheet = window.closeConfirmation().alert();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), "Restart this terminal?");
    EXPECT_EQ(sheet->informativeText(), "Running processes will be stopped.");
    // Escape leaves the pane as it was.
    sheet->reject();
    ASSERT_TRUE(desktop.runUntil([&] { return !window.closeConfirmation().alert(); }));
    // The same session at the same position shows that a cancelled restart left the shell running.
    EXPECT_EQ(window.panes()[1]->terminal().session(), middle.session());

    window.restart(middle);
    sheet = window.closeConfirmation().alert();
    ASSERT_NE(sheet, nullptr);
    button(sheet, "Close")->click();
    // The old view may be deleted already or merely stopped by now; either one shows that the
    // restart has gone through.
    ASSERT_TRUE(desktop.runUntil([&] { return old.isNull() || old->stopped(); }));
    const auto panes = window.panes();
    ASSERT_EQ(panes.size(), 3u);
    TerminalView& fresh = panes[1]->terminal();
    EXPECT_NE(&fresh, old.data());
    // The pane was created in a and its shell moved to b, so the restart follows the shell's
    // current folder.
    EXPECT_EQ(fresh.startingDirectory(), dir("b"));
    EXPECT_EQ(panes[1]->profile(), profile);
    EXPECT_EQ(window.focusedTerminal(), &fresh);
    ASSERT_TRUE(waitForPrompt(fresh));
    // Replacing a pane should leave the three at 1/3 each. As the wait's result is unused, a miss
    // is reported by the loop below with the actual share.
    desktop.runUntil([&] { return sharesNear(panes, 1.0 / 3, 0.02); });
    for (double share : TerminalWindow::fractions(panes)) EXPECT_NEAR(share, 1.0 / 3, 0.02);
}

TEST_F(LayoutsGui, TheWorkspaceComesBackWithItsNoticeAndAResumeOffer) {
    WindowLayout::Pane agentPane{dir("a"), {}, {}, AgentConversation{"codex", "abc-123", 5}, {}};
    WindowLayout::Pane plain{dir("b"), profile, {}, {}, {}};
    // This folder is never created, so the second window tests a restore whose saved folder does
    // not exist.
    WindowLayout::Pane gone{dir("a") + "/missing", {}, {}, {}, {}};
    const WindowLayout workspace{
        "Workspace",
        {WindowLayout::Window{{0, 0, 900, 500}, 0, {{{agentPane, plain}, {0.5, 0.5}}}},
         WindowLayout::Window{{60, 60, 900, 500}, 0, {{{gone}, {1}}}}}};
    // The workspace is stored before the feature is turned on, so the first restore is refused
    // because of the setting, not for lack of data.
    WorkspaceStore::save(workspace, defaults);
    WorkspaceAutosave& autosave = app.workspaceAutosave();
    EXPECT_FALSE(autosave.restoreWorkspaceIfEnabled(false)) << "the feature is off";
    defaults.setBool(WorkspaceAutosave::restoreKey, true);
    ASSERT_TRUE(autosave.restoreWorkspaceIfEnabled(false));

    ASSERT_EQ(app.windows().size(), 2u);
    TerminalWindow& first = *app.windows()[0];
    ASSERT_EQ(first.panes().size(), 2u);
    TerminalView& resumable = first.panes()[0]->terminal();
    // Of the three restored panes one was saved with a conversation, so exactly one offer is
    // expected, and it must name that pane.
    ASSERT_EQ(offering->offers.size(), 1u);
    EXPECT_EQ(offering->offers[0].first, &resumable);
    EXPECT_EQ(offering->offers[0].second, (AgentConversation{"codex", "abc-123", 5}));
    EXPECT_TRUE(desktop.runUntil([&] {
        return joined(resumable).find(
                   "Ombrix: this pane had Codex conversation abc-123. Choose "
                   "Shell \u25b8 Resume Agent Conversation to continue it.") != std::string::npos;
    })) << screen(resumable);
    EXPECT_EQ(first.panes()[1]->profile(), profile);
    // The folder that has gone leaves the pane in the default folder.
    EXPECT_NE(app.windows()[1]->panes()[0]->terminal().startingDirectory(), dir("a") + "/missing");

    // The next save keeps the offered conversation and no text.
    autosave.saveWorkspace();
    const auto saved = WorkspaceStore::load(defaults);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->windows.size(), 2u);
    // The conversation was offered but not resumed, and it has to survive this save, or the next
    // start would have nothing to offer.
    EXPECT_EQ(saved->windows[0].tabs[0].panes[0].agent, (AgentConversation{"codex", "abc-123", 5}));
    EXPECT_FALSE(saved->windows[0].tabs[0].panes[0].scrollback);
    EXPECT_EQ(saved->windows[0].tabs[0].panes[1].directory, dir("b"));

    // Each recorded session report saves, and so does the 30-second timer.
    defaults.remove(WorkspaceStore::key);
    autosave.startWorkspaceAutosave();
    EXPECT_TRUE(autosave.timer().isActive());
    EXPECT_EQ(autosave.timer().interval(), 30000);
    ASSERT_TRUE(app.agentRequests().onAgentSessionReport);
    // Calls the handler directly, as a session report would. The load that follows does not wait,
    // so the save must be done when the handler returns.
    app.agentRequests().onAgentSessionReport();
    EXPECT_TRUE(WorkspaceStore::load(defaults));

    // Turning the feature off removes the workspace; clearing also turns it off.
    QAction item;
    // The setting was turned on above, so this first toggle turns it off and the second turns it
    // on again. The action's check mark must follow the new state.
    autosave.toggleWorkspaceRestore(&item);
    EXPECT_FALSE(item.isChecked());
    EXPECT_FALSE(defaults.data(WorkspaceStore::key));
    autosave.toggleWorkspaceRestore(&item);
    EXPECT_TRUE(item.isChecked());
    EXPECT_TRUE(defaults.data(WorkspaceStore::key)) << "turning it on saves at once";
    autosave.clearSavedWorkspace();
    EXPECT_FALSE(autosave.enabled());
    EXPECT_FALSE(defaults.data(WorkspaceStore::key));
}

TEST_F(LayoutsGui, SaveReplaceReopenRemoveTextAndDeleteANamedLayout) {
    SavedLayoutCommands& commands = app.savedLayouts();
    // The menu shows the state at its last rebuild, so it is rebuilt before its items are
    // examined. With no window open, there is nothing to save and the item is disabled.
    commands.rebuildMenu();
    EXPECT_FALSE(commands.menu().findChild<QAction*>("save-windows-as-layout")->isEnabled());
    commands.saveLayoutFromMenu();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "nothing to save, nothing asked";

    TerminalWindow& window = app.createTerminalWindow(dir("a"), false, std::nullopt);
    ASSERT_TRUE(waitForPrompt(window.panes()[0]->terminal()));
    window.panes()[0]->terminal().write(
        [](TerminalSession& s) { s.input("echo kept-in-layout\r", false); });
    ASSERT_TRUE(desktop.runUntil([&] {
        // The leading newline matches the output at the start of a row. The typed command also
        // contains the word, but after the prompt and echo, so it does not end the wait early.
        return screen(window.panes()[0]->terminal()).find("\nkept-in-layout") != std::string::npos;
    }));
    // The menu command is given no window, so the test waits for this one to be active before
    // expecting the sheet on it.
    ASSERT_TRUE(desktop.runUntil([&] { return window.isActiveWindow(); }));

    // Save: the sheet proposes the next free name; the text is stored when asked for.
    WindowLayoutStore::save({WindowLayout{"Layout 1", {}}}, defaults);
    commands.saveLayoutFromMenu();
    auto* sheet = qobject_cast<QDialog*>(attachedSheet(&window));
    ASSERT_NE(sheet, nullptr);
    auto* field = sheet->findChild<QLineEdit*>("layout-name");
    EXPECT_EQ(field->text(), "Layout 2");
    EXPECT_EQ(field->accessibleName(), "Layout name");
    auto* checkbox = sheet->findChild<QCheckBox*>("include-recent-scrollback");
    EXPECT_FALSE(checkbox->isChecked());
    // The spaces around the name must be gone in the stored layout, which is checked as "Build".
    field->setText("  Build  ");
    checkbox->setChecked(true);
    sheet->accept();
    auto layouts = WindowLayoutStore::load(defaults);
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_EQ(layouts[1].name, "Build");
    ASSERT_TRUE(layouts[1].windows[0].tabs[0].panes[0].scrollback);
    EXPECT_NE(layouts[1].windows[0].tabs[0].panes[0].scrollback->find("kept-in-layout"),
              std::string::npos);

    // Replace: asked by the typed name; Cancel keeps, Replace stores in place as typed.
    commands.confirmSaveLayout("build", false, &window);
    QMessageBox* ask = commands.confirmations().alert();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), "Replace \u201cbuild\u201d?");
    button(ask, "Cancel")->click();
    ASSERT_TRUE(desktop.runUntil([&] { return !commands.confirmations().alert(); }));
    EXPECT_EQ(WindowLayoutStore::load(defaults)[1].name, "Build");
    // Passing false leaves the scrollback out, so the replacement must also drop the text stored
    // with the old layout.
    commands.confirmSaveLayout("build", false, &window);
    button(commands.confirmations().alert(), "Replace")->click();
    ASSERT_TRUE(desktop.runUntil([&] { return !commands.confirmations().alert(); }));
    layouts = WindowLayoutStore::load(defaults);
    EXPECT_EQ(layouts[1].name, "build");
    EXPECT_FALSE(layouts[1].windows[0].tabs[0].panes[0].scrollback);
    // Saves directly, without a question, and brings back the name "Build" and its text for the
    // menu and reopening steps below.
    commands.saveLayout("Build", true);

    // The submenu lists the layouts and what can be done with them.
    commands.rebuildMenu();
    std::vector<QString> titles;
    for (QAction* item : commands.menu().actions()) titles.push_back(item->text());
    EXPECT_NE(std::ranges::find(titles, QString("Build")), titles.end());
    // An ampersand in a name is shown as itself, not taken as the item's mnemonic.
    commands.saveLayout("R&D", false);
    commands.rebuildMenu();
    const QList<QAction*> items = commands.menu().actions();
    // The label carries a doubled ampersand, while the item's data keeps the real name, so a
    // lookup has to use the data and not the label.
    EXPECT_TRUE(std::ranges::any_of(
        items, [](QAction* a) { return a->text() == "R&&D" && a->data().toString() == "R&D"; }));
    // Removed again so that the counts and the index 1 used below still hold.
    WindowLayoutStore::remove("R&D", defaults);
    EXPECT_TRUE(commands.menu().findChild<QAction*>("save-windows-as-layout")->isEnabled());
    // One entry, for "Build": "Layout 1" was stored without windows and has no text to remove.
    EXPECT_EQ(commands.menu().findChild<QMenu*>("remove-stored-scrollback")->actions().size(), 1);

    // Reopen: twice opens twice; a name that is gone does nothing.
    commands.openSavedLayout("Build");
    commands.openSavedLayout("Build");
    // Opening needs the exact name, unlike replacing, removing and deleting. The lower-case
    // "build" opens nothing, so the one original window and two reopened ones make three.
    commands.openSavedLayout("build");
    ASSERT_EQ(app.windows().size(), 3u);
    EXPECT_EQ(app.windows()[2]->panes()[0]->terminal().startingDirectory(), dir("a"));
    EXPECT_TRUE(desktop.runUntil([&] {
        return screen(app.windows()[2]->panes()[0]->terminal()).find("kept-in-layout") !=
               std::string::npos;
    }));

    // Remove the text, then delete the layout.
    commands.removeSavedScrollback("BUILD");
    button(commands.confirmations().alert(), "Remove Scrollback")->click();
    ASSERT_TRUE(desktop.runUntil([&] { return !commands.confirmations().alert(); }));
    EXPECT_FALSE(WindowLayoutStore::load(defaults)[1].windows[0].tabs[0].panes[0].scrollback);
    commands.deleteSavedLayout("build");
    ASSERT_NE(commands.confirmations().alert(), nullptr);
    EXPECT_EQ(commands.confirmations().alert()->text(), "Delete \u201cbuild\u201d?");
    button(commands.confirmations().alert(), "Delete")->click();
    ASSERT_TRUE(desktop.runUntil([&] { return !commands.confirmations().alert(); }));
    // The one left is "Layout 1", which shows that the deletion took no other layout with it.
    EXPECT_EQ(WindowLayoutStore::load(defaults).size(), 1u);
    EXPECT_EQ(app.windows().size(), 3u) << "open windows are not affected";
}

}  // namespace
}  // namespace ombrix::app
