// The snapshot path of a pane session over scripted engine replies (the unchanged reply, the
// fallbacks, held events, partial replies), and over the linked engine against a twin session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/bridge/tests/FakeEngine.h"
#include "app/bridge/tests/SnapshotFixtures.h"
#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

using testing::cellRecord;
using testing::envelope;
using testing::fake;
using testing::FakeEngine;
using testing::snapshotJSON;

// Builds a head of JSON, a zero byte and the raw cell block. The announced size, version and count
// are separate from the block so that a test can make them disagree with it.
std::string binaryReply(const std::string& extra, const std::vector<std::uint8_t>& block,
                        std::size_t announcedBytes, int version = 1, int count = 1) {
    std::string head = envelope(snapshotJSON(
        extra + R"(,"cells_binary":{"version":)" + std::to_string(version) + R"(,"count":)" +
        std::to_string(count) + R"(,"bytes":)" + std::to_string(announcedBytes) + "}"));
    // JSON text cannot hold a raw zero byte, so the first one marks where the head ends.
    head.push_back('\0');
    head.append(block.begin(), block.end());
    return head;
}

// Gives each test a session with engine id 3 whose calls all go to the fake. Tests queue replies
// in the script and then read back the recorded requests by index.
class SnapshotPath : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake is one global, so anything an earlier test left in it has to go before the
        // session is created.
        FakeEngine::reset();
        fake.reply = R"({"version":1,"ok":true,"data":{"id":3}})";
        session = TerminalSession::create({}, FakeEngine::table());
        // Replaces the creation reply only after the session exists. From here on it answers
        // whatever the script does not, with a blank screen of 4 by 2 at revision 7.
        fake.reply = envelope(snapshotJSON());
        // Drops the creation request, so that index 0 is the test's first snapshot.
        fake.requests.clear();
    }
    void TearDown() override {
        // One test has already closed the session by now, so close has to accept a second call.
        // The bad-free count is read after closing, to include what that releases, and before the
        // reset that clears it.
        session->close();
        EXPECT_EQ(fake.badFrees, 0);
        FakeEngine::reset();
    }

    // The checked access throws when fewer requests were sent than the test expects.
    app_json::Value request(std::size_t i) const { return app_json::parse(fake.requests.at(i)); }

    // Returns the message of the exception, or a fixed text when nothing was thrown, so a missing
    // failure shows up as an unequal string.
    std::string failure(std::optional<std::uint64_t> since = {}, const Snapshot* base = nullptr) {
        try {
            (void)session->snapshot(since, base);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    std::shared_ptr<TerminalSession> session;
};

TEST_F(SnapshotPath, UnchangedRepliesGiveNothing) {
    // The same reply with and without a space; both must count as unchanged, so recognising it
    // cannot depend on one exact spelling.
    fake.script = {R"({"version":1,"ok":true,"data":{"changed":false}})",
                   R"({"version":1,"ok":true,"data":{"changed": false}})"};
    EXPECT_EQ(session->snapshot(), std::nullopt);
    EXPECT_EQ(session->snapshot(5), std::nullopt);
    // The second request carries the revision asked for. The comparison is by text and therefore
    // fixes the member order too.
    EXPECT_EQ(app_json::write(request(1)),
              R"({"op":"snapshot","id":3,"compact":true,"allow_shift":true,"since":5,)"
              R"("cells":"binary"})");
}

TEST_F(SnapshotPath, BinaryCellsAreDecodedFromTheBlock) {
    // The record is 17 bytes: 15 fixed ones, one for the text length and one for "A". Flag 1 is
    // bold.
    fake.script = {binaryReply("", cellRecord(1, 2, 1, 0, "A"), 17)};
    const auto s = session->snapshot();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->cells.size(), 1u);
    EXPECT_EQ(s->cells[0].row, 1);
    EXPECT_TRUE(s->cells[0].bold);
    EXPECT_TRUE(s->cells_binary);
}

TEST_F(SnapshotPath, ABadBlockIsFetchedAgainAsJSONCarryingTheFirstHeadsEvents) {
    // Each round breaks one thing. Version 1 announces 18 bytes for a block of 17; version 2
    // announces the right size but is not a version the session reads.
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        fake.requests.clear();
        const std::size_t announced = version == 1 ? 18 : 17;
        fake.script = {binaryReply(R"(,"bell":true,"clipboard":["a","b"])",
                                   cellRecord(0, 0, 0, 0, "A"), announced, version),
                       envelope(snapshotJSON(R"(,"clipboard":["own"])"))};
        const auto s = session->snapshot(7);
        ASSERT_TRUE(s);
        // Only the first, rejected reply had a bell, so it must have been carried over to the
        // second.
        EXPECT_EQ(s->bell, true);
        // Events from the rejected head come before those of the reply that replaced it.
        EXPECT_EQ(s->clipboard, (std::vector<std::string>{"a", "b", "own"}));
        ASSERT_EQ(fake.requests.size(), 2u);
        // The second request leaves out "cells" to get the cells as JSON, and "since" to get the
        // whole screen rather than a change.
        EXPECT_FALSE(request(1).contains("cells"));
        EXPECT_FALSE(request(1).contains("since"));
    }
}

TEST_F(SnapshotPath, EngineErrorsAndEnvelopeFailures) {
    // Queued in the order of the four checks below: an engine refusal whose sentence is passed on,
    // a wrong envelope version, a success without data, and a refusal without a sentence.
    fake.script = {R"({"version":1,"ok":false,"error":"unknown or closed session"})",
                   R"({"version":2,"ok":true,"data":{"changed":false}})",
                   R"({"version":1,"ok":true})", R"({"version":1,"ok":false})"};
    EXPECT_EQ(failure(), "unknown or closed session");
    EXPECT_EQ(failure(), "Invalid core response schema");
    EXPECT_EQ(failure(), "Missing response data");
    EXPECT_EQ(failure(), "Unknown core failure");
    // The envelope is good here but the flags do not fit a byte, so the error is the record's
    // DecodingError.
    fake.script = {envelope(snapshotJSON(R"(,"kitty_flags":256)"))};
    EXPECT_THROW((void)session->snapshot(), DecodingError);
}

// A snapshot can fail after its head has already delivered clipboard events. The session must keep
// those until a later snapshot succeeds, and must ask for full snapshots meanwhile.
TEST_F(SnapshotPath, HeldEventsSurviveFailedRefetchesInOrderAndForceAFullSnapshot) {
    const auto strings = [](const char* prefix, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    // Announces one byte and sends none, so the block is rejected although the events in the head
    // are good.
    const auto badHead = [](const std::vector<std::string>& clipboard) {
        std::string list;
        for (const auto& c : clipboard) list += (list.empty() ? "\"" : ",\"") + c + "\"";
        return binaryReply(R"(,"clipboard":[)" + list + "]", {}, 1);
    };
    const std::string refused = R"({"version":1,"ok":false,"error":"busy"})";
    // The first reply has a bad block and the second refuses the refetch. The call throws, and a0
    // to a4 stay held in the session.
    fake.script = {badHead(strings("a", 5)), refused};
    EXPECT_EQ(failure(), "busy");
    fake.script = {badHead(strings("b", 6)), refused};
    EXPECT_EQ(failure(9), "busy");
    // Each failed call sent two requests, so index 2 opens the second call. It asked for changes
    // since 9, but the held events turn it into a full request.
    EXPECT_FALSE(request(2).contains("since"));

    fake.requests.clear();
    fake.script = {envelope(snapshotJSON(R"(,"clipboard":["own"])", 4, 2, 12))};
    const Snapshot base = Snapshot::decode(app_json::parse(snapshotJSON()));
    const auto s = session->snapshot(7, &base);
    ASSERT_TRUE(s);
    EXPECT_FALSE(request(0).contains("since"));
    // Eleven events were held, five and then six, and the newest eight remain: a3, a4 and b0 to
    // b5. The reply's own event follows and is not counted against the eight.
    std::vector<std::string> expected = {"a3", "a4", "b0", "b1", "b2", "b3", "b4", "b5", "own"};
    EXPECT_EQ(s->clipboard, expected);
    EXPECT_EQ(s->revision, 12u);
}

TEST_F(SnapshotPath, PartialRepliesMergeOnlyOntoTheirBase) {
    const Snapshot base = Snapshot::decode(app_json::parse(snapshotJSON("", 4, 2, 40)));
    // Built with one row so that the helper writes a single line, the one for dirty row 1.
    const std::string partial =
        envelope(snapshotJSON(R"(,"partial":true,"dirty":[1],"bell":true)", 4, 1, 41));
    // A partial of one line on a 2-row grid: fix the grid size after the helper's lines.
    std::string partialReply = partial;
    // Both texts are 8 characters long, so the replacement changes the digit and nothing else.
    partialReply.replace(partialReply.find(R"("rows":1)"), 8, R"("rows":2)");

    fake.script = {partialReply};
    // The revision asked for equals the base's, 40, so the partial can be merged without another
    // request.
    const auto merged = session->snapshot(40, &base);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->revision, 41u);
    // The reply carried one line; the other comes from the base.
    EXPECT_EQ(merged->lines.size(), 2u);
    EXPECT_EQ(fake.requests.size(), 1u);

    // Two reasons not to merge: a base at revision 40 when the request said 41, and no base at
    // all.
    for (const Snapshot* b : {&base, static_cast<const Snapshot*>(nullptr)}) {
        fake.requests.clear();
        fake.script = {partialReply, envelope(snapshotJSON("", 4, 2, 42))};
        const auto full = session->snapshot(41, b);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->revision, 42u);
        // The partial's cells are dropped but its bell is not; the full reply had none of its own.
        EXPECT_EQ(full->bell, true);
        ASSERT_EQ(fake.requests.size(), 2u);
        EXPECT_FALSE(request(1).contains("since"));
    }
}

TEST_F(SnapshotPath, AClosedSessionSendsNothing) {
    session->close();
    // Cleared after closing, so whatever closing itself sent does not count.
    fake.requests.clear();
    EXPECT_EQ(failure(), "Session is closed");
    EXPECT_TRUE(fake.requests.empty());
}

// ---- against the linked engine ----

/// A screen as the views read it: cells with their link targets, lines, images, cursor, modes.
struct Screen {
    std::vector<Cell> cells;
    // Runs parallel to the cells, with an empty string for a cell without a link.
    std::vector<std::string> targets;
    std::vector<std::string> lines;
    std::optional<std::vector<ImagePlacement>> images;
    Cursor cursor;
    std::vector<bool> modes;
    bool operator==(const Screen&) const = default;
};

// A link is an index into its own snapshot's table, and two snapshots may number the same targets
// differently. Resolving the index to text and then clearing it makes the screens comparable.
Screen screenOf(const Snapshot& s) {
    Screen screen{s.cells,  {},       s.lines,
                  s.images, s.cursor, {s.bracketed_paste, s.app_cursor, s.mouse_mode, s.alternate}};
    for (Cell& cell : screen.cells) {
        // The checked access throws if a merge leaves an index beyond the table.
        screen.targets.push_back(cell.link && s.links ? s.links->at(*cell.link) : "");
        cell.link.reset();
    }
    return screen;
}

/// Feeds the same random output to two headless sessions and compares the chained snapshots
/// of one with full snapshots of the other after every step.
void compareWithTwin() {
    auto chained = TerminalSession::create({.cols = 20, .rows = 6, .headless = true});
    auto twin = TerminalSession::create({.cols = 20, .rows = 6, .headless = true});
    // Four by four pixels of four bytes each, to match the size and format in the image sequence
    // below.
    const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x7F);
    // Mixes plain text with what is hard to merge: scrolling, clearing, wide and combining
    // characters, links, an image, and a run of 37 letters that wraps on 20 columns.
    const std::vector<std::string> pieces = {
        "hello ",
        "world",
        "\r\n",
        "\r\n\r\n\r\n",
        "\x1b[1;31mred\x1b[0m ",
        "\x1b[4:3munder\x1b[24m",
        "\xe4\xb8\xad\xe6\x96\x87",
        "e\xcc\x81",
        "\x1b]8;;https://a.example/x\x1b\\link\x1b]8;;\x1b\\",
        "\x1b[2J\x1b[H",
        "\x1b[3;5H*",
        "\x1b[?25l",
        "\x1b[?25h",
        "\x1b[S",
        "\x1b[38;2;1;2;3mrgb",
        "\x1b_Ga=T,f=32,s=4,v=4,i=5;" + base64::encode(pixels) + "\x1b\\",
        std::string(37, 'z'),
        "\x1b[?2004h",
        "\t|"};
    // A fixed seed, so a failing step can be repeated.
    std::mt19937 random(20);
    std::optional<Snapshot> held;
    int merged = 0;
    for (int step = 0; step < 300; ++step) {
        const std::string& piece = pieces[random() % pieces.size()];
        for (auto* s : {chained.get(), twin.get()}) (void)s->call("feed", {{"text", piece}});
        // Each result is the base of the next request, so an error in one merge stays visible in
        // later steps.
        auto next = held ? chained->snapshot(held->revision, &*held) : chained->snapshot();
        if (next) {
            // A merged snapshot still reports itself as partial, which is how merges are counted.
            // No result means no change, and the held snapshot stays current.
            merged += next->isPartial();
            held = std::move(next);
        }
        const auto full = twin->snapshot();
        ASSERT_TRUE(held && full);
        ASSERT_EQ(screenOf(*held), screenOf(*full)) << "step " << step << ": " << piece;
    }
    // The chain must have gone through the merge, not only through full snapshots.
    EXPECT_GT(merged, 100);
    chained->close();
    twin->close();
}

TEST(SnapshotTwin, ChainedSnapshotsShowWhatAFullSnapshotShows) {
    compareWithTwin();
}

TEST(SnapshotTwin, TheSameWithJSONCells) {
    // A process of its own, since the switch is read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child process are not seen by the parent, so the child turns them
    // into its exit code.
    EXPECT_EXIT(
        {
            ::setenv("OMBRIX_JSON_CELLS", "1", 1);
            compareWithTwin();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ombrix::app
