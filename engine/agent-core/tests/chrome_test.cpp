/*
 * Checks how Chrome validates updates, which exact error texts it returns and what it reports at a
 * given time. Three tests send JSON bytes through apply_bytes() and compare the reported document
 * as text. The other two enter further in: one hands apply() a ChromeInput filled by hand, the
 * other calls the member readers on parsed JSON values.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/agent-core/chrome.h"
#include "engine/common/base64.h"
#include "engine/common/json.h"

namespace ombrix::chrome {
namespace {

/// The document as reported at `now`, or "none".
std::string shown(const Chrome& chrome, std::uint64_t now = 0) {
    // to_json() returns nothing when no member is left to show. The word "none" stands for that,
    // so documents and errors fit the same string column. The default time 0 lies before the
    // expiries used in these tests.
    const std::optional<json::Value> document = chrome.to_json(now);
    return document ? json::write(*document) : "none";
}

// Counts pieces, not bytes: 130 times the two-byte "\xc3\xa9" is 260 bytes but 130 characters.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// `bytes` is the size before encoding. A pixel takes 4 bytes, so 12 bytes are three pixels and
// cannot fill a 2 by 2 sprite.
std::string frame_of(std::size_t bytes) {
    return base64::encode(std::string(bytes, '\x7f'));
}

// Some rows fix the order of checks. With `clear` true the nonsense mark is not reported, and a
// sprite with a URL gets the source error even though its size of 0 by 0 is wrong too.
TEST(Chrome, UpdatesAndTheirErrors) {
    // 2 * 2 pixels * 4 bytes, the exact size for the sprites below with w 2 and h 2.
    const std::string f16 = frame_of(16);
    struct Case {
        std::string payload;
        std::string result;  // the document shown after it, or the error
    };
    // The text limit is 128 characters, not bytes: 130 two-byte characters are cut to 128, just as
    // 200 x's are. Mark 4 fits the number type and gets the range error, while 256, -1 and 1.0
    // match no input variant. Space around a Base64 frame is dropped, but a line break inside it
    // or absent padding is refused. An array is read by position: clear, status, mark, progress,
    // sprite.
    const std::vector<Case> cases = {
        {R"({"clear":true,"mark":"nonsense"})", "none"},
        {R"({})", "chrome update is empty; set clear to remove the document"},
        {R"({"clear":false})", "chrome update is empty; set clear to remove the document"},
        {R"({"status":null,"mark":null})",
         "chrome update is empty; set clear to remove the document"},
        {R"({"status":{"text":"a\u0007b","tone":"info"}})",
         R"({"status":{"text":"ab","tone":"info"}})"},
        {R"({"status":{"text":")" + std::string(200, 'x') + R"(","tone":"warn"}})",
         R"({"status":{"text":")" + std::string(128, 'x') + R"(","tone":"warn"}})"},
        {R"({"status":{"text":")" + repeat("\xc3\xa9", 130) + R"(","tone":"warn"}})",
         R"({"status":{"text":")" + repeat("\xc3\xa9", 128) + R"(","tone":"warn"}})"},
        {R"({"status":{"text":"\u0085\u0001","tone":"error"}})", "none"},
        {R"({"status":{"text":"","tone":"loud"}})",
         "chrome status tone must be info, warn, or error"},
        {R"({"status":{"text":"x"}})", "invalid chrome document: missing field `tone`"},
        {R"({"status":["x","info",null]})", R"({"status":{"text":"x","tone":"info"}})"},
        {R"({"mark":3})", R"({"mark":3})"},
        {R"({"mark":"busy"})", R"({"mark":"busy"})"},
        {R"({"mark":4})", "chrome mark frame must be 0..3"},
        {R"({"mark":"Busy"})", "chrome mark must be idle, busy, error, or a frame 0..3"},
        {R"({"mark":256})",
         "invalid chrome document: data did not match any variant of untagged enum MarkInput"},
        {R"({"mark":-1})",
         "invalid chrome document: data did not match any variant of untagged enum MarkInput"},
        {R"({"mark":1.0})",
         "invalid chrome document: data did not match any variant of untagged enum MarkInput"},
        {R"({"progress":0})", R"({"progress":0.0})"},
        {R"({"progress":1})", R"({"progress":1.0})"},
        {R"({"progress":0.5})", R"({"progress":0.5})"},
        {R"({"progress":"indeterminate"})", R"({"progress":"indeterminate"})"},
        {R"({"progress":1.5})", "chrome progress must be from 0 through 1, or indeterminate"},
        {R"({"progress":-0.1})", "chrome progress must be from 0 through 1, or indeterminate"},
        {R"({"progress":"half"})", "chrome progress must be from 0 through 1, or indeterminate"},
        {R"({"progress":true})",
         "invalid chrome document: data did not match any variant of untagged enum ProgressInput"},
        {R"({"sprite":{"w":2,"h":2,"frames":[")" + f16 + R"("]}})",
         R"({"sprite":{"frames":[")" + f16 + R"("],"h":2,"w":2}})"},
        {R"({"sprite":{"w":2,"h":2,"frames":[" )" + f16 + R"(\n"],"source":"rgba"}})",
         R"({"sprite":{"frames":[")" + f16 + R"("],"h":2,"w":2}})"},
        {R"({"sprite":{"w":2,"h":2,"frames":[")" + f16 + R"("],"source":"inline"}})",
         R"({"sprite":{"frames":[")" + f16 + R"("],"h":2,"w":2}})"},
        {R"({"sprite":{"w":2,"h":2,"frames":[")" + frame_of(12) + R"("]}})",
         "chrome sprite frame does not match its width and height"},
        {R"({"sprite":{"w":1,"h":1,"frames":[")" + frame_of(3000) + R"("]}})",
         "chrome sprite frame does not match its width and height"},
        {R"({"sprite":{"w":0,"h":2,"frames":[]}})", "chrome sprite must be 1..32 by 1..32 pixels"},
        {R"({"sprite":{"w":33,"h":2,"frames":[]}})", "chrome sprite must be 1..32 by 1..32 pixels"},
        {R"({"sprite":{"w":1,"h":1,"frames":["AAAAAA==","AAAAAA==","AAAAAA==","AAAAAA==","AAAAAA=="]}})",
         "chrome sprite must contain 1..4 frames"},
        {R"({"sprite":{"w":0,"h":0,"url":"http://x"}})",
         "chrome sprite rejects file, URL, and shared-memory sources"},
        {R"({"sprite":{"w":2,"h":2,"frames":[")" + f16 + R"("],"source":"file"}})",
         "chrome sprite rejects file, URL, and shared-memory sources"},
        {R"({"sprite":{"w":2,"h":2}})", "chrome sprite needs inline RGBA frames"},
        {R"({"sprite":{"w":1,"h":1,"frames":["AAAA\nAA=="]}})",
         "chrome sprite frame is not base64 RGBA"},
        {R"({"sprite":{"w":1,"h":1,"frames":["AAAAAA"]}})",
         "chrome sprite frame is not base64 RGBA"},
        {R"({"sprite":{"w":-1,"h":1}})",
         "invalid chrome document: invalid value: integer `-1`, expected u32"},
        {R"({"mark":"idle","mark":"busy"})", "invalid chrome document: duplicate field `mark`"},
        {R"({"colour":1})",
         "invalid chrome document: unknown field `colour`, expected one of `clear`, `status`, "
         "`mark`, `progress`, `sprite`"},
        {R"({"clear":null})", "invalid chrome document: invalid type: null, expected a boolean"},
        {R"([false,null,"busy",null,null])", R"({"mark":"busy"})"},
        {R"(  {"mark":0} )", R"({"mark":0})"},
        {R"({"mark":0} x)", "invalid chrome document: trailing characters at line 1 column 12"},
        {R"("busy")",
         "invalid chrome document: invalid type: string \"busy\", expected struct ChromeInput"},
        {"", "invalid chrome document: EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        // The payload is cut because some are long: the 3000-byte frame alone is 4000 Base64
        // characters.
        SCOPED_TRACE(c.payload.substr(0, 80));
        // A new object per row keeps a document from an earlier row out of the result.
        Chrome chrome;
        const auto result = chrome.apply_bytes(c.payload);
        // Comparing text on both paths makes an unexpected error or an unexpected success show up
        // in the failure message.
        EXPECT_EQ(result ? shown(chrome) : result.error(), c.result);
        // A refused update must not leave part of itself behind.
        if (!result) {
            EXPECT_EQ(chrome, Chrome{});
        }
    }
}

TEST(Chrome, EachUpdateReplacesTheWholeDocument) {
    Chrome chrome;
    // Sets three members, so that any left over after a later update would be visible.
    const std::string good = R"({"status":{"text":"building","tone":"info"},"mark":"busy",)"
                             R"("progress":0.5})";
    ASSERT_TRUE(chrome.apply_bytes(good));
    // Compared as an object, which also covers stored state that the JSON does not show.
    const Chrome before = chrome;

    // A failing update leaves the good document in place.
    EXPECT_FALSE(chrome.apply_bytes(R"({"mark":"idle","sprite":{"w":1,"h":1,"frames":["x"]}})"));
    // The mark in that update was valid, so this also shows that it was not stored before the
    // frame "x" was refused.
    EXPECT_EQ(chrome, before);

    ASSERT_TRUE(chrome.apply_bytes(R"({"mark":"idle"})"));
    // The old status and progress are gone: members absent from an update are removed, not kept.
    EXPECT_EQ(shown(chrome), R"({"mark":"idle"})");

    // A status of control characters only clears the status line, and everything else with it.
    ASSERT_TRUE(chrome.apply_bytes(good));
    ASSERT_TRUE(chrome.apply_bytes(R"({"status":{"text":"\u0007","tone":"info"}})"));
    EXPECT_EQ(shown(chrome), "none");
}

// `expires` belongs to the status but also governs the progress. Both show while the time is below
// it, so 999 is the last moment for 1000.
TEST(Chrome, ExpiryHidesStatusAndProgressOnly) {
    Chrome chrome;
    ASSERT_TRUE(chrome.apply_bytes(
        R"({"status":{"text":"s","tone":"warn","expires":1000},"progress":"indeterminate"})"));
    EXPECT_EQ(shown(chrome, 999),
              R"({"progress":"indeterminate","status":{"text":"s","tone":"warn"}})");
    EXPECT_EQ(shown(chrome, 1000), "none");
    // Expiry only affects the report; the stored status remains.
    EXPECT_TRUE(chrome.status.has_value());

    // An empty status line keeps its expiry for the progress.
    ASSERT_TRUE(chrome.apply_bytes(
        R"({"status":{"text":"","tone":"info","expires":5},"progress":1,"mark":2})"));
    EXPECT_EQ(shown(chrome, 4), R"({"mark":2,"progress":1.0})");
    // The mark has no expiry, so it outlasts the progress.
    EXPECT_EQ(shown(chrome, 5), R"({"mark":2})");
    EXPECT_EQ(shown(Chrome{}), "none");
}

// Records built in code can hold what JSON cannot deliver, such as NaN, so apply() has to check
// values itself.
TEST(Chrome, ApplyTakesRecordsBuiltByTheHost) {
    Chrome chrome;
    ChromeInput input;
    input.mark = MarkInput(std::uint8_t{9});
    EXPECT_EQ(chrome.apply(input).error(), "chrome mark frame must be 0..3");
    input.mark = MarkInput(std::string("error"));
    // NaN compares false with both bounds, so a test for "below 0 or above 1" alone would let it
    // through.
    input.progress = ProgressInput(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(chrome.apply(input).error(),
              "chrome progress must be from 0 through 1, or indeterminate");
    // Without this the NaN would make the next apply() fail as well.
    input.progress.reset();
    input.status = StatusInput{"bad \xff utf-8", "error", std::nullopt};
    ASSERT_TRUE(chrome.apply(input));
    // The invalid byte is dropped without a replacement character, which leaves the two spaces
    // side by side.
    EXPECT_EQ(chrome.status->text, "bad  utf-8");
    EXPECT_EQ(chrome.mark, (Mark{Mark::Kind::Error, 0}));
}

// The readers' errors come without the "invalid chrome document: " prefix that apply_bytes() puts
// before such texts.
TEST(Chrome, MemberReadersForTheRequestDecoder) {
    // Dereferences the parse result unchecked, so each text passed in must be valid JSON.
    const auto value = [](std::string_view text) { return *json::parse(text); };
    EXPECT_EQ(read_status(value(R"({"text":"t","tone":"info","expires":null})"))->expires,
              std::nullopt);
    // The array form needs all three elements, with null for no expiry, although the object form
    // may omit `expires`.
    EXPECT_EQ(read_status(value(R"(["t","info"])")).error(),
              "invalid length 2, expected struct StatusInput with 3 elements");
    EXPECT_EQ(read_sprite(value(R"({"w":1})")).error(), "missing field `h`");
    EXPECT_EQ(read_sprite(value(R"({"w":1,"h":1,"frames":[1]})")).error(),
              "invalid type: integer `1`, expected a string");
    // The reader checks only the type. The range is left to apply(), so -3 comes through here
    // while the table's -0.1 is refused.
    EXPECT_EQ(std::get<double>(*read_progress(value("-3"))), -3.0);
    // A name stays a string at this stage; apply() turns it into a Mark::Kind.
    EXPECT_EQ(std::get<std::string>(*read_mark(value(R"("idle")"))), "idle");
}

}  // namespace
}  // namespace ombrix::chrome
