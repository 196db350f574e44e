// The engine's contract as programs see it: every exchange goes through the four C functions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/base64.h"
#include "engine/common/json.h"
#include "engine/core/lib.h"
#include "engine/core/session.h"
#include "engine/include/ombrix.h"
#include "engine/vt/terminal.h"

namespace {

using namespace ombrix;

// The reply is copied by its length, not up to a NUL, because a binary snapshot carries NUL bytes
// after its JSON head. The copy is taken before the buffer goes back to the engine, which must get
// the same pointer and length it handed out.
std::string call(std::string_view request) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    EXPECT_NE(reply.data, nullptr);
    std::string out(reinterpret_cast<const char*>(reply.data), reply.len);
    ombrix_buffer_free_v1(reply.data, reply.len);
    return out;
}

// The result includes the surrounding quotes, so it is pasted into a request as a complete JSON
// value. Control bytes in terminal output and quotes in queries are escaped here.
std::string quoted(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// Tests compare whole replies as text, so the key order matters: error, ok, version. The fixed
// replies for a bad buffer and for an oversized reply put version first and therefore cannot be
// built with this helper.
std::string error_reply(std::string_view sentence) {
    return R"({"error":)" + quoted(sentence) + R"(,"ok":false,"version":1})";
}

// The reply of a feed or close that succeeded: there is nothing to return, but the data object is
// still present.
constexpr std::string_view empty_data = R"({"data":{},"ok":true,"version":1})";

// Parses only the part before the first NUL, which cuts off the cell block of a binary snapshot.
// Without a NUL, find gives npos and substr keeps the whole text. An error reply is recorded as a
// test failure and yields a default value, so tests that expect a refusal must compare the text
// from call() instead.
json::Value data_of(const std::string& reply) {
    auto parsed = json::parse(reply.substr(0, reply.find('\0')));
    EXPECT_TRUE(parsed) << reply;
    if (!parsed || parsed->find("ok") == nullptr || !*parsed->find("ok")->if_bool()) {
        ADD_FAILURE() << reply;
        return {};
    }
    return *parsed->find("data");
}

// Returns 0 when no id came back, which the tests treat as "no session". The comma before extra is
// written unconditionally, so extra must hold at least one member. The caller owns the session and
// has to close it, or it keeps one of the limited places for later tests.
std::uint64_t create(std::string_view extra = R"("headless":true)",
                     std::string_view size = R"("cols":20,"rows":4)") {
    const json::Value data =
        data_of(call(R"({"op":"create",)" + std::string(size) + "," + std::string(extra) + "}"));
    const json::Value* id = data.find("id");
    return id && id->if_unsigned() ? *id->if_unsigned() : 0;
}

std::string close(std::uint64_t id) {
    return call(R"({"op":"close","id":)" + std::to_string(id) + "}");
}

/// A headless session closed at the end of the scope.
struct Headless {
    // The extra members replace the default "headless":true, so passing a shell and a folder
    // instead gives a live session under the same scope guard.
    explicit Headless(std::string_view extra = R"("headless":true)",
                      std::string_view size = R"("cols":20,"rows":4)")
        : id(create(extra, size)) {}
    // Closing an id twice is answered as success, so a test may close the session early and still
    // let this run. Copying the struct would make both copies close the same id.
    ~Headless() { (void)close(id); }
    // The rest is raw JSON members without a leading comma. For session 5, op("snapshot",
    // "\"compact\":true") sends {"op":"snapshot","id":5,"compact":true}.
    std::string op(std::string_view op, std::string_view rest = "") const {
        std::string text = R"({"op":")" + std::string(op) + R"(","id":)" + std::to_string(id);
        if (!rest.empty()) text += "," + std::string(rest);
        return call(text + "}");
    }
    std::string feed(std::string_view text) const {
        return op("feed", R"("text":)" + quoted(text));
    }
    std::uint64_t id;
};

// Separates two kinds of bad input. A null pointer or an excessive length gets the fixed reply
// before any parsing, while a valid pointer with length zero reaches the JSON reader and gets the
// reader's own sentence about an early end.
TEST(CInterface, RefusesBadBuffersWithTheFixedReply) {
    constexpr std::string_view invalid =
        R"({"version":1,"ok":false,"error":"invalid request buffer"})";
    EXPECT_EQ(ombrix_abi_version(), 1u);
    EXPECT_EQ(invalid.size(), 57u);

    OmbrixBuffer reply = ombrix_request_v1(nullptr, 0);
    ASSERT_NE(reply.data, nullptr);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(reply.data), reply.len), invalid);
    ombrix_buffer_free_v1(reply.data, reply.len);

    // The length decides before any byte is read: the pointer may not cover it.
    const std::uint8_t byte = '{';
    reply = ombrix_request_v1(&byte, lib::max_request_bytes + 1);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(reply.data), reply.len), invalid);
    ombrix_buffer_free_v1(reply.data, reply.len);

    // Padding with spaces brings a valid request to exactly the limit. This shows that the limit
    // itself is still accepted and that white space after the JSON value is allowed.
    std::string largest = R"({"op":"version"})";
    largest.resize(lib::max_request_bytes, ' ');
    EXPECT_EQ(
        call(largest),
        R"({"data":{"abi":1,"engine":"ombrix-vt","platform":"linux","schema":1},"ok":true,"version":1})");

    reply = ombrix_request_v1(&byte, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data), reply.len),
              error_reply("EOF while parsing a value at line 1 column 0"));
    ombrix_buffer_free_v1(reply.data, reply.len);

    // Both calls must do nothing: a null pointer is ignored whatever length comes with it, and a
    // length of zero is ignored whatever the pointer. The second pointer refers to the stack,
    // which no allocator could take back.
    ombrix_buffer_free_v1(nullptr, 12);
    std::uint8_t untouched = 7;
    ombrix_buffer_free_v1(&untouched, 0);
}

// Calls lib::hand_over directly, because that allows a reply of an exact size without finding an
// operation that produces one. A reply of max_reply_bytes passes unchanged; one byte more and the
// whole reply is replaced, not truncated.
TEST(CInterface, RepliesAboveEightMebibytesAreReplacedWhateverTheOperation) {
    const auto finish = [](std::size_t size) {
        const OmbrixBuffer out = lib::hand_over(wire::Reply(std::string(size, 'x')));
        std::string bytes(reinterpret_cast<const char*>(out.data), out.len);
        ombrix_buffer_free_v1(out.data, out.len);
        return bytes;
    };
    EXPECT_EQ(finish(lib::max_reply_bytes).size(), lib::max_reply_bytes);
    EXPECT_EQ(finish(lib::max_reply_bytes + 1),
              R"({"version":1,"ok":false,"error":"snapshot exceeds 8 MiB"})");
    // An empty reply still comes with a non-null pointer, which keeps the promise that call()
    // checks on each exchange.
    const OmbrixBuffer empty = lib::hand_over(wire::Reply());
    EXPECT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.len, 0u);
    ombrix_buffer_free_v1(empty.data, empty.len);
}

TEST(FrontDoor, RefusesMalformedRequestsWithTheReadersSentence) {
    const struct {
        std::string_view request;
        std::string_view sentence;
    } cases[] = {
        {R"({"op":"version","id":1})",
         "unknown field `id`, there are no fields at line 1 column 20"},
        {R"({"op":"close"})", "missing field `id` at line 1 column 14"},
        {R"({"op":"close","id":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"op":"version"} {})", "trailing characters at line 1 column 18"},
        {R"([)", "EOF while parsing a list at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string reply = call(c.request);
        ASSERT_EQ(reply.substr(0, 10), R"({"error":")");
        // Positions are the reader's; the description and the envelope are the contract.
        const std::string sentence(c.sentence.substr(0, c.sentence.find(" at line")));
        // The text {"error":" is 10 characters long, so the reader's description has to start at
        // offset 10. Only the part before " at line" is searched for, which leaves the column free
        // to differ.
        EXPECT_EQ(reply.find(sentence), 10u) << reply;
        EXPECT_TRUE(reply.ends_with(R"(","ok":false,"version":1})")) << reply;
    }
    // Only the start of the list of operations is compared, so operations can be added after the
    // first two without touching this test.
    EXPECT_NE(
        call(R"({"op":"frobnicate"})")
            .find("unknown variant `frobnicate`, expected one of `version`, `command_palette`, "),
        std::string::npos);
    // The order of keys in a request carries no meaning. The two replies can be compared directly
    // because the second close of the same id is answered like the first.
    EXPECT_EQ(call(R"({"id":1,"op":"close"})"), call(R"({"op":"close","id":1})"));
}

// The id counter is shared by the whole process and other tests advance it, so ids are compared
// with each other and not with fixed numbers.
TEST(Registry, IdsAreNeverReusedAndClosingIsIdempotent) {
    const std::uint64_t first = create();
    ASSERT_NE(first, 0u);
    const std::uint64_t second = create();
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(close(first), empty_data);
    EXPECT_EQ(close(first), empty_data);
    // The closed first id is not handed out again: the counter moves on to second + 1. That
    // session is only known by this number and is closed through it further down.
    EXPECT_EQ(create(), second + 1);
    EXPECT_EQ(call(R"({"op":"feed","id":)" + std::to_string(first) + R"(,"text":"x"})"),
              error_reply("unknown or closed session"));
    EXPECT_EQ(close(second), empty_data);
    EXPECT_EQ(close(second + 1), empty_data);
    // An id that was never handed out is closed as successfully as a real one, so close cannot
    // tell a caller whether a session existed.
    EXPECT_EQ(close(std::numeric_limits<std::uint64_t>::max()), empty_data);
}

// Sizes are checked before an id is taken, the scrollback limit after. Three refusals for size
// leave the counter alone and the scrollback refusal uses up before + 1, so the next session gets
// before + 2.
TEST(Registry, RefusedCreationsTakeNoIdAndFailedOnesSkipTheirs) {
    const std::uint64_t before = create();
    const std::string dimensions =
        error_reply("invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)");
    EXPECT_EQ(call(R"({"op":"create","cols":513,"rows":4,"headless":true})"), dimensions);
    EXPECT_EQ(call(R"({"op":"create","cols":20,"rows":0,"headless":true})"), dimensions);
    // Each side is within its own range here, but 200 * 200 = 40000 cells exceeds 32768, so the
    // product needs a check of its own.
    EXPECT_EQ(call(R"({"op":"create","cols":200,"rows":200,"headless":true})"), dimensions);
    // Refused only once the session is being built, after its id was taken.
    EXPECT_EQ(call(R"({"op":"create","cols":20,"rows":4,"headless":true,"scrollback":20001})"),
              error_reply("scrollback exceeds 20000 lines"));
    const std::uint64_t after = create();
    EXPECT_EQ(after, before + 2);
    (void)close(before);
    (void)close(after);
}

// A NUL used to pass every check made on the whole text and then cut the path where the system
// read it: "/bin/sh\u0000/bash" passed as bash and ran /bin/sh, and an integration folder that
// named a file made bash source that file.
TEST(Registry, CreationRefusesANulInAPathItHandsToTheSystem) {
    const std::string integration = OMBRIX_SOURCE_DIR "/shell-integration";
    const struct {
        std::string keys;
        const char* key;
    } cases[] = {
        {R"("shell":"/bin/sh\u0000/bash","cwd":"/","shell_integration_dir":")" + integration + "\"",
         "shell"},
        {R"("shell":"/bin/bash","cwd":"/\u0000/nonexistent")", "cwd"},
        {R"("shell":"/bin/bash","cwd":"/","shell_integration_dir":")" + integration +
             R"(/bashrc\u0000")",
         "shell_integration_dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string reply = call(R"({"op":"create","cols":20,"rows":4,)" + c.keys + "}");
        EXPECT_EQ(reply, error_reply(std::string(c.key) + " must not contain a NUL byte"));
        // If a creation succeeds against expectation, its session is closed here, so one failed
        // case does not leave a shell running or a place taken.
        if (auto parsed = json::parse(reply); parsed && parsed->find("data")) {
            (void)close(*parsed->find("data")->find("id")->if_unsigned());
        }
    }
}

TEST(Registry, IdsRunOutAtTheLargestValue) {
    // Puts the counter at its last value, so the next id would wrap round to 0 and collide with
    // ids already used. The engine must refuse instead. The old value has to be put back
    // afterwards, or later creations in this process would be refused too.
    const std::uint64_t saved =
        lib::exchange_last_id_for_testing(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(call(R"({"op":"create","cols":20,"rows":4,"headless":true})"),
              error_reply("session ID exhausted"));
    lib::exchange_last_id_for_testing(saved);
}

// The limit counts sessions across the process, so this test needs earlier tests to have closed
// theirs. It opens all places but one, holds the last in a half-finished creation, and checks that
// another request is refused in both states: while that creation is pending and after it is
// complete.
TEST(Registry, HoldsSixtyFourSessionsCountingThoseBeingCreated) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < lib::max_sessions - 1; ++i) ids.push_back(create());
    // With 64 places, 63 ids are taken in a row, so the last is the first plus 62. A gap would
    // mean that one of the creations failed.
    ASSERT_EQ(ids.back(), ids.front() + lib::max_sessions - 2);

    // A creation held between admission and insertion keeps the 64th place.
    std::mutex m;
    std::condition_variable cv;
    bool admitted = false, release = false;
    // The hook runs on the creating thread. It reports that the creation has been admitted and
    // then waits for release; the wait gives up the mutex, so the main thread can go on. The
    // lambda refers to locals of this test and must not stay installed beyond it.
    lib::set_test_hooks({.before_operation = {}, .while_creating = [&] {
                             std::unique_lock lock(m);
                             admitted = true;
                             cv.notify_all();
                             cv.wait(lock, [&] { return release; });
                         }});
    std::uint64_t held = 0;
    std::thread creator([&] { held = create(); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return admitted; });
    }
    // Removed while the creator is still waiting inside it, so that the creations made below run
    // without the hook.
    lib::set_test_hooks({});
    EXPECT_EQ(call(R"({"op":"create","cols":20,"rows":4,"headless":true})"),
              error_reply("session limit reached"));
    {
        // The flag is set under the mutex. Otherwise the creator could test it, find it false, and
        // miss the notification sent before it starts to wait.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    creator.join();
    ASSERT_NE(held, 0u);
    ids.push_back(held);
    EXPECT_EQ(call(R"({"op":"create","cols":20,"rows":4,"headless":true})"),
              error_reply("session limit reached"));
    (void)close(ids.front());
    // The oldest session has just been closed, which frees exactly one place; the creation that
    // follows shows that the place can be used again.
    ids.erase(ids.begin());
    ids.push_back(create());
    EXPECT_NE(ids.back(), 0u);
    for (std::uint64_t id : ids) EXPECT_EQ(close(id), empty_data);
}

// Covers a request to an existing session and one that creates a session. The session is made
// before the hook is installed, since its own creation would otherwise fail. Although the reply
// advises recreating the session, the same session is expected to accept output once the hook is
// gone.
TEST(FrontDoor, AFaultBecomesThePanicReplyAndTheNextRequestIsServed) {
    Headless session;
    lib::set_test_hooks({.before_operation =
                             [](std::string_view op) {
                                 if (op == "feed" || op == "create")
                                     throw std::runtime_error("injected");
                             },
                         .while_creating = {}});
    EXPECT_EQ(session.feed("x"), error_reply("internal panic; recreate affected session"));
    EXPECT_EQ(call(R"({"op":"create","cols":20,"rows":4,"headless":true})"),
              error_reply("internal panic; recreate affected session"));
    lib::set_test_hooks({});
    // The registry lock was held when the fault struck; it is usable all the same.
    EXPECT_EQ(session.feed("x"), empty_data);
    Headless another;
    EXPECT_NE(another.id, 0u);
}

// Tests the split from both sides: a headless session has no pipe to wait on, and a live one takes
// no fed output since its output comes from the shell.
TEST(FrontDoor, HeadlessOnlyOperations) {
    Headless headless;
    EXPECT_EQ(headless.op("notify_fd"), error_reply("headless session has no notification pipe"));

    // Leaving out "headless" is what makes this a live session with a real shell, despite the name
    // of the helper type; its destructor ends it.
    Headless live(R"("shell":"/bin/bash","cwd":"/")");
    ASSERT_NE(live.id, 0u);
    EXPECT_EQ(live.feed("x"), error_reply("feed is only available on headless sessions"));
    const json::Value fd = data_of(live.op("notify_fd"));
    ASSERT_NE(fd.find("fd"), nullptr);
    // Descriptor numbers are chosen by the system, so only the presence and the type of the value
    // can be checked.
    EXPECT_NE(fd.find("fd")->if_unsigned(), nullptr);
}

// Two threads feed and two take snapshots while the main thread closes the session. Each reply
// must be either a complete success or the plain refusal; a panic reply or a mixture of the two
// fails the test.
TEST(FrontDoor, OperationsInFlightFinishWhenTheirSessionIsClosed) {
    const std::uint64_t id = create();
    const std::string feed =
        R"({"op":"feed","id":)" + std::to_string(id) + R"(,"text":"some output\r\n"})";
    const std::string snapshot =
        R"({"op":"snapshot","id":)" + std::to_string(id) + R"(,"compact":true,"cells":"binary"})";
    std::atomic<bool> closed{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Keep going until the close has been seen, and a while after it.
            for (int after = 0; after < 50;) {
                const std::string reply = call(t % 2 ? feed : snapshot);
                if (reply == error_reply("unknown or closed session")) {
                    ++refused;
                    ++after;
                    continue;
                }
                EXPECT_TRUE(reply.starts_with(R"({"version":1,"ok":true,)") || reply == empty_data)
                    << reply.substr(0, 80);
                // Lets the loop end even if the engine went on accepting requests after the close.
                // The test would then fail on the refusal count instead of hanging.
                if (closed) ++after;
            }
        });
    }
    // Gives the threads time to have requests under way when the close arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(close(id), empty_data);
    closed = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(refused.load(), 0);
}

// ---- Command palette ---------------------------------------------------------------------------

std::vector<std::string> palette_ids(std::string_view query) {
    // Returns the ids in the order of the reply, since that order is the ranking under test.
    const json::Value data =
        data_of(call(R"({"op":"command_palette","query":)" + quoted(query) + "}"));
    std::vector<std::string> ids;
    // A missing version becomes a default value, which differs from 1 and so fails the comparison
    // without a null pointer being followed.
    EXPECT_EQ(data.find("version") ? *data.find("version") : json::Value(), json::Value(1));
    if (const json::Value* commands = data.find("commands"); commands && commands->if_array()) {
        for (const json::Value& c : *commands->if_array())
            ids.push_back(*c.find("id")->if_string());
    }
    return ids;
}

TEST(Palette, RanksSubstringsBeforeSubsequences) {
    using Ids = std::vector<std::string>;
    const std::vector<std::string> all = palette_ids("");
    ASSERT_EQ(all.size(), 29u);
    EXPECT_EQ(all.front(), "new-window");
    EXPECT_EQ(all.back(), "toggle-full-screen");
    // Queries made of blanks or control characters count as empty and give the whole list in its
    // normal order.
    EXPECT_EQ(palette_ids("   "), all);
    EXPECT_EQ(palette_ids("\t\n\x01"), all);

    EXPECT_EQ(palette_ids("PaStE").front(), "paste");
    EXPECT_EQ(palette_ids("split"), (Ids{"split", "next-pane", "previous-pane", "sound-settings"}));
    // Only the best matches are compared here. Weaker matches may follow them, and a new command
    // with a loose match does not disturb the test as long as it ranks lower.
    const Ids nw = palette_ids("nw");
    ASSERT_GE(nw.size(), 3u);
    EXPECT_EQ(Ids(nw.begin(), nw.begin() + 3),
              (Ids{"new-window", "new-tab", "toggle-full-screen"}));
    // Three typed dots must find the title that is written with a single ellipsis character.
    const Ids settings = palette_ids("settings...");
    ASSERT_GE(settings.size(), 2u);
    EXPECT_EQ(Ids(settings.begin(), settings.begin() + 2), (Ids{"settings", "sound-settings"}));
    const Ids agent = palette_ids("agent");
    ASSERT_GE(agent.size(), 5u);
    EXPECT_EQ(Ids(agent.begin(), agent.begin() + 5),
              (Ids{"agent-overview", "agent-integrations", "agent-timeline", "resume-agent",
                   "reclaim-control"}));
    EXPECT_EQ(palette_ids("side\tby side"), Ids{"split"});
    EXPECT_EQ(palette_ids("zzzz"), Ids{});
}

// The limit counts bytes and includes 512: at 512 the query runs and finds nothing, at 513 it is
// refused.
TEST(Palette, QueriesAreLimitedToFiveHundredTwelveBytes) {
    EXPECT_EQ(call(R"({"op":"command_palette","query":")" + std::string(600, 'a') + "\"}"),
              error_reply("palette query exceeds 512 bytes"));
    EXPECT_EQ(call(R"({"op":"command_palette","query":")" + std::string(513, 'a') + "\"}"),
              error_reply("palette query exceeds 512 bytes"));
    EXPECT_EQ(palette_ids(std::string(512, 'a')).size(), 0u);
    EXPECT_EQ(palette_ids(std::string(300, 'a')).size(), 0u);
}

TEST(Palette, EntriesCarryTheirTextsWithSortedKeys) {
    const std::string reply = call(R"({"op":"command_palette","query":"font dec"})");
    EXPECT_EQ(
        reply,
        R"({"data":{"commands":[{"id":"font-decrease","keywords":["zoom","smaller"],"shortcut":"⌘−","title":"Decrease Font Size"}],"version":1},"ok":true,"version":1})");
    EXPECT_NE(call(R"({"op":"command_palette","query":"settings"})").find(R"("title":"Settings…")"),
              std::string::npos);
}

// ---- Snapshots
// -----------------------------------------------------------------------------------

struct Cell {
    // The common form into which all three snapshot encodings are decoded, so that they can be
    // compared with ==. A field filled in by only some of the decoders would make that comparison
    // fail.
    std::int64_t row = 0;
    std::uint64_t col = 0;
    std::string text;
    std::uint32_t fg = 0, bg = 0;
    // Bits 0 to 7 are bold, italic, underline, selected, wide, strike, search and active_search;
    // the underline style starts at bit 8.
    std::uint32_t flags = 0;
    std::optional<std::uint32_t> ucolor;
    // Optional because 0 is a valid link, the first entry of "links"; absence needs its own state.
    // The same holds for ucolor, where 0 is black.
    std::optional<std::uint64_t> link;
    bool operator==(const Cell&) const = default;
};

// Packs a [red, green, blue] array into one number with red highest: [10, 20, 30] becomes
// 0x0A141E, the form the compact array already uses.
std::uint32_t rgb_of(const json::Value& v) {
    const json::Array& a = *v.if_array();
    return static_cast<std::uint32_t>(*a[0].if_unsigned() << 16 | *a[1].if_unsigned() << 8 |
                                      *a[2].if_unsigned());
}

// The JSON value keeps signed and unsigned integers apart, so a row has to be looked up as either.
std::int64_t integer(const json::Value& v) {
    if (v.if_signed()) return *v.if_signed();
    return static_cast<std::int64_t>(*v.if_unsigned());
}

Cell cell_from_object(const json::Value& v) {
    Cell c;
    c.row = integer(*v.find("row"));
    c.col = *v.find("col")->if_unsigned();
    c.text = *v.find("text")->if_string();
    c.fg = rgb_of(*v.find("fg"));
    c.bg = rgb_of(*v.find("bg"));
    // The order of the names is the bit order of Cell::flags, so "strike" at index 5 sets 32.
    // Reordering them would break the comparison with the other two forms, which send the bits
    // ready-made.
    const char* bits[] = {"bold", "italic", "underline", "selected",
                          "wide", "strike", "search",    "active_search"};
    for (std::uint32_t i = 0; i < 8; ++i) {
        if (const json::Value* b = v.find(bits[i])) {
            // The first five attributes are written for each cell, the last three only when true.
            // A false value in the latter group or a missing key in the former is an error,
            // although the decoded cell would be the same.
            EXPECT_FALSE(i >= 5 && !*b->if_bool()) << bits[i] << " is written only when set";
            if (*b->if_bool()) c.flags |= 1u << i;
        } else {
            EXPECT_GE(i, 5u) << bits[i] << " is always written";
        }
    }
    if (const json::Value* s = v.find("ustyle"))
        c.flags |= static_cast<std::uint32_t>(*s->if_unsigned()) << 8;
    if (const json::Value* u = v.find("ucolor")) c.ucolor = rgb_of(*u);
    if (const json::Value* l = v.find("link")) c.link = *l->if_unsigned();
    return c;
}

Cell cell_from_array(const json::Value& v) {
    const json::Array& a = *v.if_array();
    // The slots are row, col, text, fg, bg, flags, underline colour, link. The last two are left
    // off when not needed, hence six to eight elements.
    EXPECT_TRUE(a.size() >= 6 && a.size() <= 8);
    Cell c{integer(a[0]),
           *a[1].if_unsigned(),
           *a[2].if_string(),
           static_cast<std::uint32_t>(*a[3].if_unsigned()),
           static_cast<std::uint32_t>(*a[4].if_unsigned()),
           static_cast<std::uint32_t>(*a[5].if_unsigned()),
           {},
           {}};
    // A cell with a link but no underline colour needs a null here to keep the link in slot 7.
    if (a.size() >= 7 && !a[6].is_null())
        c.ucolor = static_cast<std::uint32_t>(*a[6].if_unsigned());
    if (a.size() == 8) c.link = *a[7].if_unsigned();
    return c;
}

std::vector<Cell> cells_from_block(std::string_view block, std::uint64_t count) {
    // One record is row (4 bytes), col (2), fg (3), bg (3), flags (2), ext (1), an optional
    // underline colour (3), an optional link (4), text length (1) and the text. A plain one-letter
    // cell therefore takes 17 bytes. Reads go through at(), which throws on a block that is too
    // short.
    std::vector<Cell> cells;
    std::size_t at = 0;
    // Integers are stored lowest byte first: the bytes 01 02 give 0x0201, which is 513.
    const auto take = [&](std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= std::uint64_t{static_cast<unsigned char>(block.at(at + i))} << (8 * i);
        at += n;
        return v;
    };
    // Colours are the exception to that byte order: red comes first and ends up highest, as in
    // rgb_of.
    const auto take_rgb = [&] {
        const std::uint32_t v =
            static_cast<std::uint32_t>(static_cast<unsigned char>(block.at(at)) << 16 |
                                       static_cast<unsigned char>(block.at(at + 1)) << 8 |
                                       static_cast<unsigned char>(block.at(at + 2)));
        at += 3;
        return v;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        Cell c;
        // Narrowing to 32 signed bits restores a negative row: four FF bytes become -1 and not
        // 4294967295.
        c.row = static_cast<std::int32_t>(take(4));
        c.col = take(2);
        c.fg = take_rgb();
        c.bg = take_rgb();
        c.flags = static_cast<std::uint32_t>(take(2));
        const std::uint64_t ext = take(1);
        // Bits 0 and 1 announce the optional fields. Any other bit would announce something this
        // decoder does not know how to step over.
        EXPECT_EQ(ext & ~3u, 0u);
        if (ext & 1) c.ucolor = take_rgb();
        if (ext & 2) c.link = take(4);
        const std::size_t len = take(1);
        c.text = std::string(block.substr(at, len));
        at += len;
        cells.push_back(std::move(c));
    }
    // The count and the block length must agree exactly; leftover bytes would mean that a record
    // was misread or the count is wrong.
    EXPECT_EQ(at, block.size());
    return cells;
}

struct Decoded {
    json::Value head;  ///< without "cells" and "cells_binary"
    std::vector<Cell> cells;
    bool binary = false;
};

// Accepts any of the three forms and tells them apart by content: a NUL means that a binary block
// follows, and otherwise each cell is an array or an object. The head is collected without its
// cell members so that heads from different forms can be compared as text.
Decoded decode_snapshot(const std::string& reply) {
    Decoded out;
    const std::size_t nul = reply.find('\0');
    EXPECT_EQ(reply.substr(0, 30), R"({"version":1,"ok":true,"data":)");
    const json::Value data = data_of(reply);
    if (!data.if_object()) return out;
    for (const json::Member& m : *data.if_object()) {
        if (m.key == "cells") {
            for (const json::Value& c : *m.value.if_array()) {
                out.cells.push_back(c.if_array() ? cell_from_array(c) : cell_from_object(c));
            }
        } else if (m.key != "cells_binary") {
            out.head.set(m.key, m.value);
        }
    }
    if (nul != std::string::npos) {
        out.binary = true;
        const json::Value* header = data.find("cells_binary");
        EXPECT_NE(header, nullptr);
        if (!header) return out;
        // The header is compared as text to fix its key order as well. The separating NUL is not
        // counted: with the NUL at index 100 and a reply of 117 bytes, "bytes" must be 16.
        EXPECT_EQ(json::write(*header), R"({"version":1,"count":)" +
                                            std::to_string(*header->find("count")->if_unsigned()) +
                                            R"(,"bytes":)" +
                                            std::to_string(reply.size() - nul - 1) + "}");
        EXPECT_EQ(out.cells.size(), 0u);
        out.cells = cells_from_block(std::string_view(reply).substr(nul + 1),
                                     *header->find("count")->if_unsigned());
    }
    return out;
}

std::uint64_t revision_of(const std::string& reply) {
    return *data_of(reply).find("revision")->if_unsigned();
}

// Snapshot replies put version first, unlike empty_data, so the two envelopes are not
// interchangeable in comparisons.
constexpr std::string_view unchanged_reply = R"({"version":1,"ok":true,"data":{"changed":false}})";

TEST(Snapshot, TheThreeFormsCarryTheSameCells) {
    Headless session(R"("headless":true)");
    // Colours, bold and italic, a curly coloured underline, strike, a link, a wide and a combining
    // character.
    ASSERT_EQ(session.feed(
                  "\x1b[1;38;2;10;20;30mB\x1b[0;3;48;5;1mi\x1b[0;4:3;58;2;1;2;3mu\x1b[0;9ms\x1b[0m"
                  "\x1b]8;;https://example.com/\x1b\\L\x1b]8;;\x1b\\\xe4\xb8\xad"
                  "e\xcc\x81\r\nrow two"),
              empty_data);
    // No output is fed between the three requests and none passes "since", so all three describe
    // the same full screen and even their revisions must match.
    const std::string objects = session.op("snapshot");
    const std::string compact = session.op("snapshot", R"("compact":true)");
    const std::string binary = session.op("snapshot", R"("compact":true,"cells":"binary")");
    EXPECT_EQ(objects.find('\0'), std::string::npos);
    EXPECT_EQ(compact.find('\0'), std::string::npos);
    // The head ends at the first NUL byte (the block holds more of them).
    ASSERT_NE(binary.find('\0'), std::string::npos);
    EXPECT_EQ(binary[binary.find('\0') - 1], '}');
    EXPECT_EQ(objects.back(), '}');

    const Decoded a = decode_snapshot(objects), b = decode_snapshot(compact),
                  c = decode_snapshot(binary);
    EXPECT_TRUE(c.binary);
    EXPECT_EQ(a.cells, b.cells);
    EXPECT_EQ(a.cells, c.cells);
    EXPECT_EQ(json::write(a.head), json::write(b.head));
    EXPECT_EQ(json::write(a.head), json::write(c.head));

    // Looks a cell up by its text, so each sample character must be distinct on the screen. A miss
    // is recorded and gives an empty cell, which lets the remaining checks run.
    const auto find = [&](std::string_view text) {
        for (const Cell& cell : a.cells) {
            if (cell.text == text) return cell;
        }
        ADD_FAILURE() << "no cell " << text;
        return Cell{};
    };
    EXPECT_EQ(find("B").fg, 0x0A141Eu);
    EXPECT_EQ(find("B").flags & 1u, 1u);
    EXPECT_EQ(find("i").flags & 2u, 2u);
    EXPECT_EQ(find("u").flags >> 8, 3u);
    EXPECT_EQ(find("u").ucolor, 0x010203u);
    EXPECT_EQ(find("s").flags & 32u, 32u);
    // The cell holds an index into the head's "links" array; the only address fed is entry 0.
    EXPECT_EQ(find("L").link, 0u);
    EXPECT_EQ(find("\xe4\xb8\xad").flags & 16u, 16u);
    // Called only for its failure report: the letter and its combining accent must share a single
    // cell.
    find("e\xcc\x81");
    EXPECT_EQ(json::write(*a.head.find("links")), R"(["https://example.com/"])");
    EXPECT_TRUE(a.head.find("lines")->if_array()->at(1).if_string()->starts_with("row two"));
    EXPECT_NE(objects.find(R"("error":null,"exited":false,"exit_code":null,)"), std::string::npos);
    EXPECT_EQ(objects.find(R"("partial")"), std::string::npos);
    EXPECT_EQ(objects.find(R"("chrome")"), std::string::npos);
}

TEST(Snapshot, HeadKeysComeInTheirFixedOrder) {
    Headless session;
    // The binary form is used because it contains both "cells" and "cells_binary", so the position
    // of each is fixed too.
    const json::Value head = data_of(session.op("snapshot", R"("compact":true,"cells":"binary")"));
    std::vector<std::string> keys;
    for (const json::Member& m : *head.if_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"changed",
                                              "revision",
                                              "cols",
                                              "rows",
                                              "title",
                                              "cells",
                                              "cells_binary",
                                              "lines",
                                              "links",
                                              "images",
                                              "animating",
                                              "cursor",
                                              "bracketed_paste",
                                              "app_cursor",
                                              "mouse_mode",
                                              "mouse_sgr",
                                              "mouse_drag",
                                              "mouse_motion",
                                              "focus_reporting",
                                              "alternate",
                                              "alternate_scroll",
                                              "kitty_flags",
                                              "offset",
                                              "history",
                                              "clipboard",
                                              "bell",
                                              "error",
                                              "exited",
                                              "exit_code",
                                              "shell",
                                              "control",
                                              "program_status"}));
    EXPECT_EQ(json::write(*head.find("cursor")), R"({"row":0,"col":0,"visible":true})");
}

TEST(Snapshot, UnchangedAfterDeliveryAndOneShotEventsAreNotRepeated) {
    Headless session;
    ASSERT_EQ(
        session.feed("hi\x1b]52;c;" +
                     base64::encode(std::span(reinterpret_cast<const std::uint8_t*>("copied"), 6)) +
                     "\x07\x07"),
        empty_data);
    const std::string first = session.op("snapshot", R"("compact":true)");
    const json::Value data = data_of(first);
    EXPECT_EQ(json::write(*data.find("clipboard")), R"(["copied"])");
    EXPECT_EQ(*data.find("bell"), json::Value(true));
    const std::string since = R"("since":)" + std::to_string(revision_of(first));
    // The first snapshot counts as delivered, so asking from its revision finds nothing new and
    // gets the short reply without a head.
    EXPECT_EQ(session.op("snapshot", since), unchanged_reply);
    EXPECT_EQ(unchanged_reply.size(), 48u);

    // A change that touches no row: a partial snapshot with no cells, and an empty block.
    ASSERT_EQ(session.feed("\x1b]2;renamed\x07"), empty_data);
    const std::string partial =
        session.op("snapshot", since + R"(,"compact":true,"cells":"binary")");
    const json::Value p = data_of(partial);
    EXPECT_EQ(*p.find("title"), json::Value("renamed"));
    EXPECT_EQ(json::write(*p.find("clipboard")), "[]");
    EXPECT_EQ(*p.find("bell"), json::Value(false));
    EXPECT_EQ(*p.find("partial"), json::Value(true));
    EXPECT_EQ(json::write(*p.find("dirty")), "[]");
    EXPECT_EQ(json::write(*p.find("cells_binary")), R"({"version":1,"count":0,"bytes":0})");
    // With no cells the block is empty, but the separator is still sent and so is the last byte.
    EXPECT_EQ(partial.back(), '\0');
}

// A binary request without "compact" is not refused: it is answered with ordinary cell objects.
TEST(Snapshot, BinaryCellsNeedCompact) {
    Headless session;
    ASSERT_EQ(session.feed("x"), empty_data);
    const std::string reply = session.op("snapshot", R"("cells":"binary")");
    EXPECT_EQ(reply.find('\0'), std::string::npos);
    EXPECT_NE(reply.find(R"("cells":[{"row":0,"col":0,"text":"x",)"), std::string::npos);
    EXPECT_EQ(reply.find("cells_binary"), std::string::npos);
}

TEST(Snapshot, AReplyOverTheLimitIsRefusedAndTheNextSnapshotIsFull) {
    Headless session(R"("headless":true)", R"("cols":512,"rows":64)");
    // The revision is taken before the screen is filled, so the later requests could be answered
    // with a partial snapshot; only the refusal in between forces a full one.
    const std::uint64_t base = revision_of(session.op("snapshot", R"("compact":true)"));
    // Every cell: a letter and sixteen four-byte combining marks, in colour, so that the object
    // form of the whole screen passes 8 MiB while the binary form stays well below.
    std::string cell = "e";
    for (int i = 0; i < 16; ++i) cell += "\xf0\x9d\x85\xa7";  // U+1D167, a combining mark
    std::string row = "\x1b[38;2;200;200;200;48;2;100;100;100m";
    for (int i = 0; i < 512; ++i) row += cell;
    // 512 columns by 64 rows are 32768 cells, so 8 MiB allows 256 bytes for each. A cell's text is
    // 1 + 16 * 4 = 65 bytes, and its binary record 16 + 65 = 81, about 2.5 MiB in all. The rows
    // are fed in four requests because a request has a size limit too.
    for (int part = 0; part < 4; ++part) {
        std::string text;
        // Each row is addressed explicitly, counting from 1: part 1 with r = 0 gives row 17. The
        // result does not depend on where the previous full row left the cursor.
        for (int r = 0; r < 16; ++r)
            text += "\x1b[" + std::to_string(part * 16 + r + 1) + ";1H" + row;
        ASSERT_EQ(session.feed(text), empty_data);
    }
    const std::string since = R"("since":)" + std::to_string(base);
    // The refusal comes with the ordinary error envelope, not with the version-first text that
    // hand_over puts in place of a long reply. The changes were not delivered, so the engine must
    // not treat them as seen.
    EXPECT_EQ(session.op("snapshot", since), error_reply("snapshot exceeds 8 MiB"));
    const std::string reply = session.op("snapshot", since + R"(,"compact":true,"cells":"binary")");
    const json::Value data = data_of(reply);
    ASSERT_TRUE(data.if_object()) << reply.substr(0, 200);
    EXPECT_EQ(data.find("partial"), nullptr);
    EXPECT_EQ(*data.find("cells_binary")->find("count"), json::Value(32768));
}

TEST(Snapshot, AHeadlessSessionFlushesExpiredSynchronizedOutputItself) {
    // The session's model reads a clock of the test's own.
    auto now_ms = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
    // The hook reaches the model through the session's guarded state and replaces its clock. The
    // clock shares ownership of the counter, so the counter lives as long as the model may read
    // it. The hook is removed right after the creation, and the session keeps the clock.
    lib::set_test_hooks({.created = [now_ms](session::Session& created) {
        auto guard = created.state();
        ASSERT_TRUE(guard);
        (**guard)->clock = [now_ms] { return now_ms->load(); };
    }});
    Headless session;
    lib::set_test_hooks({});
    // The sequence starts synchronized output, so the text after it is held back from the screen
    // until the mode ends or times out.
    ASSERT_EQ(session.feed("\x1b[?2026hheld"), empty_data);
    const auto first_line = [&] {
        return *data_of(session.op("snapshot")).find("lines")->if_array()->at(0).if_string();
    };
    *now_ms += terminal::sync_timeout_ms - 1;
    EXPECT_FALSE(first_line().starts_with("held"));
    // Past the terminal's deadline for synchronized output; no worker runs for this session.
    *now_ms += 1;
    // The deadline is inclusive: one millisecond earlier the text is still hidden, at exactly
    // sync_timeout_ms it shows. Taking the snapshot is what triggers the release.
    EXPECT_TRUE(first_line().starts_with("held"));
}

TEST(Snapshot, ImagePixelsAreCopiedOnlyIntoABufferLargeEnough) {
    std::uint8_t dst[8];
    EXPECT_EQ(ombrix_image_read_v1(1, 1, dst, sizeof dst), 0u);
    Headless session;
    // Two pixels of four bytes each, matching the 32-bit format, width 2 and height 1 in the
    // sequence below, so a read needs room for 8 bytes.
    const std::uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(session.feed("\x1b_Ga=T,f=32,s=2,v=1,i=7;" + base64::encode(std::span(pixels, 8)) +
                           "\x1b\\"),
              empty_data);
    EXPECT_NE(data_of(session.op("snapshot")).find("images")->if_array()->size(), 0u);

    // The fill pattern makes a partial copy visible: a buffer one byte too small must return 0 and
    // stay untouched.
    std::memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(ombrix_image_read_v1(session.id, 7, dst, 7), 0u);
    EXPECT_EQ(dst[0], 0xEE);
    EXPECT_EQ(ombrix_image_read_v1(session.id, 7, nullptr, 8), 0u);
    EXPECT_EQ(ombrix_image_read_v1(session.id, 8, dst, 8), 0u);
    EXPECT_EQ(ombrix_image_read_v1(session.id, 7, dst, 8), 8u);
    EXPECT_EQ(std::memcmp(dst, pixels, 8), 0);
    (void)close(session.id);
    // The image goes with its session. The destructor closes the session once more, which is
    // harmless because close may be repeated.
    EXPECT_EQ(ombrix_image_read_v1(session.id, 7, dst, 8), 0u);
}

}  // namespace
