/*
 * Checks how a status is worded when an agent holds the input, and which statuses reach a
 * receiver. `paneStatus` turns text, kind, optional display text and control into a `PaneStatus`,
 * with no state kept between calls. The publisher does keep state: it remembers the last status it
 * delivered and compares the next one with it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/view/widgets/PaneStatusPublisher.h"

namespace {

using namespace ombrix::app;
using Kind = PaneStatus::Kind;

ControlSummary agentHolding(std::string owner) {
    ControlSummary control;
    control.owner = std::move(owner);
    control.agent = true;
    return control;
}

TEST(PaneStatusPublisher, AgentHeldInputRewritesAgentAndProblemStatusesOnly) {
    struct Case {
        std::string text;
        Kind kind;
        std::optional<std::string> display;
        std::optional<ControlSummary> control;
        PaneStatus expected;
    };
    const std::string reclaim = " Reclaim returns input while the process keeps running.";
    // With an agent in control, a problem becomes an Agent status and its text moves to the end.
    // The short form ends with the display text if there is one, otherwise with the full text:
    // "Software rendering: x" closes the long form and "Software rendering" the short one.
    // Geometry and notices stay as they are, and so does an Agent status when the holder is not an
    // agent.
    const Case cases[] = {
        {"Shell exited (1)",
         Kind::Problem,
         std::nullopt,
         std::nullopt,
         {"Shell exited (1)", Kind::Problem, "Shell exited (1)"}},
        {"Software rendering: x",
         Kind::Problem,
         "Software rendering",
         agentHolding("Trusted agent: codex"),
         {"Auto-approved for codex. Trusted agent controls input." + reclaim +
              " Software rendering: x",
          Kind::Agent, "Trusted agent · codex · Software rendering"}},
        {"Agent controls input",
         Kind::Agent,
         std::nullopt,
         agentHolding("claude-code"),
         {"Agent controls input (claude-code)." + reclaim, Kind::Agent, "Agent controls input"}},
        {"Shell exited (2)",
         Kind::Problem,
         std::nullopt,
         agentHolding("claude-code"),
         {"Agent controls input (claude-code)." + reclaim + " Shell exited (2)", Kind::Agent,
          "Agent controls input · Shell exited (2)"}},
        {"80 cols × 24 rows",
         Kind::Geometry,
         std::nullopt,
         agentHolding("claude-code"),
         {"80 cols × 24 rows", Kind::Geometry, "80 cols × 24 rows"}},
        {"Copied 1 character to the clipboard",
         Kind::Notice,
         std::nullopt,
         agentHolding("claude-code"),
         {"Copied 1 character to the clipboard", Kind::Notice,
          "Copied 1 character to the clipboard"}},
        {"Agent controls input",
         Kind::Agent,
         std::nullopt,
         ControlSummary{"human", false, 0, {}},
         {"Agent controls input", Kind::Agent, "Agent controls input"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(paneStatus(c.text, c.kind, c.display, c.control), c.expected);
    }
}

TEST(PaneStatusPublisher, RepeatsAreDroppedUnlessForced) {
    PaneStatusPublisher publisher;
    std::vector<PaneStatus> received;
    const auto receiver = [&](const PaneStatus& status) { received.push_back(status); };
    const PaneStatus geometry{"80 cols × 24 rows", Kind::Geometry, "80 cols × 24 rows"};
    const PaneStatus failure{"Session is closed", Kind::Failure, "Session is closed"};

    publisher.publish(geometry, false, {});  // no receiver: nothing remembered
    // This one must arrive although the same status was published just before, since that call had
    // no receiver. The next, equal and not forced, is dropped.
    publisher.publish(geometry, false, receiver);
    publisher.publish(geometry, false, receiver);
    publisher.publish(failure, true, receiver);
    // Forced, so the same failure is delivered a second time.
    publisher.publish(failure, true, receiver);
    // Geometry was delivered before, but the failure came in between; the comparison is with the
    // last status alone, so it goes out again.
    publisher.publish(geometry, false, receiver);

    EXPECT_EQ(received, (std::vector<PaneStatus>{geometry, failure, failure, geometry}));
    EXPECT_EQ(publisher.lastStatus(), geometry);
}

}  // namespace
