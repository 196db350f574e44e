// Chrome documents from the snapshot's JSON: every check with its sentence, the derived line and
// the sprite frame shown.
#include "app/bridge/ChromeDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

ChromeDocument decode(const std::string& text) {
    return ChromeDocument::decode(app_json::parse(text));
}

/// The sentence of the decoding failure, or "(decoded)".
std::string failure(const std::string& text) {
    // Only a decoding error is turned into text. Any other exception leaves the helper and fails
    // the test, so a wrong error type can't pass as a wrong sentence.
    try {
        (void)decode(text);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(decoded)";
}

// One frame in base64, with each byte set to `fill`. A valid frame needs width × height × 4 bytes,
// so 1 by 1 takes 4 and 32 by 32 takes 4096.
std::string frameOf(std::size_t bytes, std::uint8_t fill) {
    return base64::encode(std::vector<std::uint8_t>(bytes, fill));
}

// Builds a document holding just a sprite. Frame strings go in unescaped, so a backslash sequence
// in one is read as a JSON escape. The sizes are not checked against the frames, which lets a case
// get exactly one of them wrong.
std::string sprite(int w, int h, const std::vector<std::string>& frames) {
    std::string list;
    for (const std::string& f : frames) list += (list.empty() ? "\"" : ",\"") + f + "\"";
    return R"({"sprite":{"w":)" + std::to_string(w) + R"(,"h":)" + std::to_string(h) +
           R"(,"frames":[)" + list + "]}}";
}

TEST(ChromeDocument, ChecksFailWithTheirSentences) {
    struct Case {
        std::string json;
        const char* sentence;
    };
    // Order matters where a case breaks two rules: the 0 by 1 sprite also has no frames, and the
    // size sentence wins. The others stay valid elsewhere: 132 bytes is right for 1 by 33, so only
    // the height is at fault, and 4095 is one byte short of 32 × 32 × 4. "AAAAAA" would hold four
    // bytes but lacks the "==" padding.
    const Case cases[] = {
        {R"({"mark":"Busy"})", "chrome mark must be idle, busy, error, or a frame"},
        {R"({"mark":4})", "chrome mark frame must be 0..3"},
        {R"({"mark":-1})", "chrome mark frame must be 0..3"},
        {R"({"progress":1.0000001})", "chrome progress out of range"},
        {R"({"progress":-0.1})", "chrome progress out of range"},
        {R"({"progress":"50%"})", "chrome progress must be a fraction or indeterminate"},
        {sprite(0, 1, {}), "chrome sprite size must be 1..32 by 1..32"},
        {sprite(1, 33, {frameOf(132, 0)}), "chrome sprite size must be 1..32 by 1..32"},
        {sprite(1, 1, {}), "chrome sprite must have 1..4 frames"},
        {sprite(1, 1, {frameOf(4, 0), frameOf(4, 0), frameOf(4, 0), frameOf(4, 0), frameOf(4, 0)}),
         "chrome sprite must have 1..4 frames"},
        {sprite(32, 32, {frameOf(4095, 7)}), "chrome sprite frame is not inline RGBA8"},
        {sprite(1, 1, {"AAAA\\nAAA="}), "chrome sprite frame is not inline RGBA8"},
        {sprite(1, 1, {"AAAAAA"}), "chrome sprite frame is not inline RGBA8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        EXPECT_EQ(failure(c.json), c.sentence);
    }
}

TEST(ChromeDocument, WrongTypesAndMissingKeysAreTheReadersErrors) {
    // Only the error type is checked here. A string of the wrong value, such as "Busy" above, gets
    // the document's own sentence, but a value of the wrong JSON type or a missing required key
    // does not promise one.
    for (const char* json : {R"({"progress":true})", R"({"mark":2.5})", R"({"mark":true})",
                             R"({"status":{"text":"a"}})", R"({"sprite":{"w":1,"h":1}})",
                             R"({"sprite":{"w":"1","h":1,"frames":[]}})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW((void)decode(json), DecodingError);
    }
}

TEST(ChromeDocument, PresentationJoinsStatusTextAndProgress) {
    struct Case {
        const char* json;
        std::optional<std::string> line;
    };
    // An empty status text counts as no text, so "50%" stands without a leading space. Progress 0
    // still shows, unlike absent progress. 0.125 is 12.5 percent and gives 13%, so halves round up
    // and not to the even 12. Marks and unknown keys add nothing, and null equals absent.
    const Case cases[] = {
        {R"({})", std::nullopt},
        {R"({"status":{"text":"","tone":"info"}})", std::nullopt},
        {R"({"status":{"text":"","tone":"info"},"progress":0.5})", "50%"},
        {R"({"status":{"text":"Building","tone":"warn"},"progress":"indeterminate"})",
         "Building \u2026"},
        {R"({"progress":0.125})", "13%"},
        {R"({"progress":0})", "0%"},
        {R"({"progress":1,"mark":"busy","extra":[1]})", "100%"},
        {R"({"status":null,"mark":null,"progress":null,"sprite":null})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decode(c.json).presentation(), c.line);
    }
}

TEST(ChromeDocument, ShownPixelsFollowTheMarkUnlessMotionIsReduced) {
    const std::vector<std::string> four = {frameOf(4, 0), frameOf(4, 1), frameOf(4, 2),
                                           frameOf(4, 3)};
    // Frames are filled with their own index, so the first byte tells which one was chosen; -1
    // means no sprite. Returning a number keeps no pointer past the life of the local document.
    const auto shown = [](const std::string& json, bool reduce) -> int {
        const ChromeDocument document = decode(json);
        const auto* pixels = document.shownPixels(reduce);
        return pixels ? (*pixels)[0] : -1;
    };
    // Drops the sprite document's closing brace to append a mark. `mark` is raw JSON, so a named
    // mark has to bring its own quotes.
    const auto with = [](const std::string& spriteJSON, const char* mark) {
        return spriteJSON.substr(0, spriteJSON.size() - 1) + R"(,"mark":)" + mark + "}";
    };
    EXPECT_EQ(shown(with(sprite(1, 1, four), "2"), false), 2);
    EXPECT_EQ(shown(with(sprite(1, 1, four), "2"), true), 0);
    // Mark 3 with two frames falls back to frame 0. It neither wraps round (3 mod 2 would give 1)
    // nor stops at the last frame.
    EXPECT_EQ(shown(with(sprite(1, 1, {four[0], four[1]}), "3"), false), 0);
    EXPECT_EQ(shown(with(sprite(1, 1, four), "\"busy\""), false), 0);
    EXPECT_EQ(shown(sprite(1, 1, four), false), 0);
    EXPECT_EQ(shown("{}", false), -1);

    // The largest sprite allowed. It also shows that a sprite alone gives no text line.
    const ChromeDocument spriteOnly = decode(sprite(32, 32, {frameOf(4096, 9)}));
    EXPECT_EQ(spriteOnly.presentation(), std::nullopt);
    ASSERT_NE(spriteOnly.shownPixels(false), nullptr);
    EXPECT_EQ(spriteOnly.shownPixels(false)->size(), 4096u);
}

TEST(ChromeDocument, EqualityAndEncodingRoundTrip) {
    // This text is compared byte for byte after encoding, so its key order and lack of spaces must
    // match the writer's. 0.25 is exact in binary and prints back unchanged.
    const std::string json = R"({"status":{"text":"Tests","tone":"info"},"mark":1,"progress":0.25,)"
                             R"("sprite":{"w":1,"h":1,"frames":[")" +
                             frameOf(4, 5) + R"(","AAAAAA=="]}})";
    const ChromeDocument a = decode(json);
    EXPECT_EQ(a, decode(json));
    EXPECT_EQ(ChromeDocument::decode(a.encode()), a);
    EXPECT_EQ(app_json::write(a.encode()), json);

    ChromeDocument otherByte = a;
    // The last byte of the last frame, so a comparison that stopped at sizes or at the first frame
    // would miss it.
    otherByte.sprite->frames[1][3] = 1;
    EXPECT_NE(otherByte, a);
    ChromeDocument otherTone = a;
    otherTone.status->tone = "warn";
    EXPECT_NE(otherTone, a);
    // Absent members are left out of the encoding and not written as null.
    EXPECT_EQ(app_json::write(decode(R"({"mark":"error","progress":"indeterminate"})").encode()),
              R"({"mark":"error","progress":"indeterminate"})");
}

}  // namespace
}  // namespace ombrix::app
