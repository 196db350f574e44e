// The bridge over a scripted table of the engine's four functions: what is sent, what comes back,
// and that every reply buffer is freed exactly once with the pointer and length handed out.
#include "app/bridge/CoreBridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/base/app_json.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/tests/FakeEngine.h"

namespace ombrix::app {
namespace {

using testing::fake;
using testing::FakeEngine;

// Being at namespace scope, it can be used in the tests' lambdas without a capture.
const EngineFunctions& table = FakeEngine::table();

// The fake is shared by the whole process, so each test resets it on both sides. Locals of a test
// body are gone before `TearDown` runs, so a reply still held at the end of a test has been
// released by the time the buffers are counted.
class CoreBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { FakeEngine::reset(); }
    void TearDown() override {
        // These checks must come before the reset, which frees leftover buffers and would hide a
        // leak.
        EXPECT_TRUE(fake.live.empty()) << fake.live.size() << " buffers never freed";
        EXPECT_EQ(fake.badFrees, 0);
        FakeEngine::reset();
    }

    // Returns the sentence of the bridge's own error; other exception types pass through and fail
    // the test. The "(no failure)" text keeps success apart from an engine error whose sentence is
    // empty, which is one of the envelope cases.
    static std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const OmbrixError& e) {
            return e.what();
        }
        return "(no failure)";
    }
};

// `size` must be at least 24, because the unsigned subtraction would wrap below that. The letter
// needs no JSON escape, so each one adds exactly one byte.
nlohmann::json requestOfSize(std::size_t size) {
    // {"op":"input","text":"…"} is 24 bytes around the text.
    return {{"op", "input"}, {"text", std::string(size - 24, 'a')}};
}

TEST_F(CoreBridgeTest, OtherABIVersionSendsNothing) {
    fake.abi = 2;
    EXPECT_EQ(failure([] {
                  (void)CoreBridge::call({{"op", "version"}}, table);
              }),
              "Incompatible Ombrix core ABI");
    // The script would have answered successfully, so an empty list proves that the version is
    // checked before anything is sent.
    EXPECT_TRUE(fake.requests.empty());
}

TEST_F(CoreBridgeTest, RequestOfOneMebibyteIsSentAndOneByteMoreIsNot) {
    (void)CoreBridge::raw(requestOfSize(CoreBridge::maxRequestBytes), table);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].size(), CoreBridge::maxRequestBytes);
    EXPECT_EQ(failure([] { (void)CoreBridge::raw(requestOfSize(1'048'577), table); }),
              "Request too large");
    // Still one request: the size is checked on the serialised bytes before the engine is reached.
    EXPECT_EQ(fake.requests.size(), 1u);
}

TEST_F(CoreBridgeTest, RefusedRepliesAreFreedAsTheyCame) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        std::optional<std::size_t> length;
    };
    // The empty reply has length 0, while the null one has no buffer at all. The last case sets
    // only a length, which overrides the missing reply, and lies one byte past the limit.
    const Case cases[] = {
        {"null", std::nullopt, std::nullopt},
        {"empty", std::string(), std::nullopt},
        {"8 MiB + 1", std::nullopt, CoreBridge::maxReplyBytes + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reply = c.reply;
        fake.replyLength = c.length;
        const int before = fake.frees;
        EXPECT_EQ(failure([] {
                      (void)CoreBridge::raw({{"op", "version"}}, table);
                  }),
                  "Invalid core response");
        // Holds for the null reply as well: the engine's free function is called once whatever
        // came back, even when the reply is refused.
        EXPECT_EQ(fake.frees, before + 1);
        EXPECT_TRUE(fake.live.empty());
    }
}

TEST_F(CoreBridgeTest, ReplyOfEightMebibytesIsHandedOverUncopied) {
    // The filler is plain "x" bytes and not JSON, which is accepted because `raw` checks the
    // length and leaves parsing to `call`.
    fake.replyLength = CoreBridge::maxReplyBytes;
    Data reply = CoreBridge::raw({{"op", "snapshot"}}, table);
    ASSERT_EQ(fake.live.size(), 1u);
    // The same address as the engine's buffer, so the reply owns that memory and must free it
    // through the table.
    EXPECT_EQ(reply.data(), fake.live.begin()->first);
    EXPECT_EQ(reply.size(), CoreBridge::maxReplyBytes);
    EXPECT_EQ(fake.frees, 0);
    // Drops the last owner, and the buffer is freed at once.
    reply = Data();
    EXPECT_EQ(fake.frees, 1);
}

TEST_F(CoreBridgeTest, SliceOutlivingTheReplyKeepsTheBufferUntilItGoes) {
    fake.reply = R"({"version":1,"ok":true,"data":{"a":1}})";
    std::optional<Data> tail;
    {
        const Data reply = CoreBridge::raw({{"op", "version"}}, table);
        const Data copy = reply;
        // Offset 30 is just past "data": in this reply (13 bytes for the version, 10 for "ok", 7
        // for the key). The slice runs to the end, so it includes the envelope's closing brace. It
        // shares ownership, so the buffer outlives both `reply` and `copy`.
        tail = copy.slice(30);
    }
    EXPECT_EQ(fake.frees, 0);
    EXPECT_EQ(tail->view(), R"({"a":1}})");
    tail.reset();
    EXPECT_EQ(fake.frees, 1);
}

TEST_F(CoreBridgeTest, CallReturnsTheDataAndFreesTheReplyBeforeReturning) {
    fake.reply = R"({"ok":true,"data":{"id":7,"b":[true]},"version":1,"extra":0})";
    const Data data = CoreBridge::call({{"op", "create"}}, table);
    EXPECT_EQ(data.view(), R"({"id":7,"b":[true]})");
    // Already freed while `data` is still held, so the result does not rest on the engine's
    // buffer. The data keeps its key order, "id" before "b".
    EXPECT_EQ(fake.frees, 1);
    EXPECT_TRUE(fake.live.empty());
}

TEST_F(CoreBridgeTest, EnvelopeFailures) {
    struct Case {
        const char* reply;
        const char* sentence;
    };
    // "version" must be the number 1 and "ok" a real Boolean; 1 or "yes" won't do. Data of the
    // wrong type is a schema failure, but absent data has its own sentence. A refusal passes on
    // the engine's text as it is, even when empty, and falls back to "Unknown core failure" when
    // the error is missing or not a string.
    const Case cases[] = {
        {R"({"version":2,"ok":true,"data":{}})", "Invalid core response schema"},
        {R"({"ok":true,"data":{}})", "Invalid core response schema"},
        {R"({"version":"1","ok":true,"data":{}})", "Invalid core response schema"},
        {R"({"version":1,"ok":"yes","data":{}})", "Invalid core response schema"},
        {R"({"version":1,"ok":1,"data":{}})", "Invalid core response schema"},
        {R"({"version":1})", "Invalid core response schema"},
        {R"([{"version":1,"ok":true,"data":{}}])", "Invalid core response schema"},
        {R"({"version":1,"ok":true,"data":"text"})", "Invalid core response schema"},
        {R"({"version":1,"ok":true})", "Missing response data"},
        {R"({"version":1,"ok":false,"error":"unknown or closed session"})",
         "unknown or closed session"},
        {R"({"version":1,"ok":false,"error":""})", ""},
        {R"({"version":1,"ok":false})", "Unknown core failure"},
        {R"({"version":1,"ok":false,"error":5})", "Unknown core failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        fake.reply = c.reply;
        EXPECT_EQ(failure([] { (void)CoreBridge::call({{"op", "version"}}, table); }), c.sentence);
        EXPECT_TRUE(fake.live.empty());
    }
}

TEST_F(CoreBridgeTest, ReplyThatIsNotJSONIsADecodingError) {
    // 100,000 open arrays must end in an ordinary decoding error; a parser that recursed without a
    // depth limit could exhaust the stack.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    for (const std::string& reply : {std::string("{\"version\":1,"), std::string("\x01"), deep}) {
        SCOPED_TRACE(reply.substr(0, 16));
        fake.reply = reply;
        EXPECT_THROW((void)CoreBridge::call({{"op", "version"}}, table), DecodingError);
        // The buffer must be released on the exception path too.
        EXPECT_TRUE(fake.live.empty());
    }
}

}  // namespace
}  // namespace ombrix::app
