// The approvals that wait for a person: the per-pane summary, whether a pane has a sheet on
// screen, and bringing the oldest live sheet forward, with sheets opened by real permission
// prompts from two bash panes.
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/TrustedAgents.h"
#include "app/agent/tests/AgentDecideTestSupport.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/AgentAlert.h"

namespace {

using namespace ombrix::app;
using namespace ombrix::app::testing;
using ombrix::app_json::Value;
using namespace std::chrono_literals;

// Only the id varies. No directory and no can_remember are sent, unlike a frame that offers to
// save the approval.
std::string decideFrame(const std::string& id) {
    return ombrix::app_json::write(Value{{"version", 1},
                                         {"op", "decide"},
                                         {"agent", "codex"},
                                         {"tool", "Bash"},
                                         {"command", "ls"},
                                         {"request_id", id}});
}

TEST(PendingApprovals, TheOldestLiveSheetComesForwardFirst) {
    HubFixture fixture;
    TestPane& first = fixture.addPane();
    TestPane& second = fixture.addPane();
    for (TestPane* pane : {&first, &second}) {
        // The window has to be visible to carry a sheet; hiding it later in the test is what ends
        // the first request.
        pane->window().show();
        ASSERT_TRUE(pane->waitForPrompt());
    }
    AgentRequestHub& hub = fixture.hub();
    std::vector<TerminalView*> revealed;
    hub.revealApprovalPane = [&](TerminalView& pane) { revealed.push_back(&pane); };
    std::vector<int> pending;
    // Collects each count the hub announces, so the expected {1, 2} also proves that each new
    // request was announced exactly once.
    hub.onPendingChange = [&](int count) { pending.push_back(count); };
    hub.setEnabled(true);
    const std::uint64_t one = first.view().session()->id();
    const std::uint64_t two = second.view().session()->id();

    PaneQuestion older(fixture, first, decideFrame("p-1"));
    ASSERT_NE(waitForSheet(fixture, first.window()), nullptr);
    // The clock moves only after the first sheet is up and before the second question is asked.
    // That makes the first request five seconds old and the second one new, which fixes which is
    // oldest.
    fixture.advance(5s);
    PaneQuestion newer(fixture, second, decideFrame("p-2"));
    ASSERT_NE(waitForSheet(fixture, second.window()), nullptr);
    EXPECT_EQ(pending, (std::vector<int>{1, 2}));
    EXPECT_EQ(hub.humanApprovalCount(), 2);

    // The summary covers one pane: it counts 1 here while the hub's total is 2.
    const std::optional<AgentRequests::PendingSummary> summary = hub.pendingSummary(one);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->count, 1);
    EXPECT_DOUBLE_EQ(summary->oldestWait, 5.0);
    EXPECT_TRUE(hub.hasPresentedApproval(one));
    EXPECT_TRUE(hub.hasPresentedApproval(two));
    // The sum of two nonzero ids equals neither of them, so it stands for a session without
    // requests.
    EXPECT_FALSE(hub.pendingSummary(one + two));

    revealed.clear();
    // With no session given, the oldest live sheet of any pane is chosen; with a session, only
    // that pane's sheets count, even if another pane has waited longer.
    EXPECT_TRUE(hub.showPendingApproval(std::nullopt));
    EXPECT_EQ(revealed, std::vector<TerminalView*>{&first.view()});
    EXPECT_TRUE(hub.showPendingApproval(two));
    EXPECT_EQ(revealed.back(), &second.view());

    // The request history offers Show Approval for an open sheet, and it reveals that sheet.
    const auto rowOf = [&](const std::string& id) {
        for (const AgentRequestHistoryRow& row : hub.historyRows())
            if (row.key.id == id) return row;
        // A lambda that returns a value cannot use ASSERT, so a missing row is recorded as a
        // failure and an empty row keeps the test going.
        ADD_FAILURE() << "no history row for " << id;
        return AgentRequestHistoryRow{};
    };
    EXPECT_TRUE(rowOf("p-1").canShow);
    revealed.clear();
    // The key picks one request, so the newer sheet is revealed although an older one is still
    // open.
    EXPECT_TRUE(hub.showApproval(rowOf("p-2").key));
    EXPECT_EQ(revealed, std::vector<TerminalView*>{&second.view()});
    EXPECT_FALSE(hub.showApproval(AgentRequestHistoryRow::Key{"p-2", ombrix::UUID::random()}))
        << "another generation of the id is not this request";

    // A sheet whose window went away is skipped; the other one is still found.
    first.window().hide();
    // Gives the hub 300 ms of test time to notice the hidden window before it is asked about the
    // sheet.
    fixture.advance(300ms);
    EXPECT_FALSE(hub.hasPresentedApproval(one));
    revealed.clear();
    EXPECT_TRUE(hub.showPendingApproval(std::nullopt));
    EXPECT_EQ(revealed, std::vector<TerminalView*>{&second.view()});
    EXPECT_FALSE(hub.showPendingApproval(one));
    EXPECT_FALSE(rowOf("p-1").canShow);
    EXPECT_FALSE(hub.showApproval(rowOf("p-1").key));

    // The last button denies, as the reply shows. Taking it from the end does not depend on how
    // many buttons this sheet offers.
    openSheet(second.window())->buttons().back()->click();
    EXPECT_EQ(newer.reply(fixture)["data"]["decision"], "deny");
    EXPECT_FALSE(hub.hasPresentedApproval(two));
    EXPECT_FALSE(hub.pendingSummary(two));
    EXPECT_FALSE(hub.showPendingApproval(std::nullopt));
    // This request ended when its window was hidden, but its reply is read only now. It must be a
    // cancellation and not a denial, since nobody answered it.
    EXPECT_EQ(older.reply(fixture)["error_code"], "cancelled") << "its window was hidden";
    EXPECT_EQ(pending.back(), 0);
}

TEST(PendingApprovals, TrustedClientsRequestsWaitForNoPerson) {
    HubFixture fixture;
    TestPane& pane = fixture.addPane();
    pane.window().show();
    ASSERT_TRUE(pane.waitForPrompt());
    AgentRequestHub& hub = fixture.hub();
    hub.setEnabled(true);
    // The requests are admitted directly instead of arriving over the hub's socket, so a connected
    // pair supplies a real descriptor for their origin. It stays open until all three requests
    // have been finished.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The peer is this test process itself, with its own user and process id, and its check
    // function answers true whenever it is called.
    const AgentRequests::Origin origin{
        ombrix::agent_ipc::LocalPeer{static_cast<std::uint32_t>(::getuid()), ::getpid(), ends[0],
                                     [] { return true; }, std::nullopt}};
    const std::uint64_t session = pane.view().session()->id();

    (void)hub.admit("q-1", pane.view(), origin);
    fixture.advance(2s);
    (void)hub.admit("q-2", pane.view(), origin);
    // The client is written into the record after admission, which turns an ordinary request into
    // a trusted client's without going through registration.
    AgentRequestHubTestAccess::record(hub, "q-2").client =
        TrustedAgents::Client{ombrix::UUID::random(), "ci"};
    fixture.advance(1s);
    (void)hub.admit("q-3", pane.view(), origin);

    const std::optional<AgentRequests::PendingSummary> summary = hub.pendingSummary(session);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->count, 2);
    // q-1 was admitted first and has waited 2 s + 1 s = 3 s. q-2 is left out of the count, and q-3
    // has only just arrived, so two requests remain.
    EXPECT_DOUBLE_EQ(summary->oldestWait, 3.0);
    EXPECT_EQ(hub.humanApprovalCount(), 2);

    hub.finish("q-1", "cancelled");
    hub.finish("q-3", "cancelled");
    // q-2 is still unfinished at this point, so the empty summary comes from its trusted client
    // and not from a lack of requests.
    EXPECT_FALSE(hub.pendingSummary(session)) << "only a trusted client's request is left";
    EXPECT_EQ(hub.humanApprovalCount(), 0);
    hub.finish("q-2", "cancelled");
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
