/*
 * Drives the animation side of the Graphics store through its text commands and checks the
 * replies, the stored pixels and the bytes charged. The local Store passes a command body to
 * handle and then compares the charges of the stored images with held and with the image budget,
 * so an accounting slip shows at the command that caused it. The frame tests add, edit, compose
 * and delete frames, and the animation tests pass made-up time points to advance_animations, so
 * none of them has to sleep. Command keys count frames from 1, while frames and current() count
 * from 0.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/graphics.h"
#include "engine/core/tests/graphics_fixtures.h"

namespace {

using namespace ombrix::graphics;
using fixtures::base64;
using fixtures::Bytes;
using Time = ombrix::clock::Uptime::time_point;
using std::chrono::milliseconds;

// A reply echoes the keys that name the image, so callers pass just those keys and not the whole
// command.
std::string ok(std::string_view keys) {
    return "\x1b_G" + std::string(keys) + ";OK\x1b\\";
}
std::string err(std::string_view keys, std::string_view message) {
    return "\x1b_G" + std::string(keys) + ";" + std::string(message) + "\x1b\\";
}

// rgba holds the four bytes of one pixel, so fill(4, …) gives the 16 bytes of a 2 × 2 image.
Bytes fill(std::size_t pixels, Bytes rgba) {
    Bytes out;
    for (std::size_t i = 0; i < pixels; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

// The budgets stand before g because g is built on them. Members are destroyed in reverse order,
// so g goes first, while the budgets still exist to take its charges back.
struct Store {
    Budget images{0x20000000};
    Budget pending{0xC000000};
    Graphics g{images, pending};
    PlacementContext context;

    std::string reply(std::string_view body) {
        const std::string out = g.handle(body, context).reply;
        // Added up afresh from the images, so that held is checked against something independent.
        // The comparison with images.used() works because a single Graphics draws on this budget.
        std::uint64_t sum = 0;
        for (const auto& [id, image] : g.images) sum += image.charge();
        EXPECT_EQ(g.held, sum);
        EXPECT_EQ(images.used(), g.held);
        return out;
    }
    /// A w × h image of one colour.
    void image(std::uint32_t id, std::uint32_t w, std::uint32_t h, Bytes rgba) {
        // w is widened before the multiplication so that w × h cannot wrap in 32 bits. A failing
        // ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(reply("a=t,i=" + std::to_string(id) + ",s=" + std::to_string(w) +
                        ",v=" + std::to_string(h) + ";" + base64(fill(std::size_t{w} * h, rgba))),
                  ok("i=" + std::to_string(id)));
    }
    const Image& at(std::uint32_t id) { return g.images.at(id); }
};

TEST(GraphicsCompose, BlendsNonPremultipliedAndClips) {
    Bytes destination = fill(4, {0, 0, 255, 255});  // 2 × 2 opaque blue
    const Bytes source = {255, 0, 0, 128, 0, 255, 0, 0, 9, 9, 9, 255, 1, 1, 1, 1};  // 2 × 2
    // The source goes to x=1, y=0 and is blended. Its first pixel has alpha 128 over opaque blue,
    // so red becomes 255 × 128 / 255 = 128 and blue 255 × 127 / 255 = 127.
    compose_rect(destination, 2, 2, source, 2, 2, 1, 0, false);
    // Only the left column of the source fits at x=1.
    EXPECT_EQ(Bytes(destination.begin() + 4, destination.begin() + 8), Bytes({128, 0, 127, 255}));
    // The last destination pixel gets the third source pixel, which starts the second source row.
    // Clipping therefore has to step over the cut-off end of a source row instead of reading
    // straight on.
    EXPECT_EQ(Bytes(destination.begin() + 12, destination.begin() + 16), Bytes({9, 9, 9, 255}));
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + 4), Bytes({0, 0, 255, 255}));

    // On a fully transparent canvas red stays 255 beside alpha 128. Storing it multiplied by alpha
    // would darken the pixel again at the next blend.
    Bytes transparent(16, 0);
    compose_rect(transparent, 2, 2, source, 2, 2, 0, 0, false);
    EXPECT_EQ(Bytes(transparent.begin(), transparent.begin() + 4), Bytes({255, 0, 0, 128}));
    EXPECT_EQ(Bytes(transparent.begin() + 4, transparent.begin() + 8), Bytes({0, 0, 0, 0}));

    // Replacing copies the bytes as they are, including the colour of pixels whose alpha is 0,
    // which blending would have left out.
    Bytes replaced = fill(4, {7, 7, 7, 7});
    compose_rect(replaced, 2, 2, source, 2, 2, 0, 0, true);
    EXPECT_EQ(replaced, source);
    compose_rect(replaced, 2, 2, fill(1, {0, 0, 0, 255}), 1, 1, 2, 0, true);  // x beyond
    EXPECT_EQ(replaced, source);
}

TEST(GraphicsFrames, FirstFrameChargesTwiceAndSharesThePixels) {
    Store s;
    s.image(1, 10, 10, {1, 1, 1, 255});
    EXPECT_EQ(s.g.held, 400u);
    EXPECT_EQ(s.reply("a=f,i=1;" + base64(fill(100, {2, 2, 2, 255}))), ok("i=1"));
    const Image& image = s.at(1);
    ASSERT_EQ(image.frames.size(), 2u);
    // The image's own 400 bytes stay charged and two frame entries come on top, although entry 0
    // shares the image's buffer: 400 + 2 × 400 = 1200.
    EXPECT_EQ(s.g.held, 1200u);  // 800 bytes for the first added frame
    EXPECT_EQ(image.frames[0].pixels, image.pixels);
    // A frame sent without z= gets a gap of 40.
    EXPECT_EQ(image.frames[1].gap, 40u);
    EXPECT_EQ(image.current(), 0u);
    EXPECT_EQ((*image.frames[1].pixels)[0], 2);

    // A negative z is stored as gap 0, which marks a frame that playback passes over.
    EXPECT_EQ(s.reply("a=f,i=1,z=-5;" + base64(fill(100, {3, 3, 3, 255}))), ok("i=1"));
    EXPECT_EQ(s.at(1).frames[2].gap, 0u);
    EXPECT_EQ(s.reply("a=f,i=1,z=70;" + base64(fill(100, {3, 3, 3, 255}))), ok("i=1"));
    EXPECT_EQ(s.at(1).frames[3].gap, 70u);
    // Once the frame list exists, a further frame costs one buffer: 1200 + 2 × 400 = 2000.
    EXPECT_EQ(s.g.held, 2000u);
}

TEST(GraphicsFrames, NewFrameStartsFromABackgroundColourOrABaseFrame) {
    Store s;
    s.image(1, 2, 1, {0, 0, 255, 255});
    // One transparent pixel in the corner leaves the red canvas there.
    EXPECT_EQ(s.reply("a=f,i=1,s=1,v=1,x=1,Y=4278190335;" + base64(Bytes{0, 0, 0, 0})), ok("i=1"));
    // Y is 0xFF0000FF, read as RGBA: opaque red. It fills the new canvas before the pixel is
    // blended at x=1, so the blue of frame 1 plays no part.
    EXPECT_EQ(*s.at(1).frames[1].pixels, Bytes({255, 0, 0, 255, 255, 0, 0, 255}));
    // c=2 starts from a copy of the second frame, red and red, and the green pixel then covers
    // x=0.
    EXPECT_EQ(s.reply("a=f,i=1,c=2,s=1,v=1;" + base64(Bytes{0, 255, 0, 255})), ok("i=1"));
    EXPECT_EQ(*s.at(1).frames[2].pixels, Bytes({0, 255, 0, 255, 255, 0, 0, 255}));
    EXPECT_EQ(s.reply("a=f,i=1,c=9;" + base64(Bytes(8, 0))),
              err("i=1", "EINVAL:no such base frame"));
    EXPECT_EQ(s.reply("a=f,i=1,s=3,v=1;" + base64(Bytes(12, 0))),
              err("i=1", "EINVAL:frame larger than the image"));
    EXPECT_EQ(s.reply("a=f,i=1,s=1,v=1;@"), err("i=1", "EINVAL:invalid base64"));
}

TEST(GraphicsFrames, EditingFrameOneOfAStillImageChangesItInPlace) {
    Store s;
    s.image(1, 1, 1, {10, 20, 30, 255});
    const Pixels snapshot = s.at(1).pixels;  // a snapshot holding the old pixels
    EXPECT_EQ(s.reply("a=f,i=1,r=1;" + base64(Bytes{0, 0, 0, 0})), ok("i=1"));
    EXPECT_EQ(*s.at(1).pixels, Bytes({10, 20, 30, 255}));  // blending a transparent pixel
    // With X=1 the sent pixel overwrites the old one, so the transparent pixel that changed
    // nothing a moment ago now clears the image.
    EXPECT_EQ(s.reply("a=f,i=1,r=1,X=1;" + base64(Bytes{0, 0, 0, 0})), ok("i=1"));
    EXPECT_EQ(*s.at(1).pixels, Bytes({0, 0, 0, 0}));
    EXPECT_TRUE(s.at(1).frames.empty());
    // Edits must not write into a buffer that someone else still holds, or a snapshot would change
    // under its reader.
    EXPECT_EQ(*snapshot, Bytes({10, 20, 30, 255}));
    // Editing frame 1 builds no frame list, so the charge stays at that of a still image.
    EXPECT_EQ(s.g.held, 4u);
}

TEST(GraphicsFrames, ErrorsAndLimits) {
    Store s;
    EXPECT_EQ(s.reply("a=f,I=3;"), err("i=0,I=3", "EINVAL:image id or number required"));
    EXPECT_EQ(s.reply("a=f,i=3;"), err("i=3", "ENOENT:no such image"));
    EXPECT_EQ(s.reply("a=a,i=3"), err("i=3", "ENOENT:no such image"));
    EXPECT_EQ(s.reply("a=c,i=3"), err("i=3", "ENOENT:no such image"));
    s.image(1, 1, 1, {0, 0, 0, 255});
    // The image itself counts as frame 1, so 511 additions reach the limit of 512. q=1 silences
    // the OK replies.
    for (int i = 1; i < 512; ++i) ASSERT_EQ(s.reply("a=f,i=1,q=1;" + base64(Bytes(4, 0))), "");
    EXPECT_EQ(s.at(1).frames.size(), 512u);
    EXPECT_EQ(s.reply("a=f,i=1;" + base64(Bytes(4, 0))),
              err("i=1", "ENOSPC:too many animation frames"));

    // The still image takes 4 bytes and its first added frame 8, which uses up the 12 exactly. The
    // next frame would need 4 more.
    Budget small(12);
    Budget pending(1 << 20);
    Graphics g(small, pending);
    PlacementContext context;
    ASSERT_EQ(g.handle("a=t,i=1,s=1,v=1;" + base64(Bytes(4, 0)), context).reply, ok("i=1"));
    ASSERT_EQ(g.handle("a=f,i=1;" + base64(Bytes(4, 0)), context).reply, ok("i=1"));
    EXPECT_EQ(g.handle("a=f,i=1;" + base64(Bytes(4, 0)), context).reply,
              err("i=1", "ENOSPC:image memory limit reached"));
}

TEST(GraphicsFrames, AddingAFrameCanEvictTheTransientImageItself) {
    Budget small(8);
    Budget pending(1 << 20);
    Graphics g(small, pending);
    PlacementContext context;
    // The store picks the id for an image sent with I= alone, so the test checks just that some
    // reply came.
    ASSERT_EQ(g.handle("a=t,I=4,s=1,v=1;" + base64(Bytes(4, 0)), context).reply.empty(), false);
    ASSERT_EQ(g.handle("a=t,i=2,s=1,v=1;" + base64(Bytes(4, 0)), context).reply, ok("i=2"));
    // Image 2 needs 8 more bytes; evicting image I=4 is not enough, and nothing else is left.
    EXPECT_EQ(g.handle("a=f,i=2;" + base64(Bytes(4, 0)), context).reply,
              err("i=2", "ENOSPC:image memory limit reached"));
    // The refusal does not undo the eviction: image I=4 is gone and its number with it.
    EXPECT_TRUE(g.numbers.empty());
}

TEST(GraphicsFrames, ComposeBetweenFrames) {
    Store s;
    s.image(1, 4, 1, {0, 0, 0, 255});
    ASSERT_EQ(s.reply("a=f,i=1,X=1;" +
                      base64(Bytes{1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255})),
              ok("i=1"));
    // r names the source frame and c the destination; X and x are the left edges in each. Source
    // pixels 1 and 2 (values 2 and 3) land on pixels 2 and 3, and C=1 overwrites instead of
    // blending.
    EXPECT_EQ(s.reply("a=c,i=1,r=2,c=1,X=1,w=2,x=2,C=1"), ok("i=1"));
    EXPECT_EQ(*s.at(1).frames[0].pixels,
              Bytes({0, 0, 0, 255, 0, 0, 0, 255, 2, 2, 2, 255, 3, 3, 3, 255}));
    EXPECT_EQ(*s.at(1).pixels, *s.at(1).frames[0].pixels);  // frame 1 is shown
    // Touching rectangles within one frame do not overlap.
    EXPECT_EQ(s.reply("a=c,i=1,r=2,c=2,w=2,x=2,X=0"), ok("i=1"));
    EXPECT_EQ(*s.at(1).frames[1].pixels,
              Bytes({1, 1, 1, 255, 2, 2, 2, 255, 1, 1, 1, 255, 2, 2, 2, 255}));

    // Two frames of 4 × 1 exist here. With w=2, a left edge of 3 ends at 5, past the width of 4;
    // y=1 leaves the single row. In the last case source pixels 0–1 and destination pixels 1–2
    // share pixel 1.
    struct Case {
        std::string keys;
        std::string error;
    } cases[] = {
        {"r=3,c=1", "ENOENT:no such source frame"},
        {"r=0,c=1", "ENOENT:no such source frame"},
        {"r=1,c=3", "ENOENT:no such destination frame"},
        {"r=1,c=2,w=2,x=3", "EINVAL:destination rectangle out of bounds"},
        {"r=1,c=2,w=2,X=3", "EINVAL:source rectangle out of bounds"},
        {"r=1,c=2,y=1", "EINVAL:destination rectangle out of bounds"},
        {"r=2,c=2,w=2,x=1", "EINVAL:source and destination rectangles overlap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(s.reply("a=c,i=1," + c.keys), err("i=1", c.error));
    }
}

TEST(GraphicsFrames, DeletingFramesDownToOneMakesTheImageStillAgain) {
    Store s;
    s.image(1, 1, 1, {1, 1, 1, 255});
    s.reply("a=f,i=1;" + base64(Bytes{2, 2, 2, 255}));
    s.reply("a=f,i=1;" + base64(Bytes{3, 3, 3, 255}));
    s.reply("a=a,i=1,c=3");
    EXPECT_EQ(s.at(1).current(), 2u);
    EXPECT_EQ((*s.at(1).pixels)[0], 3);

    s.reply("a=d,d=f,i=1,r=0");  // r=0 removes frame 1
    ASSERT_EQ(s.at(1).frames.size(), 2u);
    // The same frame stays on show, and its index drops from 2 to 1 because a frame before it went
    // away.
    EXPECT_EQ(s.at(1).current(), 1u);
    EXPECT_EQ((*s.at(1).pixels)[0], 3);
    EXPECT_EQ(s.at(1).animation->root_gap, 40u);  // the new first frame's gap

    // Now the shown frame itself is deleted. One frame is left, so the frame list goes, the image
    // takes that frame's pixels, and the generation must rise because what is shown has changed.
    const std::uint64_t generation = s.at(1).generation;
    s.reply("a=d,d=f,i=1,r=2");
    EXPECT_TRUE(s.at(1).frames.empty());
    EXPECT_EQ(*s.at(1).pixels, Bytes({2, 2, 2, 255}));
    EXPECT_GT(s.at(1).generation, generation);
    EXPECT_EQ(s.at(1).current(), 0u);
    // The charges of the frames are given back, leaving the 4 bytes of a still 1 × 1 image.
    EXPECT_EQ(s.g.held, 4u);

    // On a still image d=f does nothing and d=F deletes the image with its placements.
    s.reply("a=p,i=1");
    s.reply("a=d,d=f,i=1");
    EXPECT_TRUE(s.g.images.contains(1));
    s.reply("a=d,d=F,i=1");
    EXPECT_FALSE(s.g.images.contains(1));
    EXPECT_TRUE(s.g.placements.empty());
}

TEST(GraphicsAnimation, ControlSetsGapsModeLoopsAndTheShownFrame) {
    Store s;
    s.image(1, 1, 1, {1, 1, 1, 255});
    s.reply("a=f,i=1;" + base64(Bytes{2, 2, 2, 255}));
    // One command can set several things at once: r and z give frame 1 a gap of 100, s the mode, v
    // the loops and c the shown frame. v=3 is stored as 2, one less than sent. Success draws no
    // reply.
    EXPECT_EQ(s.reply("a=a,i=1,r=1,z=100,s=3,v=3,c=2"), "");
    const Animation& a = *s.at(1).animation;
    EXPECT_EQ(a.root_gap, 100u);
    EXPECT_EQ(a.mode, 3);
    EXPECT_EQ(a.loops, 2u);
    EXPECT_EQ(a.current, 1u);
    EXPECT_EQ((*s.at(1).pixels)[0], 2);
    EXPECT_EQ(s.reply("a=a,i=1,r=2,z=-7"), "");
    EXPECT_EQ(s.at(1).frames[1].gap, 0u);

    // Asking for the current frame again neither restarts its timer nor renews the image.
    s.g.images.at(1).animation->frame_started = Time(milliseconds(5));
    const std::uint64_t generation = s.at(1).generation;
    s.reply("a=a,i=1,c=2");
    EXPECT_EQ(s.at(1).animation->frame_started, Time(milliseconds(5)));
    EXPECT_EQ(s.at(1).generation, generation);
}

TEST(GraphicsAnimation, TwoFramesAlternateOnTheClockWhilePlaced) {
    Store s;
    s.image(1, 1, 1, {1, 1, 1, 255});
    s.reply("a=f,i=1,z=50;" + base64(Bytes{2, 2, 2, 255}));
    s.reply("a=a,i=1,r=1,z=100,s=3");
    const Time t0(milliseconds(1000));
    EXPECT_FALSE(s.g.advance_animations(t0));  // not placed: nothing runs
    EXPECT_FALSE(s.g.animating());
    s.reply("a=p,i=1");
    EXPECT_TRUE(s.g.animating());

    // The first call after the put just records the start time. Frame 1 is then due to end at t0 +
    // 100 and frame 2, with its gap of 50, at t0 + 150.
    EXPECT_FALSE(s.g.advance_animations(t0));  // timing starts now
    EXPECT_FALSE(s.g.advance_animations(t0 + milliseconds(99)));
    EXPECT_TRUE(s.g.advance_animations(t0 + milliseconds(100)));
    EXPECT_EQ(s.at(1).current(), 1u);
    EXPECT_EQ((*s.at(1).pixels)[0], 2);
    EXPECT_FALSE(s.g.advance_animations(t0 + milliseconds(149)));
    EXPECT_TRUE(s.g.advance_animations(t0 + milliseconds(150)));
    EXPECT_EQ(s.at(1).current(), 0u);
    EXPECT_EQ((*s.at(1).pixels)[0], 1);

    // v=3 plays two loops; setting the mode starts the count again. The second wrap ends the
    // animation on the last frame.
    s.reply("a=a,i=1,s=3,v=3");
    // Setting the mode leaves the frame timer alone: frame 1 has been on show since 150, so it
    // ends at 250.
    EXPECT_TRUE(s.g.advance_animations(t0 + milliseconds(250)));
    EXPECT_TRUE(s.g.advance_animations(t0 + milliseconds(300)));
    EXPECT_EQ(s.at(1).current(), 0u);
    EXPECT_TRUE(s.g.advance_animations(t0 + milliseconds(400)));
    // The second wrap falls at 450. The animation stops there and nothing on show changes, hence
    // the false.
    EXPECT_FALSE(s.g.advance_animations(t0 + milliseconds(450)));
    EXPECT_EQ(s.at(1).current(), 1u);
    EXPECT_FALSE(s.g.animating());

    // Running while loading waits at the last frame.
    s.reply("a=a,i=1,s=2,v=1");
    EXPECT_FALSE(s.g.advance_animations(t0 + milliseconds(1000)));
    EXPECT_FALSE(s.g.animating());
}

TEST(GraphicsAnimation, FramesWithoutGapAreSkipped) {
    Store s;
    s.image(1, 1, 1, {1, 1, 1, 255});
    s.reply("a=f,i=1,z=-1;" + base64(Bytes{2, 2, 2, 255}));  // gap 0: skipped
    s.reply("a=f,i=1,z=10;" + base64(Bytes{3, 3, 3, 255}));
    s.reply("a=a,i=1,r=1,z=10,s=3");
    s.reply("a=p,i=1");
    const Time t0(milliseconds(0));
    // Starts the clock; the gap of 10 is counted from this call.
    s.g.advance_animations(t0);
    // Frame 1 ends after 10 ms and playback steps over index 1, whose gap is 0, straight to index
    // 2.
    EXPECT_TRUE(s.g.advance_animations(t0 + milliseconds(10)));
    EXPECT_EQ(s.at(1).current(), 2u);
}

}  // namespace
