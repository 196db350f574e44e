// Where a person's keys go on a real X server with live bash panes: after a menu of the menu bar
// closes, after another of the app's windows, a sheet, an alert or the find bar was in front, in
// the app's other windows (their shortcuts), and after the pane's Reclaim Input button; every
// key and click comes through the X server and every result is read from the shell's own echo.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent-ipc/local_socket.h"
#include "app/agent/AgentRequestHub.h"
#include "app/shell/AgentShell.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/windows/CloseConfirmation.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {
namespace {

using testing::Desktop;

class FocusGui : public ::testing::Test {
protected:
    FocusGui()
        : desktop(Desktop::get()), app(QDBusConnection::sessionBus(), testing::paneOptions()) {}

    ~FocusGui() override {
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    TerminalWindow& open() {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        window.move(0, 0);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    bool waitForPrompt(const TerminalView& view) {
        return desktop.runUntil([&] {
            const std::string text = Desktop::screen(view);
            return text.find("$ ") != std::string::npos || text.find("# ") != std::string::npos;
        });
    }

    /// Clicks `point` of `widget` through the X server.
    void clickAt(const QWidget& widget, QPoint point) {
        const QWidget* top = widget.window();
        const QPoint at = widget.mapTo(top, point);
        desktop.xdotool({"mousemove", "--window", QString::number(top->winId()),
                         QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }

    /// Opens the menu titled `title` of the window's menu bar with a click on its title.
    QMenu* openMenu(TerminalWindow& window, const QString& title) {
        QMenuBar& bar = window.menuBar();
        for (QAction* item : bar.actions()) {
            if (item->text() != title) continue;
            clickAt(bar, bar.actionGeometry(item).center());
            QMenu* menu = nullptr;
            desktop.runUntil([&] {
                menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                return menu && menu->isVisible();
            });
            return menu;
        }
        return nullptr;
    }

    /// Types `line` and Return through the X server.
    void typeLine(const std::string& line) {
        desktop.xdotool({"type", "--delay", "15", QString::fromStdString(line)});
        desktop.xdotool({"key", "Return"});
    }

    bool shows(const TerminalView& view, const std::string& text) {
        return desktop.waitForScreen(view, text);
    }

    Desktop& desktop;
    OmbrixApplication app;
};

TEST_F(FocusGui, AMenuClosedWithEscapeGivesTheKeysBackToTheFocusedPane) {
    TerminalWindow& window = open();
    TerminalView& second = window.splitPane();
    TerminalView& first = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(first));
    ASSERT_TRUE(waitForPrompt(second));
    ASSERT_TRUE(desktop.runUntil([&] { return second.hasFocus(); }));

    ASSERT_NE(openMenu(window, "Window"), nullptr);
    desktop.xdotool({"key", "Escape"});
    ASSERT_TRUE(desktop.runUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    // A space and a Return once opened the last menu and ran its first item (Minimize).
    typeLine("echo menu-$((40+2))");
    EXPECT_TRUE(shows(second, "\nmenu-42")) << Desktop::screen(second);
    EXPECT_FALSE(window.isMinimized());

    // Focus Next Pane starts from the pane that has the focus: from the second to the first.
    ASSERT_NE(openMenu(window, "Edit"), nullptr);
    desktop.xdotool({"key", "Escape"});
    ASSERT_TRUE(desktop.runUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    desktop.xdotool({"key", "ctrl+shift+alt+Right"});
    ASSERT_TRUE(desktop.runUntil([&] { return first.hasFocus(); }));
    typeLine("echo next-$((40+2))");
    EXPECT_TRUE(shows(first, "\nnext-42")) << Desktop::screen(first);
}

TEST_F(FocusGui, TheTerminalWindowActiveAgainGivesItsPaneTheKeys) {
    TerminalWindow& window = open();
    TerminalView& pane = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(pane));
    // A menu looked into and left with Escape, then the Agent Overview in front by its key.
    ASSERT_NE(openMenu(window, "Shell"), nullptr);
    desktop.xdotool({"key", "Escape"});
    ASSERT_TRUE(desktop.runUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    desktop.xdotool({"key", "ctrl+shift+alt+a"});
    QWidget* overview = nullptr;
    ASSERT_TRUE(desktop.runUntil([&] {
        AgentOverview* controller = app.agentShell().agentOverviewController();
        overview = controller ? controller->window() : nullptr;
        return overview && overview->isActiveWindow();
    }));

    desktop.xdotool({"windowactivate", "--sync", QString::number(window.winId())});
    ASSERT_TRUE(desktop.runUntil([&] { return window.isActiveWindow(); }));
    typeLine("echo back-$((40+2))");
    EXPECT_TRUE(shows(pane, "\nback-42")) << Desktop::screen(pane);
    overview->close();
}

TEST_F(FocusGui, AfterASheetAnAlertOrTheFindBarTheKeysGoBackToThePane) {
    TerminalWindow& window = open();
    TerminalView& pane = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(pane));
    const auto frontIsNot = [&](const QWidget* other) {
        return desktop.runUntil([&] {
            QWidget* active = QApplication::activeWindow();
            return active && active != other;
        });
    };
    struct Case {
        const char* name;
        std::function<void()> open;
        const char* closingKey;
    };
    const Case cases[] = {
        // The running shell makes Close Pane ask; Escape keeps the pane.
        {"sheet",
         [&] {
             desktop.xdotool({"key", "ctrl+shift+w"});
             ASSERT_TRUE(frontIsNot(&window));
         },
         "Escape"},
        // The menu's Resume Agent Conversation has nothing to resume here and says so.
        {"alert",
         [&] {
             QMenu* shell = openMenu(window, "Shell");
             ASSERT_NE(shell, nullptr);
             QAction* resume = app.mainMenu().action("resume-agent-conversation");
             clickAt(*shell, shell->actionGeometry(resume).center());
             ASSERT_TRUE(frontIsNot(&window));
         },
         "Return"},
        {"find bar",
         [&] {
             desktop.xdotool({"key", "ctrl+shift+f"});
             ASSERT_TRUE(desktop.runUntil([&] { return !pane.hasFocus(); }));
         },
         "Escape"},
    };
    int typed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        desktop.xdotool({"key", QString::fromLatin1(c.closingKey)});
        ASSERT_TRUE(desktop.runUntil([&] { return window.isActiveWindow() && pane.hasFocus(); }));
        const std::string word = "again" + std::to_string(++typed);
        typeLine("echo " + word + "-$((40+2))");
        EXPECT_TRUE(shows(pane, "\n" + word + "-42")) << Desktop::screen(pane);
    }
    EXPECT_EQ(window.panes().size(), 1u);
}

TEST_F(FocusGui, CloseTheFrontWindowWorksInEveryWindowOfTheApp) {
    open();
    MainMenu& menu = app.mainMenu();
    struct Case {
        const char* name;
        std::function<void()> show;
        QString title;
    };
    const Case cases[] = {
        {"settings", [&] { app.showSettings(std::nullopt); }, "Settings"},
        {"timeline", [&] { menu.action("agent-event-timeline")->trigger(); },
         "Agent Event Timeline"},
        {"history", [&] { menu.action("agent-request-history")->trigger(); },
         "Agent Request History"},
        {"overview", [&] { menu.action("agent-overview")->trigger(); }, "Agent Overview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        QWidget* shown = nullptr;
        ASSERT_TRUE(desktop.runUntil([&] {
            shown = QApplication::activeWindow();
            return shown && shown->windowTitle().startsWith(c.title);
        })) << (QApplication::activeWindow()
                    ? QApplication::activeWindow()->windowTitle().toStdString()
                    : "none");
        desktop.xdotool({"key", "ctrl+shift+w"});
        EXPECT_TRUE(desktop.runUntil([&] { return !shown->isVisible(); }));
    }
}

/// Sends `frame` over the app's agent socket from a thread of its own.
std::future<std::string> sendFrame(std::string frame) {
    return std::async(std::launch::async, [frame] {
        try {
            return agent_ipc::LocalSocket::request(frame, agent_ipc::LocalSocket::defaultPath(),
                                                   30);
        } catch (const std::exception& error) {
            return std::string("transport: ") + error.what();
        }
    });
}

TEST_F(FocusGui, ReclaimInputGivesThePaneBackAfterAnApprovedCommand) {
    TerminalWindow& window = open();
    TerminalView& pane = window.panes()[0]->terminal();
    ASSERT_TRUE(waitForPrompt(pane));
    app.mainMenu().action("enable-local-agent-requests")->trigger();
    ASSERT_TRUE(app.agentRequests().enabled());
    auto* hub = dynamic_cast<AgentRequestHub*>(&app.agentRequests());
    ASSERT_NE(hub, nullptr);
    std::future<std::string> reply =
        sendFrame(R"({"version":1,"op":"request","pane":")" + hub->paneID(pane) +
                  R"x(","command":"echo agent-$((6*7))"})x");
    AgentAlert* sheet = nullptr;
    const auto answered = [&] {
        return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(desktop.runUntil([&] {
        sheet = dynamic_cast<AgentAlert*>(attachedSheet(&window));
        return (sheet && sheet->isActiveWindow()) || answered();
    }));
    ASSERT_FALSE(answered()) << reply.get();
    desktop.click(*sheet->buttons().front());
    ASSERT_TRUE(shows(pane, "\nagent-42"));
    ASSERT_TRUE(desktop.runUntil(answered));
    EXPECT_NE(reply.get().find("\"ok\":true"), std::string::npos);

    QPushButton& reclaim = window.panes()[0]->capsule().reclaimButton();
    ASSERT_TRUE(desktop.runUntil([&] { return reclaim.isVisible(); }));
    desktop.click(reclaim);
    ASSERT_TRUE(desktop.runUntil([&] { return !reclaim.isVisible(); }));
    typeLine("echo mine-$((40+2))");
    EXPECT_TRUE(shows(pane, "\nmine-42")) << Desktop::screen(pane);
}

}  // namespace
}  // namespace ombrix::app
