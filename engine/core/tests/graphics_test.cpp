/*
 * Tests the Graphics store from the outside: command bodies go in through handle, and the replies,
 * images, placements and budget counters are compared with what they should be. The local Store
 * adds a fixed terminal of 24 rows with 10 × 20 pixel cells and runs the store's own consistency
 * check after each command it sends. The tests cover sending images whole or in chunks, placing
 * them, deleting them, queries, and the limits on count and memory. Several limit tests build
 * Graphics on tiny budgets instead, so that a few bytes are enough to force an eviction or a
 * refusal. Cursor and screen are inputs from the context, so a test sets them before the command
 * that depends on them.
 */
#include "engine/core/graphics.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/tests/graphics_fixtures.h"

namespace {

using namespace ombrix::graphics;
using fixtures::base64;
using fixtures::Bytes;
namespace fs = std::filesystem;

// Opens error replies too, as answer puts it before whatever message it is given.
constexpr std::string_view esc_ok_prefix = "\x1b_G";

// The store's check yields nothing when its state is consistent. EXPECT is used so that a failure
// is reported and the test still runs on.
void check_invariants(const Graphics& g) {
    EXPECT_EQ(g.check_invariants(), std::nullopt);
}

/// One opaque pixel per image, RGBA.
std::string pixel_payload(std::uint8_t r = 1, std::uint8_t g = 2, std::uint8_t b = 3,
                          std::uint8_t a = 255) {
    return base64(Bytes{r, g, b, a});
}

// Builds the full reply for the given keys; the message is either OK or an error code with its
// text.
std::string answer(std::string_view keys, std::string_view message) {
    return std::string(esc_ok_prefix) + std::string(keys) + ";" + std::string(message) + "\x1b\\";
}

// The budgets must outlive g, which gives its charges back when destroyed, so they are declared
// first.
struct Store {
    Budget images{0x20000000};
    Budget pending{0xC000000};
    Graphics g{images, pending};
    PlacementContext context{.cursor_col = 0,
                             .screen_rows = 24,
                             .cursor_row = 0,
                             .cell_width = 10,
                             .cell_height = 20,
                             .alternate = false};

    // The outcome says how far the cursor should move, but the context is left as it is. Two puts
    // in a row therefore land on the same cell unless at is called between them.
    GraphicsOutcome send(std::string_view body) {
        GraphicsOutcome out = g.handle(body, context);
        check_invariants(g);
        return out;
    }
    std::string reply(std::string_view body) { return send(body).reply; }
    /// Transmits a w × h image of opaque pixels under `keys` (for example "i=3").
    std::string transmit(std::string_view keys, std::uint32_t w = 1, std::uint32_t h = 1,
                         std::string_view action = "t") {
        // The pixel data must match s × v × 4 bytes exactly or the command is refused. Action T
        // places the image as well as storing it.
        const Bytes pixels(std::size_t{w} * h * 4, 0xFF);
        return reply("a=" + std::string(action) + ",s=" + std::to_string(w) +
                     ",v=" + std::to_string(h) + "," + std::string(keys) + ";" + base64(pixels));
    }
    // Row 0 is the top of the screen; negative rows lie in the scrollback.
    void at(std::int32_t row, std::uint64_t col) {
        context.cursor_row = row;
        context.cursor_col = col;
    }
};

TEST(Graphics, TransmitStoresAndAnswersWithTheId) {
    Store s;
    EXPECT_EQ(s.reply("a=t,i=3,s=1,v=1;" + pixel_payload()), answer("i=3", "OK"));
    ASSERT_NE(s.g.image(3), nullptr);
    EXPECT_EQ(*s.g.image(3)->pixels, Bytes({1, 2, 3, 255}));
    EXPECT_EQ(s.g.held, 4u);
    EXPECT_EQ(s.images.used(), 4u);
    // q=1 suppresses the OK.
    EXPECT_EQ(s.reply("a=t,i=3,q=1,s=1,v=1;" + pixel_payload()), "");
    // For an image sent with a number alone the store picks the id from the upper half of the
    // 32-bit range, which starts at 2147483648; hence the leading 21.
    EXPECT_EQ(s.reply("a=t,I=9,s=1,v=1;" + pixel_payload()).substr(0, 7), "\x1b_Gi=21");
    EXPECT_EQ(s.g.numbers.at(9) & 0x80000000u, 0x80000000u);
}

TEST(Graphics, AnonymousTransmitAndPutIsTransientAndUnanswered) {
    // An anonymous command gets an internal id, but the program never named an image, so
    // nothing is sent back, whatever quiet says.
    Store s;
    const GraphicsOutcome out = s.send("a=T,f=32,s=1,v=1;" + pixel_payload());
    EXPECT_EQ(out.reply, "");
    EXPECT_TRUE(out.advance);
    ASSERT_EQ(s.g.images.size(), 1u);
    const auto& [id, image] = *s.g.images.begin();
    // The top bit marks an id the store chose itself.
    EXPECT_EQ(id & 0x80000000u, 0x80000000u);
    EXPECT_TRUE(image.transient);
    EXPECT_EQ(s.reply("a=t,s=1,v=1;" + pixel_payload()), "");
    // The unplaced anonymous image of the plain transmit is swept at the next put.
    EXPECT_EQ(s.reply("a=T,s=1,v=1;"), "");
}

TEST(Graphics, FirstChecksAndUnknownActions) {
    Store s;
    EXPECT_EQ(s.reply("a=p,i=1,x="), answer("i=1", "EINVAL:empty value in a placement key"));
    EXPECT_EQ(s.reply("a=p,i=1,I=2"), answer("i=1,I=2", "EINVAL:i= and I= cannot be combined"));
    EXPECT_EQ(s.reply("a=k,i=1"), answer("i=1", "EINVAL:unsupported action"));
    // Raw pixel data carries no size of its own, so s= and v= are required.
    EXPECT_EQ(s.reply("a=t,i=1"), answer("i=1", "EINVAL:zero width or height"));
    // A number that matches no image is echoed with i=0.
    EXPECT_EQ(s.reply("a=p,I=5"), answer("i=0,I=5", "ENOENT:no such image"));
}

TEST(Graphics, PutAnswersAndAdvancesTheCursor) {
    Store s;
    s.transmit("i=7", 100, 50);
    s.at(2, 5);
    GraphicsOutcome out = s.send("a=p,i=7,p=2");
    EXPECT_EQ(out.reply, answer("i=7,p=2", "OK"));
    EXPECT_TRUE(out.advance);
    EXPECT_EQ(out.cols, 10u);  // 100 px over 10 px cells
    EXPECT_EQ(out.rows, 3u);   // 50 px over 20 px cells, rounded up
    ASSERT_EQ(s.g.placements.size(), 1u);
    // The put is anchored at the cursor cell that the context held when the command ran.
    EXPECT_EQ(s.g.placements[0].row, 2);
    EXPECT_EQ(s.g.placements[0].col, 5u);
    // C=1 asks for the cursor to stay, and a virtual placement (U=1) does not move it either.
    EXPECT_FALSE(s.send("a=p,i=7,p=3,C=1").advance);
    EXPECT_FALSE(s.send("a=p,i=7,p=4,U=1").advance);
}

TEST(Graphics, PutExtentSourceRectangleAndCellOffsets) {
    struct Case {
        // With c alone the rows follow the aspect ratio: 10 columns are 100 px, so 50 px of height
        // take 3 rows. c=2000 is cut to 1024 columns, yet the rows come from the 2000 asked for:
        // 20000 px wide gives 10000 px high, or 500 rows. r=5 is 100 px high, so 200 px or 20
        // columns wide. Cell offsets are cut to the cell size less one and add to the extent: X=25
        // becomes 9, and 109 px need 11 columns.
        std::string keys;
        std::uint32_t cols, rows;
        std::uint32_t x, y, w, h, cell_x, cell_y;
    } cases[] = {
        {"c=10", 10, 3, 0, 0, 100, 50, 0, 0},      {"c=2000", 1024, 500, 0, 0, 100, 50, 0, 0},
        {"r=5", 20, 5, 0, 0, 100, 50, 0, 0},       {"c=4,r=1", 4, 1, 0, 0, 100, 50, 0, 0},
        {"x=90,y=40", 1, 1, 90, 40, 10, 10, 0, 0}, {"x=10,w=30,h=200", 3, 3, 10, 0, 30, 50, 0, 0},
        {"X=25,Y=7", 11, 3, 0, 0, 100, 50, 9, 7},  {"X=5,Y=15", 11, 4, 0, 0, 100, 50, 5, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // A fresh store for each case keeps an earlier placement from being replaced or counted.
        Store s;
        s.transmit("i=1", 100, 50);
        const GraphicsOutcome out = s.send("a=p,i=1," + c.keys);
        ASSERT_EQ(out.reply, answer("i=1", "OK"));
        const Placement& p = s.g.placements.back();
        EXPECT_EQ(p.cols, c.cols);
        EXPECT_EQ(p.rows, c.rows);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.w, c.w);
        EXPECT_EQ(p.h, c.h);
        EXPECT_EQ(p.cell_x, c.cell_x);
        EXPECT_EQ(p.cell_y, c.cell_y);
    }
    Store s;
    s.transmit("i=1", 100, 50);
    // A source rectangle that is too large is cut to the image, but one starting at the right or
    // bottom edge has nothing left and is refused.
    EXPECT_EQ(s.reply("a=p,i=1,x=100"), answer("i=1", "EINVAL:empty source rectangle"));
    EXPECT_EQ(s.reply("a=p,i=1,y=50"), answer("i=1", "EINVAL:empty source rectangle"));
}

TEST(Graphics, PutReplacesByKey) {
    Store s;
    s.transmit("i=1");
    s.send("a=p,i=1,p=1");
    s.at(3, 3);
    s.send("a=p,i=1,p=1");  // same id moves the placement
    s.send("a=p,i=1");
    s.send("a=p,i=1");  // anonymous at the same cell replaces the anonymous one
    s.at(4, 4);
    s.send("a=p,i=1");
    // What remains is p=1, moved to (3, 3), one anonymous placement at (3, 3) and another at (4,
    // 4). A named and an anonymous placement can share a cell.
    ASSERT_EQ(s.g.placements.size(), 3u);
    EXPECT_EQ(s.g.placements[0].id, 1u);
    EXPECT_EQ(s.g.placements[0].row, 3);

    // Anonymous transient images at one cell replace each other; their images go with them.
    Store t;
    t.send("a=T,s=1,v=1;" + pixel_payload());
    t.send("a=T,s=1,v=1;" + pixel_payload(9, 9, 9));
    // The put of the second image removes the first one's placement, and an image the program
    // never named has no reason to stay without one.
    ASSERT_EQ(t.g.placements.size(), 1u);
    ASSERT_EQ(t.g.images.size(), 1u);
    EXPECT_EQ(*t.g.images.begin()->second.pixels, Bytes({9, 9, 9, 255}));
}

TEST(Graphics, PlacementCapRemovesTheOldestInvisibleFirst) {
    Store s;
    s.transmit("i=1");
    for (int i = 1; i <= 256; ++i) {
        // Placement 10 sits at row -5 and is one row high, so it ends above the screen. That makes
        // it the first choice for removal although nine others are older.
        s.at(i == 10 ? -5 : 0, 0);
        s.send("a=p,i=1,p=" + std::to_string(i));
    }
    ASSERT_EQ(s.g.placements.size(), 256u);
    s.send("a=p,i=1,p=1000");
    EXPECT_EQ(s.g.placements.size(), 256u);
    EXPECT_TRUE(std::none_of(s.g.placements.begin(), s.g.placements.end(),
                             [](const Placement& p) { return p.id == 10; }));
    // Nothing invisible is left now, so the oldest placement, p=1, has to make room and p=2 comes
    // to the front.
    s.send("a=p,i=1,p=1001");
    EXPECT_EQ(s.g.placements.front().id, 2u);
}

TEST(Graphics, RelativeChainsLoopsAndCascade) {
    Store s;
    s.transmit("i=1");
    s.send("a=p,i=1,p=1");
    for (int k = 2; k <= 9; ++k) {
        SCOPED_TRACE(k);
        // P and Q name the parent's image and placement; H and V shift the child from it in cells.
        // Each new placement hangs from the one before.
        const GraphicsOutcome out = s.send("a=p,i=1,p=" + std::to_string(k) +
                                           ",P=1,Q=" + std::to_string(k - 1) + ",H=1,V=2");
        EXPECT_EQ(out.reply, answer("i=1,p=" + std::to_string(k), "OK"));
        // A relative placement takes its position from its parent and not from the cursor, so it
        // does not push the cursor on.
        EXPECT_FALSE(out.advance);
    }
    // Placement 9 already has eight links above it, so a child of it would need a ninth.
    EXPECT_EQ(s.reply("a=p,i=1,p=10,P=1,Q=9"),
              answer("i=1,p=10", "ETOODEEP:relative chain too deep"));
    // Placement 9 descends from 5, so hanging 5 below 9 would close a ring and its position could
    // not be resolved.
    EXPECT_EQ(s.reply("a=p,i=1,p=5,P=1,Q=9"),
              answer("i=1,p=5", "ECYCLE:relative placements may not loop"));
    EXPECT_EQ(s.reply("a=p,i=1,p=20,P=1,Q=99"),
              answer("i=1,p=20", "ENOPARENT:no such parent placement"));

    // Eight links of one column and two rows from the root at (0, 0) put placement 9 at column 8,
    // row 16.
    const std::vector<Placement> drawn = s.g.drawn(false);
    ASSERT_EQ(drawn.size(), 9u);
    EXPECT_EQ(drawn[8].col, 8u);
    EXPECT_EQ(drawn[8].row, 16);

    // Deleting the root takes the whole chain with it.
    s.send("a=d,d=i,i=1,p=1");
    EXPECT_TRUE(s.g.placements.empty());
    EXPECT_TRUE(s.g.images.contains(1));
}

TEST(Graphics, TransientImageAndItsNumberGoWithTheLastPlacement) {
    Store s;
    s.transmit("i=1");
    s.send("a=p,i=1,p=1");
    // The child has no name but does have a parent, so deleting the parent's placement reaches it
    // through the chain.
    s.send("a=T,s=1,v=1,P=1,Q=1;" + pixel_payload());
    ASSERT_EQ(s.g.images.size(), 2u);
    s.send("a=d,d=i,i=1");
    EXPECT_EQ(s.g.images.size(), 1u);  // the transient child was swept with its placement
}

TEST(Graphics, DrawnLeavesOutNegativeColumnsAndOtherScreens) {
    Store s;
    s.transmit("i=1");
    s.send("a=p,i=1,p=1");
    // Resolves to column -1, left of the screen; it stays stored but is not drawn.
    s.send("a=p,i=1,p=2,P=1,Q=1,H=-1");
    s.context.alternate = true;
    s.send("a=p,i=1,p=3");
    // A virtual placement is not drawn by itself, so just p=3 counts on the alternate screen.
    s.send("a=p,i=1,p=4,U=1");
    EXPECT_EQ(s.g.drawn(false).size(), 1u);
    EXPECT_EQ(s.g.drawn(true).size(), 1u);
}

TEST(Graphics, ChunkedTransferAssemblesAndAnswersWithTheFirstChunk) {
    Store s;
    const std::string payload = base64(Bytes(16, 0x7F));  // 2 × 2 RGBA, 24 Base64 bytes
    EXPECT_EQ(s.reply("a=T,i=4,p=2,s=2,v=2,m=1;" + payload.substr(0, 8)), "");
    ASSERT_TRUE(s.g.pending);
    // The pending budget counts the Base64 text as received, not the decoded bytes.
    EXPECT_EQ(s.pending.used(), 8u);
    EXPECT_EQ(s.reply("a=f,m=1;" + payload.substr(8, 8)), "");  // a=f continues
    EXPECT_EQ(s.pending.used(), 16u);
    // Later chunks need no keys but m: the reply, the size and the placement come from the first
    // chunk's keys.
    const GraphicsOutcome out = s.send("m=0;" + payload.substr(16));
    EXPECT_EQ(out.reply, answer("i=4,p=2", "OK"));
    EXPECT_TRUE(out.advance);
    EXPECT_FALSE(s.g.pending);
    EXPECT_EQ(s.pending.used(), 0u);
    EXPECT_EQ(*s.g.image(4)->pixels, Bytes(16, 0x7F));
}

TEST(Graphics, NewCommandDropsATransferAndDeleteDoesToo) {
    Store s;
    s.send("a=t,i=4,s=1,v=1,m=1;AAAA");
    // A command with keys of its own is a new transfer, not a continuation. The first one is
    // dropped and its 4 bytes are given back, so 4 are in use and not 8.
    s.send("a=t,i=5,s=1,v=1,m=1;AAAA");
    ASSERT_TRUE(s.g.pending);
    EXPECT_EQ(s.g.pending->command.image_id, 5u);
    EXPECT_EQ(s.pending.used(), 4u);
    // No placement has z=99, so this deletes nothing, yet it still ends the transfer.
    s.send("a=d,d=z,z=99");
    EXPECT_FALSE(s.g.pending);
    EXPECT_EQ(s.pending.used(), 0u);
    // A body without other keys and without a transfer is a command of its own.
    EXPECT_EQ(s.reply("q=0"), "");
    EXPECT_TRUE(s.g.images.empty());
}

TEST(Graphics, TooLargeChunkDiscardsUntilTheLastChunk) {
    Store s;
    const std::string big(max_chunked + 1, 'A');
    EXPECT_EQ(s.reply("a=t,i=4,s=1,v=1,m=1;" + big),
              answer("i=4", "EINVAL:chunked data too large"));
    // The rest of a failed transfer is still on its way. Until m=0 those chunks are swallowed
    // without a reply, so that they are not taken for new commands and one failure gives one
    // error.
    EXPECT_TRUE(s.g.discarding);
    EXPECT_EQ(s.reply("m=1;AAAA"), "");
    EXPECT_EQ(s.reply("m=1;AAAA"), "");
    EXPECT_EQ(s.reply("m=0;AAAA"), "");
    EXPECT_FALSE(s.g.discarding);
    EXPECT_TRUE(s.g.images.empty());

    // A transfer whose total passes the limit fails on the chunk that passes it.
    s.send("a=t,i=5,s=1,v=1,m=1;" + std::string(max_chunked - 4, 'A'));
    // The two chunks add up to max_chunked + 4. The bytes already held must be released on this
    // failure as well.
    EXPECT_EQ(s.reply("m=1;AAAAAAAA"), answer("i=5", "EINVAL:chunked data too large"));
    EXPECT_FALSE(s.g.pending);
    EXPECT_TRUE(s.g.discarding);
    EXPECT_EQ(s.pending.used(), 0u);
}

TEST(Graphics, PendingBudgetRefusesReservations) {
    Budget pending(100);
    Budget images(1 << 20);
    Graphics g(images, pending);
    PlacementContext context;
    EXPECT_EQ(g.handle("a=t,i=1,s=1,v=1,m=1;" + std::string(101, 'A'), context).reply,
              answer("i=1", "ENOSPC:chunked transfers exceed the memory limit"));
    // 101 bytes do not fit into 100, so nothing is reserved; the m=0 that follows ends the
    // discarding.
    EXPECT_TRUE(g.discarding);
    EXPECT_EQ(g.handle("m=0;AA", context).reply, "");
    EXPECT_EQ(g.handle("a=t,i=2,s=1,v=1,m=1;" + std::string(60, 'A'), context).reply, "");
    // 60 + 60 is more than 100. The refusal also gives back the 60 of the first chunk, which
    // brings the counter to 0.
    EXPECT_EQ(g.handle("m=1;" + std::string(60, 'A'), context).reply,
              answer("i=2", "ENOSPC:chunked transfers exceed the memory limit"));
    EXPECT_EQ(pending.used(), 0u);
}

TEST(Graphics, ImageCountEvictsTheOldestUnplacedThenRefuses) {
    Store s;
    for (int i = 1; i <= 512; ++i) s.transmit("i=" + std::to_string(i));
    // Placing image 1 protects it, so the 513th image pushes out image 2 although 1 is older.
    s.send("a=p,i=1");
    EXPECT_EQ(s.transmit("i=1000"), answer("i=1000", "OK"));
    EXPECT_FALSE(s.g.images.contains(2));  // the oldest image without a placement
    EXPECT_TRUE(s.g.images.contains(1));
    // Replacing an image needs no room, even at the cap.
    EXPECT_EQ(s.transmit("i=5"), answer("i=5", "OK"));
    EXPECT_EQ(s.g.images.size(), 512u);
}

TEST(Graphics, ImageBudgetEvictsThenRefuses) {
    Budget images(40);
    Budget pending(1 << 20);
    Graphics g(images, pending);
    PlacementContext context;
    const std::string two_pixels = base64(Bytes(8, 1));
    // Five images of 8 bytes fill the budget of 40 exactly.
    for (int i = 1; i <= 5; ++i) {
        (void)g.handle("a=t,i=" + std::to_string(i) + ",s=2,v=1;" + two_pixels, context);
    }
    EXPECT_EQ(images.used(), 40u);
    ASSERT_EQ(g.handle("a=p,i=5", context).reply, answer("i=5", "OK"));
    const std::string big = base64(Bytes(32, 1));
    // 32 bytes are needed and image 5 is on show, so images 1 to 4 go: 40 - 4 × 8 + 32 = 40.
    EXPECT_EQ(g.handle("a=t,i=9,s=8,v=1;" + big, context).reply, answer("i=9", "OK"));
    EXPECT_EQ(images.used(), 40u);
    EXPECT_TRUE(g.images.contains(5));
    EXPECT_TRUE(g.images.contains(9));
    check_invariants(g);
    ASSERT_EQ(g.handle("a=p,i=9", context).reply, answer("i=9", "OK"));
    // Nothing left to evict: both images are visible.
    EXPECT_EQ(g.handle("a=t,i=10,s=2,v=1;" + two_pixels, context).reply,
              answer("i=10", "ENOSPC:image memory limit reached"));
    // Budgets of two stores share one counter.
    Graphics other(images, pending);
    // The second store is empty and has nothing of its own to evict; it cannot push out images of
    // the first, so it is refused.
    EXPECT_EQ(other.handle("a=t,i=1,s=1,v=1;" + pixel_payload(), context).reply,
              answer("i=1", "ENOSPC:image memory limit reached"));
}

TEST(Graphics, SessionBoundEvictsAndDestroyingTheStoreGivesEverythingBack) {
    // Four 32 MiB images fill the 128 MiB session bound; a fifth evicts the oldest.
    Budget images(0x20000000);
    Budget pending(0xC000000);
    {
        // The inner scope destroys the store before the counter is read at the end.
        Graphics g(images, pending);
        PlacementContext context;
        // One image is 4096 × 2048 × 4 bytes = 32 MiB. Zeros compress well, which keeps the
        // command short while the charge is for the inflated size.
        const std::string zero = base64(fixtures::zlib(Bytes(std::size_t{4096} * 2048 * 4, 0)));
        for (int i = 1; i <= 5; ++i) {
            ASSERT_EQ(g.handle("a=t,o=z,s=4096,v=2048,i=" + std::to_string(i) + ";" + zero, context)
                          .reply,
                      answer("i=" + std::to_string(i), "OK"));
        }
        // The process budget of 512 MiB is far from full here, so it is the bound on a single
        // store that forces the eviction.
        EXPECT_EQ(g.held, max_held);
        EXPECT_FALSE(g.images.contains(1));
        check_invariants(g);
    }
    EXPECT_EQ(images.used(), 0u);
}

TEST(Graphics, ProcessBudgetsAreSharedSingletons) {
    Graphics a;
    Graphics b;
    // Other stores in this process may already hold charges, so the test compares with the value
    // at the start and not with 0.
    const std::uint64_t before = Budget::images().used();
    PlacementContext context;
    EXPECT_EQ(a.handle("a=t,i=1,s=1,v=1;" + pixel_payload(), context).reply, answer("i=1", "OK"));
    EXPECT_EQ(Budget::images().used(), before + 4);
    // b has stored nothing, yet its budget shows the charge made by a: both refer to the same
    // counter.
    EXPECT_EQ(b.budget.used(), before + 4);
    EXPECT_EQ(Budget::images().limit(), 0x20000000u);
    EXPECT_EQ(Budget::pending().limit(), 0xC000000u);
}

TEST(Graphics, RetransmitRemovesPlacementsAndKeepsTheNumber) {
    Store s;
    s.transmit("i=1");
    s.send("a=p,i=1");
    s.send("a=p,i=1,p=2,P=1");
    s.transmit("i=1", 2, 2);
    EXPECT_TRUE(s.g.placements.empty());
    EXPECT_EQ(s.g.image(1)->width, 2u);
    // The old image's 4 bytes are given back and 2 × 2 × 4 = 16 charged.
    EXPECT_EQ(s.g.held, 16u);
}

TEST(Graphics, DeleteModes) {
    // Placements (on the primary screen unless said otherwise):
    //   A image 1 p=1 at row 0 col 0, 2 × 1 cells, z=1
    //   B image 2 p=1 at row 5 col 3, 1 × 1,       z=2
    //   C image 3 p=1 relative to A with V=10 (resolves to row 10, col 0), z=1
    //   D image 4 p=1 virtual
    //   E image 1 p=9 on the alternate screen
    //   F image 2 p=2 at row -3 col 0 (in the scrollback)
    struct Case {
        // Capital modes also delete the images that the command leaves without a placement: d=A
        // frees image 3, but image 1 is still held by E and image 2 by F. Cell keys count from 1,
        // so x=4,y=6 is column 3, row 5, where B sits, and 0 matches nothing. Whenever A goes, C
        // goes with it as its child. d=a spares D, which is virtual, and F, which is in the
        // scrollback, while d=x reaches into the scrollback and takes F too.
        std::string command;
        std::string left;  // ids of the remaining primary placements as image:placement
        std::vector<std::uint32_t> images;
    } cases[] = {
        {"d=a", "4:1 2:2", {1, 2, 3, 4}},
        {"d=A", "4:1 2:2", {1, 2, 4}},  // image 1 still shown on the alternate screen
        {"d=c", "2:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=i,i=1", "2:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=i,i=2,p=2", "1:1 2:1 3:1 4:1", {1, 2, 3, 4}},
        {"d=I,i=2", "1:1 3:1 4:1", {1, 3, 4}},
        {"d=n,I=7", "1:1 3:1 4:1", {1, 2, 3, 4}},
        {"d=p,x=4,y=6", "1:1 3:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=p,x=2,y=1", "2:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=p,x=0,y=1", "1:1 2:1 3:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=q,x=4,y=6,z=1", "1:1 2:1 3:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=q,x=4,y=6,z=2", "1:1 3:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=r,x=2,y=3", "1:1 4:1", {1, 2, 3, 4}},
        {"d=R,x=2,y=4", "1:1", {1}},
        {"d=x,x=1", "2:1 4:1", {1, 2, 3, 4}},
        {"d=y,y=11", "1:1 2:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=y,y=0", "1:1 2:1 3:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=z,z=1", "2:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=Z,z=2", "1:1 3:1 4:1 2:2", {1, 2, 3, 4}},
        {"d=Z,z=1", "2:1 4:1 2:2", {1, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Store s;
        for (int i = 1; i <= 4; ++i) s.transmit("i=" + std::to_string(i));
        // Gives image 2 the number 7 directly, so that d=n can find it while the commands below
        // still use ids.
        s.g.numbers[7] = 2;
        s.send("a=p,i=1,p=1,c=2,r=1,z=1");
        s.at(5, 3);
        s.send("a=p,i=2,p=1,z=2");
        s.send("a=p,i=3,p=1,P=1,Q=1,V=10,z=1");
        s.send("a=p,i=4,p=1,U=1");
        s.context.alternate = true;
        s.send("a=p,i=1,p=9");
        s.context.alternate = false;
        s.at(-3, 0);
        s.send("a=p,i=2,p=2");
        s.at(0, 1);  // the cursor inside A
        ASSERT_EQ(s.reply("a=d," + c.command), "");
        std::string left;
        // Joined in stored order, so the expected text also pins the order of the survivors. E is
        // skipped and shows just in the image list, by keeping image 1 alive.
        for (const Placement& p : s.g.placements) {
            if (p.alternate) continue;
            if (!left.empty()) left += ' ';
            left += std::to_string(p.image) + ":" + std::to_string(p.id);
        }
        EXPECT_EQ(left, c.left);
        std::vector<std::uint32_t> ids;
        for (const auto& [id, image] : s.g.images) ids.push_back(id);
        // Sorting makes the comparison independent of the order in which the container yields the
        // images.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.images);
    }
}

TEST(Graphics, DeleteOfAnUnplacedImageAndUnknownModes) {
    Store s;
    s.transmit("i=3");
    s.send("a=d,d=i,i=3");
    EXPECT_TRUE(s.g.images.contains(3));
    // The capital form deletes a named image even when it has no placement to remove.
    s.send("a=d,d=I,i=3");
    EXPECT_FALSE(s.g.images.contains(3));

    // An unknown mode is answered even when the command names no image, with no keys in the reply.
    // q=2 silences errors too, and an empty d= counts as unknown instead of falling back to a
    // default.
    EXPECT_EQ(s.reply("a=d,d=k"), "\x1b_G;EINVAL:unknown delete mode\x1b\\");
    EXPECT_EQ(s.reply("a=d,d=k,q=2"), "");
    EXPECT_EQ(s.reply("a=d,d=k,i=3"), answer("i=3", "EINVAL:unknown delete mode"));
    EXPECT_EQ(s.reply("a=d,d="), "\x1b_G;EINVAL:unknown delete mode\x1b\\");
}

TEST(Graphics, DeleteRangeCoversInternalIds) {
    Store s;
    s.send("a=T,s=1,v=1;" + pixel_payload());
    // On another cell, so the second anonymous image does not replace the first.
    s.at(1, 0);
    s.send("a=T,s=1,v=1;" + pixel_payload());
    s.transmit("i=5", 1, 1, "T");
    // The range runs from 0x80000000 to 0xFFFFFFFF, which is where the store's own ids lie. Both
    // anonymous images go with their placements, and image 5 is below the range.
    s.send("a=d,d=r,x=2147483648,y=4294967295");
    ASSERT_EQ(s.g.placements.size(), 1u);
    EXPECT_EQ(s.g.placements[0].image, 5u);
    EXPECT_EQ(s.g.images.size(), 1u);
}

TEST(Graphics, QueryValidatesWithoutStoring) {
    Store s;
    EXPECT_EQ(s.reply("a=q,i=31,s=1,v=1;" + pixel_payload()), answer("i=31", "OK"));
    // 65 × 64 = 4160 pixels. The size is refused before the data is looked at, as the empty
    // payload is not what the error names.
    EXPECT_EQ(s.reply("a=q,i=31,s=65,v=64;"),
              answer("i=31", "EINVAL:queries are limited to 4096 pixels"));
    EXPECT_EQ(s.reply("a=q,i=31,s=2,v=1;" + pixel_payload()),
              answer("i=31", "EINVAL:data size does not match dimensions"));
    // 64 × 64 is exactly 4096 pixels and still passes; one more column does not.
    const Bytes small_png = fixtures::make_png(fixtures::PngKind::Rgb, 64, 64);
    EXPECT_EQ(s.reply("a=q,i=31,f=100;" + base64(small_png)), answer("i=31", "OK"));
    const Bytes big_png = fixtures::make_png(fixtures::PngKind::Rgb, 65, 64);
    EXPECT_EQ(s.reply("a=q,i=31,f=100;" + base64(big_png)),
              answer("i=31", "EINVAL:queries are limited to 4096 pixels"));
    EXPECT_EQ(s.reply("a=q,i=31,f=100,t=x;"),
              answer("i=31", "ENOTSUP:unknown transmission medium"));
    EXPECT_EQ(s.reply("a=q,i=31,f=100;@@"), answer("i=31", "EINVAL:invalid base64"));
    EXPECT_TRUE(s.g.images.empty());
}

TEST(Graphics, QueryOfAHugeCompressedPngReadsOnlyTheHeader) {
    // A PNG stored without compression, then compressed with o=z: the stream inflates to far
    // beyond 64 KiB. The query answers from the header; a transmit inflates it in full.
    const Bytes png = fixtures::make_png(fixtures::PngKind::Gray, 2048, 2048, true);
    // One byte per grey pixel gives 2048 × 2048 = 4194304 bytes before compression. The two size
    // checks make sure the fixture really has a small input and a huge output.
    ASSERT_GT(png.size(), 4000000u);
    const Bytes compressed = fixtures::zlib(png);
    ASSERT_LT(compressed.size(), 65536u);
    std::string pattern = "/tmp/ombrix-query-XXXXXX";
    // mkstemp writes the chosen name into pattern, which is why it is a modifiable string, and the
    // path is sent in Base64 as the payload of t=f.
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, compressed.data(), compressed.size()),
              static_cast<ssize_t>(compressed.size()));
    ::close(fd);
    Store s;
    EXPECT_EQ(s.reply("a=q,i=1,f=100,o=z,t=f;" + base64(pattern)),
              answer("i=1", "EINVAL:queries are limited to 4096 pixels"));
    // Reads the same file a second time, so the query must have left it in place.
    EXPECT_EQ(s.reply("a=t,i=1,f=100,o=z,t=f;" + base64(pattern)), answer("i=1", "OK"));
    EXPECT_EQ(s.g.image(1)->width, 2048u);
    fs::remove(pattern);

    // Cut in half, the stream is broken far beyond the first 64 KiB it yields: a query never
    // gets there, a transmit does.
    const Bytes cut(compressed.begin(),
                    compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2));
    // The header near the start of the stream already gives 2048 × 2048, so the size error comes
    // before the damage is reached.
    EXPECT_EQ(s.reply("a=q,i=1,f=100,o=z;" + base64(cut)),
              answer("i=1", "EINVAL:queries are limited to 4096 pixels"));
    EXPECT_EQ(s.reply("a=t,i=1,f=100,o=z;" + base64(cut)),
              answer("i=1", "EINVAL:invalid or oversized zlib data"));

    // A small image goes through the same query path and passes, so the refusals above come from
    // the size and not from o=z with a PNG.
    const Bytes tiny = fixtures::zlib(fixtures::make_png(fixtures::PngKind::Gray, 8, 8));
    EXPECT_EQ(s.reply("a=q,i=1,f=100,o=z;" + base64(tiny)), answer("i=1", "OK"));
    EXPECT_EQ(s.reply("a=q,i=1,f=100,o=z;" + base64("junk")),
              answer("i=1", "EINVAL:invalid or oversized zlib data"));
}

TEST(Graphics, ReadPixelsCopiesTheShownImage) {
    Store s;
    s.send("a=t,i=2,s=1,v=1;" + pixel_payload(5, 6, 7, 8));
    Bytes out(8, 0);
    // Returns the number of bytes copied and leaves the rest of a larger buffer untouched.
    EXPECT_EQ(s.g.read_pixels(2, out), 4u);
    EXPECT_EQ(out, Bytes({5, 6, 7, 8, 0, 0, 0, 0}));
    Bytes short_buffer(3, 0);
    // A buffer that cannot hold the whole image gets nothing, not a part of it, and the result is
    // 0, the same as for an unknown id.
    EXPECT_EQ(s.g.read_pixels(2, short_buffer), 0u);
    EXPECT_EQ(s.g.read_pixels(99, out), 0u);
}

TEST(Graphics, PlacementObjectsFollowTheDisplayOffset) {
    Store s;
    s.transmit("i=1", 20, 40);  // 2 × 2 cells
    s.at(-2, 1);
    s.send("a=p,i=1,p=1,z=-4");
    s.at(-1, 0);
    s.send("a=p,i=1,p=2");
    // Without scrolling, the first placement covers rows -2 and -1 and is left out, while the
    // second covers -1 and 0 and is half visible. Its row stays negative so that the top can be
    // cut off when drawing.
    std::vector<ImageObject> objects = s.g.placement_objects(false, 0, 24);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].row, -1);
    // Scrolling back by 2 adds 2 to the rows, so the placements now start at rows 0 and 1 and both
    // are visible.
    objects = s.g.placement_objects(false, 2, 24);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].row, 0);
    EXPECT_EQ(objects[0].col, 1u);
    EXPECT_EQ(objects[0].z, -4);
    EXPECT_EQ(objects[0].sw, 20u);
    EXPECT_EQ(objects[0].gen, s.g.image(1)->generation);
    EXPECT_FALSE(objects[0].dw);
}

TEST(Graphics, LeavingTheAlternateScreenDropsWhatWasMadeThere) {
    Store s;
    s.transmit("i=1");
    s.context.alternate = true;
    s.transmit("i=2,I=8");
    s.transmit("i=3");
    s.send("a=p,i=1");
    s.send("a=p,i=2");
    s.context.alternate = false;
    // Image 3 was sent on the alternate screen, and this placement on the primary screen is what
    // keeps it when that screen is left.
    s.send("a=p,i=3");  // shown on the primary screen: survives
    s.g.leave_alternate_screen();
    check_invariants(s.g);
    // Image 1 loses its placement on the alternate screen but was sent on the primary one, so the
    // image stays.
    EXPECT_TRUE(s.g.images.contains(1));
    EXPECT_FALSE(s.g.images.contains(2));
    EXPECT_TRUE(s.g.images.contains(3));
    EXPECT_TRUE(s.g.numbers.empty());
    ASSERT_EQ(s.g.placements.size(), 1u);
    EXPECT_EQ(s.g.placements[0].image, 3u);
}

TEST(Graphics, MovingAStoreMovesItsCharges) {
    Budget images(1 << 20);
    Budget pending(1 << 20);
    {
        Graphics a(images, pending);
        PlacementContext context;
        ASSERT_EQ(a.handle("a=t,i=1,s=1,v=1;" + pixel_payload(), context).reply,
                  answer("i=1", "OK"));
        // Leaves a transfer open, so that the move has charges in both budgets to take along.
        ASSERT_EQ(a.handle("a=t,i=2,s=1,v=1,m=1;AAAA", context).reply, "");
        // The counters must not change here: b takes the charges over and a must not give them
        // back as well when both are destroyed at the end of the scope.
        Graphics b(std::move(a));
        EXPECT_EQ(b.held, 4u);
        EXPECT_TRUE(b.pending);
        EXPECT_EQ(images.used(), 4u);
        EXPECT_EQ(pending.used(), 4u);
    }
    EXPECT_EQ(images.used(), 0u);
    EXPECT_EQ(pending.used(), 0u);
}

TEST(Graphics, ClearGivesEverythingBack) {
    Store s;
    s.transmit("i=1,I=3");
    s.send("a=p,i=1");
    // An unfinished transfer gives clear something to return to the pending budget.
    s.send("a=t,i=2,s=1,v=1,m=1;AAAA");
    // The store is still alive when the counters are read, so the zeros come from clear itself and
    // not from the destructor.
    s.g.clear();
    EXPECT_TRUE(s.g.images.empty() && s.g.placements.empty() && s.g.numbers.empty());
    EXPECT_EQ(s.images.used(), 0u);
    EXPECT_EQ(s.pending.used(), 0u);
}

}  // namespace
