// The hub's approval sheets on a live pane's window: what may be shown, the sheet ended from
// outside (-1001), the end of every sheet when the service stops, and the cool-down of a window.
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/base/UUID.h"
#include "app/bridge/OmbrixError.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/windows/CloseConfirmation.h"

namespace ombrix::app {
namespace {

using Answer = AgentApprovalSheets::Answer;
using testing::HubFixture;

// Each test gets a visible window with one pane, and runs the sheet's coroutine as a task whose
// result or exception is read once it is done.
class AgentApprovalSheetsTest : public ::testing::Test, public HubFixture {
protected:
    // Set up as a member initialiser, which works because the `HubFixture` base is constructed
    // before the members.
    testing::TestPane& pane = addPane();

    void SetUp() override { pane.window().show(); }

    // The order of the buttons carries the meaning: clicking index 0 yields `Answer::Allow`. The
    // window is the alert's parent and so owns it.
    AgentAlert* alert() {
        auto* alert = new AgentAlert(&pane.window());
        alert->addButton("Run Command");
        alert->addButton("Deny");
        return alert;
    }

    /// A desktop-action request's sheet with `left` seconds to answer.
    Task<Answer> sheet(AgentAlert& alert, const std::string& id, double left) {
        // The deadline is a point on the hub's clock, not a duration, hence the addition.
        return hub().sheets().showSheet(alert, id, pane.window(), pane.view(),
                                        AgentRequests::Origin::siri(), hub().now() + left);
    }

    // Reading the task rethrows what ended it; an empty text means that it succeeded. The task
    // must be done first.
    template <class T>
    static std::string failureOf(const Task<T>& task) {
        try {
            (void)task.get();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
};

// The same text is expected whether a single sheet is ended or the whole service stops.
constexpr const char* cancelled =
    "Approval was cancelled before an answer. The service, caller, pane, or window may no "
    "longer be available. Nothing was dispatched.";

TEST_F(AgentApprovalSheetsTest, ASheetNeedsTenSecondsOfReview) {
    AgentAlert* early = alert();
    auto refused = sheet(*early, "short", 9.9);
    // 9.9 s is just short of the limit. The request fails without being recorded as presented,
    // while the second half shows that exactly 10 s is enough.
    refused.start();
    ASSERT_TRUE(runUntil([&] { return refused.is_done(); }));
    EXPECT_EQ(failureOf(refused), "Approval expired without an answer. Nothing was dispatched.");
    EXPECT_FALSE(hub().sheets().presented().contains("short"));

    AgentAlert* shown = alert();
    // Set from the callback, to prove that the request is already recorded as presented when the
    // callback runs.
    bool recorded = false;
    auto task = hub().sheets().showSheet(
        *shown, "long", pane.window(), pane.view(), AgentRequests::Origin::siri(), hub().now() + 10,
        [&] { recorded = hub().sheets().presented().contains("long"); });
    task.start();
    // The sheet appears asynchronously, so the click has to wait until it is attached to the
    // window.
    ASSERT_TRUE(runUntil([&] { return attachedSheet(&pane.window()) == shown; }));
    EXPECT_TRUE(recorded);
    shown->buttons()[0]->click();
    ASSERT_TRUE(runUntil([&] { return task.is_done(); }));
    EXPECT_EQ(task.get(), Answer::Allow);
}

TEST_F(AgentApprovalSheetsTest, EndingTheSheetFromOutsideCancelsTheRequest) {
    AgentAlert* shown = alert();
    auto task = sheet(*shown, "ended", 60);
    task.start();
    ASSERT_TRUE(runUntil([&] { return attachedSheet(&pane.window()) == shown; }));
    hub().sheets().endSheet("ended");
    ASSERT_TRUE(runUntil([&] { return task.is_done(); }));
    // The sheet closes with the abort code, which matches neither button, so the request fails
    // instead of counting as denied.
    EXPECT_EQ(shown->result(), AgentAlert::abortResponse);
    EXPECT_EQ(failureOf(task), cancelled);
    // The request's flow removes its own entry.
    EXPECT_TRUE(hub().sheets().presented().contains("ended"));
}

TEST_F(AgentApprovalSheetsTest, TurningRequestsOffKeepsADesktopActionsSheetAndStoppingEndsIt) {
    AgentAlert* shown = alert();
    auto task = sheet(*shown, "siri", 60);
    task.start();
    ASSERT_TRUE(runUntil([&] { return attachedSheet(&pane.window()) == shown; }));
    hub().setEnabled(false);
    // Half a second gives a wrongly ended sheet time to finish the task before the check.
    advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(task.is_done());
    hub().stop();
    ASSERT_TRUE(runUntil([&] { return task.is_done(); }));
    EXPECT_EQ(failureOf(task), cancelled);
}

TEST_F(AgentApprovalSheetsTest, AWindowCoolsDownForThreeSecondsAfterASheet) {
    QWidget* window = &pane.window();
    EXPECT_TRUE(hub().sheets().windowFree(window, hub().now()));
    hub().sheets().coolDown(window);
    // The edge is exact: blocked at 2.9 s, free at 3 s. Later checks use the same 3 s, so the
    // cool-down can no longer be what blocks the window.
    EXPECT_FALSE(hub().sheets().windowFree(window, hub().now() + 2.9));
    EXPECT_TRUE(hub().sheets().windowFree(window, hub().now() + 3));
    hub().sheets().reserve(window);
    EXPECT_FALSE(hub().sheets().windowFree(window, hub().now() + 3));
    // Released so that the next refusal can come only from the open sheet.
    hub().sheets().release(window);

    auto* other = alert();
    other->open();
    EXPECT_FALSE(hub().sheets().windowFree(window, hub().now() + 3));
    other->done(0);
}

// Opens no pane, since enrolment and the summary work without one.
class AgentTrustedClientsTest : public ::testing::Test, public HubFixture {};

TEST_F(AgentTrustedClientsTest, EnrolmentAndRevocationAreLoggedByNameOnly) {
    const auto [client, token] = hub().enrollTrustedClient("builder");
    EXPECT_EQ(hub().trustedClients(), (std::vector<TrustedAgents::Client>{client}));
    // Nobody has this random id, so revoking it must log nothing; the single revocation counted
    // below belongs to the real client.
    hub().revokeTrustedClient(UUID::random());
    hub().revokeTrustedClient(client.id);
    EXPECT_TRUE(hub().trustedClients().empty());

    const std::string log = hub().store().exportLog();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(R"("event":"trusted_client_enrolled")"), 1u);
    EXPECT_EQ(count(R"("event":"trusted_client_revoked")"), 1u);
    EXPECT_EQ(count(R"("trusted_client":"builder")"), 2u);
    // Skips the 36 characters of the id and the dot, leaving the secret part, which must not
    // appear in the log.
    EXPECT_EQ(count(token.substr(37)), 0u);
}

TEST_F(AgentTrustedClientsTest, ThePaneSummaryNamesTheLastAutomaticApproval) {
    // The summary is kept per session number, so session 8 has none.
    hub().trusted().approvedAutomatically(7, "builder");
    EXPECT_EQ(hub().trustedExecutionSummary(7), "Last auto-approved \u00b7 builder");
    EXPECT_EQ(hub().trustedExecutionSummary(8), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
