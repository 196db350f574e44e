/*
 * Drives the find bar and its window controller over small terminal panes and checks the JSON
 * members each pane is sent, the status text shown and where the focus ends up. FindWindow carries
 * most of the work: its callbacks log a request in the target pane's `sent` list, then either
 * answer at once from that pane's engine session or park the completion in `pending`, so a test
 * can reply later and in its own order. A test opens the bar with showFind before it types,
 * because the pane to search is chosen from the focus.
 */
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/commands/FindBar.h"
#include "app/commands/tests/commands_test_support.h"
#include "app/windows/WindowFind.h"

namespace {

using ombrix::app::Data;
using ombrix::app::FindBar;
using ombrix::app::OmbrixError;
using ombrix::app::TerminalSession;
using ombrix::app::WindowFind;
namespace app_json = ombrix::app_json;

/// A window of terminal stand-ins, each on a real headless engine session with seeded output,
/// and the find bar wired as a terminal window wires it.
class FindWindow {
public:
    struct Pane {
        QWidget* widget;
        std::shared_ptr<TerminalSession> session;
        std::vector<app_json::Value> sent;
        int polls = 0;
    };

    // Needs at least one pane, since the last step focuses `panes[0]`. The default member
    // initialisers have run by now, so `window`, `bar` and `find` already exist.
    explicit FindWindow(int panes) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(bar);
        // A child hidden explicitly stays hidden when its parent is shown, so the window starts
        // with the bar closed.
        bar->hide();
        for (int i = 0; i < panes; ++i) {
            auto* w = new QWidget(&window);
            w->setFocusPolicy(Qt::StrongFocus);
            layout->addWidget(w);
            // Each pane gets the same three lines, so match counts are known in advance: two for
            // "alpha", one for "beta" and none for "x".
            auto session = TerminalSession::create({.cols = 40, .rows = 6, .headless = true});
            (void)session->call("feed", {{"text", "alpha 1\r\nbeta\r\nalpha 2\r\n"}});
            this->panes.push_back({w, session, {}, 0});
        }
        window.show();
        window.activateWindow();
        // Tests that call showFind straight away count on the first pane having the focus.
        this->panes[0].widget->setFocus();
    }

    // The reference points into `panes`, which grows only in the constructor, so it stays valid
    // for the rest of the test.
    Pane& pane(QWidget* w) {
        for (Pane& p : panes)
            if (p.widget == w) return p;
        throw std::logic_error("not a pane of this window");
    }

    /// The directions of the searches `p` received since the last call.
    std::vector<std::string> directions(Pane& p) {
        std::vector<std::string> out;
        for (const auto& m : p.sent)
            if (m.contains("direction")) out.push_back(m["direction"]);
        // Clear requests carry no direction and are left out of the result, yet they are dropped
        // here too. A test that checks for clears must read `sent` before calling this.
        p.sent.clear();
        return out;
    }

    std::string status() const { return bar->status()->text().toStdString(); }

    // The order of the members matters: `bar` needs `window` as its parent and `find` refers to
    // `*bar`. Destruction runs in reverse, so `find` goes first and the window deletes the bar
    // last.
    QWidget window;
    FindBar* bar = new FindBar(&window);
    std::vector<Pane> panes;
    bool open = false;
    /// When set, replies wait here instead of arriving at once (a workspace pane's path).
    bool deferred = false;
    // Parked requests in sending order, the oldest at the front and the newest at the back, each
    // with the completion still to be called.
    std::deque<std::pair<app_json::Value, WindowFind::Completion>> pending;

    // The callbacks capture `this`, which stays valid because the QWidget member makes a
    // FindWindow impossible to copy or move.
    WindowFind find{
        *bar, WindowFind::Window{
                  .selectedTerminals = [this] { return widgets(); },
                  .allTerminals = [this] { return widgets(); },
                  .find =
                      [this](QWidget* w, app_json::Value members, WindowFind::Completion done) {
                          Pane& p = pane(w);
                          // Logged before any reply, so a request shows up in `sent` whether it is
                          // parked, answered or refused.
                          p.sent.push_back(members);
                          if (deferred) {
                              pending.emplace_back(members, std::move(done));
                              return;
                          }
                          try {
                              done(p.session->call("find", std::move(members)));
                          } catch (const OmbrixError& e) {
                              // An error thrown by the session becomes the error side of the
                              // reply, so a refused search still completes and its text can reach
                              // the status label.
                              done(std::unexpected(std::string(e.what())));
                          }
                      },
                  .poll = [this](QWidget* w) { ++pane(w).polls; },
                  .placeBar = [this](bool o) { open = o; },
              }};

private:
    std::vector<QWidget*> widgets() {
        std::vector<QWidget*> out;
        for (const Pane& p : panes) out.push_back(p.widget);
        return out;
    }
};

// Qt needs an application object before any widget is created, and the test bodies build theirs
// after this constructor. gtest makes a new fixture for each test, so `home` is not shared either.
class FindBarTest : public ::testing::Test {
protected:
    FindBarTest() { (void)ombrix::app::testing::application(); }
    ombrix::app::testing::HermeticHome home;
};

// The find bar over the engine, one step after another on the same pane: what each step sends
// and what the bar shows. The output holds "alpha" twice; the newest is "alpha 2".
TEST_F(FindBarTest, SearchesTheEngineAndShowsTheOutcome) {
    FindWindow w(2);
    auto& a = w.panes[0];
    QLineEdit* field = w.bar->field();
    w.find.showFind(nullptr);
    ASSERT_TRUE(w.open);
    ASSERT_EQ(w.find.findTarget(), a.widget);

    auto click = [&](const char* id) { w.bar->findChild<QToolButton*>(id)->click(); };
    // `sent` covers only the searches of the first pane, without clears, and `status` is the label
    // right after the step.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> sent;
        std::string status;
    };
    const std::string tooLong(257, 'a');
    // The steps share one query and one current match, so they can't be reordered. Typing "alp"
    // lands on "alpha 2"; next wraps to "alpha 1", next again reaches "alpha 2", previous goes to
    // "alpha 1", and previous again wraps to "alpha 2". The two buttons then go to "alpha 1" and
    // back.
    const Step steps[] = {
        {"typing searches the newest match each time",
         [&] { QTest::keyClicks(field, "alp"); },
         {"latest", "latest", "latest"},
         ""},
        {"Return steps past the newest and wraps",
         [&] { QTest::keyClick(field, Qt::Key_Return); },
         {"next"},
         "Wrapped"},
        {"the next step does not wrap",
         [&] { QTest::keyClick(field, Qt::Key_Return); },
         {"next"},
         ""},
        {"Shift+Return goes to older output",
         [&] { QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier); },
         {"previous"},
         ""},
        {"past the oldest wraps to the newest",
         [&] { QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier); },
         {"previous"},
         "Wrapped"},
        {"the previous button", [&] { click("find-previous"); }, {"previous"}, ""},
        {"the next button", [&] { click("find-next"); }, {"next"}, ""},
        {"no match", [&] { QTest::keyClicks(field, "x"); }, {"latest"}, "Not found"},
        {"257 bytes get the engine's sentence",
         [&] {
             // Sets 256 characters at once, and the key typed next makes 257. The single expected
             // search belongs to that key; setText by itself sends none.
             field->setText(QString::fromStdString(tooLong.substr(1)));
             QTest::keyClicks(field, "a");
         },
         {"latest"},
         "search must contain 1..256 bytes"},
        {"after a failure Return starts from the newest",
         [&] { QTest::keyClick(field, Qt::Key_Return); },
         {"latest"},
         "search must contain 1..256 bytes"},
        {"emptying the query sends no search",
         [&] {
             field->selectAll();
             QTest::keyClick(field, Qt::Key_Backspace);
         },
         {},
         ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // Reading the log also empties it, so each step is compared with its own requests only.
        EXPECT_EQ(w.directions(a), step.sent);
        EXPECT_EQ(w.status(), step.status);
    }
}

TEST_F(FindBarTest, EmptyingTheQueryClearsEveryPane) {
    FindWindow w(2);
    w.find.showFind(nullptr);
    QTest::keyClicks(w.bar->field(), "beta");
    // Drops the searches that typing sent, so the counts below cover only the clears. Both panes
    // must get one, although only the first was searched.
    for (auto& p : w.panes) p.sent.clear();
    w.bar->field()->selectAll();
    QTest::keyClick(w.bar->field(), Qt::Key_Delete);
    for (auto& p : w.panes) {
        ASSERT_EQ(p.sent.size(), 1u);
        EXPECT_EQ(p.sent[0], (app_json::Value{{"clear", true}}));
    }
    EXPECT_EQ(w.status(), "");
}

// Replies of workspace panes come later; only the newest request's reply for the pane still
// searched may change the bar.
TEST_F(FindBarTest, LateRepliesAreDropped) {
    FindWindow w(2);
    w.deferred = true;
    w.find.showFind(nullptr);
    // Drops anything that opening the bar parked, so the count below covers just the two typed
    // letters.
    w.pending.clear();
    QTest::keyClicks(w.bar->field(), "al");
    ASSERT_EQ(w.pending.size(), 2u);
    auto reply = [](const char* json) { return WindowFind::Reply(Data(std::string(json))); };
    // The request for "al" is answered before the one for "a". If the older reply were accepted,
    // the label would change from "Not found" to "Wrapped".
    auto newest = std::move(w.pending.back().second);
    auto older = std::move(w.pending.front().second);
    newest(reply(R"({"found":false})"));
    EXPECT_EQ(w.status(), "Not found");
    older(reply(R"({"found":true,"wrapped":true})"));
    EXPECT_EQ(w.status(), "Not found");

    // The owner changed before the reply came.
    w.pending.clear();
    QTest::keyClicks(w.bar->field(), "p");
    // Taken before the focus moves, so this completion surely belongs to the first pane.
    auto stale = std::move(w.pending.back().second);
    w.panes[1].widget->setFocus();
    stale(reply(R"({"found":true,"wrapped":true})"));
    EXPECT_EQ(w.status(), "Not found");
}

TEST_F(FindBarTest, RepliesAreReadStrictly) {
    struct Case {
        const char* data;
        const char* status;
        bool polled;  // the pane redraws the match the engine scrolled to
    };
    // Only a JSON `true` counts, so the string "yes" does not mean wrapped and the string "true"
    // does not mean found. An empty object is still a valid reply and polls the pane; an array or
    // broken text is not and leaves the poll count alone.
    const Case cases[] = {
        {R"({"found":true,"wrapped":true})", "Wrapped", true},
        {R"({"found":true})", "", true},
        {R"({"found":true,"wrapped":"yes"})", "", true},
        {R"({"found":"true"})", "Not found", true},
        {R"({})", "Not found", true},
        {"[]", "Invalid find response", false},
        {"not json", "Invalid find response", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        FindWindow w(1);
        w.deferred = true;
        w.find.showFind(nullptr);
        QTest::keyClicks(w.bar->field(), "a");
        // Counted after typing, so only polls caused by the reply make a difference.
        const int polls = w.panes[0].polls;
        w.pending.back().second(WindowFind::Reply(Data(std::string(c.data))));
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.panes[0].polls > polls, c.polled);
    }
}

TEST_F(FindBarTest, SearchingAnotherPaneClearsTheFirstOnesHighlight) {
    FindWindow w(2);
    auto& a = w.panes[0];
    auto& b = w.panes[1];
    w.find.showFind(nullptr);
    QTest::keyClicks(w.bar->field(), "x");
    EXPECT_EQ(w.status(), "Not found");
    a.sent.clear();
    b.widget->setFocus();
    // Asks for "next", yet the second pane is expected to log only "latest": the change of pane
    // overrides the requested direction.
    w.find.runSearch("next");
    ASSERT_FALSE(a.sent.empty());
    EXPECT_EQ(a.sent[0], (app_json::Value{{"clear", true}}));
    // A new owner starts from the newest match.
    EXPECT_EQ(w.directions(b), (std::vector<std::string>{"latest"}));
    EXPECT_EQ(w.find.findTarget(), b.widget);
}

TEST_F(FindBarTest, ClosingClearsTheWindowAndReturnsTheFocus) {
    FindWindow w(2);
    // Starting from the second pane shows that closing returns to the pane that had the focus, not
    // simply to the first one.
    w.panes[1].widget->setFocus();
    w.find.showFind(nullptr);
    EXPECT_EQ(w.window.focusWidget(), w.bar->field());
    EXPECT_TRUE(w.find.editingFind());
    QTest::keyClicks(w.bar->field(), "alpha");
    for (auto& p : w.panes) p.sent.clear();
    QTest::keyClick(w.bar->field(), Qt::Key_Escape);
    EXPECT_TRUE(w.bar->isHidden());
    EXPECT_FALSE(w.open);
    EXPECT_EQ(w.window.focusWidget(), w.panes[1].widget);
    EXPECT_EQ(w.find.findTarget(), nullptr);
    for (auto& p : w.panes) EXPECT_EQ(p.sent, (std::vector{app_json::Value{{"clear", true}}}));

    // Opened again, the old query is selected so typing replaces it.
    w.find.showFind(nullptr);
    EXPECT_EQ(w.bar->field()->selectedText(), "alpha");
}

TEST_F(FindBarTest, ReturnAndEscapeAreConsumedWithoutCallbacks) {
    FindBar bar;
    // A QLineEdit emits returnPressed when it handles Return or Enter itself, so a count of zero
    // shows that the bar took the keys first, even with no callbacks set.
    QSignalSpy returned(bar.field(), &QLineEdit::returnPressed);
    QTest::keyClicks(bar.field(), "ab");
    QTest::keyClick(bar.field(), Qt::Key_Return);
    QTest::keyClick(bar.field(), Qt::Key_Enter, Qt::ShiftModifier);
    QTest::keyClick(bar.field(), Qt::Key_Escape);
    EXPECT_EQ(returned.count(), 0);
    EXPECT_EQ(bar.field()->text(), "ab");
    EXPECT_EQ(bar.field()->placeholderText(), "Find in scrollback");
    for (const char* id : {"find-previous", "find-next", "find-close"})
        EXPECT_NE(bar.findChild<QToolButton*>(id), nullptr) << id;
    EXPECT_EQ(bar.findChild<QToolButton*>("find-close")->toolTip(), "Close find");
    EXPECT_EQ(bar.status()->objectName(), "find-status");
}

}  // namespace
