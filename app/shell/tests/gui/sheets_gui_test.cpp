// The agent approval sheets as a person sees them on a real X server: the new-pane question
// drawn on its first show and read back from the screen's pixels and over the accessibility
// bus, and a command sheet wide enough to show its whole command before a button can act.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

#include "agent-ipc/local_socket.h"
#include "app/agent/AgentRequestHub.h"
#include "app/shell/AgentShell.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/tests/gui/gui_test_support.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/AgentApprovalAlert.h"
#include "app/windows/CloseConfirmation.h"
#include "app/windows/TerminalWindow.h"
#include "platform/testing/scratch.h"

namespace ombrix::app {
namespace {

using nlohmann::json;
using testing::Desktop;

/// Sends `frame` over the app's agent socket from a thread of its own.
std::future<std::string> sendFrame(std::string frame) {
    return std::async(std::launch::async, [frame] {
        try {
            return agent_ipc::LocalSocket::request(frame, agent_ipc::LocalSocket::defaultPath(),
                                                   60);
        } catch (const std::exception& error) {
            return std::string("transport: ") + error.what();
        }
    });
}

/// The visible agent alert of the app, once there is one.
AgentAlert* visibleAlert(Desktop& desktop) {
    AgentAlert* found = nullptr;
    desktop.runUntil([&] {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* alert = dynamic_cast<AgentAlert*>(widget); alert && alert->isVisible())
                found = alert;
        return found != nullptr;
    });
    return found;
}

/// The panes' drawing path under the sheets.
enum class Drawing { Gpu, Cpu };

TerminalView::Options drawnBy(Drawing drawing) {
    TerminalView::Options options = testing::paneOptions();
    options.forceSoftware = drawing == Drawing::Cpu;
    return options;
}

class SheetsGui : public ::testing::TestWithParam<Drawing> {
protected:
    SheetsGui()
        : accessible("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"),
          desktop(Desktop::get()),
          app(QDBusConnection::sessionBus(), drawnBy(GetParam())) {}

    ~SheetsGui() override {
        for (TerminalWindow* window : std::vector(app.windows()))
            for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
    }

    TerminalWindow& open() {
        TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
        window.move(0, 0);
        desktop.runUntil([&] { return window.isActiveWindow(); });
        return window;
    }

    /// What the accessibility bus tells of this program's window titled `title`.
    json form(const std::string& title) {
        return driver.ask({{"op", "form"}, {"window", title}, {"pid", ::getpid()}});
    }

    ombrix::testing::ScopedEnvironment accessible;
    Desktop& desktop;
    OmbrixApplication app;
    testing::AccessibilityDriver driver{desktop, desktop.environment()};
};

/// Whether the JSON array `list` holds `text`.
bool contains(const json& list, const std::string& text) {
    return list.is_array() && std::ranges::find(list, json(text)) != list.end();
}

/// The share of the image's pixels that are pure black.
double blackShare(const QImage& image) {
    if (image.isNull()) return 1;
    qsizetype black = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) black += (image.pixel(x, y) & 0xFFFFFF) == 0;
    return double(black) / double(image.width() * image.height());
}

// The new-pane question looked solid black once: an assistive program looking for the untitled
// sheet found a minimised terminal window instead, named by its (empty) icon text, and read the
// black where it would be. The terminal window keeps its name minimised, and the sheet draws.
TEST_P(SheetsGui, TheNewPaneQuestionDrawsOnItsFirstShow) {
    TerminalWindow& window = open();
    desktop.xdotool({"key", "ctrl+shift+m"});
    ASSERT_TRUE(desktop.runUntil([&] { return window.isMinimized(); }));
    app.mainMenu().action("enable-local-agent-requests")->trigger();
    ASSERT_TRUE(app.agentRequests().enabled());
    std::future<std::string> reply = sendFrame(R"({"version":1,"op":"new_pane"})");
    AgentAlert* sheet = visibleAlert(desktop);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageText(), "Open a terminal for a local request?");
    ASSERT_TRUE(desktop.runUntil([&] { return sheet->windowHandle()->isExposed(); }));

    // What an assistive program finds as the untitled window is the sheet, with its texts.
    const json seen = form("");
    EXPECT_TRUE(contains(seen["labels"], "Open a terminal for a local request?")) << seen.dump();
    EXPECT_TRUE(contains(seen["labels"], sheet->informativeText().toStdString())) << seen.dump();
    EXPECT_EQ(seen["buttons"], json::array({"Open Terminal", "Deny"})) << seen.dump();
    EXPECT_TRUE(form("Ombrix").contains("extents")) << "the minimised window keeps its name";

    // And what the X server shows there is what the sheet paints: its texts and buttons.
    const json box = seen.value("extents", json::array());
    ASSERT_EQ(box.size(), 4u);
    const QImage shown = desktop.session().settled([&] {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, box[0], box[1], box[2], box[3])
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    });
    desktop.save(shown, GetParam() == Drawing::Gpu ? "sheet-new-pane" : "sheet-new-pane-cpu");
    const QImage painted = sheet->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_LT(blackShare(shown), 0.2);
    EXPECT_LT(testing::differingShare(shown, painted, 8), 0.02);

    for (QPushButton* button : sheet->buttons())
        if (button->text() == "Deny") desktop.click(*button);
    desktop.runUntil(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_NE(reply.get().find("\"error_code\":\"denied\""), std::string::npos);
}

/// The label of `alert` that shows `text`.
QLabel* labelShowing(AgentAlert& alert, const QString& text) {
    for (QLabel* label : alert.findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

/// The X server's geometry of `window`'s own X window: x, y, width, height.
QRect xGeometry(Desktop& desktop, const QWidget& window) {
    const QString shell = QString::fromStdString(
        desktop.xdotool({"getwindowgeometry", "--shell", QString::number(window.winId())}));
    QRect box;
    for (const QString& line : shell.split('\n')) {
        const int value = line.section('=', 1).toInt();
        if (line.startsWith("X=")) box.moveLeft(value);
        if (line.startsWith("Y=")) box.moveTop(value);
        if (line.startsWith("WIDTH=")) box.setWidth(value);
        if (line.startsWith("HEIGHT=")) box.setHeight(value);
    }
    return box;
}

// A sheet once took the shape Qt guessed from its texts' length: a short caller note made it a
// few words wide and cut off its lower lines, the command among them.
TEST_P(SheetsGui, ACommandSheetShowsItsWholeCommandBeforeItsButtons) {
    TerminalWindow& window = open();
    const QRect screen = window.screen()->availableGeometry();
    const std::string note =
        "Requested by a program outside every Ombrix pane.\nConnection opened by OS process 4242, "
        "user 0. Agent/product identity and shell-reported directory are not verified.";
    std::string wide = "echo ";
    for (int i = 0; i < 240; ++i) wide += "\u6f22";
    struct Case {
        const char* name;
        AgentCommandRequest request;
        bool oneLine;
    };
    const Case cases[] = {
        {"workspace, short",
         {7, "local process 4242", "echo hub-$((6*7))", "/root", "w", "/root"},
         true},
        {"local, short",
         {7, "local process 4242", "ls", "/root", std::nullopt, std::nullopt},
         true},
        {"workspace, long",
         {7, "local process 4242",
          "printf '%s\\n' one two three four five six seven eight nine ten eleven twelve "
          "thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty",
          "/tmp", "build", "/tmp"},
         true},
        {"wider than the screen", {7, "local process 4242", wide, "/tmp", "w", "/tmp"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AgentAlert> sheet(
            AgentApprovalAlert::approvalAlert(c.request, note, &window));
        sheet->open();
        ASSERT_TRUE(desktop.runUntil([&] { return sheet->windowHandle()->isExposed(); }));
        desktop.syncWindowManager();
        if (GetParam() == Drawing::Gpu)
            desktop.save(desktop.session().settledGrab(*sheet),
                         std::string("sheet-command-") + c.name);

        // The real window is the sheet's size, and on the screen.
        const QRect shown = xGeometry(desktop, *sheet);
        EXPECT_EQ(shown.size(), sheet->size());
        EXPECT_LE(shown.width(), screen.width());
        QLabel* informative = labelShowing(*sheet, sheet->informativeText());
        ASSERT_NE(informative, nullptr);
        // The command on one line while the screen is wide enough, and every line of the text
        // within the label, above the buttons.
        const int command =
            informative->fontMetrics().horizontalAdvance(QString::fromStdString(c.request.command));
        if (c.oneLine) {
            EXPECT_GE(informative->width(), command);
        } else {
            EXPECT_LT(informative->width(), command);
        }
        EXPECT_GE(informative->height(), informative->heightForWidth(informative->width()));
        const int textBottom =
            informative->mapTo(sheet.get(), informative->rect().bottomLeft()).y();
        for (QPushButton* button : sheet->buttons())
            EXPECT_LT(textBottom, button->mapTo(sheet.get(), QPoint(0, 0)).y());
        sheet->abort();
    }
}

INSTANTIATE_TEST_SUITE_P(Drawing, SheetsGui, ::testing::Values(Drawing::Gpu, Drawing::Cpu),
                         [](const ::testing::TestParamInfo<Drawing>& info) {
                             return info.param == Drawing::Gpu ? "Gpu" : "Cpu";
                         });

}  // namespace
}  // namespace ombrix::app
