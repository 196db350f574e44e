/*
 * Hands lists of URLs to OpenRequests and checks which folders get a window, which alert is up and
 * whether the script really ran. Programs opened before finishPendingOpens() wait for it, so tests
 * that are not about the launch call it first. RecordingApp notes each folder and, on request,
 * returns a real terminal pane; alerts are read through currentAlert() and answered by their
 * button's label. The script leaves a file named `ran` beside itself, which makes a run, or its
 * absence, visible on disk.
 */
#include "app/shell/OpenRequests.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/tests/shell_test_support.h"
#include "app/support/QtMainQueue.h"
#include "app/view/widgets/TerminalView.h"
#include "platform/error.h"
#include "platform/testing/scratch.h"

namespace {

namespace app = ombrix::app;
using ombrix::testing::ScratchDirectory;

/// Records the windows asked for; a window's pane is a real zsh when `withPane` is set.
struct RecordingApp : app::OpenRequests::Application {
    // The folder is recorded even when no pane is made, so tests about which windows open need no
    // shell. With `withPane` the view stays owned by `panes`, and the caller gets a plain pointer
    // that is valid as long as this recorder.
    app::TerminalView* createTerminalWindow(const std::string& folder) override {
        folders.push_back(folder);
        if (!withPane) return nullptr;
        app::TerminalView::Options options;
        options.initial.shell = "/usr/bin/zsh";
        options.initial.directory = folder;
        options.forceSoftware = true;
        options.resources = std::filesystem::path(OMBRIX_BUILD_DIR) / "share/ombrix";
        panes.push_back(std::make_unique<app::TerminalView>(std::move(options)));
        panes.back()->resize(640, 400);
        return panes.back().get();
    }
    // Counts the folders asked for, not the untitled windows. It is 0 in the launch test after
    // Cancel, which is when the untitled window is expected.
    int windowCount() const override { return static_cast<int>(folders.size()); }
    void openUntitledWindow() override { ++untitled; }
    void activate() override {}
    std::string configuredShell() const override { return shell; }
    QWidget* alertHost() const override { return host; }

    std::vector<std::string> folders;
    std::vector<std::unique_ptr<app::TerminalView>> panes;
    bool withPane = false;
    int untitled = 0;
    std::string shell = "/usr/bin/zsh";
    QWidget* host = nullptr;
};

/// Deletes, when the test ends, what its objects left to be deleted later: with no event loop
/// running nothing else does. An alert the requests left open stayed up, application-modal, into
/// the next test, and a launch waits for as long as one is up.
struct DeferredDeletes {
    ~DeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

class OpenRequestsTest : public ::testing::Test, public app::testing::WithApplication {
protected:
    void SetUp() override {
        // The script finds its own folder through $0, so `ran` lands beside it whatever directory
        // the shell is in. The temporary stream is closed at the end of its statement, so the text
        // is on disk before the file is made executable.
        script = (scratch / "x.sh").string();
        std::ofstream(script) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    QUrl url(const std::string& path) const {
        return QUrl::fromLocalFile(QString::fromStdString(path));
    }
    /// Ten items, two more than one request opens: the script, then nine folders.
    QList<QUrl> scriptAndNineFolders() const {
        QList<QUrl> urls{url(script)};
        // Creates d0 to d8. With room for eight, the script and d0 to d6 are taken, and d7 and d8
        // are left over.
        for (int i = 0; i < 9; ++i) {
            const std::filesystem::path dir = scratch / ("d" + std::to_string(i));
            std::filesystem::create_directory(dir);
            urls.push_back(url(dir.string()));
        }
        return urls;
    }
    // Asked for anew each time, because answering one alert can bring up the next; a pointer kept
    // across press() could be stale.
    QMessageBox* alert() const { return requests.currentAlert(); }
    std::string title() const { return alert() ? alert()->text().toStdString() : std::string(); }
    std::string informative() const {
        return alert() ? alert()->informativeText().toStdString() : std::string();
    }
    std::vector<std::string> buttons() const {
        std::vector<std::string> labels;
        // Call this only with an alert up: unlike title(), it has no fallback for none.
        for (QAbstractButton* b : alert()->buttons()) labels.push_back(b->text().toStdString());
        return labels;
    }
    void press(const char* label) {
        ASSERT_NE(alert(), nullptr);
        for (QAbstractButton* b : alert()->buttons()) {
            // Leaves the loop at once, since the click can dismiss the alert that these buttons
            // belong to.
            if (b->text() == QLatin1String(label)) return b->click();
        }
        FAIL() << "no button " << label;
    }

    // Declared first and so destroyed last, when the requests and the panes have already posted
    // their deferred deletions.
    DeferredDeletes deferredDeletes;
    ScratchDirectory scratch;
    std::string script;
    // The panes' engine sessions report through the main queue; it outlives them.
    app::QtMainQueue queue;
    ombrix::dispatch::MainQueueBinding binding{queue};
    // Comes before `requests`, which is built on it and must be gone before it.
    RecordingApp recording;
    app::OpenRequests requests{recording};
};

TEST_F(OpenRequestsTest, TenItemsOpenEightAndSayHowManyWereNot) {
    requests.finishPendingOpens();
    requests.open(scriptAndNineFolders(), true);
    // The folders open without waiting for the answer about the script: eight places less the
    // script's one make seven windows.
    EXPECT_EQ(recording.folders.size(), 7u);
    EXPECT_EQ(title(), "Allow Ombrix to run \u201cx.sh\u201d?");
    EXPECT_EQ(buttons(), (std::vector<std::string>{"Run", "Open Folder", "Cancel"}));
    // The notice about the two leftovers has waited behind the question, as one alert shows at a
    // time. Declining the script does not add it to that count.
    press("Cancel");
    EXPECT_EQ(title(), "2 items were not opened.");
    EXPECT_EQ(informative(),
              "Ombrix opens existing folders and programs, at most 8 from one request.");
    press("OK");
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(OpenRequestsTest, AnAlertClosedWithItsWindowLetsTheNextOneShow) {
    // The alert becomes a child of this widget, so deleting the host takes the alert with it and
    // no button is ever pressed.
    auto host = std::make_unique<QWidget>();
    recording.host = host.get();
    requests.finishPendingOpens();
    requests.open(scriptAndNineFolders(), true);
    ASSERT_EQ(title(), "Allow Ombrix to run \u201cx.sh\u201d?");
    // Cleared before the host is deleted, so the next alert is not given a parent that no longer
    // exists.
    recording.host = nullptr;
    host.reset();
    // The run is not asked again; what waited behind it comes up alone.
    ASSERT_TRUE(app::testing::runUntil([&] { return alert() != nullptr; }));
    EXPECT_EQ(title(), "2 items were not opened.");
    EXPECT_EQ(alert()->parentWidget(), nullptr);
    press("OK");
    // An alert that disappears unanswered must not count as consent to run.
    EXPECT_FALSE(std::filesystem::exists(scratch / "ran"));
}

TEST_F(OpenRequestsTest, FromAPlainCommandLineOnlyTheFolderOpensAndOtherUrisAreSkipped) {
    requests.finishPendingOpens();
    // With `false` the script is not offered for running; its folder opens instead, so it counts
    // as opened. Only the web address is left over, which gives "One item".
    requests.open({url(script), QUrl(QStringLiteral("https://example.com/x.sh"))}, false);
    EXPECT_EQ(recording.folders, std::vector<std::string>{scratch.path().string()});
    EXPECT_EQ(title(), "One item was not opened.");
}

TEST_F(OpenRequestsTest, RunTypesTheQuotedLineOnceTheShellIsReady) {
    // The command line is typed into a terminal, so this test needs a real pane and shell.
    recording.withPane = true;
    requests.finishPendingOpens();
    requests.open({url(script)}, true);
    EXPECT_EQ(informative(),
              "A new terminal will start in this file's folder and run it after the prompt. The "
              "shell stays open afterward.\n\n" +
                  script);
    // The same program again while it is being confirmed is not asked twice.
    requests.open({url(script)}, true);
    press("Run");
    // One folder after two requests for the same script: the repeated request added no second
    // window.
    ASSERT_EQ(recording.folders, std::vector<std::string>{scratch.path().string()});
    // A launch is tracked by the program's path.
    const QString key = QString::fromStdString(script);
    EXPECT_TRUE(requests.isLaunching(key));
    // A real zsh on a loaded machine: the guard outlasts the launch's own limit for the prompt.
    ASSERT_TRUE(app::testing::runUntil([&] { return std::filesystem::exists(scratch / "ran"); },
                                       std::chrono::seconds(60)));
    // By the time the script has left its file the launch must be over; otherwise the same program
    // could not be opened again. No alert remains either, so the repeated request was dropped and
    // not merely queued.
    EXPECT_FALSE(requests.isLaunching(key));
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(OpenRequestsTest, AnEditDuringTheConfirmationRunsNothing) {
    requests.finishPendingOpens();
    requests.open({url(script)}, true);
    // Changes the file while the question is still open. The comparison has to happen on Run,
    // against what was there when the question was put.
    std::ofstream(script, std::ios::app) << "touch more\n";
    press("Run");
    EXPECT_EQ(title(), "The File Changed");
    EXPECT_EQ(informative(),
              "Ombrix did not run it, because the file changed while the confirmation was open.");
    // The change is noticed before a window is made, so no empty terminal is left behind.
    EXPECT_TRUE(recording.folders.empty());
}

TEST_F(OpenRequestsTest, UnsafePathsAndUnsupportedShellsOfferTheFolder) {
    requests.finishPendingOpens();
    // A copy of the runnable script that differs only in its name, so the tab character alone
    // causes the refusal. The message leaves the path out, while the one for the unsupported shell
    // below can show it.
    const std::string tabbed = (scratch / "a\tb.sh").string();
    std::filesystem::copy_file(script, tabbed);
    requests.open({url(tabbed)}, true);
    EXPECT_EQ(title(), "Cannot Run This File");
    EXPECT_EQ(informative(),
              "This file's path contains hidden or control characters, so Ombrix will not run it "
              "or show its name.");
    EXPECT_EQ(buttons(), (std::vector<std::string>{"Open Folder", "Cancel"}));
    press("Open Folder");
    EXPECT_EQ(recording.folders, std::vector<std::string>{scratch.path().string()});

    // Changed after `requests` was built, so the shell must be asked for with each request. The
    // message names it by the last part of its path, tcsh.
    recording.shell = "/usr/bin/tcsh";
    requests.open({url(script)}, true);
    EXPECT_EQ(title(), "Cannot Run This File");
    EXPECT_EQ(informative(),
              "Ombrix runs programs from the file manager in sh, bash, zsh, dash, ksh or fish. The "
              "shell in Settings is tcsh.\n\n" +
                  script);
    press("Cancel");
    // Still the one folder from the first half: Cancel opens nothing.
    EXPECT_EQ(recording.folders.size(), 1u);
}

TEST_F(OpenRequestsTest, AProgramOpenedDuringLaunchIsAskedAfterIt) {
    // Sent before finishPendingOpens() on purpose, as when a program is opened together with the
    // application.
    requests.open({url(script)}, true);
    EXPECT_EQ(alert(), nullptr);
    // The waiting program already counts here, although no folder has been opened yet.
    EXPECT_TRUE(requests.openedFolderAtLaunch());
    requests.finishPendingOpens();
    EXPECT_EQ(title(), "Allow Ombrix to run \u201cx.sh\u201d?");
    EXPECT_EQ(recording.untitled, 0);
    // Declined with no window open: the launch's own window follows.
    press("Cancel");
    // The untitled window was held back while the question was open, since Run would have opened a
    // window of its own.
    EXPECT_EQ(recording.untitled, 1);
    EXPECT_TRUE(recording.folders.empty());
}

}  // namespace
