/*
 * Compares the rendered timeline with exact strings, from the header down to the last record. The
 * log goes in as JSON lines, and each record comes out as a time and event line, an indented
 * detail line and a blank line. A time formatter is passed in, which keeps the expected text free
 * of time zone and locale.
 */
#include "app/agent/AgentEventTimeline.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace ombrix::app;
namespace timeline = ombrix::app::AgentEventTimeline;

// The cast drops the fraction that to_string would print for a double, so 1700000000000 gives
// T1700000000000.
std::string fixedTime(double ms) {
    return "T" + std::to_string(static_cast<long long>(ms));
}

TEST(AgentEventTimeline, HeaderWarningAndBlankLineLeadTheRecords) {
    EXPECT_EQ(timeline::text("", std::nullopt, fixedTime), std::string(timeline::header) + "\n");
    // Empty log lines give neither a record nor the unreadable text, so the output ends with the
    // blank line after the warning.
    const std::string warned = timeline::text("\n\n", "Disk full.", fixedTime);
    EXPECT_EQ(warned, std::string(timeline::header) + "Recording warning: Disk full.\n\n");
}

TEST(AgentEventTimeline, RecordsRenderInTwoLinesWithSourceSessionAndDetails) {
    const std::string log =
        R"({"event":"agent_activity_reported","fields":{"activity":"working","pane_session_id":7},)"
        R"("provenance":"program_untrusted","session":"0123456789ABCDEF","time_ms":1700000000000})"
        "\n"
        R"({"event":"program_status_observed","fields":{"state_counts":{"working":2,"done":1}},)"
        R"("provenance":"host"})"
        "\n"
        R"({"event":"dispatched","fields":{"command_sha256":"0123456789abcdef","peer_pid":42,)"
        R"("approval":"saved_rule","trusted_client":"ci","error_code":"denied"},)"
        R"("provenance":"shell_untrusted","session":"s","time_ms":"soon"})"
        "\n"
        R"({"event":"source_gap","fields":{"state_counts":{}},"provenance":"host"})"
        "\n"
        R"({"event":"x\u202e_y","provenance":"host"})"
        "\n"
        R"({"event":"cut","provenance":"host","ses)";
    const std::string expected =
        std::string(timeline::header) + "\n" +
        "T1700000000000 \u00b7 agent activity reported\n"
        "  Program report (unverified) \u00b7 Session 01234567 \u00b7 Terminal 7\n\n"
        "Unknown time \u00b7 program status observed\n"
        "  Host record \u00b7 Session unknown \u00b7 Reported states: done 1, working 2\n\n"
        "Unknown time \u00b7 dispatched\n"
        "  Shell report (unverified) \u00b7 Session s \u00b7 Connection opened by process 42 "
        "\u00b7 Trusted client: ci \u00b7 Approved by a saved Bash approval \u00b7 denied "
        "\u00b7 Command fingerprint 0123456789ab\n\n"
        "Unknown time \u00b7 source gap\n"
        "  Host record \u00b7 Session unknown \u00b7 No active reports \u00b7 Some earlier "
        "observations are unavailable\n\n"
        "Unknown time \u00b7 x y\n"
        "  Host record \u00b7 Session unknown\n\n" +
        timeline::unreadable;
    EXPECT_EQ(timeline::text(log, std::nullopt, fixedTime), expected);
}

TEST(AgentEventTimeline, LinesThatAreNotRecordsAreUnreadable) {
    // In turn: an array, an object without provenance, an event that is a number, and text that is
    // not JSON.
    for (const char* line :
         {"[1]", R"({"event":"a"})", R"({"event":1,"provenance":"host"})", "garbage"})
        EXPECT_EQ(timeline::renderLine(line, fixedTime), timeline::unreadable) << line;
}

}  // namespace
