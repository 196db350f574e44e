// The pane's status and title schedules on an injected clock.
#include <gtest/gtest.h>

#include "app/windows/PaneStatusSchedule.h"
#include "app/windows/PaneTitleSchedule.h"

namespace ombrix::app {
namespace {

using Kind = PaneStatus::Kind;

// Uses one string as both full text and display, so a check on the display names the step it came
// from.
PaneStatus status(Kind kind, std::string text) {
    return {text, kind, text};
}

// Folds what current() returns into one string that can be compared: the display when a status is
// shown, otherwise the remembered label in brackets. After a first size of 80×24 it gives
// "(hidden:80×24)", and with nothing remembered "(hidden:)".
std::string label(const PaneStatusSchedule& schedule, double now) {
    const auto shown = schedule.current(now);
    return shown.shown ? shown.shown->display : "(hidden:" + shown.label + ")";
}

TEST(PaneStatusSchedule, FirstSizeIsOnlyRecordedAndAChangeShowsForOnePointTwoSeconds) {
    PaneStatusSchedule schedule;
    schedule.receive(status(Kind::Geometry, "80×24"), 0);
    EXPECT_EQ(label(schedule, 0), "(hidden:80×24)");
    EXPECT_EQ(schedule.nextChange(0), std::nullopt);

    schedule.receive(status(Kind::Geometry, "100×30"), 10);
    EXPECT_EQ(label(schedule, 10), "100×30");
    // The change came at 10 and shows for 1.2 seconds, so the next change is due at 11.2.
    EXPECT_EQ(schedule.nextChange(10), 11.2);
    // The same size again does not restart the display.
    schedule.receive(status(Kind::Geometry, "100×30"), 11);
    EXPECT_EQ(label(schedule, 11.19), "100×30");
    // The end is exclusive: still shown at 11.19, gone at 11.2. Had the repeat at 11 restarted the
    // display, it would have lasted until 12.2.
    EXPECT_EQ(label(schedule, 11.2), "(hidden:100×30)");
    EXPECT_EQ(schedule.nextChange(11.2), std::nullopt);
}

TEST(PaneStatusSchedule, HoldsAndPriorities) {
    struct Step {
        double at;
        Kind kind;
        const char* text;
    };
    struct Check {
        double at;
        const char* shown;
        // The time nextChange() must report when asked at this check, or nullopt when no change is
        // planned.
        std::optional<double> next;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Check> checks;
    };
    // The times follow from the holds: a failure lasts 6 seconds, a notice 4, a size 1.2. A notice
    // at 2 therefore ends at 6, even though the failure it replaced at 1 would have run until 7.
    // In the geometry case the size of time 1 ends at 2.2 and the notice of time 1.1 ends at 5.1.
    // Asked at 1.5, nextChange() gives 2.2, the earlier end, although the notice is what shows. By
    // 5.1 the size has run out too, so nothing returns.
    const Case cases[] = {
        {"a notice over an agent leaves the agent visible",
         {{0, Kind::Agent, "agent"}, {1, Kind::Notice, "copied"}},
         {{1, "agent", std::nullopt}, {6, "agent", std::nullopt}}},
        {"an agent drops a failure on hold",
         {{0, Kind::Failure, "failed"}, {1, Kind::Agent, "agent"}, {2, Kind::Program, "build"}},
         {{2, "build", std::nullopt}}},
        {"a notice replaces a failure in the one slot, then the program returns",
         {{0, Kind::Program, "build"}, {1, Kind::Failure, "failed"}, {2, Kind::Notice, "copied"}},
         {{3, "copied", 6.0}, {5.99, "copied", 6.0}, {6, "build", std::nullopt}}},
        {"a failure holds six seconds",
         {{0, Kind::Failure, "failed"}},
         {{5.9, "failed", 6.0}, {6, "(hidden:)", std::nullopt}}},
        {"geometry returns after a notice only while its time runs",
         {{0, Kind::Geometry, "80×24"}, {1, Kind::Geometry, "90×24"}, {1.1, Kind::Notice, "n"}},
         {{1.5, "n", 2.2}, {5.1, "(hidden:90×24)", std::nullopt}}},
        {"a problem stays and plans no change",
         {{0, Kind::Notice, "n"}, {0.5, Kind::Problem, "Software rendering: x"}},
         {{0.5, "Software rendering: x", std::nullopt},
          {100, "Software rendering: x", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaneStatusSchedule schedule;
        // All steps go in before the first check, so the checks read the state at later times
        // without feeding anything new.
        for (const Step& step : c.steps) schedule.receive(status(step.kind, step.text), step.at);
        for (const Check& check : c.checks) {
            SCOPED_TRACE(check.at);
            EXPECT_EQ(label(schedule, check.at), check.shown);
            EXPECT_EQ(schedule.nextChange(check.at), check.next);
        }
    }
}

TEST(PaneTitleSchedule, AtMostTwoChangesASecondAndThePendingTitleIsTheNewest) {
    using Outcome = PaneTitleSchedule::Outcome;
    using K = Outcome::Kind;
    // A and B use up the two changes of the first second. C must wait until the change at 0.0 is a
    // second old, so it is deferred to the clock time 1.0, not by a delay. D replaces C while that
    // flush is already planned, which is why it returns an empty outcome.
    PaneTitleSchedule titles;
    EXPECT_EQ(titles.receive("A", 0.0), (Outcome{K::ShowNow, 0}));
    EXPECT_EQ(titles.receive("B", 0.2), (Outcome{K::ShowNow, 0}));
    EXPECT_EQ(titles.receive("C", 0.4), (Outcome{K::Deferred, 1.0}));
    EXPECT_EQ(titles.receive("D", 0.6), (Outcome{}));
    EXPECT_EQ(titles.shown, "B");
    EXPECT_TRUE(titles.flush(1.0));
    EXPECT_EQ(titles.shown, "D");
    EXPECT_FALSE(titles.flush(1.1));
    // The shown title again costs nothing and does not count.
    EXPECT_EQ(titles.receive("D", 1.1), (Outcome{}));
    // The change at 0.0 has left the one-second window, and the repeated D at 1.1 added no entry.
    EXPECT_EQ(titles.recent, (std::vector<double>{0.2, 1.0}));
}

TEST(PaneTitleSchedule, APendingTitleEqualToTheShownOneReportsNothing) {
    PaneTitleSchedule titles;
    (void)titles.receive("A", 0.0);
    (void)titles.receive("B", 0.1);
    (void)titles.receive("C", 0.2);
    (void)titles.receive("B", 0.3);
    // B is on show when C is held back, and then B replaces C as the pending title. The flush
    // finds nothing to change, returns false and still clears the pending title.
    EXPECT_FALSE(titles.flush(1.0));
    EXPECT_EQ(titles.shown, "B");
    EXPECT_EQ(titles.pending, std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
