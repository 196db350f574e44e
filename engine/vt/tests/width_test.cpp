#include "engine/vt/width.h"

#include <gtest/gtest.h>

namespace ombrix::width {
namespace {

TEST(Width, PerCodePointRules) {
    struct Case {
        std::uint32_t c;
        int width;
    } cases[] = {
        {0x00, 0}, {0x1F, 0}, {0x20, 1}, {0x7E, 1}, {0x7F, 0}, {0x85, 0}, {0x9F, 0},
        {0xA0, 1}, {0xE9, 1}, {0x0301, 0}, {0x200D, 0}, {0xFE0F, 0}, {0x200B, 0},
        {0x4E2D, 2}, {0xAC00, 2}, {0xFF01, 2}, {0x1F600, 2}, {0x1F468, 2}, {0x20000, 2},
        {0x3FFFD, 2},  // unassigned, but wide by East Asian Width's default for the plane
        {0x1F1E9, 1}, {0xE000, 1}, {0x10FFFF, 1}, {0x110000, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codepoint_width(c.c), c.width) << std::hex << c.c;
    }
}

TEST(Width, SimpleRangesAgreeWithTheTable) {
    int simple = 0;
    for (std::uint32_t c = 0; c < 0x110000; ++c) {
        const int w = simple_width(c);
        if (w != 0) {
            ++simple;
            ASSERT_EQ(w, codepoint_width(c)) << std::hex << c;
        }
    }
    // The four wide ranges and the two narrow ones, minus the three exclusions.
    EXPECT_EQ(simple, 95 + (0x2FF - 0xA0 + 1 - 3) + 86 + 90 + 0x5200 + 11172);
    for (std::uint32_t c : {0x80u, 0x9Fu, 0xA9u, 0xADu, 0xAEu, 0x300u, 0x3040u, 0x3097u, 0x30A0u,
                            0x30FBu, 0x4DFFu, 0xA000u, 0xABFFu, 0xD7A4u}) {
        EXPECT_FALSE(is_simple(c)) << std::hex << c;
    }
}

}  // namespace
}  // namespace ombrix::width
