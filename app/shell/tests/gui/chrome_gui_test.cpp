// The window's chrome as a person sees it on a real X server: a theme applied in Settings
// recolours the menu bar, the tab row and the veils of the other panes at once; the tab chips of
// a crowded row keep their titles and shortcut labels readable.
#include <gtest/gtest.h>

#include <fstream>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "app/bridge/TerminalSession.h"
#include "app/commands/PaletteController.h"
#include "app/settings/PreferencesWindow.h"
#include "app/shell/MainMenu.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/support/UserDefaults.h"
#include "app/view/PaneStatus.h"
#include "app/windows/PaneOverlays.h"
#include "app/windows/TabChip.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowCommands.h"
#include "app/windows/TitlebarStrip.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using testing::Desktop;

class ChromeGui : public ::testing::Test {
protected:
    ChromeGui() {
        TerminalView::Options options = testing::paneOptions();
        options.defaults = &defaults;
        app = std::make_unique<OmbrixApplication>(QDBusConnection::sessionBus(), options);
    }

    ~ChromeGui() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* settings = dynamic_cast<PreferencesWindow*>(widget)) settings->close();
        for (TerminalWindow* window : std::vector(app->windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    TerminalWindow& open(QSize size) {
        TerminalWindow& window = app->createTerminalWindow(std::nullopt, false, std::nullopt);
        window.resize(size);
        window.move(0, 0);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    bool waitForPrompt(TerminalView& view) {
        return desktop.runUntil([&] {
            const std::string text = Desktop::screen(view);
            return text.find("$ ") != std::string::npos || text.find("# ") != std::string::npos;
        });
    }

    static PreferencesWindow* settingsWindow() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* settings = dynamic_cast<PreferencesWindow*>(widget)) return settings;
        return nullptr;
    }

    Desktop& desktop = Desktop::get();
    ombrix::testing::ScratchDirectory home;
    UserDefaults defaults{home.path() / "Ombrix.conf"};
    std::unique_ptr<OmbrixApplication> app;
};

// Applying a theme used to recolour the panes alone: the menu bar, the tab row and the veil of
// the pane that is not focused kept the old theme until the window was focused again, and on a
// light theme the chip's title stayed light.
TEST_F(ChromeGui, ApplyingAThemeRecoloursTheChromeAndTheVeilsAtOnce) {
    TerminalWindow& window = open({700, 360});
    TerminalView& left = window.panes()[0]->terminal();
    TerminalView& right = window.splitPane();
    ASSERT_TRUE(waitForPrompt(left) && waitForPrompt(right));
    ASSERT_EQ(window.panes()[0]->veil().state(), PaneFocusVeil::State::Dimmed);
    // A status that stays in the left pane's capsule.
    left.write([](TerminalSession& session) {
        session.input(
            "printf '\\033]771;{\"status\":{\"text\":\"building\",\"tone\":\"info\"}}\\007'\n",
            false);
    });
    const PaneStatusCapsule& capsule = window.panes()[0]->capsule();
    ASSERT_TRUE(desktop.runUntil([&] {
        return capsule.isVisible() && capsule.shown() && capsule.shown()->display == "building";
    }));

    app->showSettings(SettingsTab::Appearance);
    PreferencesWindow* settings = settingsWindow();
    ASSERT_NE(settings, nullptr);
    settings->move(0, 420);
    ASSERT_TRUE(desktop.runUntil([&] { return settings->isActiveWindow(); }));
    auto* themes = settings->findChild<QComboBox*>(QStringLiteral("default-theme"));
    ASSERT_NE(themes, nullptr);
    QPushButton* apply = nullptr;
    for (QPushButton* button : settings->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Apply")) apply = button;
    ASSERT_NE(apply, nullptr);

    // Points of the menu bar and the tab row away from their texts, and of the unfocused pane
    // away from its prompt and its status capsule.
    const QPoint menu(window.menuBar().width() - 20, window.menuBar().height() / 2);
    const QPoint row = window.bar().mapTo(&window, QPoint(window.bar().width() - 60, 4));
    const QWidget& dimmed = *window.panes()[0];
    const QPoint pane = dimmed.mapTo(&window, QPoint(dimmed.width() / 2, dimmed.height() - 20));
    auto areaOf = [&](const QWidget& widget) {
        return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
    };
    const QRect title = areaOf(*window.tabChips()[0]->findChild<QLabel*>());
    const QRect status = areaOf(capsule.label());

    const struct {
        const char* theme;
        QRgb background;
    } cases[] = {{"Solarized Dark", qRgb(0x00, 0x2B, 0x36)},
                 {"Ombrix Light", qRgb(0xFA, 0xFA, 0xFA)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        const int wanted = themes->findText(QString::fromLatin1(c.theme));
        ASSERT_GE(wanted, 0);
        // The person opens the pop-up, walks to the theme with the arrow keys and applies it.
        desktop.click(*themes);
        ASSERT_TRUE(desktop.runUntil([&] { return themes->view()->isVisible(); }));
        const int steps = wanted - themes->currentIndex();
        for (int i = 0; i < std::abs(steps); ++i)
            desktop.xdotool({"key", steps > 0 ? "Down" : "Up"});
        desktop.xdotool({"key", "Return"});
        ASSERT_TRUE(desktop.runUntil([&] { return themes->currentIndex() == wanted; }));
        desktop.click(*apply);

        // The chip's title and the capsule's text stand out from the chrome: their darkest or
        // lightest pixel is far from the background's grey.
        auto contrast = [&](const QImage& image, const QRect& area) {
            int most = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    most = std::max(most, std::abs(qGray(image.pixel(x, y)) - qGray(c.background)));
            return most;
        };
        QImage shot;
        const bool recoloured = desktop.runUntil([&] {
            shot = desktop.session().grab(window);
            return shot.pixel(menu) == c.background && shot.pixel(row) == c.background &&
                   shot.pixel(pane) == c.background && contrast(shot, title) > 100 &&
                   contrast(shot, status) > 100;
        });
        desktop.save(shot, std::string("chrome-after-apply-") + c.theme);
        EXPECT_TRUE(recoloured) << std::hex << "menu bar " << shot.pixel(menu) << ", tab row "
                                << shot.pixel(row) << ", dimmed pane " << shot.pixel(pane)
                                << std::dec << ", title contrast " << contrast(shot, title)
                                << ", status contrast " << contrast(shot, status);
        EXPECT_FALSE(window.isActiveWindow()) << "the terminal window was not focused again";
    }
}

// In a 1000-point row with the update reminder, six tabs read "…brix" on every chip: the room
// of the shortcut label stayed taken while the label was hidden. Where labels show, the first
// one must not be cut or covered by its neighbour.
TEST_F(ChromeGui, CrowdedChipsKeepTheirTitlesAndLabelsClear) {
    TerminalWindow& window = open({1000, 300});
    window.refreshUpdateReminder("2.0");
    ASSERT_NE(window.bar().accessory(), nullptr);
    const struct {
        std::size_t tabs;
        bool labels;  // the chips are wide enough to show their shortcuts
    } cases[] = {{3, true}, {6, false}, {8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tabs) + " tabs");
        while (window.tabs().size() < c.tabs) window.newTab(std::nullopt, false);
        desktop.runFor(std::chrono::milliseconds(300));
        const QImage shot = desktop.session().grab(window);
        desktop.save(shot, "chips-" + std::to_string(c.tabs) + "-tabs");
        const QRgb ground = shot.pixel(window.bar().mapTo(&window, QPoint(4, 4)));
        auto inked = [&](const QRect& area) {
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (std::abs(qGray(shot.pixel(x, y)) - qGray(ground)) > 60) return true;
            return false;
        };
        const std::vector<TabChip*>& chips = window.tabChips();
        ASSERT_EQ(chips.size(), c.tabs);
        for (std::size_t i = 0; i < chips.size(); ++i) {
            SCOPED_TRACE("chip " + std::to_string(i + 1));
            const TabChip& chip = *chips[i];
            const QRect bounds(chip.mapTo(&window, QPoint(0, 0)), chip.size());
            if (i + 1 < chips.size()) {
                EXPECT_LE(bounds.right(), chips[i + 1]->mapTo(&window, QPoint(0, 0)).x());
            }
            const auto* title = chip.findChild<QLabel*>();
            EXPECT_EQ(title->text().toStdString(), "Ombrix");
            const QRect titleArea(title->mapTo(&window, QPoint(0, 0)), title->size());
            EXPECT_TRUE(inked(titleArea));
            const QLabel& label = chip.shortcutLabel();
            EXPECT_EQ(label.isVisible(), c.labels);
            if (!label.isVisible()) continue;
            const QRect labelArea(label.mapTo(&window, QPoint(0, 0)), label.size());
            EXPECT_TRUE(bounds.contains(labelArea)) << "the label lies inside its chip";
            EXPECT_FALSE(labelArea.intersects(titleArea));
            EXPECT_GE(label.width(), label.fontMetrics().horizontalAdvance(label.text()));
            EXPECT_TRUE(inked(labelArea));
            EXPECT_GE(title->width(), chip.width() * TabChip::titleShare);
        }
    }
}

// A workspace's disconnection notice, longer than one line of a pane's capsule, was cut at the
// window's right edge in the middle of what to do next; it wraps inside the pane, while a
// notice that fits keeps its one line.
TEST_F(ChromeGui, AStatusLongerThanItsLineWrapsInsideThePane) {
    TerminalWindow& window = open({700, 300});
    TerminalView& right = window.splitPane();
    ASSERT_TRUE(waitForPrompt(right));
    const struct {
        std::size_t pane;
        std::string notice;
        bool wraps;
    } cases[] = {
        {0, "Workspace disconnected.", false},
        {1, "Workspace disconnected. Use Workspaces to attach again.", true},
    };
    // What a pane's view hands its pane when a workspace exchange fails.
    for (const auto& c : cases)
        window.panes()[c.pane]->terminal().onPaneStatus(
            PaneStatus{c.notice, PaneStatus::Kind::Failure, c.notice});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        const TerminalPane& pane = *window.panes()[c.pane];
        const PaneStatusCapsule& capsule = pane.capsule();
        ASSERT_TRUE(desktop.runUntil([&] {
            return capsule.isVisible() && capsule.label().text().toStdString() == c.notice;
        }));
    }
    desktop.runFor(std::chrono::milliseconds(200));
    desktop.save(desktop.session().grab(window), "capsule-wrapped");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        const TerminalPane& pane = *window.panes()[c.pane];
        const PaneStatusCapsule& capsule = pane.capsule();
        const QRect bounds(capsule.mapTo(&window, QPoint(0, 0)), capsule.size());
        EXPECT_TRUE(QRect(pane.mapTo(&window, QPoint(0, 0)), pane.size()).contains(bounds));
        const QLabel& label = capsule.label();
        const QRect needed = label.fontMetrics().boundingRect(QRect(0, 0, label.width(), 0),
                                                              Qt::TextWordWrap, label.text());
        EXPECT_EQ(needed.height() > label.fontMetrics().height(), c.wraps);
        EXPECT_LE(needed.height(), label.height()) << "every line shows";
        EXPECT_LE(needed.width(), label.width());
        if (!c.wraps) {
            EXPECT_EQ(capsule.geometry().height(), PaneStatusCapsule::height);
        }
    }
}

// Once the command palette's list scrolled, the rows did not leave room for the scroll bar and
// every shortcut read "Ct": each one shows whole, 10 points inside its row, as the person walks
// down the list.
TEST_F(ChromeGui, ThePalettesShortcutsShowWholeWhileTheListScrolls) {
    TerminalWindow& window = open({900, 600});
    desktop.xdotool({"key", "ctrl+shift+p"});
    PaletteController* palette = nullptr;
    ASSERT_TRUE(desktop.runUntil([&] {
        palette = dynamic_cast<PaletteController*>(window.commands().commands().palette());
        return palette && palette->isVisible() && palette->searchField()->hasFocus();
    }));
    QListWidget& list = *palette->table();
    ASSERT_GT(list.count(), 8) << "the list scrolls";
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE("after " + std::to_string(step * 10) + " steps down");
        desktop.runFor(std::chrono::milliseconds(200));
        desktop.save(desktop.session().grab(*palette->panel()), "palette-" + std::to_string(step));
        const QRect viewport = list.viewport()->rect();
        int checked = 0;
        for (int i = 0; i < list.count(); ++i) {
            QWidget* row = list.itemWidget(list.item(i));
            const QRect bounds(row->mapTo(list.viewport(), QPoint(0, 0)), row->size());
            if (!bounds.intersects(viewport)) continue;
            const auto* shortcut = row->findChild<QLabel*>(QStringLiteral("palette-shortcut"));
            if (shortcut->text().isEmpty()) continue;
            SCOPED_TRACE(shortcut->text().toStdString());
            ++checked;
            EXPECT_LE(bounds.right(), viewport.right()) << "the row fits beside the scroll bar";
            EXPECT_GE(shortcut->width(),
                      shortcut->fontMetrics().horizontalAdvance(shortcut->text()));
            EXPECT_EQ(row->width() - shortcut->geometry().right() - 1, 10);
        }
        EXPECT_GT(checked, 0);
        for (int i = 0; i < 10; ++i) desktop.xdotool({"key", "Down"});
    }
    desktop.xdotool({"key", "Escape"});
}

// The Window menu offered "Enter Full Screen" while the window was in full screen already; the
// item says what it will do to the window whose menu the person opens.
TEST_F(ChromeGui, TheFullScreenItemSaysWhatItDoes) {
    TerminalWindow& window = open({700, 300});
    QMenuBar& bar = window.menuBar();
    QAction* windowMenu = nullptr;
    for (QAction* menu : bar.actions())
        if (menu->text() == QStringLiteral("Window")) windowMenu = menu;
    ASSERT_NE(windowMenu, nullptr);
    QAction* item = app->mainMenu().action("enter-full-screen");
    ASSERT_NE(item, nullptr);
    const struct {
        bool fullScreen;
        const char* title;
    } cases[] = {{true, "Exit Full Screen\tF11"}, {false, "Enter Full Screen\tF11"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        desktop.xdotool({"key", "F11"});
        ASSERT_TRUE(desktop.runUntil([&] { return window.isFullScreen() == c.fullScreen; }));
        desktop.runFor(std::chrono::milliseconds(300));
        // The person opens the Window menu with the mouse.
        const QPoint title = bar.mapTo(&window, bar.actionGeometry(windowMenu).center());
        desktop.xdotool({"mousemove", "--window", QString::number(window.winId()),
                         QString::number(title.x()), QString::number(title.y()), "click", "1"});
        ASSERT_TRUE(desktop.runUntil([&] { return windowMenu->menu()->isVisible(); }));
        EXPECT_EQ(item->text().toStdString(), c.title);
        desktop.xdotool({"key", "Escape"});
        ASSERT_TRUE(desktop.runUntil([&] { return !windowMenu->menu()->isVisible(); }));
    }
}

// Assistive technology met the chips as fillers with no role and no state; the row is a tab group
// whose chips are radio buttons, the selected one checked, and a press selects a tab.
TEST(ChromeProgram, TheTabRowIsATabGroupOfRadioButtons) {
    Desktop& desktop = Desktop::get();
    testing::AccessibilityDriver driver(desktop, desktop.environment());
    const ombrix::testing::ScratchDirectory home;
    QProcessEnvironment environment = desktop.environmentIn(home.path());
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    QProcess app;
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), {});
    ASSERT_TRUE(app.waitForStarted(10'000));
    auto tabs = [&] {
        const nlohmann::json answer = driver.ask({{"op", "tabs"}, {"pid", app.processId()}});
        return answer.value("groups", nlohmann::json::array());
    };
    auto shape = [](const nlohmann::json& groups) {
        std::string seen;
        for (const auto& group : groups) {
            seen += group.value("name", "") + ":";
            for (const auto& tab : group["tabs"])
                seen += " [" + tab.value("role", "") + " " + tab.value("name", "") +
                        (tab.value("checked", false) ? " checked]" : "]");
        }
        return seen;
    };
    ASSERT_TRUE(desktop.runUntil([&] { return tabs().size() == 1; })) << "no tab group";
    // The person opens two more tabs from the keyboard.
    desktop.runUntil([&] { return !desktop.xdotool({"getactivewindow"}).empty(); });
    desktop.xdotool({"key", "ctrl+shift+t"});
    desktop.runUntil([&] { return tabs()[0]["tabs"].size() == 2; });
    desktop.xdotool({"key", "ctrl+shift+t"});
    nlohmann::json groups;
    // The new tab's name and selection may reach the bus after the tab itself.
    ASSERT_TRUE(desktop.runUntil([&] {
        groups = tabs();
        return shape(groups) ==
               "Terminal tabs: [radio button Ombrix] [radio button Ombrix] [radio button Ombrix "
               "checked]";
    })) << shape(groups);
    EXPECT_EQ(groups[0]["tabs"][2]["parts"],
              (nlohmann::json{{{"role", "push button"}, {"name", "Close Ombrix"}}}));

    // The selected tab rings its bell once the person has turned to the first tab: its mark is
    // an image named for the bell. The shell rings it once the file `go` exists, which the test
    // makes when the first tab is selected.
    const std::filesystem::path go = home.path() / "go";
    desktop.xdotool({"type", "--delay", "20",
                     QStringLiteral("until [ -e %1 ]; do sleep 0.05; done; printf '\\a'")
                         .arg(QString::fromStdString(go.string()))});
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(driver.ask({{"op", "press-tab"}, {"pid", app.processId()}, {"name", "Ombrix"}})
                    .is_object());
    ASSERT_TRUE(desktop.runUntil([&] {
        groups = tabs();
        return shape(groups).starts_with("Terminal tabs: [radio button Ombrix checked]");
    })) << shape(groups);
    std::ofstream{go};
    const std::string bell = "\U0001F514 Ombrix, bell";
    ASSERT_TRUE(desktop.runUntil([&] {
        groups = tabs();
        return shape(groups) ==
               "Terminal tabs: [radio button Ombrix checked] [radio button "
               "Ombrix] [radio button " +
                   bell + "]";
    })) << shape(groups);
    EXPECT_EQ(groups[0]["tabs"][2]["parts"],
              (nlohmann::json{{{"role", "image"}, {"name", "Bell"}}}));

    app.terminate();
    desktop.runUntil([&] { return app.state() == QProcess::NotRunning; });
}

}  // namespace
}  // namespace ombrix::app
