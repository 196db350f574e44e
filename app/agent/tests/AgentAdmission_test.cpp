/*
 * These tests push requests into a live hub and check who is admitted, who is refused with which
 * code and text, and how a queued request waits for its turn. Admission is a direct call that
 * returns an id or throws, while waiting is a coroutine that writes its outcome into variables of
 * the test. Time moves through the fixture's `advance`, so limits of a minute or more are checked
 * at their exact edge. The last test repeats the limits for a trusted client, which has its own.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"

namespace {

namespace app = ombrix::app;
using app::AgentRequestHub;
using app::AgentRequestHubTestAccess;
using app::AgentRequests;
using app::testing::HubFixture;
using namespace std::chrono_literals;
using ombrix::app_json::Value;

// Each test starts with one open pane, and `pane` points at its view. The pointer does not own the
// view, so a test that clears `panes` must reset it.
class AgentAdmissionTest : public ::testing::Test, public HubFixture {
protected:
    void SetUp() override { pane = &addPane().view(); }

    /// Admits for the desktop action, which needs no socket peer.
    std::string admit(std::optional<std::string> id = std::nullopt) {
        return hub().admit(std::move(id), *pane, AgentRequests::Origin::siri()).first;
    }
    /// The refusal of an admission, or nothing when it was admitted.
    std::optional<AgentRequestHub::RequestFailure> refusal(std::optional<std::string> id) {
        // Only `RequestFailure` becomes a result; another exception, such as the `OmbrixError` of
        // a failed event log, passes through and fails the test unless it is caught there.
        try {
            (void)admit(std::move(id));
        } catch (const AgentRequestHub::RequestFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }
    /// Starts waiting for the turn of `id`; the outcome lands in `window` or `error`.
    void wait(const std::string& id, QWidget*& window, std::string& error) {
        // The lambda captures nothing and takes all it needs as parameters, because captures would
        // die with the lambda when `wait` returns while the coroutine is still suspended. `window`
        // and `error` are references, so the caller's variables must outlive the wait.
        auto waiting = [](AgentRequestHub& hub, std::string id, app::TerminalView* pane,
                          QWidget*& window, std::string& error) -> ombrix::Task<void> {
            try {
                window = co_await hub.waitForTurn(id, pane, AgentRequests::Origin::siri(),
                                                  hub.record(id)->deadline, true);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
        };
        waiting(hub(), id, pane, window, error).start();
    }

    app::TerminalView* pane = nullptr;
};

TEST_F(AgentAdmissionTest, PaneAndOverallLimitsRefuseWithBusy) {
    for (int i = 0; i < 8; ++i) (void)admit();
    const auto ninth = refusal("ninth");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->code, "busy");
    EXPECT_STREQ(ninth->what(),
                 "This pane already has 8 queued requests. Request not queued; do not "
                 "automatically retry.");
    EXPECT_EQ(ninth->requestID, "ninth");
    // The refused ninth request left nothing in flight.
    EXPECT_EQ(hub().inFlight(), 8);

    // 63 ids of other panes and this pane's eight: the overall limit counts them all, and a
    // new pane being opened counts as one more.
    AgentRequestHub::Queues queues;
    // 56 invented ids and this pane's eight make 64. Dequeuing one of the eight leaves 63 overall
    // and seven in the pane, so the pane's own limit cannot cause the next refusal; the opening
    // pane fills the 64th place.
    for (int i = 0; i < 56; ++i) queues[0xFFFF0000].push_back("other-" + std::to_string(i));
    queues[pane->session()->id()] = hub().queues().at(pane->session()->id());
    AgentRequestHubTestAccess::setQueues(hub(), queues);
    hub().dequeue(queues[pane->session()->id()].front(), "cancelled");
    ASSERT_EQ(hub().pendingCount(), 63);
    AgentRequestHubTestAccess::setOpeningPaneID(hub(), "opening");
    const auto full = refusal(std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_STREQ(full->what(),
                 "Ombrix already has 64 queued requests. Request not queued; do not automatically "
                 "retry.");
    AgentRequestHubTestAccess::setOpeningPaneID(hub(), std::nullopt);
    EXPECT_NO_THROW((void)admit());
    // The admission just before brought the pane back to eight and the total to 64, so both limits
    // now apply and just the shared code is checked.
    EXPECT_EQ(refusal(std::nullopt)->code, "busy");
}

TEST_F(AgentAdmissionTest, CallerChosenIDsAreCheckedRememberedAndBounded) {
    const auto invalid = refusal("a b");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->code, "rejected");
    // An id that fails the check is not echoed back in the refusal.
    EXPECT_EQ(invalid->requestID, std::nullopt);
    EXPECT_STREQ(invalid->what(),
                 "Invalid request_id. Use 1 to 64 letters, digits, '.', '_', ':' or '-'.");

    // The request is finished at once, so the refusal below comes from the memory of its id and
    // not from a queue.
    hub().finish(admit("first"), "cancelled");
    auto duplicate = refusal("first");
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->code, "duplicate_request");
    EXPECT_STREQ(duplicate->what(),
                 "Request first was already received in this launch (state: cancelled). It was "
                 "not queued or dispatched again; use status to check it.");

    // 4095 more ids fill the launch's memory of them; the oldest records are pruned meanwhile.
    for (int i = 1; i < 4096; ++i) hub().finish(admit("id-" + std::to_string(i)), "cancelled");
    // Far fewer finished records are kept than ids. The record of "first" is gone by now, so the
    // next refusal still knows the id but can no longer name its state.
    EXPECT_EQ(hub().finishedOrder().size(), 256u);
    duplicate = refusal("first");
    ASSERT_TRUE(duplicate);
    EXPECT_STREQ(duplicate->what(),
                 "Request first was already received in this launch. It was not queued or "
                 "dispatched again; use status to check it.");
    // "first" and the 4095 ids of the loop make 4096, so a new id is refused even though it was
    // never used.
    const auto full = refusal("one-more");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->code, "rejected");
    EXPECT_STREQ(full->what(),
                 "This launch has recorded 4096 caller-chosen request IDs. Omit request_id to let "
                 "Ombrix assign one.");
    // An id assigned by the hub takes no place in that memory.
    EXPECT_NO_THROW((void)admit());
}

TEST_F(AgentAdmissionTest, AFailedEventLogRefusesAfterTheIDChecks) {
    hub().finish(admit("seen"), "failed");
    hub().fail("disk gone");
    // A known id is reported as a duplicate even after the log has failed, so the id check must
    // run before the log check.
    EXPECT_EQ(refusal("seen")->code, "duplicate_request");
    try {
        (void)admit("fresh");
        ADD_FAILURE() << "admitted with a failed event log";
    } catch (const app::OmbrixError& error) {
        EXPECT_STREQ(error.what(),
                     "Event recording failed; restart Ombrix after restoring event storage.");
    }
    // The one counted is "seen", although it has finished; the two refused requests add nothing.
    EXPECT_EQ(hub().inFlight(), 1);
}

TEST_F(AgentAdmissionTest, PersonReviewedRequestsCountForTheNotification) {
    std::vector<int> counts;
    hub().onPendingChange = [&](int count) { counts.push_back(count); };
    const std::string first = admit();
    (void)admit();
    AgentRequestHubTestAccess::setOpeningPaneID(hub(), "pane-request");
    AgentRequestHubTestAccess::setOpeningPaneID(hub(), "another");  // present to present: no call
    hub().finish(first, "cancelled");
    AgentRequestHubTestAccess::setOpeningPaneID(hub(), std::nullopt);
    // Two admissions give 1 and 2, the opening pane 3, finishing the first request 2, and clearing
    // the opening pane 1. Replacing one opening id with another leaves the total alone and so
    // makes no call.
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 2, 1}));
    EXPECT_EQ(hub().humanApprovalCount(), 1);
}

TEST_F(AgentAdmissionTest, TheSecondRequestWaitsForTheFirstAndExpiresWithTenSecondsLeft) {
    const std::string first = admit();
    const std::string second = admit();
    QWidget* firstWindow = nullptr;
    QWidget* secondWindow = nullptr;
    std::string firstError;
    std::string secondError;
    wait(first, firstWindow, firstError);
    wait(second, secondWindow, secondError);
    // The first request is at the head of the queue and gets its window without the clock being
    // advanced.
    ASSERT_TRUE(runUntil([&] { return firstWindow || !firstError.empty(); }));
    EXPECT_EQ(firstWindow, &panes.front()->window());
    EXPECT_TRUE(firstError.empty());

    // The second waits behind the first until the first leaves the queue...
    advance(1s);
    EXPECT_EQ(secondWindow, nullptr);
    EXPECT_EQ(hub().record(second)->state, "queued");
    hub().finish(first, "dispatched");
    // The waiter notices within 100 ms that it has reached the head.
    advance(100ms);
    EXPECT_EQ(secondWindow, &panes.front()->window());

    // ...and a third, never at the head, leaves once less than 10 s would remain to review it:
    // with exactly 10 s left it still waits.
    const std::string third = admit();
    QWidget* thirdWindow = nullptr;
    std::string thirdError;
    // The second request is never finished, so it stays at the head and blocks the third. The time
    // is taken straight after the admission so that 110 s later exactly 10 of the 120 s are left.
    const double admitted = hub().now();
    wait(third, thirdWindow, thirdError);
    advance(110s);
    EXPECT_DOUBLE_EQ(hub().now(), admitted + 110);
    EXPECT_TRUE(thirdError.empty());
    advance(100ms);
    EXPECT_EQ(thirdError,
              "Approval request expired while queued. Nothing was dispatched; do not "
              "automatically retry.");
    EXPECT_EQ(thirdWindow, nullptr);
    // The wait just throws; changing the record's state is left to its caller.
    EXPECT_EQ(hub().record(third)->state, "queued");
}

// The first admission holds the head of the queue, so the second is still waiting when its pane is
// destroyed.
TEST_F(AgentAdmissionTest, ClosingThePaneEndsItsWait) {
    (void)admit();
    const std::string waiting = admit();
    QWidget* window = nullptr;
    std::string error;
    wait(waiting, window, error);
    advance(100ms);
    panes.clear();
    pane = nullptr;
    advance(100ms);
    EXPECT_EQ(error,
              "Request source or target terminal is no longer available. Nothing was dispatched.");
}

}  // namespace

namespace {

TEST_F(AgentAdmissionTest, ATrustedClientHasLimitsOfItsOwnAndNeedsNoPerson) {
    const app::TrustedAgents::Client client = hub().trusted().enrolled().enroll("bot").client;
    std::vector<int> counts;
    hub().onPendingChange = [&](int count) { counts.push_back(count); };
    const auto trusted = [&](std::optional<std::string> id = std::nullopt) {
        return hub().admit(std::move(id), *pane, AgentRequests::Origin::siri(), client).first;
    };
    const auto refusalOf = [&](std::optional<std::string> id) {
        try {
            (void)trusted(std::move(id));
        } catch (const AgentRequestHub::RequestFailure& failure) {
            return failure;
        }
        return AgentRequestHub::RequestFailure("admitted", std::nullopt, "none");
    };
    // Four is below the pane's limit of eight, so the refusal of the fifth can come only from the
    // client's own limit.
    for (int i = 0; i < 4; ++i) (void)trusted();
    EXPECT_TRUE(counts.empty()) << "nobody needs to approve a trusted client's request";
    const auto fifth = refusalOf("fifth");
    EXPECT_EQ(fifth.code, "busy");
    EXPECT_STREQ(fifth.what(),
                 "This trusted client already has 4 queued requests. Request not queued; do not "
                 "automatically retry.");
    EXPECT_EQ(fifth.approvalFields, (Value{{"client", "bot"}}));
    EXPECT_EQ(fifth.requestID, "fifth");

    // Twelve admissions within 60 s; the thirteenth is refused until the first is a minute old.
    for (const auto& [session, ids] : std::map(hub().queues()))
        for (const std::string& id : ids) hub().finish(id, "dispatched");
    // The four queued earlier and these eight make twelve. Each is finished at once to stay under
    // the limit of four queued, and the refused fifth must not have counted, or the last of these
    // would fail. The loop before walks a copy of the queues because finishing a request changes
    // them.
    for (int i = 0; i < 8; ++i) hub().finish(trusted(), "dispatched");
    EXPECT_EQ(refusalOf(std::nullopt).code, "rate_limited");
    // At exactly 60 s the earlier admissions no longer count.
    advance(60s);
    EXPECT_NO_THROW((void)trusted());

    (void)hub().trusted().enrolled().revoke(client.id);
    // Revocation ends the request with a `QueueEnd`, not a `RequestFailure`, so `refusalOf` would
    // not catch it.
    try {
        (void)trusted();
        ADD_FAILURE() << "a revoked client was admitted";
    } catch (const AgentRequestHub::QueueEnd& end) {
        EXPECT_EQ(end.state, "cancelled");
        EXPECT_EQ(end.errorCode, "trust_revoked");
    }
}

}  // namespace
