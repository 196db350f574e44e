/*
 * Drives a real MainMenu whose application and terminal windows only write down, as strings, what
 * reaches them. A test installs the menu on a bar, triggers actions by name or calls perform(),
 * and compares the recorded lists: application commands land in RecordingApp, window commands in
 * the RecordingWindow that is active, so a window has to be active before its commands are sent.
 * Profiles travel through the scratch UserDefaults that the menu also reads, and a submenu is read
 * again after its aboutToShow signal. The last test adds a real SettingsPresenter behind the
 * recorder to see which tab comes up.
 */
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/preferences/TerminalPreferences.h"
#include "app/settings/PreferencesWindow.h"
#include "app/settings/SettingsPresenter.h"
#include "app/shell/MainMenu.h"
#include "app/shell/tests/shell_test_support.h"
#include "app/support/UserDefaults.h"
#include "app/windows/CommandWindow.h"
#include "platform/testing/scratch.h"

namespace {

using ombrix::app::CommandWindow;
using ombrix::app::MainMenu;
using ombrix::app::NativeCommand;
using ombrix::app::ProfileMenu;
using ombrix::app::TerminalPreferences;
using ombrix::app::TerminalProfile;
using ombrix::app::UserDefaults;
namespace app = ombrix::app;

// Each call leaves one string in `calls`, so a single list comparison checks which calls came,
// with what arguments, in what order and that there were no others.
struct RecordingApp : MainMenu::Application {
    void newTerminalWindow() override { calls.push_back("new-window"); }
    void quit() override { calls.push_back("quit"); }
    void toggleQuickTerminal() override { calls.push_back("quick-terminal"); }
    void checkForUpdates() override { calls.push_back("check-updates"); }
    void showAgentOverview() override { calls.push_back("agent-overview"); }
    void saveLayoutFromMenu() override { calls.push_back("save-layout"); }
    void showAgentTimeline() override { calls.push_back("agent-timeline"); }
    // No profile is written as "default": open(std::nullopt, true) leaves "tab default", while a
    // stored profile leaves its id after "tab " or "window ".
    void open(const std::optional<std::string>& profile, bool asTab) override {
        calls.push_back(std::string(asTab ? "tab " : "window ") + profile.value_or("default"));
    }
    void activate() override { calls.push_back("activate"); }
    // The suffix tells whether a terminal window was passed along as the anchor, without tying the
    // expected text to a particular window.
    void findInAllTerminals(app::CommandWindow* anchor) override {
        calls.push_back(std::string("find-all") + (anchor ? " from a window" : ""));
    }
    // Without a tab the presenter decides which one to show, so the entry reads "as last shown".
    // The call is recorded whether or not a presenter is set; only with one does a real window
    // open.
    void showSettings(std::optional<app::SettingsTab> tab) override {
        calls.push_back("settings " + std::string(tab ? app::label(*tab) : "as last shown"));
        if (settings) settings->showSettings(tab);
    }
    std::vector<std::string> calls;
    /// Where the Settings window opens, when a test gives one.
    app::SettingsPresenter* settings = nullptr;
};

/// An updater that does nothing, for the Settings window.
struct QuietUpdater : app::UpdateController {
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    void checkForUpdates() override {}
};

/// A terminal window as the menus see it: it records what reaches it.
class RecordingWindow : public QWidget, public CommandWindow {
public:
    // The suffix appears only when a target widget is given. The tests expect plain names such as
    // "split", so they also check that the menu passes no target.
    void perform(NativeCommand command, QWidget* target) override {
        calls.push_back(std::string(app::rawValue(command)) + (target ? " on a pane" : ""));
    }
    void showPalette() override { calls.push_back("palette"); }
    // The index counts from zero: "show-tab-3" arrives as "tab 2", and "show-last-tab" as "tab 8".
    void selectTab(int index) override { calls.push_back("tab " + std::to_string(index)); }
    std::vector<std::string> calls;
};

/// A menu's items as "Title\tKey" ("-" for a separator, "(off)" after a disabled item, "▸"
/// before a submenu).
std::vector<std::string> items(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) {
        // Separators are handled first, since neither their text nor their enabled state belongs
        // in the list.
        if (a->isSeparator()) {
            out.push_back("-");
            continue;
        }
        // The key after the tab character is part of the action's own text, not taken from
        // shortcut(). The two can differ, so the shortcuts need a check of their own.
        std::string text = (a->menu() ? "\u25B8" : "") + a->text().toStdString();
        if (!a->isEnabled()) text += " (off)";
        out.push_back(text);
    }
    return out;
}

class MainMenuTest : public ::testing::Test, public app::testing::WithApplication {
protected:
    // Keeps the bar an ordinary Qt widget instead of handing its menus to the desktop's global
    // menu bar, where the platform has one.
    MainMenuTest() { bar.setNativeMenuBar(false); }

    // Activation is up to the window system and arrives later, so this waits for it. Commands are
    // routed by the active window, and a trigger sent too early would find none.
    void activate(QWidget& window) {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The order of these members matters: the directory exists before the settings file in it, and
    // the recorder and the settings before the menu built on them. Destruction runs backwards, so
    // the menu goes before what it was given.
    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home / "Ombrix.conf"};
    RecordingApp recording;
    MainMenu menu{recording, defaults};
    QMenuBar bar;
};

TEST_F(MainMenuTest, BuildsTheFiveMenusWithTheirKeys) {
    menu.install(&bar);
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Ombrix",
         {"About Ombrix", "Settings\u2026\tCtrl+Shift+,", "Sound Settings\u2026",
          "Check for Updates\u2026", "Enable Local Agent Requests (off)",
          "Agent Event Timeline\u2026 (off)", "Agent Request History\u2026 (off)",
          "Agent Integrations\u2026", "Export Agent Events\u2026 (off)",
          "Make Ombrix the Default Terminal (off)", "-", "Quit Ombrix\tCtrl+Shift+Q"}},
        {"Shell",
         {"Toggle Quick Terminal", "New Window\tCtrl+Shift+N", "New Tab\tCtrl+Shift+T",
          "Split Pane\tCtrl+Shift+D", "Close Pane\tCtrl+Shift+W", "-", "New Workspace\u2026 (off)",
          "Attach Workspace\u2026 (off)", "End Workspace\u2026 (off)", "-",
          "Restart Terminal\tCtrl+Shift+R", "Resume Agent Conversation (off)",
          "New Agent Task\u2026 (off)", "Review Agent Task\u2026 (off)", "Window Layouts (off)",
          "-", "\u25B8New Window with Profile", "\u25B8New Tab with Profile"}},
        {"Edit",
         {"Cut\tCtrl+Shift+X", "Copy Selection\tCtrl+Shift+C", "Paste Text\tCtrl+Shift+V",
          "Select All\tCtrl+Shift+A", "Reclaim Terminal Control", "-",
          "Find in Scrollback\tCtrl+Shift+F", "Find Next\tCtrl+Shift+G",
          "Find Previous\tCtrl+Shift+H", "Find in All Terminals\tCtrl+Shift+Alt+F"}},
        {"View",
         {"Command Palette\u2026\tCtrl+Shift+P", "Increase Font Size\tCtrl+Shift+=",
          "Decrease Font Size\tCtrl+Shift+-", "Reset Font Size\tCtrl+Shift+0"}},
        {"Window",
         {"Minimize\tCtrl+Shift+M", "Enter Full Screen\tF11",
          "Agent Overview\tCtrl+Shift+Alt+A (off)",
          "Next Agent Needing Attention\tCtrl+Shift+Alt+N (off)", "-",
          "Show Previous Tab\tCtrl+Shift+[", "Show Next Tab\tCtrl+Shift+]",
          "Focus Previous Pane\tCtrl+Shift+Alt+Left", "Focus Next Pane\tCtrl+Shift+Alt+Right", "-",
          "Show Tab 1\tCtrl+Shift+1", "Show Tab 2\tCtrl+Shift+2", "Show Tab 3\tCtrl+Shift+3",
          "Show Tab 4\tCtrl+Shift+4", "Show Tab 5\tCtrl+Shift+5", "Show Tab 6\tCtrl+Shift+6",
          "Show Tab 7\tCtrl+Shift+7", "Show Tab 8\tCtrl+Shift+8", "Show Last Tab\tCtrl+Shift+9"}},
    };
    const auto menus = bar.actions();
    // Asserted, not just expected, because the loop indexes `menus` by the length of the expected
    // list.
    ASSERT_EQ(menus.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(menus[static_cast<qsizetype>(i)]->text().toStdString(), expected[i].first);
        EXPECT_EQ(items(menus[static_cast<qsizetype>(i)]->menu()), expected[i].second);
    }
    // Every key is registered once, on one shared action.
    std::vector<QKeySequence> keys;
    for (QAction* a : menu.actions()) {
        // Actions without a key all have the same empty shortcut and would be reported as
        // duplicates of each other.
        if (a->shortcut().isEmpty()) continue;
        EXPECT_EQ(std::count(keys.begin(), keys.end(), a->shortcut()), 0)
            << a->text().toStdString();
        keys.push_back(a->shortcut());
    }
    // A second window's bar shows the same actions.
    QMenuBar second;
    menu.install(&second);
    // Compares pointers, not titles: index 1 is the Shell menu and its item 1 is New Window, which
    // must be the very same QAction on both bars. A state change then shows in every window at
    // once.
    EXPECT_EQ(second.actions()[1]->menu()->actions()[1], bar.actions()[1]->menu()->actions()[1]);
}

TEST_F(MainMenuTest, RoutesCommandsToTheApplicationOrTheActiveTerminalWindow) {
    RecordingWindow window;
    activate(window);
    // Six of these ten reach the window and four the application. The names are those of menu
    // items, which can differ from the command that arrives: "copy-selection" is recorded as
    // "copy", and "command-palette" comes through showPalette() and not perform().
    for (const char* name :
         {"split", "new-window", "find-previous", "command-palette", "show-tab-3", "show-last-tab",
          "copy-selection", "find-all", "quick-terminal", "check-updates"}) {
        menu.action(name)->trigger();
    }
    EXPECT_EQ(window.calls, (std::vector<std::string>{"split", "find-previous", "palette", "tab 2",
                                                      "tab 8", "copy"}));
    // The active window is handed over with find-all, hence the suffix; the other three carry no
    // window.
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"new-window", "find-all from a window",
                                                         "quick-terminal", "check-updates"}));

    // The application's own commands never reach the window, also from a palette.
    window.calls.clear();
    // Both lists are emptied, so what follows is checked apart from the triggers above.
    recording.calls.clear();
    menu.perform(NativeCommand::SaveLayout);
    menu.perform(NativeCommand::AgentOverview);
    menu.perform(NativeCommand::AgentTimeline);
    EXPECT_TRUE(window.calls.empty());
    EXPECT_EQ(recording.calls,
              (std::vector<std::string>{"save-layout", "agent-overview", "agent-timeline"}));

    // An item whose data names no command does nothing.
    QAction stray;
    // Three ways for the data to be useless: a string that is no command's name, no value at all,
    // and a number where a name is expected.
    for (const QVariant& data : {QVariant(QStringLiteral("copy-all")), QVariant(), QVariant(3)}) {
        stray.setData(data);
        menu.command(&stray);
    }
    EXPECT_TRUE(window.calls.empty());

    // Keys reach the shared actions through the window's menu bar.
    auto* own = new QMenuBar(&window);
    own->setNativeMenuBar(false);
    menu.install(own);
    (new QVBoxLayout(&window))->setMenuBar(own);
    // Ctrl+Shift+D is the key of Split Pane. Nothing has been recorded since the list was cleared,
    // so exactly one "split" shows that the shortcut fired once and was not ambiguous.
    QTest::keyClick(window.windowHandle(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window.calls, std::vector<std::string>{"split"});
}

TEST_F(MainMenuTest, WithAnotherWindowInFrontCopyReachesItsFieldAndCloseClosesIt) {
    // A plain QWidget is no CommandWindow, so commands cannot be passed to it through perform().
    // The menu has to act on the focused field or on the window itself.
    QWidget other;
    auto* field = new QLineEdit(QStringLiteral("settings text"), &other);
    menu.addTo(&other);
    activate(other);
    // Copy needs both the focus and a selection in the field. The clipboard is emptied afterwards,
    // so the text found there can only come from the trigger.
    field->setFocus();
    field->selectAll();
    QApplication::clipboard()->clear();
    menu.action("copy-selection")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "settings text");
    menu.perform(NativeCommand::Copy);
    menu.perform(NativeCommand::NewTab);  // a window command: nothing here
    EXPECT_TRUE(other.isVisible());
    // There is no pane to close here, so the same item closes the whole window. The check just
    // before shows that it was still open after Copy and New Tab.
    menu.action("close-pane")->trigger();
    EXPECT_FALSE(other.isVisible());
}

TEST_F(MainMenuTest, ProfileSubmenusListTheStoredProfiles) {
    menu.install(&bar);
    QMenu* shell = bar.actions()[1]->menu();
    // The submenus are looked up by object name, which here equals the item's name, so the lookup
    // does not depend on their place in the Shell menu.
    auto submenu = [&](const char* name) { return shell->findChild<QMenu*>(name); };
    QMenu* windows = submenu("new-window-with-profile");
    QMenu* tabs = submenu("new-tab-with-profile");
    // Both pointers are used right below, so a name that is not found must end the test here.
    ASSERT_TRUE(windows && tabs);
    // Emitted by hand instead of popping the menu up, which would need a visible menu and the
    // person's input. The list is read only after it, as it would be on a real opening.
    emit tabs->aboutToShow();
    EXPECT_EQ(items(tabs),
              (std::vector<std::string>{"Default Settings", "-", "Edit Profiles\u2026"}));
    // Index 0 is Default Settings, which stands for no profile and is recorded as "default".
    tabs->actions()[0]->trigger();
    EXPECT_EQ(recording.calls, std::vector<std::string>{"tab default"});

    TerminalPreferences preferences;
    preferences.profiles = {TerminalProfile{}, TerminalProfile{}};
    // Qt takes a single & in an action's text as the mark of a mnemonic and does not draw it. The
    // menu has to double it, so this name is expected as "Work && Play".
    preferences.profiles[0].name = "Work & Play";
    preferences.profiles[1].name = "Ops";
    // Saved into the same settings the menu was built with. Nothing else tells the menu of the
    // change, so the new names must be picked up on the next aboutToShow.
    preferences.save(defaults);
    emit windows->aboutToShow();
    EXPECT_EQ(items(windows), (std::vector<std::string>{"Default Settings", "-", "Work && Play",
                                                        "Ops", "-", "Edit Profiles\u2026"}));
    recording.calls.clear();
    // Index 3 is Ops, after Default Settings, the separator and Work && Play. The application is
    // given the profile's id and not its name, so two profiles with one name would still be told
    // apart.
    windows->actions()[3]->trigger();
    EXPECT_EQ(recording.calls,
              std::vector<std::string>{"window " + preferences.profiles[1].id.uuidString()});

    // The tray's submenu also brings the application forward.
    ProfileMenu tray(recording, ProfileMenu::Kind::Window, true, defaults);
    recording.calls.clear();
    // The window is asked for first and the application activated after it; the expected list
    // fixes that order.
    tray.choose(std::nullopt);
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"window default", "activate"}));
}

TEST_F(MainMenuTest, SettingsItemsAndCommandsOpenTheOneWindowOnTheirTab) {
    QuietUpdater updater;
    app::SettingsPresenter presenter(app::SettingsServices{&updater, nullptr, {}}, defaults);
    // From here on the recorder passes showSettings() on, so the cases see both the recorded
    // request and the real window.
    recording.settings = &presenter;
    menu.install(&bar);
    QMenu* tabs = bar.actions()[1]->menu()->findChild<QMenu*>("new-tab-with-profile");
    ASSERT_NE(tabs, nullptr);
    ProfileMenu tray(recording, ProfileMenu::Kind::Window, true, defaults);
    QMenu trayMenu;
    tray.attach(&trayMenu);

    struct Case {
        const char* what;
        std::function<void()> open;
        app::SettingsTab shown;
    };
    // The rows share one window and build on each other. The first asks for no tab and gets
    // Appearance, as nothing was shown before; the third asks for none either and gets Sound,
    // because the second row left it there. Moving a row can change what a later one expects.
    const Case cases[] = {
        {"Settings…", [&] { menu.action("settings")->trigger(); }, app::SettingsTab::Appearance},
        {"Sound Settings…", [&] { menu.action("sound-settings")->trigger(); },
         app::SettingsTab::Sound},
        {"the palette's settings, on the tab last shown",
         [&] { menu.perform(*app::nativeCommand("settings")); }, app::SettingsTab::Sound},
        {"Edit Profiles…", [&] { tabs->actions().back()->trigger(); }, app::SettingsTab::Profiles},
        {"the palette's sound-settings",
         [&] { menu.perform(*app::nativeCommand("sound-settings")); }, app::SettingsTab::Sound},
        {"the tray's Edit Profiles…", [&] { trayMenu.actions().back()->trigger(); },
         app::SettingsTab::Profiles},
        {"Agent Integrations…", [&] { menu.action("agent-integrations")->trigger(); },
         app::SettingsTab::Agents},
        {"the palette's agent-integrations",
         [&] { menu.perform(*app::nativeCommand("agent-integrations")); },
         app::SettingsTab::Agents},
    };
    app::PreferencesWindow* window = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closed before each case, so the window being visible afterwards proves that this case
        // opened it.
        if (window) window->close();
        c.open();
        // Taken once, after the first opening. Each later case must give the same pointer, so a
        // closed window is reused and not replaced by a second one.
        if (!window) window = presenter.window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(presenter.window(), window);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->navigation().tab(), c.shown);
    }
    // Only the tray's menu brings the application forward.
    EXPECT_EQ(recording.calls,
              (std::vector<std::string>{"settings as last shown", "settings Sound",
                                        "settings as last shown", "settings Profiles",
                                        "settings Sound", "settings Profiles", "activate",
                                        "settings Agents", "settings Agents"}));
}

}  // namespace
