/*
 * Checks the event timeline window and the export that saves the log to a file. The window test
 * renders one record to text and expects the view to hold exactly that text. The export test gets
 * its dialog back while it is still open, so it plays the person itself by accepting or rejecting
 * it. The log bytes and any failure travel through two callbacks, and the order of the three
 * exports matters because they share one error string.
 */
#include "app/agent/AgentEventTimelineWindow.h"

#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/agent/AgentEventTimeline.h"
#include "app/agent/tests/AgentHubTestSupport.h"

namespace {

using namespace ombrix::app;
using namespace ombrix::app::testing;

TEST(AgentEventTimelineWindow, ShowsTheTimelineReadOnlyWithItsLabels) {
    ensureWidgetApplication();
    const std::string log =
        R"({"event":"session_opened","fields":{"pane_session_id":3},"provenance":"host",)"
        R"("session":"ABCDEFGH-1234","time_ms":0})"
        "\n";
    const std::string text = AgentEventTimeline::text(log, std::nullopt, timelineTime);
    AgentEventTimelineWindow window(QString::fromStdString(text));
    window.show();
    EXPECT_EQ(window.windowTitle(), "Agent Event Timeline");
    EXPECT_EQ(window.size(), QSize(840, 480));
    QPlainTextEdit& view = window.textView();
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(view.accessibleName(), AgentEventTimelineWindow::accessibleLabel);
    EXPECT_EQ(view.toPlainText().toStdString(), text);
    // The search starts after the time, so it does not depend on how timelineTime words it. The
    // session ABCDEFGH-1234 appears as its first eight characters.
    EXPECT_NE(text.find(" \u00b7 session opened\n  Host record \u00b7 Session ABCDEFGH "
                        "\u00b7 Terminal 3"),
              std::string::npos);
}

TEST(AgentEventTimelineWindow, ExportWritesTheLogBytesWhereThePersonChose) {
    ensureWidgetApplication();
    IsolatedHome home;
    // The escaped slash is deliberate: parsing and rewriting the JSON could turn it into a plain
    // slash, so equal bytes show a verbatim copy.
    const std::string bytes = "{\"a\":1}\n{\"b\":\"\\/\"}\n";
    std::string error;
    auto failed = [&error](const std::exception& e) { error = e.what(); };

    QFileDialog* dialog = exportAgentEvents([&] { return bytes; }, failed);
    EXPECT_EQ(dialog->selectedFiles().value(0).section('/', -1), "ombrix-events.jsonl");
    EXPECT_EQ(dialog->findChild<QLabel*>("exportAgentEventsMessage")->text(),
              AgentEventTimeline::exportMessage);
    const QString path = QString::fromStdString((home / "out.jsonl").string());
    dialog->selectFile(path);
    // QFileDialog declares accept as protected, while QDialog has it public. The call is virtual,
    // so the file dialog's own accept still runs.
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(readFile(home / "out.jsonl"), bytes);
    EXPECT_EQ(error, "");
    // As private as the log it copies, also where it replaces a file open to others.
    EXPECT_EQ(std::filesystem::status(home / "out.jsonl").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(home / "out.jsonl", std::filesystem::perms::all);
    writeExport(path, bytes);
    EXPECT_EQ(std::filesystem::status(home / "out.jsonl").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".out.jsonl"))
            << "no temporary file is left behind";

    bool read = false;
    dialog = exportAgentEvents(
        [&] {
            read = true;
            return bytes;
        },
        failed);
    // The bytes are fetched through the callback only once a file is accepted, so a cancelled
    // dialog leaves the flag false.
    dialog->reject();
    EXPECT_FALSE(read);

    dialog = exportAgentEvents([&] { return bytes; }, failed);
    // The folder "missing" does not exist in the fresh home, so the write fails and the message
    // must name the full path.
    dialog->selectFile(QString::fromStdString((home / "missing/out.jsonl").string()));
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(error, "The agent events could not be saved to " +
                         (home / "missing/out.jsonl").string() + ".");
}

}  // namespace
