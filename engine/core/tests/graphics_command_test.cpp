/*
 * Checks how a graphics command body, made of comma-separated key=value items and an optional
 * payload after a semicolon, becomes a `GraphicsCommand`, and how a reply is written from one. The
 * parsing tests show that bad values fall back or clamp instead of failing the command. The reply
 * test fills its commands in by hand, so it does not depend on the parser.
 */
#include "engine/core/graphics_command.h"

#include <gtest/gtest.h>

namespace {

using namespace ombrix::graphics;

// Many keys differ only in case, such as s and S or x and X, and must land in separate fields. The
// payload is expected as it arrived, still in Base64.
TEST(GraphicsParse, ReadsEveryKeyAndItsPayload) {
    const ParsedBody p = parse(
        "a=T,t=f,f=24,o=z,i=7,I=0,p=3,O=-5,S=12,s=10,v=20,c=3,r=4,z=-9,x=1,y=2,w=3,h=4,X=5,Y=6,"
        "P=8,Q=9,H=-2,V=3,m=1,C=1,U=1,q=1,d=I;QUJD");
    const GraphicsCommand& c = p.command;
    EXPECT_EQ(c.action, 'T');
    EXPECT_EQ(c.medium, 'f');
    EXPECT_EQ(c.format, 24u);
    EXPECT_EQ(c.compression, 'z');
    EXPECT_EQ(c.image_id, 7u);
    EXPECT_EQ(c.placement_id, 3u);
    // The body says O=-5; a negative value for an unsigned key reads as 0.
    EXPECT_EQ(c.data_offset, 0u);
    EXPECT_EQ(c.data_size, 12u);
    EXPECT_EQ(c.width, 10u);
    EXPECT_EQ(c.height, 20u);
    EXPECT_EQ(c.columns, 3u);
    EXPECT_EQ(c.rows, 4u);
    EXPECT_EQ(c.z, -9);
    // Presence is recorded apart from the value, since an absent z reads as 0 too.
    EXPECT_TRUE(c.z_given);
    EXPECT_EQ(c.x + c.y + c.w + c.h, 10u);
    EXPECT_EQ(c.cell_x, 5u);
    EXPECT_EQ(c.cell_y, 6u);
    EXPECT_EQ(c.parent_image, 8u);
    EXPECT_EQ(c.parent_placement, 9u);
    EXPECT_EQ(c.offset_h, -2);
    EXPECT_EQ(c.offset_v, 3);
    EXPECT_TRUE(c.more && c.no_move && c.virtual_placement);
    EXPECT_EQ(c.quiet, 1);
    EXPECT_EQ(c.delete_mode, 'I');
    EXPECT_TRUE(c.other_keys);
    EXPECT_FALSE(c.empty_placement_key);
    EXPECT_EQ(p.payload, "QUJD");
}

// An unsigned value that is negative, malformed or too large reads as 0: 4294967295 is kept,
// 4294967296 is not. The signed z clamps instead, so 3000000000 becomes INT32_MAX. A single
// leading plus is accepted, and when a key is repeated the last one wins.
TEST(GraphicsParse, ValuesReadAsTheProtocolSays) {
    struct Case {
        std::string_view body;
        std::uint32_t image_id;
        std::int32_t z;
        std::uint8_t quiet;
        bool more;
        bool no_move;
        std::uint8_t action;
    } cases[] = {
        {"i=-5", 0, 0, 0, false, false, 't'},
        {"i=4294967295", 4294967295u, 0, 0, false, false, 't'},
        {"i=4294967296", 0, 0, 0, false, false, 't'},
        {"i=+12", 12, 0, 0, false, false, 't'},
        {"i=1x", 0, 0, 0, false, false, 't'},
        {"i=+", 0, 0, 0, false, false, 't'},
        {"i=+-3", 0, 0, 0, false, false, 't'},
        {"i=99999999999999999999", 0, 0, 0, false, false, 't'},
        {"z=-3000000000", 0, INT32_MIN, 0, false, false, 't'},
        {"z=3000000000", 0, INT32_MAX, 0, false, false, 't'},
        {"q=7", 0, 0, 2, false, false, 't'},
        {"m=2", 0, 0, 0, false, false, 't'},
        {"C=01", 0, 0, 0, false, true, 't'},
        {"a=Tx", 0, 0, 0, false, false, 'T'},
        {"a=", 0, 0, 0, false, false, 0},
        {"i=1,i=2", 2, 0, 0, false, false, 't'},
        {"m=1", 0, 0, 0, true, false, 't'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body));
        // `quiet` is capped at 2, so q=7 gives 2. Flags compare the number with 1: C=01 sets its
        // flag, m=2 does not. The action is the first byte of its value, 't' without the key and 0
        // when the value is empty.
        const GraphicsCommand g = parse(c.body).command;
        EXPECT_EQ(g.image_id, c.image_id);
        EXPECT_EQ(g.z, c.z);
        EXPECT_EQ(g.quiet, c.quiet);
        EXPECT_EQ(g.more, c.more);
        EXPECT_EQ(g.no_move, c.no_move);
        EXPECT_EQ(g.action, c.action);
    }
}

// The keys m and q and the exact value a=f leave `other_keys` unset; other keys set it, even
// unknown ones. For a=ff the whole value counts, not just its first byte. An empty value raises
// `empty_placement_key` for x and Y but not for h.
TEST(GraphicsParse, OtherKeysMarkANewCommand) {
    struct Case {
        std::string_view body;
        bool other_keys;
        bool empty_placement_key;
    } cases[] = {
        {"m=1", false, false},     {"m=0,q=2", false, false},
        {"a=f,m=1", false, false}, {"a=ff", true, false},
        {"a=t", true, false},      {"i=1", true, false},
        {"ab=1", true, false},     {"k=1", true, false},
        {"\xff=1", true, false},    // one byte on the wire, three as U+FFFD
        {"novalue", false, false},  // an item without '=' is ignored entirely
        {"x=", true, true},        {"Y=,m=1", true, true},
        {"h=", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body));
        const GraphicsCommand g = parse(c.body).command;
        EXPECT_EQ(g.other_keys, c.other_keys);
        EXPECT_EQ(g.empty_placement_key, c.empty_placement_key);
    }
}

TEST(GraphicsParse, BodyWithoutSemicolonHasEmptyPayloadAndInvalidUtf8IsReplaced) {
    EXPECT_EQ(parse("a=t,i=1").payload, "");
    // Only the first semicolon separates; later ones belong to the payload.
    EXPECT_EQ(parse("i=1;a;b").payload, "a;b");
    EXPECT_EQ(parse(";\xC3").payload, "\xEF\xBF\xBD");
    // A valid two-byte character gives its first byte as the action. The lone 0x80 below is
    // replaced by U+FFFD first, so its action is 0xEF, the first byte of the replacement.
    EXPECT_EQ(parse("a=\xC3\xA9").command.action, 0xC3);
    EXPECT_EQ(parse("a=\x80").command.action, 0xEF);
}

// Quiet level 1 drops the OK but still reports errors; level 2 drops both.
TEST(GraphicsReply, FormatsAndHonoursQuiet) {
    GraphicsCommand c;
    c.image_id = 7;
    c.placement_id = 2;
    EXPECT_EQ(reply(c, std::nullopt, 0), "\x1b_Gi=7,p=2;OK\x1b\\");
    c.quiet = 1;
    EXPECT_EQ(reply(c, std::nullopt, 0), "");
    EXPECT_EQ(reply(c, "ENOENT:no such image", 0), "\x1b_Gi=7,p=2;ENOENT:no such image\x1b\\");
    c.quiet = 2;
    EXPECT_EQ(reply(c, "ENOENT:no such image", 0), "");

    GraphicsCommand numbered;
    numbered.image_number = 5;
    // The last argument supplies the image id for a command that gave only a number. With 0 the
    // reply says i=0, with 42 it says i=42, and the number is echoed both times.
    EXPECT_EQ(reply(numbered, "ENOENT:no such image", 0),
              "\x1b_Gi=0,I=5;ENOENT:no such image\x1b\\");
    EXPECT_EQ(reply(numbered, std::nullopt, 42), "\x1b_Gi=42,I=5;OK\x1b\\");
    // With neither an id nor a number in the command there is no reply, even though 42 is passed.
    EXPECT_EQ(reply(GraphicsCommand{}, std::nullopt, 42), "");
}

}  // namespace
