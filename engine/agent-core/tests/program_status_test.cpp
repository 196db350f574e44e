/*
 * Checks how ProgramStatuses turns colon-separated key=value payloads into records and keeps them.
 * A payload may store or replace the record for its id, clear a subtree, or be refused without any
 * change. Records stay in order of last update, which decides who is evicted when the store is
 * full. The last tests cover the JSON report, where a record without an app shows an ancestor's,
 * and the identifier and text helpers on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/agent-core/program_status.h"
#include "engine/common/json.h"

namespace ombrix::program_status {
namespace {

std::optional<Record> only_record(const ProgramStatuses& statuses) {
    // None and several both give nothing, which is why the payload test also checks for an empty
    // store when it expects no record.
    if (statuses.records.size() != 1) return std::nullopt;
    return statuses.records.front();
}

std::vector<std::string> ids(const ProgramStatuses& statuses) {
    std::vector<std::string> out;
    for (const Record& r : statuses.records) out.push_back(r.id);
    return out;
}

TEST(ProgramStatuses, PayloadRules) {
    struct Case {
        std::string payload;
        std::optional<Record> stored;  // nothing: the payload changes nothing
    };
    // The initialisers run id, state, app, title, msg, kind, progress. Some bad values cost just
    // their field: progress=101, an unknown kind or app=my/tool leave the rest of the record
    // stored. Others refuse the payload: a missing or unknown state, a bad id, an app of 33
    // characters, a key of 17 or broken base64. Progress is kept for working and blocked but not
    // for idle, and kind for blocked but not for working. Of repeated keys the last wins, yet a
    // later bad id still refuses everything.
    const std::vector<Case> cases = {
        {"state=working:id=a:progress=40", Record{"a", "working", {}, {}, {}, {}, 40}},
        {"state=working:id=a:progress=101", Record{"a", "working", {}, {}, {}, {}, {}}},
        {"state=working:progress=007", Record{"", "working", {}, {}, {}, {}, 7}},
        {"state=idle:progress=5", Record{"", "idle", {}, {}, {}, {}, {}}},
        {"state=blocked:kind=question:progress=3",
         Record{"", "blocked", {}, {}, {}, "question", 3}},
        {"state=working:kind=question", Record{"", "working", {}, {}, {}, {}, {}}},
        {"state=blocked:kind=Question", Record{"", "blocked", {}, {}, {}, {}, {}}},
        {"id=a:app=make", std::nullopt},
        {"state=paused", std::nullopt},
        {"state=Working", std::nullopt},
        {"state=done:id=a/b/c/d/e/f/g/h", Record{"a/b/c/d/e/f/g/h", "done", {}, {}, {}, {}, {}}},
        {"state=done:id=a/b/c/d/e/f/g/h/i", std::nullopt},
        {"state=done:id=a//b", std::nullopt},
        {"state=done:id=/a", std::nullopt},
        {"state=done:id=", std::nullopt},
        {"state=done:id=" + std::string(33, 'a'), std::nullopt},
        {"state=done:app=my/tool", Record{"", "done", {}, {}, {}, {}, {}}},
        {"state=done:app=" + std::string(33, 'a'), std::nullopt},
        {"state=done:app=" + std::string(32, 'a'),
         Record{"", "done", std::string(32, 'a'), {}, {}, {}, {}}},
        {"state=done:title=aGk=", Record{"", "done", {}, "hi", {}, {}, {}}},
        {"state=done:title=aGk", Record{"", "done", {}, "hi", {}, {}, {}}},
        {"state=done:title=aGk==", std::nullopt},
        {"state=done:title=Bw==", std::nullopt},
        {"state=done:title=aGl=", std::nullopt},
        {"state=done:msg=w4k=", Record{"", "done", {}, {}, "\xc3\x89", {}, {}}},
        {"state=done:msg=/w==", std::nullopt},
        {"state=done:ABC=1", Record{"", "done", {}, {}, {}, {}, {}}},
        {"state=done:" + std::string(17, 'k') + "=1", std::nullopt},
        {"state=done:id=x:note=hello", Record{"x", "done", {}, {}, {}, {}, {}}},
        {"state=done:id=x:note=hello world", Record{"x", "done", {}, {}, {}, {}, {}}},
        {"state=done:noequals::id=x", Record{"x", "done", {}, {}, {}, {}, {}}},
        {" state = done : id = x ", Record{"x", "done", {}, {}, {}, {}, {}}},
        {"state=idle:state=done", Record{"", "done", {}, {}, {}, {}, {}}},
        {"state=done:id=x:id=a//b", std::nullopt},
        {"state=done:id=\xff", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new store per payload, so that no earlier record can hide a refusal.
        ProgramStatuses statuses;
        statuses.apply(c.payload);
        EXPECT_EQ(only_record(statuses), c.stored);
        if (!c.stored) {
            EXPECT_TRUE(statuses.records.empty());
        }
    }
}

TEST(ProgramStatuses, ReplacingARecordDropsWhatTheNewReportLacks) {
    ProgramStatuses statuses;
    statuses.apply("state=working:id=a:progress=40:app=make");
    statuses.apply("state=working:id=b");
    // The out-of-range progress is dropped, but the report is valid and replaces the record, so
    // neither the old 40 nor app=make survives.
    statuses.apply("state=working:id=a:progress=101");
    // Replacing moves the record to the end, behind b.
    EXPECT_EQ(ids(statuses), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(statuses.records.back(), (Record{"a", "working", {}, {}, {}, {}, {}}));
}

TEST(ProgramStatuses, ClearRemovesDescendants) {
    ProgramStatuses statuses;
    // The id a/bc begins with the text a/b but is a sibling, so clearing a/b must spare it;
    // matching has to stop at a slash.
    for (const char* id : {"a", "a/b", "a/b/c", "a/bc"}) {
        statuses.apply(std::string("state=working:id=") + id);
    }
    // The kind and progress fields have no effect on a clear.
    statuses.apply("state=clear:id=a/b:kind=auth:progress=5");
    EXPECT_EQ(ids(statuses), (std::vector<std::string>{"a", "a/bc"}));
    // Without an id the clear applies to the empty root id, whose subtree takes in the two
    // remaining records.
    statuses.apply("state=clear");
    EXPECT_TRUE(statuses.records.empty());
}

TEST(ProgramStatuses, OldestRecordMakesRoom) {
    ProgramStatuses statuses;
    // Inserts r0 to r256, one more than fits, so r0 is evicted and r1 becomes the oldest.
    for (int i = 0; i < 257; ++i) statuses.apply("state=working:id=r" + std::to_string(i));
    ASSERT_EQ(statuses.records.size(), max_records);
    EXPECT_EQ(statuses.records.front().id, "r1");
    // Updating an existing identifier moves it to the end and evicts nothing.
    statuses.apply("state=done:id=r5");
    EXPECT_EQ(statuses.records.size(), max_records);
    EXPECT_EQ(statuses.records.front().id, "r1");
    EXPECT_EQ(statuses.records.back().id, "r5");
}

TEST(ProgramStatuses, FinishWorkKeepsFinishedRecordsInOrder) {
    ProgramStatuses statuses;
    for (const char* p : {"state=done:id=a", "state=working:id=b", "state=error:id=c",
                          "state=blocked:id=d", "state=idle:id=e", "state=done:id=f"}) {
        statuses.apply(p);
    }
    statuses.finish_work();
    // Done and error records stay; working, blocked and idle ones go, and the survivors keep their
    // relative order.
    EXPECT_EQ(ids(statuses), (std::vector<std::string>{"a", "c", "f"}));
}

TEST(ProgramStatuses, ReportInheritsTheNearestAncestorsApp) {
    ProgramStatuses statuses;
    EXPECT_EQ(json::write(statuses.to_json()),
              R"({"records":[],"source":"osc7501","untrusted":true})");
    // No id means the empty id, which acts as the ancestor of the records below.
    statuses.apply("state=working:app=shell");
    // There is no record for "a" yet, so the search for an app goes on past it to the root and
    // finds "shell".
    statuses.apply("state=blocked:id=a/b:kind=auth:progress=9:title=aGk=:msg=aGk=");
    EXPECT_EQ(
        json::write(statuses.to_json()),
        R"({"records":[)"
        R"({"app":"shell","id":"","kind":null,"msg":null,"progress":null,"state":"working","title":null},)"
        R"({"app":"shell","id":"a/b","kind":"auth","msg":"hi","progress":9,"state":"blocked","title":"hi"}],)"
        R"("source":"osc7501","untrusted":true})");
    // Now "a" is nearer than the root, so the report for a/b changes from shell to tool although
    // a/b itself was not updated.
    statuses.apply("state=working:id=a:app=tool");
    const json::Value report = statuses.to_json();
    const json::Array& records = *report.find("records")->if_array();
    // Index 1 is still a/b, because the new record for "a" was appended after it.
    EXPECT_EQ(*records[1].find("app")->if_string(), "tool");
    // The stored record keeps no app of its own.
    EXPECT_FALSE(statuses.records[1].app.has_value());
}

TEST(ProgramStatuses, IdentifierAndText) {
    // The second argument says whether slash-separated paths are allowed; without it a slash is
    // refused.
    EXPECT_TRUE(identifier("a.b-c_d+E9", false));
    EXPECT_FALSE(identifier("a/b", false));
    EXPECT_FALSE(identifier("", false));
    EXPECT_FALSE(identifier(std::string(33, 'a'), false));
    // Three parts of 32, one of 29 and three slashes: 96 + 29 + 3 = 128, the longest path
    // accepted.
    const std::string eight = std::string(32, 'a') + "/" + std::string(32, 'b') + "/" +
                              std::string(32, 'c') + "/" + std::string(29, 'd');
    EXPECT_EQ(eight.size(), 128u);
    EXPECT_TRUE(identifier(eight, true));
    // The last part would be 30 characters, within its own limit of 32, so it is the total of 129
    // that fails.
    EXPECT_FALSE(identifier(eight + "d", true));
    EXPECT_FALSE(identifier("a/", true));

    // Empty input is valid and gives an empty string, which differs from the nullopt of a refusal.
    EXPECT_EQ(text("", 4, 4), "");
    EXPECT_EQ(text("aGk=", 4, 4), "hi");
    // The second argument limits the encoded length: 4 characters against 3.
    EXPECT_EQ(text("aGk=", 3, 4), std::nullopt);
    // The third argument limits the decoded length: "hi" has 2 bytes against 1.
    EXPECT_EQ(text("aGk=", 4, 1), std::nullopt);
    EXPECT_EQ(text("aGk===", 8, 8), std::nullopt);
    // A single base64 character carries six bits, too few for a byte.
    EXPECT_EQ(text("a", 8, 8), std::nullopt);
}

}  // namespace
}  // namespace ombrix::program_status
