// Find in all terminals over three windows of live bash panes: the grouped result list with the
// anchor window, its selected tab and its focused pane first; arrows wrapping; opening a match
// leaving the only highlight in its pane; and the sentences of a match or pane that is gone and
// of a closed window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "app/bridge/TerminalSession.h"
#include "app/commands/GlobalFindController.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {
namespace {

using testing::Desktop;

class GlobalFindGui : public ::testing::Test {
protected:
    GlobalFindGui()
        : desktop(Desktop::get()), app(QDBusConnection::sessionBus(), testing::paneOptions()) {}

    ~GlobalFindGui() override {
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    TerminalWindow& open(int x) {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        window.resize(560, 320);
        window.move(x, x / 2);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    static std::string screen(const TerminalView& view) {
        return view.snapshot() ? view.snapshot()->text() : std::string();
    }

    /// Has bash print "needle <label>", without the typed command holding the word, and title
    /// the pane "pane <label>".
    bool say(TerminalView& view, const std::string& label) {
        const bool prompt = desktop.runUntil([&] {
            const std::string text = screen(view);
            return text.find("$ ") != std::string::npos || text.find("# ") != std::string::npos;
        });
        // The pane's title names it too, for the headers and the match rows.
        const std::string command =
            "printf '\\033]2;pane " + label + "\\007ne%sle " + label + "\\n' ed\n";
        view.write([command](TerminalSession& session) { session.input(command, false); });
        return prompt && desktop.runUntil([&] {
            return screen(view).find("needle " + label) != std::string::npos;
        });
    }

    /// Whether the pane shows a find highlight: any, or the active match.
    static bool highlighted(const TerminalView& view, bool active) {
        const auto snapshot = view.session()->snapshot();
        if (!snapshot) return false;
        std::vector<std::int64_t> rows;
        for (std::int64_t r = 0; r < snapshot->rows; ++r) rows.push_back(r);
        for (const Cell& cell : snapshot->cellsIn(rows)) {
            if (active ? cell.activeSearch : cell.search) return true;
        }
        return false;
    }

    /// The snippet of each match row and "#" for each header row.
    static std::vector<std::string> shown(const GlobalFindController& find) {
        std::vector<std::string> rows;
        for (const auto& row : find.rows()) {
            const auto* hit = std::get_if<GlobalFindHit>(&row);
            rows.push_back(hit ? hit->snippet : "#");
        }
        return rows;
    }

    std::size_t rowOf(const GlobalFindController& find, const std::string& snippet) {
        for (std::size_t i = 0; i < find.rows().size(); ++i) {
            const auto* hit = std::get_if<GlobalFindHit>(&find.rows()[i]);
            if (hit && hit->snippet == snippet) return i;
        }
        ADD_FAILURE() << "no row " << snippet;
        return 0;
    }

    void choose(GlobalFindController& find, const std::string& snippet) {
        find.table()->setCurrentCell(static_cast<int>(rowOf(find, snippet)), 0);
        QTest::keyClick(find.field(), Qt::Key_Return);
    }

    Desktop& desktop;
    OmbrixApplication app;
};

TEST_F(GlobalFindGui, GroupsMatchesOfThreeWindowsAndOpensOneInItsPane) {
    TerminalWindow& first = open(0);
    TerminalView& firstOld = first.panes()[0]->terminal();
    ASSERT_TRUE(say(firstOld, "1a"));
    TerminalView& firstNew = first.newTab(std::nullopt, false).terminal();
    ASSERT_TRUE(say(firstNew, "1b"));
    TerminalWindow& second = open(120);
    TerminalView& secondLeft = second.panes()[0]->terminal();
    ASSERT_TRUE(say(secondLeft, "2a"));
    TerminalView& secondRight = second.splitPane();
    ASSERT_TRUE(say(secondRight, "2b"));
    TerminalWindow& third = open(240);
    TerminalView& thirdPane = third.panes()[0]->terminal();
    ASSERT_TRUE(say(thirdPane, "3"));

    // The titles reach the tabs and windows at most twice a second.
    ASSERT_TRUE(desktop.runUntil([&] {
        for (const TerminalWindow* window : app.windows()) {
            if (!window->windowTitle().contains(QStringLiteral("pane "))) return false;
            for (const TerminalWindow::Tab& tab : window->tabs())
                if (!tab.label.starts_with("pane ")) return false;
        }
        return true;
    }));

    // From the second window: it comes first with its focused (right) pane; then the first
    // window with its selected (newer) tab first; then the third.
    app.mainMenu().performAppCommand(NativeCommand::FindAll, &second);
    GlobalFindController* found = app.globalFind();
    ASSERT_NE(found, nullptr);
    GlobalFindController& find = *found;
    ASSERT_TRUE(desktop.runUntil([&] { return find.isActiveWindow(); }));
    QTest::keyClicks(find.field(), "needle");
    ASSERT_TRUE(desktop.runUntil([&] { return find.listStatus() == "5 matches"; }))
        << find.statusText();
    EXPECT_EQ(shown(find),
              (std::vector<std::string>{"#", "#", "needle 2b", "needle 2a", "#", "#", "needle 1b",
                                        "#", "needle 1a", "#", "#", "needle 3"}));
    EXPECT_EQ(find.status()->text(), "5 matches");
    EXPECT_EQ(find.selectedRow(), 2u) << "the first match row is selected";
    desktop.save(desktop.session().settledGrab(find), "global-find-grouped");

    // Arrows skip the headers and wrap at both ends.
    QTest::keyClick(find.field(), Qt::Key_Up);
    EXPECT_EQ(find.selectedRow(), 11u);
    QTest::keyClick(find.field(), Qt::Key_Down);
    EXPECT_EQ(find.selectedRow(), 2u);
    QTest::keyClick(find.field(), Qt::Key_Down);
    EXPECT_EQ(find.selectedRow(), 3u);

    // Return inside the pause after an edit opens nothing.
    QTest::keyClick(find.field(), Qt::Key_Backspace);
    QTest::keyClick(find.field(), 'e');
    QTest::keyClick(find.field(), Qt::Key_Return);
    EXPECT_FALSE(highlighted(secondLeft, true));
    ASSERT_TRUE(desktop.runUntil([&] { return find.shownToken() == find.generation(); }));

    // The third window's find bar left a highlight; opening the first window's older match
    // leaves only that one.
    (void)thirdPane.session()->call("find", {{"text", "needle"}, {"direction", "latest"}});
    ASSERT_TRUE(highlighted(thirdPane, false));
    choose(find, "needle 1a");
    EXPECT_EQ(find.actionStatus(), "");
    EXPECT_EQ(find.statusText(), "5 matches");
    EXPECT_TRUE(highlighted(firstOld, true));
    EXPECT_FALSE(highlighted(thirdPane, false));
    EXPECT_FALSE(highlighted(secondLeft, false));
    ASSERT_TRUE(desktop.runUntil([&] { return first.isActiveWindow(); }));
    EXPECT_EQ(first.selectedTab(), 0u);
    EXPECT_EQ(first.focusedTerminal(), &firstOld);
    EXPECT_TRUE(find.isVisible()) << "opening a match keeps the panel";

    // A match whose row was erased from the scrollback, then a pane that has gone.
    secondLeft.write([](TerminalSession& session) {
        session.input("printf '\\033[2J\\033[3J\\033[H'\n", false);
    });
    ASSERT_TRUE(desktop.runUntil(
        [&] { return screen(secondLeft).find("needle 2a") == std::string::npos; }));
    choose(find, "needle 2a");
    EXPECT_EQ(find.statusText(), "This match is no longer in the pane's scrollback.");
    EXPECT_EQ(find.rows().size(), 12u) << "the list stays";
    choose(find, "needle 1b");
    EXPECT_EQ(find.statusText(), "5 matches") << "a successful open brings the result back";
    find.show(&third);
    ASSERT_TRUE(desktop.runUntil([&] { return find.shownToken() == find.generation(); }));
    EXPECT_EQ(find.statusText(), "4 matches") << "a new search brings the result's sentence back";
    thirdPane.write([](TerminalSession& session) { session.input("exit\n", false); });
    ASSERT_TRUE(desktop.runUntil([&] { return app.windows().size() == 2; }));
    choose(find, "needle 3");
    EXPECT_EQ(find.statusText(), "This pane is closed.");
    EXPECT_EQ(find.rows().size(), 11u) << "the list stays";

    // The third window was the anchor: "This Window" has nothing to search.
    find.scopeChanged(0);
    EXPECT_EQ(find.scope(), GlobalFindScope::Window);
    EXPECT_EQ(find.statusText(), "This window is closed.");
    EXPECT_TRUE(find.rows().empty());

    // Escape hides the panel and keeps the field.
    QTest::keyClick(find.field(), Qt::Key_Escape);
    EXPECT_FALSE(find.isVisible());
    EXPECT_EQ(find.field()->text(), "needle");
}

}  // namespace
}  // namespace ombrix::app
