/*
 * Checks how the hub turns the exception that ended a request into a final state, an error code, a
 * sentence and a log event. A test admits a request for its pane, hands an exception and the
 * running outcome to the hub's conclude through a small coroutine, and runs the loop until the
 * result is there. The outcome string travels by reference: it goes in as the running state, comes
 * back as the final one and is then given to finish. The results are compared with the request's
 * status and the exported log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentRequestHub.h"
#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/OmbrixError.h"

namespace {

namespace app = ombrix::app;
using app::AgentRequestHub;
using app::AgentRequestHubTestAccess;
using app::AgentRequests;
using app::testing::HubFixture;
using ombrix::app_json::Value;

class AgentConclusionTest : public ::testing::Test, public HubFixture {
protected:
    // gtest builds a fresh fixture for each test, so the pane is opened here, before admit()
    // dereferences the pointer.
    void SetUp() override { pane = &addPane().view(); }

    // Gives back the first half of the hub's result, the request ID that conclude, finish and
    // status take.
    std::string admit() {
        return hub().admit(std::nullopt, *pane, AgentRequests::Origin::siri()).first;
    }
    /// Concludes `id` with `failure` from the running `outcome`, as the request flow does.
    AgentRequestHub::RequestFailure conclude(const std::string& id, std::exception_ptr failure,
                                             std::string& outcome) {
        std::optional<AgentRequestHub::RequestFailure> result;
        // The lambda captures nothing and takes what it needs as parameters: those passed by value
        // are copied into the coroutine frame and outlive a suspension, whereas captures would
        // live in the lambda object.
        auto run =
            [](AgentRequestHub& hub, std::exception_ptr failure, std::string id,
               std::string& outcome,
               std::optional<AgentRequestHub::RequestFailure>& result) -> ombrix::Task<void> {
            ombrix::Task<AgentRequestHub::RequestFailure> concluded =
                hub.conclude(failure, id, "session-1", outcome);
            result.emplace(co_await concluded);
        };
        run(hub(), failure, id, outcome, result).start();
        // The result is stored after conclude has ended, so `outcome` is final as well once this
        // wait succeeds.
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        return *result;
    }
    /// The events of the log, in order, without the pane observations that every error reply
    /// brings up to date first.
    std::vector<std::string> events() {
        std::vector<std::string> names;
        const std::string log = hub().store().exportLog();
        // Relies on a line feed after each record, since the next start is one past the one found.
        for (std::size_t start = 0; start < log.size();) {
            const std::size_t end = log.find('\n', start);
            const std::string name =
                ombrix::app_json::parse(log.substr(start, end - start))["event"];
            if (name != "program_status_observed") names.push_back(name);
            start = end + 1;
        }
        return names;
    }
    template <class E>
    static std::exception_ptr error(E e) {
        // The stored type is the static type E, so pass the concrete exception; through a base
        // reference the copy would be sliced.
        return std::make_exception_ptr(std::move(e));
    }

    app::TerminalView* pane = nullptr;
};

TEST_F(AgentConclusionTest, EachFailureEndsInItsStateCodeSentenceAndEvent) {
    using QueueEnd = AgentRequestHub::QueueEnd;
    const std::string expired =
        "Approval request expired while queued. Nothing was dispatched; do not automatically "
        "retry.";
    const std::string revoked = "Trust for this client was revoked. Nothing was dispatched.";
    const app::DispatchUnknown unknown(error(app::OmbrixError("The write failed.")));
    struct Case {
        std::exception_ptr failure;
        // The outcome held when the failure struck. A plain OmbrixError keeps it as state and
        // code, so the last two rows, which differ in it, end as failed and as outcome_unknown.
        std::string running;
        std::string outcome;
        std::string code;
        std::string message;
        std::optional<std::string> event;
    };
    // A QueueEnd brings its own state, and its code equals that state unless a third argument
    // names one: the first row yields expired for both, the second cancelled with trust_revoked.
    const std::vector<Case> cases = {
        {error(QueueEnd(expired, "expired")), "failed", "expired", "expired", expired,
         "request_expired"},
        {error(QueueEnd(revoked, "cancelled", "trust_revoked")), "failed", "cancelled",
         "trust_revoked", revoked, "request_cancelled"},
        {error(ombrix::CancellationError()), "failed", "cancelled", "cancelled",
         "Request was cancelled before completion.", "request_cancelled"},
        {error(unknown), "failed", "outcome_unknown", "outcome_unknown", unknown.message(),
         "dispatch_outcome_unknown"},
        {error(app::ShellNotReady()), "failed", "failed", "shell_not_ready",
         app::ShellNotReady().message(), std::nullopt},
        {error(app::OmbrixError("Request service or caller has stopped.")), "failed", "failed",
         "failed", "Request service or caller has stopped.", std::nullopt},
        {error(app::OmbrixError("Command was dispatched, but event recording failed.")),
         "outcome_unknown", "outcome_unknown", "outcome_unknown",
         "Command was dispatched, but event recording failed.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string id = admit();
        // Counted after admission, so that events written by admitting are not charged to the
        // conclusion.
        const std::size_t before = events().size();
        std::string outcome = c.running;
        const AgentRequestHub::RequestFailure failure = conclude(id, c.failure, outcome);
        hub().finish(id, outcome);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.message(), c.message);
        EXPECT_EQ(failure.requestID, id);
        const Value status = *hub().status(id);
        EXPECT_EQ(status["state"], c.outcome);
        EXPECT_EQ(status["error_code"], c.code);
        EXPECT_EQ(status["error"], c.message);
        const std::vector<std::string> written = events();
        if (c.event) {
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(written.back(), *c.event);
        }
        EXPECT_EQ(written.size() - before, c.event ? 1u : 0u) << "one event at most";
    }
}

TEST_F(AgentConclusionTest, ARevokedClientsRequestReportsTheRevocationWhateverEndedIt) {
    const std::string id = admit();
    // Puts the code straight into the request's record. ShellNotReady by itself ends as failed
    // with shell_not_ready, as in the table above; the code found here overrides state, code and
    // sentence.
    AgentRequestHubTestAccess::record(hub(), id).errorCode = "trust_revoked";
    std::string outcome = "failed";
    const auto failure = conclude(id, error(app::ShellNotReady()), outcome);
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(failure.code, "trust_revoked");
    EXPECT_STREQ(failure.what(), "Trust for this client was revoked. Nothing was dispatched.");
}

TEST_F(AgentConclusionTest, AConclusionThatCannotBeRecordedStopsFurtherAdmissions) {
    // A regular file where the log's folder belongs makes every write fail.
    std::filesystem::create_directories(home / "data/Ombrix");
    app::testing::writeFile(home / "data/Ombrix/agent-events", "");
    std::vector<std::string> told;
    hub().onFailure = [&](const std::string& message) { told.push_back(message); };
    const std::string id = admit();
    std::string outcome = "failed";
    const auto failure = conclude(id, error(ombrix::CancellationError()), outcome);
    // The caller still gets the cancellation's own code; the failed write shows up separately,
    // through failure() and one call of onFailure.
    EXPECT_EQ(failure.code, "cancelled");
    ASSERT_TRUE(hub().failure());
    EXPECT_EQ(told, std::vector<std::string>{*hub().failure()});
    EXPECT_THROW((void)admit(), app::OmbrixError);
}

}  // namespace
