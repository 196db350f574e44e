// Program status records: decoding by JSON type, the record shown, its lines and the cleaning of
// program-supplied text.
#include "app/bridge/ProgramStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/utf8.h"

namespace ombrix::app {
namespace {

ProgramStatus status(const std::string& records) {
    // The records are comma-separated objects without the brackets, so an empty string gives an
    // empty array.
    return ProgramStatus::decode(
        app_json::parse(R"({"source":"osc7501","untrusted":true,"records":[)" + records + "]}"));
}

// Three scalars but four bytes, as the middle dot takes two in UTF-8; the length test below
// depends on the difference.
const std::string dot = " \u00B7 ";

TEST(ProgramStatus, ActiveIsTheMostUrgentAndTheFirstOfEquals) {
    struct Case {
        const char* records;
        const char* activeID;
    };
    // Together the cases rank blocked above error, error above working, and working above idle. An
    // unknown state such as "paused" ranks below idle, and state names are case-sensitive:
    // "Blocked" is as unknown as "paused", so the first of the two wins.
    const Case cases[] = {
        {R"({"id":"a","state":"idle"},{"id":"b","state":"working"})", "b"},
        {R"({"id":"a","state":"working"},{"id":"b","state":"error"})", "b"},
        {R"({"id":"a","state":"error"},{"id":"b","state":"error"})", "a"},
        {R"({"id":"a","state":"paused"},{"id":"b","state":"idle"})", "b"},
        {R"({"id":"a","state":"paused"},{"id":"b","state":"Blocked"})", "a"},
        {R"({"id":"a","state":"done"},{"id":"b","state":"blocked"},{"id":"c","state":"error"})",
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        const ProgramStatus s = status(c.records);
        ASSERT_NE(s.active(), nullptr);
        EXPECT_EQ(s.active()->id, c.activeID);
    }
    EXPECT_EQ(status("").active(), nullptr);
    EXPECT_EQ(status("").presentation(), std::nullopt);
}

// The label is the title, else the app, else the id, and "Program" for an empty id. A title that
// is present but empty still wins, which gives ": idle" even with an app.
TEST(ProgramStatus, Lines) {
    struct Case {
        const char* records;
        std::string line;
    };
    // Kind and message are joined by a colon when both exist, and either can stand alone. Progress
    // is shown as received, so 250 is not capped at 100. With three records the first of equal
    // urgency is shown and the count follows it.
    const Case cases[] = {
        {R"({"id":"build","state":"working","progress":40})", "Reported: build: working 40%"},
        {R"({"id":"t","title":"Tests","state":"blocked","kind":"question","msg":"Continue?"})",
         "Reported: Tests: blocked" + dot + "question: Continue?"},
        {R"({"id":"","state":"idle"})", "Reported: Program: idle"},
        {R"({"id":"x","title":"","app":"A","state":"idle"})", "Reported: : idle"},
        {R"({"id":"x","app":"Agent","state":"done"})", "Reported: Agent: done"},
        {R"({"id":"x","state":"blocked","kind":"auth"})", "Reported: x: blocked" + dot + "auth"},
        {R"({"id":"x","state":"error","msg":"failed"})", "Reported: x: error" + dot + "failed"},
        {R"({"id":"x","state":"working","progress":250})", "Reported: x: working 250%"},
        {R"({"id":"a","state":"idle"},{"id":"b","state":"idle"},{"id":"c","state":"idle"})",
         "Reported: a: idle" + dot + "3 reports"},
        {R"({"id":"x","state":"idle","msg":"a\u001b[31mb\u202Ec\u200Bd"})",
         "Reported: x: idle" + dot + "a[31mbcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        // In the last case the escape character, the direction override and the zero-width space
        // go, while "[31m" stays because it is ordinary printable text.
        EXPECT_EQ(status(c.records).presentation(), c.line);
    }
}

TEST(ProgramStatus, RecordLineIsCutTo512Scalars) {
    const ProgramStatus s =
        status(R"({"id":"x","state":"idle","msg":")" + std::string(600, 'm') + R"("})");
    // The record's own line, without the "Reported: " that the whole status puts in front.
    const std::string line = s.active()->presentation();
    // "x: idle" is 7 scalars and the separator 3, so 502 of the 600 letters remain. That is 513
    // bytes, so a cut by bytes would fail here.
    EXPECT_EQ(utf8::char_count(line), 512u);
    EXPECT_TRUE(line.starts_with("x: idle" + dot + "mmm"));
    // 302 scalars in 304 bytes, below the limit, so the text comes back whole.
    EXPECT_EQ(ProgramStatusRecord::displayText(std::string(300, 'e') + "\u00e9\u00e9"),
              std::string(300, 'e') + "\u00e9\u00e9");
    EXPECT_EQ(ProgramStatusRecord::displayText("\xef\xbb\xbfok\u2066\u2069\u200E\t"), "ok");
}

TEST(ProgramStatus, DecodingFailsOnTypesAndKeepsUnknownValues) {
    // Progress must be a whole number from 0 to 255, the id is required, and the app must be a
    // string. In the last case one element that is not an object fails the whole status, although
    // the record before it is good.
    for (const char* records :
         {R"({"id":"x","state":"idle","progress":256})",
          R"({"id":"x","state":"idle","progress":-1})",
          R"({"id":"x","state":"idle","progress":12.5})", R"({"state":"idle"})",
          R"({"id":"x","state":"idle","app":1})", R"({"id":"x","state":"idle"},7)"}) {
        SCOPED_TRACE(records);
        EXPECT_THROW((void)status(records), DecodingError);
    }
    EXPECT_THROW((void)ProgramStatus::decode(
                     app_json::parse(R"({"source":"osc7501","untrusted":true,"records":{}})")),
                 DecodingError);
    EXPECT_THROW((void)ProgramStatus::decode(app_json::parse(R"({"source":"s","records":[]})")),
                 DecodingError);

    // Unknown sources and states are kept as text. The comparison is by bytes, so the encoder has
    // to write the members in this order.
    const std::string json =
        R"({"source":"elsewhere","untrusted":false,"records":[{"id":"x","state":"odd",)"
        R"("app":"a","title":"t","msg":"m","kind":"k","progress":7}]})";
    const ProgramStatus s = ProgramStatus::decode(app_json::parse(json));
    EXPECT_EQ(app_json::write(s.encode()), json);
    EXPECT_EQ(ProgramStatus::decode(s.encode()), s);
}

}  // namespace
}  // namespace ombrix::app
